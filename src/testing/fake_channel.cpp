/*
 * Builds fake channels whose optional interfaces are chosen at run time from a bit mask. Each
 * ability is a small mixin that implements one channel interface by forwarding to a FakeChannel
 * recorder method. FakeChannelWith<Bits> inherits the mixins its bits select, and New picks the
 * matching type from a table built at compile time. The recorders store what they receive under
 * mu_ and notify cv_, so tests can read copies or wait for counts; confirm and question prompts
 * can be held until released or cancelled.
 */
#include "testing/fake_channel.h"

#include <array>
#include <functional>
#include <type_traits>
#include <utility>

#include "base/chan.h"

namespace orvello::testing {
namespace {

// One class per ability, each forwarding to FakeChannel's recorder.
struct EventsAbility : virtual channel::EventSink, virtual FakeChannel {
  // FakeChannel is a virtual base of every mixin and of FakeChannelWith, so all selected abilities
  // share one recorder object.
  Status AgentEvent(const ContextPtr&, const agent::event::AgentEvent& event) override {
    return RecordEvent(event);
  }
};
struct StreamingAbility : virtual channel::StreamingChannel, virtual FakeChannel {
  Status StreamSend(const ContextPtr& ctx, const types::Message& msg,
                    types::Stream& stream) override {
    return ReadStream(ctx, msg, stream);
  }
};
struct ConfirmerAbility : virtual channel::Confirmer, virtual FakeChannel {
  Result<bool> Confirm(const ContextPtr& ctx, const channel::ConfirmRequest& req) override {
    return AnswerConfirm(ctx, req);
  }
};
struct QuestionerAbility : virtual channel::Questioner, virtual FakeChannel {
  Result<channel::AskQuestionResponse> AskQuestion(
      const ContextPtr& ctx, const channel::AskQuestionRequest& req) override {
    return AnswerQuestion(ctx, req);
  }
};
struct SurfaceAbility : virtual channel::SurfaceCapability, virtual FakeChannel {
  channel::Capabilities SurfaceCapabilities() const override { return SurfaceCaps(); }
};

// Without<N> fills the slot of a missing ability. Each slot uses a different N, so two absent
// abilities never make the same empty base appear twice.
template <int N>
struct Without {};
template <bool B, class T, int N>
using If = std::conditional_t<B, T, Without<N>>;

// For example, Bits of kEvents|kConfirmer gives a class deriving from EventsAbility and
// ConfirmerAbility, so it implements EventSink and Confirmer and none of the other ability
// interfaces.
template <unsigned Bits>
class FakeChannelWith final
    : public virtual FakeChannel,
      public If<(Bits & FakeChannel::kEvents) != 0, EventsAbility, 0>,
      public If<(Bits & FakeChannel::kStreaming) != 0, StreamingAbility, 1>,
      public If<(Bits & FakeChannel::kConfirmer) != 0, ConfirmerAbility, 2>,
      public If<(Bits & FakeChannel::kQuestioner) != 0, QuestionerAbility, 3>,
      public If<(Bits & FakeChannel::kSurface) != 0, SurfaceAbility, 4> {
 public:
  explicit FakeChannelWith(std::string name) : FakeChannel(std::move(name), Bits) {}
};

using Maker = std::shared_ptr<FakeChannel> (*)(std::string);

template <unsigned... Bits>
constexpr std::array<Maker, sizeof...(Bits)> Makers(std::integer_sequence<unsigned, Bits...>) {
  // Unary + turns each capture-free lambda into a plain function pointer, giving one Maker for
  // each value of Bits.
  return {+[](std::string name) -> std::shared_ptr<FakeChannel> {
    return std::make_shared<FakeChannelWith<Bits>>(std::move(name));
  }...};
}

}  // namespace

std::shared_ptr<FakeChannel> FakeChannel::New(std::string name, unsigned abilities) {
  // The table is built once, with one entry for each mask from 0 to kAll. Since abilities & kAll
  // never exceeds kAll, the index stays inside the table, and unknown bits are dropped.
  static constexpr auto kMakers = Makers(std::make_integer_sequence<unsigned, kAll + 1>{});
  return kMakers[abilities & kAll](std::move(name));
}

Status FakeChannel::Send(const ContextPtr&, const types::Message& msg) {
  std::lock_guard lock(mu_);
  sent_.push_back(msg);
  cv_.notify_all();
  return Ok();
}

Status FakeChannel::Start(const ContextPtr& ctx, std::shared_ptr<types::MessageQueue>) {
  // Blocks until ctx ends and never reads the queue it is given.
  ctx->Wait();
  return Ok();
}

void FakeChannel::SetConfirmAnswer(Result<bool> answer) {
  std::lock_guard lock(mu_);
  confirm_answer_ = std::move(answer);
}

void FakeChannel::SetQuestionAnswer(Result<channel::AskQuestionResponse> answer) {
  std::lock_guard lock(mu_);
  question_answer_ = std::move(answer);
}

void FakeChannel::HoldPrompts(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
  cv_.notify_all();
}

void FakeChannel::SetStreamMode(StreamMode mode) {
  std::lock_guard lock(mu_);
  stream_mode_ = mode;
}

void FakeChannel::SetCapabilities(channel::Capabilities caps) {
  std::lock_guard lock(mu_);
  caps_ = caps;
}

std::vector<types::Message> FakeChannel::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<agent::event::AgentEvent> FakeChannel::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> FakeChannel::EventTypes() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_) out.push_back(e.type);
  return out;
}

