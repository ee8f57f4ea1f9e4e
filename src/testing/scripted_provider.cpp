/*
 * Each request consumes one step of the script. Take records a deep copy of the request, wakes
 * WaitForRequests and pops the next step, or yields an error step when none is left. Complete and
 * Stream then wait on the step's gate, honour its block flag and deliver it in their own form.
 * ChunkStream replays a fixed chunk list and checks the context before each chunk.
 */
#include "testing/scripted_provider.h"

#include <memory>
#include <utility>

#include "base/chan.h"

namespace orvello::testing {
namespace {

using provider::Completion;
using provider::Response;

// The chunks a streaming back end would send for a whole answer.
std::vector<types::Chunk> ChunksOf(const Response& r) {
  // Example: content "Hi" with two tool calls gives a "Hi" delta, tool-call fragments with index 0
  // and 1, then the finish chunk. Empty content or no message skips those, but the finish chunk is
  // always added.
  std::vector<types::Chunk> out;
  if (r.message && !r.message->content.empty()) out.push_back({.delta = r.message->content});
  if (r.message) {
    int index = 0;
    for (const auto& call : r.message->tool_calls) {
      out.push_back({.tool_call_delta = types::ToolCallDelta{
                         .index = index++, .id = call.id, .name = call.name, .args = call.args}});
    }
  }
  out.push_back({.finish_reason = r.finish_reason, .usage = r.usage});
  return out;
}

class ChunkStream final : public types::Stream {
 public:
  ChunkStream(ContextPtr ctx, std::vector<types::Chunk> chunks, std::optional<Error> end,
              bool block)
      : ctx_(std::move(ctx)), chunks_(std::move(chunks)), end_(std::move(end)), block_(block) {}

  Status Close() override { return Ok(); }
  // A blocking stream waits for the context to end on its first Recv. Otherwise an ended context
  // wins over the remaining chunks, and after the last chunk end_, when set, replaces the end of
  // the stream.
  Result<types::Chunk> Recv() override {
    if (block_) {
      ctx_->Wait();
      return Fail(*ctx_->Err());
    }
    if (auto err = ctx_->Err()) return Fail(*err);
    if (next_ < chunks_.size()) return chunks_[next_++];
    if (end_) return Fail(*end_);
    return Fail(kEndOfStream);
  }

 private:
  ContextPtr ctx_;
  std::vector<types::Chunk> chunks_;
  std::optional<Error> end_;
  bool block_;
  size_t next_ = 0;
};

}  // namespace

ScriptedProvider::Step ScriptedProvider::Text(std::string content, types::Usage usage) {
  auto msg = std::make_shared<types::Message>();
  msg->role = "assistant";
  msg->content = std::move(content);
  return Step{.response = Response{msg, usage, "stop"}};
}

ScriptedProvider::Step ScriptedProvider::ToolCalls(std::vector<types::ToolCall> calls,
                                                   std::string content) {
  auto msg = std::make_shared<types::Message>();
  msg->role = "assistant";
  msg->content = std::move(content);
  msg->tool_calls = std::move(calls);
  return Step{.response = Response{msg, {}, "tool_calls"}};
}

ScriptedProvider::Step ScriptedProvider::Failure(Error err) { return Step{.err = std::move(err)}; }

ScriptedProvider::Step ScriptedProvider::Chunks(std::vector<types::Chunk> chunks,
                                                std::optional<Error> stream_err) {
  return Step{.chunks = std::move(chunks), .chunked = true, .stream_err = std::move(stream_err)};
}

ScriptedProvider::Step ScriptedProvider::Blocking() { return Step{.block = true}; }

void ScriptedProvider::Push(Step step) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(step));
}

ScriptedProvider::Step ScriptedProvider::Take(const provider::Request& request) {
  // Messages are held by shared pointers, so each one is copied; a caller changing a message later
  // leaves the recorded request as it was.
  provider::Request copy = request;
  for (auto& m : copy.messages) {
    if (m) m = std::make_shared<types::Message>(*m);
  }
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(copy));
  // The request is recorded and waiters are woken before the script is checked, so a request that
  // finds no step left still counts.
  cv_.notify_all();
  if (script_.empty()) return Step{.err = Error("scripted provider: no step left")};
  Step step = std::move(script_.front());
  script_.pop_front();
  return step;
}

Completion ScriptedProvider::Complete(const ContextPtr& ctx, const provider::Request& request) {
  Step step = Take(request);
  if (step.gate) {
    if (auto opened = step.gate->Wait(ctx); !opened) return Completion::Failed(opened.error());
  }
  if (step.block) {
    ctx->Wait();
    return Completion::Failed(*ctx->Err());
  }
  // A context that has already ended answers its error even for a non-blocking step.
  if (auto err = ctx->Err()) return Completion::Failed(*err);
  // Chunk steps go through CollectStream, so Complete sees the same chunks a streaming caller
  // would.
  if (step.chunked || !step.chunks.empty()) {
    return provider::CollectStream(std::make_unique<ChunkStream>(
        ctx, std::move(step.chunks), std::move(step.stream_err), false));
  }
  return Completion{std::move(step.response), std::move(step.err)};
}

Result<provider::StreamPtr> ScriptedProvider::Stream(const ContextPtr& ctx,
                                                     const provider::Request& request) {
  Step step = Take(request);
  if (step.gate) {
    if (auto opened = step.gate->Wait(ctx); !opened) return Fail(opened.error());
  }
  // An error fails Stream at once and drops any response in the same step. A step with no
  // response, chunks or error yields a stream that ends on its first Recv.
  if (step.err && !step.block) return Fail(*step.err);
  std::vector<types::Chunk> chunks = std::move(step.chunks);
  if (!step.chunked && chunks.empty() && step.response) chunks = ChunksOf(*step.response);
  // block is passed on, so the wait happens in Recv rather than here.
  return std::make_unique<ChunkStream>(ctx, std::move(chunks), std::move(step.stream_err),
                                       step.block);
}

std::vector<provider::Request> ScriptedProvider::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ScriptedProvider::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

Status ScriptedProvider::WaitForRequests(const ContextPtr& ctx, size_t n) const {
  std::unique_lock lock(mu_);
  // When WaitUntil gives up, ctx's error is answered.
  if (!internal::WaitUntil(lock, cv_, ctx, [&] { return requests_.size() >= n; })) {
    return Fail(*ctx->Err());
  }
  return Ok();
}

}  // namespace orvello::testing
