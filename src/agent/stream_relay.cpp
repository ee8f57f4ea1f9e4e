// The relay of a streamed model step, and the reading and merging of the model's stream.
#include "agent/stream_relay.h"

#include <chrono>
#include <utility>

#include "diagnostic/diagnostic.h"

namespace orvello::agent {

Error newStreamRelayError(const Error& inner) {
  return WrapText(inner, inner.Message())
      .WithDetail(std::make_shared<const streamRelayError>(inner));
}

void streamChunkStats::Add(const types::Chunk& chunk) {
  ++chunk_count;
  if (!chunk.delta.empty()) ++delta_count;
  if (chunk.tool_call_delta) ++tool_delta_count;
  if (!chunk.finish_reason.empty()) last_finish_reason = chunk.finish_reason;
}

Status streamRelay::chunkQueue::Push(const ContextPtr& ctx, types::Chunk chunk) {
  std::unique_lock lock(mu_);
  if (!closed_ && size_ == ring_.size()) {
    writer_waits_ = true;
    bool room =
        internal::WaitUntil(lock, cv_, ctx, [&] { return closed_ || size_ < ring_.size(); });
    writer_waits_ = false;
    if (!room) return Fail(*ctx->Err());
  }
  if (closed_) return Fail(kClosed);
  ring_[(head_ + size_) % ring_.size()] = std::move(chunk);
  ++size_;
  // A napping reader takes the chunk when its nap ends, unless the queue is filling up.
  if (reader_ == Reader::kSleeping || (reader_ == Reader::kNapping && size_ >= kWakeNapperAt)) {
    cv_.notify_all();
  }
  return Ok();
}

Result<types::Chunk> streamRelay::chunkQueue::Pop() {
  std::unique_lock lock(mu_);
  const auto readable = [&] { return closed_ || size_ > 0; };
  if (!readable()) {
    // While a model writes, its chunks come close together: a short nap collects several of
    // them for one wake-up, where sleeping until the next would cost one per chunk.
    reader_ = Reader::kNapping;
    cv_.wait_until(lock, std::chrono::steady_clock::now() + kReaderNap, readable);
  }
  if (!readable()) {
    reader_ = Reader::kSleeping;
    cv_.wait(lock, readable);
  }
  reader_ = Reader::kRunning;
  if (size_ == 0) return Fail(kClosed);  // closed, and every chunk was read
  types::Chunk chunk = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --size_;
  // A waiting writer is woken once there is room for a run of chunks, not for every one.
  if (writer_waits_ && size_ <= kWakeWriterAt) cv_.notify_all();
  return chunk;
}

void streamRelay::chunkQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

streamRelay::streamRelay(const ContextPtr& turn_ctx,
                         std::shared_ptr<channel::StreamingChannel> channel, types::Message msg) {
  std::tie(send_ctx_, cancel_send_) = WithCancel(turn_ctx);
  task_ = std::jthread([this, turn_ctx, channel = std::move(channel), msg = std::move(msg)] {
    Status sent = channel->StreamSend(turn_ctx, msg, stream_);
    {
      std::lock_guard lock(mu_);
      if (!sent) err_ = sent.error();
    }
    done_.store(true);
    cancel_send_();  // a send waiting for room learns that nobody reads any more
  });
}

streamRelay::~streamRelay() { finish(std::nullopt); }

Status streamRelay::send(const ContextPtr& ctx, types::Chunk chunk) {
  if (auto ended = ctx->Err()) return Fail(*ended);
  if (!done_.load()) {
    if (chunks_.Push(send_ctx_, std::move(chunk))) return Ok();
    if (auto ended = ctx->Err()) return Fail(*ended);
  }
  std::optional<Error> channel_err = result();
  return Fail(
      newStreamRelayError(channel_err.value_or(Error(std::string(kStreamConsumerFinished)))));
}

std::optional<Error> streamRelay::finish(std::optional<Error> consumer_err) {
  if (!finished_) {
    finished_ = true;
    final_err_ = std::move(consumer_err);
    chunks_.Close();
    if (task_.joinable()) task_.join();
    cancel_send_();
  }
  return result();
}

std::optional<Error> streamRelay::result() const {
  std::lock_guard lock(mu_);
  return err_;
}

Result<types::Chunk> streamRelay::relayStream::Recv() {
  // The queue is always closed by finish, so this wait ends.
  Result<types::Chunk> chunk = relay_.chunks_.Pop();
  if (chunk) return chunk;
  if (relay_.final_err_) return Fail(*relay_.final_err_);
  return Fail(kEndOfStream);
}

std::vector<std::string> toolCallDeltaKeys(const types::ToolCallDelta* delta) {
  if (delta == nullptr) return {};
  std::vector<std::string> keys{"idx-" + std::to_string(delta->index)};
  if (!delta->id.empty()) keys.push_back("id:" + delta->id);
  return keys;
}

void appendToolCallDelta(std::vector<types::ToolCall>& calls, std::map<std::string, size_t>& keys,
                         const types::ToolCallDelta* delta) {
  if (delta == nullptr) return;
  std::vector<std::string> names = toolCallDeltaKeys(delta);
  std::optional<size_t> at;
  for (const std::string& k : names) {
    if (auto it = keys.find(k); it != keys.end()) {
      at = it->second;
      break;
    }
  }
  if (!at) {
    calls.push_back({.id = delta->id, .name = delta->name});
    at = calls.size() - 1;
  }
  for (std::string& k : names) keys[std::move(k)] = *at;
  types::ToolCall& call = calls[*at];
  if (call.id.empty()) call.id = delta->id;
  if (call.name.empty()) call.name = delta->name;
  call.args += delta->args;
}

namespace {

diagnostic::ContextMap StatsContext(const streamChunkStats& stats,
                                    const StreamDiagnosticContext& where) {
  return diagnostic::Context("session_id", where.session_id, "turn_id", where.turn_id,
                             "chunk_count", stats.chunk_count, "delta_count", stats.delta_count,
                             "tool_delta_count", stats.tool_delta_count, "last_finish_reason",
                             stats.last_finish_reason);
}

}  // namespace

std::pair<ConsumedStream, std::optional<Error>> consumeStream(
    const ContextPtr& turn_ctx, types::Stream& stream, streamRelay* relay,
    const StreamDiagnosticContext& where) {
  ConsumedStream out;
  std::string text;
  std::vector<types::ToolCall> calls;
  std::map<std::string, size_t> keys;
  types::Usage usage;
  for (;;) {
    if (auto ended = turn_ctx->Err()) return {std::move(out), *ended};
    Result<types::Chunk> chunk = stream.Recv();
    if (!chunk) {
      if (Is(chunk.error(), kEndOfStream)) break;
      // A receive cut short by the end of the turn is that end, not a stream failure.
      if (auto ended = turn_ctx->Err()) return {std::move(out), *ended};
      return {std::move(out),
              diagnostic::Wrap(chunk.error(), "provider.openai.stream.recv_failed",
                               "provider/openai/stream", "provider stream receive failed",
                               StatsContext(out.stats, where))};
    }
    out.stats.Add(*chunk);
    // Merged before it is handed on, so the chunk itself moves to the channel; a failed hand-
    // over discards the merged answer anyway.
    text += chunk->delta;
    appendToolCallDelta(calls, keys, chunk->tool_call_delta ? &*chunk->tool_call_delta : nullptr);
    if (chunk->usage) usage = *chunk->usage;  // the last report counts, not the sum
    if (relay != nullptr) {
      if (Status sent = relay->send(turn_ctx, std::move(*chunk)); !sent) {
        return {std::move(out), sent.error()};
      }
    }
  }
  auto message = std::make_shared<types::Message>();
  message->role = "assistant";
  message->content = std::move(text);
  message->tool_calls = std::move(calls);
  out.response = std::make_shared<provider::Response>(
      provider::Response{.message = std::move(message),
                         .usage = usage,
                         .finish_reason = out.stats.last_finish_reason});
  return {std::move(out), std::nullopt};
}

Error wrapDesktopStreamSendError(const std::optional<Error>& err, const streamChunkStats& stats,
                                 const StreamDiagnosticContext& where) {
  return diagnostic::Wrap(err.value_or(Error("desktop stream send failed")), "desktop.stream_send",
                          "desktop/stream_send", "desktop stream send failed",
                          StatsContext(stats, where));
}

}  // namespace orvello::agent
