// A conversation surface for agent tests. FakeChannel::New makes one with exactly the
// abilities asked for, so an agent that probes with dynamic_pointer_cast finds just those:
//
//   auto desk = testing::FakeChannel::New("desktop", FakeChannel::kEvents |
//   FakeChannel::kConfirmer); auto plain = testing::FakeChannel::New("wechat", FakeChannel::kNone);
//
// It records what the agent hands it (messages, events, streamed text, prompts) and answers
// prompts as told. Prompts can be held: a held Confirm or AskQuestion waits until its context
// ends, then answers the context's error, and counts as ended (PromptsEnded), so a test can
// see that the agent's cancellation reached the prompt.
//
// Thread safety: thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/event/event.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "channel/channel.h"
#include "types/types.h"

namespace orvello::testing {

class FakeChannel : public virtual channel::Channel {
 public:
  enum Ability : unsigned {
    kNone = 0,
    kEvents = 1,      // channel::EventSink
    kStreaming = 2,   // channel::StreamingChannel
    kConfirmer = 4,   // channel::Confirmer
    kQuestioner = 8,  // channel::Questioner
    kSurface = 16,    // channel::SurfaceCapability
    kAll = 31,
  };

  // How StreamSend treats the stream.
  enum class StreamMode {
    kReadAll,             // reads to the end or an error (the normal surface)
    kReturnAtOnce,        // returns at once without reading
    kHoldUntilCancelled,  // reads nothing and waits until its context ends
  };

  struct StreamRecord {
    types::Message message;  // what StreamSend was given
    std::string text;        // the text deltas joined
    std::vector<types::Chunk> chunks;
    std::optional<Error> end;  // the error the stream ended with, other than its end
  };

  static std::shared_ptr<FakeChannel> New(std::string name, unsigned abilities);

  unsigned Abilities() const { return abilities_; }

  // channel::Channel
  std::string Name() const override { return name_; }
  Status Send(const ContextPtr& ctx, const types::Message& msg) override;
  // Waits until ctx ends; puts nothing on the queue.
  Status Start(const ContextPtr& ctx, std::shared_ptr<types::MessageQueue> inbound) override;
  Status Stop(const ContextPtr& ctx) override { return Ok(); }

  // Answers.
  void SetConfirmAnswer(Result<bool> answer);                           // default: approved
  void SetQuestionAnswer(Result<channel::AskQuestionResponse> answer);  // default: skipped
  void HoldPrompts(bool hold);
  void SetStreamMode(StreamMode mode);
  void SetCapabilities(channel::Capabilities caps);

  // Records.
  std::vector<types::Message> Sent() const;
  std::vector<agent::event::AgentEvent> Events() const;
  std::vector<std::string> EventTypes() const;
  std::vector<StreamRecord> Streams() const;
  std::vector<channel::ConfirmRequest> Confirms() const;
  std::vector<channel::AskQuestionRequest> Questions() const;
  // Held prompts whose context ended.
  size_t PromptsEnded() const;
  // Waits until at least n prompts (confirmations and questions) have arrived, or ctx ends.
  Status WaitForPrompts(const ContextPtr& ctx, size_t n) const;

 protected:
  FakeChannel() = default;  // never runs: the most derived class constructs this base
  FakeChannel(std::string name, unsigned abilities)
      : name_(std::move(name)), abilities_(abilities) {}

  // The abilities' work, reached from the classes that offer them.
  Status RecordEvent(const agent::event::AgentEvent& event);
  Status ReadStream(const ContextPtr& ctx, const types::Message& msg, types::Stream& stream);
  Result<bool> AnswerConfirm(const ContextPtr& ctx, const channel::ConfirmRequest& req);
  Result<channel::AskQuestionResponse> AnswerQuestion(const ContextPtr& ctx,
                                                      const channel::AskQuestionRequest& req);
  channel::Capabilities SurfaceCaps() const;

 private:
  // Holds the prompt while asked to; the context's error when it ended meanwhile.
  std::optional<Error> WaitWhileHeld(const ContextPtr& ctx);

  std::string name_;
  unsigned abilities_ = 0;

  mutable std::mutex mu_;
  mutable CondVar cv_;
  Result<bool> confirm_answer_ = true;  // guarded by mu_
  Result<channel::AskQuestionResponse> question_answer_ =
      channel::AskQuestionResponse{.skipped = true};    // guarded by mu_
  bool hold_ = false;                                   // guarded by mu_
  StreamMode stream_mode_ = StreamMode::kReadAll;       // guarded by mu_
  channel::Capabilities caps_;                          // guarded by mu_
  std::vector<types::Message> sent_;                    // guarded by mu_
  std::vector<agent::event::AgentEvent> events_;        // guarded by mu_
  std::vector<StreamRecord> streams_;                   // guarded by mu_
  std::vector<channel::ConfirmRequest> confirms_;       // guarded by mu_
  std::vector<channel::AskQuestionRequest> questions_;  // guarded by mu_
  size_t prompts_ended_ = 0;                            // guarded by mu_
};

}  // namespace orvello::testing