std::vector<FakeChannel::StreamRecord> FakeChannel::Streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}

std::vector<channel::ConfirmRequest> FakeChannel::Confirms() const {
  std::lock_guard lock(mu_);
  return confirms_;
}

std::vector<channel::AskQuestionRequest> FakeChannel::Questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}

size_t FakeChannel::PromptsEnded() const {
  std::lock_guard lock(mu_);
  return prompts_ended_;
}

Status FakeChannel::WaitForPrompts(const ContextPtr& ctx, size_t n) const {
  std::unique_lock lock(mu_);
  // Confirms and questions are counted together, and a prompt counts from the moment it arrives,
  // even while it is held.
  if (!internal::WaitUntil(lock, cv_, ctx,
                           [&] { return confirms_.size() + questions_.size() >= n; })) {
    // Reached only when ctx ended first, so its error is returned.
    return Fail(*ctx->Err());
  }
  return Ok();
}

Status FakeChannel::RecordEvent(const agent::event::AgentEvent& event) {
  std::lock_guard lock(mu_);
  events_.push_back(event);
  cv_.notify_all();
  return Ok();
}

Status FakeChannel::ReadStream(const ContextPtr& ctx, const types::Message& msg,
                               types::Stream& stream) {
  StreamMode mode;
  {
    std::lock_guard lock(mu_);
    mode = stream_mode_;
  }
  // The mode is a snapshot taken under the lock; a mode changed during this call applies only to
  // later streams.
  StreamRecord record{.message = msg};
  Status result = Ok();
  if (mode == StreamMode::kHoldUntilCancelled) {
    // Hold mode reads nothing and fails with the context's error once ctx ends.
    ctx->Wait();
    result = Fail(*ctx->Err());
  } else if (mode == StreamMode::kReadAll) {
    for (;;) {
      Result<types::Chunk> chunk = stream.Recv();
      if (!chunk) {
        // End of stream counts as a clean finish; any other error is kept in record.end.
        if (!Is(chunk.error(), kEndOfStream)) record.end = chunk.error();
        break;
      }
      record.text += chunk->delta;
      record.chunks.push_back(std::move(*chunk));
    }
  }
  // A record is added in every mode, including a mode that reads nothing, so Streams has one entry
  // per call.
  std::lock_guard lock(mu_);
  streams_.push_back(std::move(record));
  cv_.notify_all();
  return result;
}

std::optional<Error> FakeChannel::WaitWhileHeld(const ContextPtr& ctx) {
  std::unique_lock lock(mu_);
  // Returns at once when hold_ is already false.
  if (internal::WaitUntil(lock, cv_, ctx, [&] { return !hold_; })) return std::nullopt;
  // prompts_ended_ counts the prompts whose context ended while they were held.
  ++prompts_ended_;
  return *ctx->Err();
}

Result<bool> FakeChannel::AnswerConfirm(const ContextPtr& ctx, const channel::ConfirmRequest& req) {
  {
    std::lock_guard lock(mu_);
    // Recorded and announced before the hold, so WaitForPrompts can see a prompt that is still
    // waiting.
    confirms_.push_back(req);
    cv_.notify_all();
  }
  if (auto err = WaitWhileHeld(ctx)) return Fail(*err);
  std::lock_guard lock(mu_);
  // The answer is read after the hold ends, so a test can set it while the prompt is held.
  return confirm_answer_;
}

Result<channel::AskQuestionResponse> FakeChannel::AnswerQuestion(
    const ContextPtr& ctx, const channel::AskQuestionRequest& req) {
  {
    std::lock_guard lock(mu_);
    questions_.push_back(req);
    cv_.notify_all();
  }
  if (auto err = WaitWhileHeld(ctx)) return Fail(*err);
  std::lock_guard lock(mu_);
  return question_answer_;
}

channel::Capabilities FakeChannel::SurfaceCaps() const {
  std::lock_guard lock(mu_);
  return caps_;
}

}  // namespace orvello::testing
