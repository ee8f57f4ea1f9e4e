// Package-internal: the relay of one streamed model step. The agent's thread reads the model's
// stream and hands every chunk at once to the relay, which a thread of its own passes on to
// the channel's StreamSend through a queue of 16; the agent's thread merges the chunks into
// one answer meanwhile.
//
//   streamRelay relay(turn_ctx, channel, stream_msg);    // the relay thread starts
//   ... relay.send(turn_ctx, chunk) for each chunk ...
//   std::optional<Error> sent = relay.finish(consumer_error);  // joined when it returns
//
// send waits for the first of: room in the queue, the end of the turn context, the channel
// giving up (its StreamSend returned before the stream ended). The channel sees every chunk
// the model produced, then the end of the stream or the consumer's error.
//
// Thread safety: send and finish are called by one thread (the agent's); the relay thread
// only reads the queue. finish (or the destructor) joins the relay thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "channel/channel.h"
#include "provider/provider.h"
#include "types/types.h"

namespace orvello::agent {

inline constexpr size_t kRelayQueueCapacity = 16;
// How long the relay thread naps on an empty queue, before it sleeps until woken, for chunks
// handed over without waking it; the fill at which a chunk wakes it from the nap; and the fill
// at which it wakes a model thread that waits for room.
inline constexpr std::chrono::milliseconds kReaderNap{1};
inline constexpr size_t kWakeNapperAt = kRelayQueueCapacity / 2;
inline constexpr size_t kWakeWriterAt = kRelayQueueCapacity / 2;
inline constexpr std::string_view kStreamConsumerFinished =
    "stream consumer finished before stream ended";

// Marks an error that comes from the channel side of the relay; the error's text is the
// inner error's.
struct streamRelayError : ErrorDetail {
  explicit streamRelayError(Error err) : err(std::move(err)) {}
  Error err;
};
Error newStreamRelayError(const Error& inner);

// Counts over the chunks of a stream, for diagnostics.
struct streamChunkStats {
  int64_t chunk_count = 0;
  int64_t delta_count = 0;       // chunks with text
  int64_t tool_delta_count = 0;  // chunks with a tool-call fragment
  std::string last_finish_reason;

  void Add(const types::Chunk& chunk);
};

class streamRelay {
 public:
  // Starts the relay thread: StreamSend(turn_ctx, msg, the relay's stream).
  // REQUIRES: channel is not null.
  streamRelay(const ContextPtr& turn_ctx, std::shared_ptr<channel::StreamingChannel> channel,
              types::Message msg);
  // Finishes with no error when finish was not called.
  ~streamRelay();
  streamRelay(const streamRelay&) = delete;
  streamRelay& operator=(const streamRelay&) = delete;

  // Hands one chunk on. Errors: ctx's error when it ended; an error carrying streamRelayError
  // (the channel's error, or "stream consumer finished before stream ended") when the
  // channel stopped reading.
  Status send(const ContextPtr& ctx, types::Chunk chunk);
  // Gives the channel the consumer's error (or the end of the stream), waits until StreamSend
  // has returned and answers its error. The second call answers the first one's result.
  std::optional<Error> finish(std::optional<Error> consumer_err);
  // The channel's error, once StreamSend has returned.
  std::optional<Error> result() const;

 private:
  // The stream the channel reads.
  class relayStream final : public types::Stream {
   public:
    explicit relayStream(streamRelay& relay) : relay_(relay) {}
    Result<types::Chunk> Recv() override;
    Status Close() override { return Ok(); }

   private:
    streamRelay& relay_;
  };

  // The chunks between the two threads. Unlike a Chan it wakes the other side only when that
  // side sleeps, and an empty queue makes the reader nap before it sleeps: a chunk handed to
  // a channel that is busy reading, or napping on a fast stream, costs no system call; it
  // reaches the channel at most one nap later.
  class chunkQueue {
   public:
    // Waits for room until ctx ends (its error) or the queue is closed (kClosed).
    Status Push(const ContextPtr& ctx, types::Chunk chunk);
    // The next chunk; kClosed once the queue is closed and empty.
    Result<types::Chunk> Pop();
    void Close();

   private:
    std::mutex mu_;
    CondVar cv_;
    // Guarded by mu_.
    std::array<types::Chunk, kRelayQueueCapacity> ring_;
    size_t head_ = 0;
    size_t size_ = 0;
    bool closed_ = false;
    enum class Reader { kRunning, kNapping, kSleeping };
    Reader reader_ = Reader::kRunning;
    bool writer_waits_ = false;
  };

  chunkQueue chunks_;
  // Written before chunks_ is closed, read by the channel only after it saw it closed.
  std::optional<Error> final_err_;
  relayStream stream_{*this};
  ContextPtr send_ctx_;  // a child of the turn context, cancelled when StreamSend returns
  CancelFunc cancel_send_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::optional<Error> err_;  // guarded by mu_: what StreamSend returned
  bool finished_ = false;     // agent's thread only
  std::jthread task_;         // last: joined before the members above go
};

// Merges streamed tool-call fragments: a fragment joins the call already known under its
// "idx-<index>" key or, failing that, its "id:<id>" key; else it starts a new call. Every key
// of the fragment then names that call.
void appendToolCallDelta(std::vector<types::ToolCall>& calls, std::map<std::string, size_t>& keys,
                         const types::ToolCallDelta* delta);
std::vector<std::string> toolCallDeltaKeys(const types::ToolCallDelta* delta);

// Reads the model's stream to its end, handing each chunk to the relay (when there is one)
// before merging it: text, tool calls, the last usage and the last finish reason. Errors: the
// turn context's, unwrapped, once it has ended; "provider.openai.stream.recv_failed" with the
// stream's counts; a relay error as send answered it.
struct ConsumedStream {
  std::shared_ptr<provider::Response> response;
  streamChunkStats stats;
};
struct StreamDiagnosticContext {
  std::string session_id;
  std::string turn_id;
};
std::pair<ConsumedStream, std::optional<Error>> consumeStream(const ContextPtr& turn_ctx,
                                                              types::Stream& stream,
                                                              streamRelay* relay,
                                                              const StreamDiagnosticContext& where);

// The channel side's failure as "desktop.stream_send" (the error "desktop stream send
// failed" when there is none), with the stream's counts.
Error wrapDesktopStreamSendError(const std::optional<Error>& err, const streamChunkStats& stats,
                                 const StreamDiagnosticContext& where);

}  // namespace orvello::agent
