// A reader of server-sent events (the text/event-stream format): "event", "data", "id" and
// "retry" fields, comment lines (beginning with ":") ignored, lines ended by CRLF, LF or CR.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "net/reader.h"

namespace orvello::net {

struct SSEEvent {
  std::string event;  // the block's "event" field; "" when it named none
  std::string data;   // its "data" lines joined by "\n"
  std::string id;     // the last event id in effect when the event was dispatched
  // A valid "retry" field within this block; a value beyond what a Duration holds is taken as
  // Duration::max() rounded down to whole milliseconds.
  std::optional<Duration> retry;
};

// The cap on one line and on one event's data that readers of event streams share.
inline constexpr size_t kSSEMaxEventBytes = 16 << 20;

struct SSEOptions {
  // Cap on each line (however its bytes arrived) and on one event's data; passing it fails
  // with "sse: event too large".
  size_t max_event_bytes = kSSEMaxEventBytes;
  // An event cut off by the end of the stream (no closing empty line) is still delivered,
  // so that nothing a server sent before closing is lost.
  bool deliver_unterminated = true;
};

class SSEReader {
 public:
  explicit SSEReader(Reader& src, SSEOptions options = {});

  // The next event that carries at least one data line (blocks without data only update the
  // id and retry state); kEndOfStream at the end; read errors of the source as they are.
  Result<SSEEvent> Next();
  // The same into `out`, whose storage is reused (no allocation per event once warm).
  Status Next(SSEEvent& out);

  const std::string& LastEventID() const { return last_id_; }
  // The latest valid "retry" value seen.
  std::optional<Duration> Retry() const { return retry_; }

 private:
  // The next line without its terminator (valid until the next call); false at the end.
  Result<bool> NextLine(std::string_view& line);
  Status ProcessLine(std::string_view line, SSEEvent& out);
  void Consume(size_t n) {
    in_.Consume(n);
    cr_free_ = cr_free_ > n ? cr_free_ - n : 0;
  }

  LineReader in_;
  SSEOptions options_;
  bool started_ = false;
  bool has_data_ = false;
  // Buffered bytes from the front that are known to hold no CR, so each byte is searched
  // for CR once, not once per line.
  size_t cr_free_ = 0;
  std::string last_id_;
  std::optional<Duration> retry_;
};

}  // namespace orvello::net
