#include "provider/provider.h"

#include <cstdio>
#include <cstdlib>

namespace orvello::provider {
namespace {

class Adapter final : public Provider {
 public:
  Adapter(std::shared_ptr<Completer> completer, std::shared_ptr<Streamer> streamer)
      : completer_(std::move(completer)), streamer_(std::move(streamer)) {}

  Completion Complete(const ContextPtr& ctx, const Request& request) override {
    if (completer_) return completer_->Complete(ctx, request);
    Result<StreamPtr> stream = streamer_->Stream(ctx, request);
    if (!stream) return Completion::Failed(stream.error());
    return CollectStream(std::move(*stream));
  }

  Result<StreamPtr> Stream(const ContextPtr& ctx, const Request& request) override {
    if (streamer_) return streamer_->Stream(ctx, request);
    Completion done = completer_->Complete(ctx, request);
    if (done.err) return Fail(*done.err);
    return WrapAsStream(done.response);
  }

 private:
  std::shared_ptr<Completer> completer_;
  std::shared_ptr<Streamer> streamer_;
};

class SingleChunkStream final : public types::Stream {
 public:
  explicit SingleChunkStream(std::optional<types::Chunk> chunk) : chunk_(std::move(chunk)) {}

  Result<types::Chunk> Recv() override {
    if (sent_ || !chunk_) {
      sent_ = true;
      return Fail(kEndOfStream);
    }
    sent_ = true;
    return std::move(*chunk_);
  }

  Status Close() override {
    sent_ = true;
    return Ok();
  }

 private:
  std::optional<types::Chunk> chunk_;
  bool sent_ = false;
};

}  // namespace

namespace internal {

ProviderPtr NewAdapter(std::shared_ptr<Completer> completer, std::shared_ptr<Streamer> streamer) {
  if (!completer && !streamer) {
    std::fputs("provider: implementation must satisfy Completer or Streamer\n", stderr);
    std::abort();
  }
  return std::make_shared<Adapter>(std::move(completer), std::move(streamer));
}

}  // namespace internal

Completion CollectStream(StreamPtr stream) {
  std::string text, reasoning, finish;
  types::Usage usage;
  ToolCallAccumulator calls;
  std::optional<Error> failure;
  for (;;) {
    Result<types::Chunk> chunk = stream->Recv();
    if (!chunk) {
      if (!Is(chunk.error(), kEndOfStream)) failure = chunk.error();
      break;
    }
    text += chunk->delta;
    reasoning += chunk->reasoning_delta;
    if (chunk->usage) usage = *chunk->usage;
    if (!chunk->finish_reason.empty()) finish = chunk->finish_reason;
    if (chunk->tool_call_delta) calls.Append(&*chunk->tool_call_delta);
  }
  (void)stream->Close();

  auto message = std::make_shared<types::Message>();
  message->role = "assistant";
  message->content = std::move(text);
  message->reasoning_content = std::move(reasoning);
  message->tool_calls = calls.Calls();
  return Completion{Response{std::move(message), usage, std::move(finish)}, std::move(failure)};
}

StreamPtr WrapAsStream(const std::optional<Response>& response) {
  if (!response || !response->message) return std::make_unique<SingleChunkStream>(std::nullopt);
  types::Chunk chunk;
  chunk.delta = response->message->content;
  chunk.reasoning_delta = response->message->reasoning_content;
  chunk.finish_reason = response->finish_reason.empty() ? "stop" : response->finish_reason;
  chunk.usage = response->usage;
  return std::make_unique<SingleChunkStream>(std::move(chunk));
}

types::ToolCall* ToolCallAccumulator::Append(const types::ToolCallDelta* delta) {
  if (delta == nullptr) return nullptr;
  std::string keys[2] = {"idx-" + std::to_string(delta->index), {}};
  size_t nkeys = 1;
  if (!delta->id.empty()) keys[nkeys++] = "id:" + delta->id;

  size_t pos = calls_.size();
  for (size_t i = 0; i < nkeys; ++i) {
    if (auto it = indexes_.find(keys[i]); it != indexes_.end()) {
      pos = it->second;
      break;
    }
  }
  if (pos == calls_.size()) calls_.push_back(types::ToolCall{delta->id, delta->name, {}});
  for (size_t i = 0; i < nkeys; ++i) indexes_.insert_or_assign(std::move(keys[i]), pos);

  types::ToolCall& call = calls_[pos];
  if (call.id.empty()) call.id = delta->id;
  if (call.name.empty()) call.name = delta->name;
  call.args += delta->args;
  return &call;
}

}  // namespace orvello::provider
