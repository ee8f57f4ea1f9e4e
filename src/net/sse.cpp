#include "net/sse.h"

#include <cstring>

namespace orvello::net {

SSEReader::SSEReader(Reader& src, SSEOptions options)
    : in_(src, 64 << 10, options.max_event_bytes), options_(options) {}

Result<bool> SSEReader::NextLine(std::string_view& line) {
  size_t scanned = 0;
  for (;;) {
    std::string_view avail = in_.Buffered();
    if (!started_) {
      // A byte-order mark may open the stream; wait until it can be told apart.
      static constexpr std::string_view kBOM = "\xEF\xBB\xBF";
      if (avail.size() < kBOM.size() && !in_.Err() && kBOM.starts_with(avail)) {
        if (!in_.Fill() && !Is(*in_.Err(), kEndOfStream)) return Fail(*in_.Err());
        continue;
      }
      if (avail.starts_with(kBOM)) Consume(kBOM.size());
      started_ = true;
      continue;
    }
    const char* p = avail.data();
    const char* nl =
        static_cast<const char*>(std::memchr(p + scanned, '\n', avail.size() - scanned));
    size_t limit = nl != nullptr ? static_cast<size_t>(nl - p) : avail.size();
    const char* cr = nullptr;
    if (cr_free_ < limit) {
      cr = static_cast<const char*>(std::memchr(p + cr_free_, '\r', avail.size() - cr_free_));
      cr_free_ = cr != nullptr ? static_cast<size_t>(cr - p) : avail.size();
      if (cr != nullptr && cr > p + limit) cr = nullptr;
    }
    // Every line is held to the cap, however the bytes arrived.
    if (cr != nullptr) {
      size_t len = static_cast<size_t>(cr - p);
      if (len > options_.max_event_bytes) return Fail("sse: event too large");
      if (len + 1 < avail.size() || in_.Err()) {
        bool crlf = len + 1 < avail.size() && p[len + 1] == '\n';
        line = avail.substr(0, len);
        Consume(len + (crlf ? 2 : 1));
        return true;
      }
      // A CR at the end of what is buffered: an LF may follow.
    } else if (nl != nullptr) {
      if (limit > options_.max_event_bytes) return Fail("sse: event too large");
      line = avail.substr(0, limit);
      Consume(limit + 1);
      return true;
    }
    scanned = cr != nullptr ? static_cast<size_t>(cr - p) : avail.size();
    if (scanned > options_.max_event_bytes) return Fail("sse: event too large");
    if (in_.Err()) {
      if (!Is(*in_.Err(), kEndOfStream)) return Fail(*in_.Err());
      if (avail.empty() || !options_.deliver_unterminated) return false;
      line = avail;
      Consume(avail.size());
      return true;
    }
    if (!in_.Fill() && !Is(*in_.Err(), kEndOfStream)) {
      // Deliver nothing of a block that a read error cut off.
      return Fail(*in_.Err());
    }
  }
}

Status SSEReader::ProcessLine(std::string_view line, SSEEvent& out) {
  if (line.empty() || line.front() == ':') return Ok();
  std::string_view field = line, value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (out.data.size() + value.size() + 1 > options_.max_event_bytes) {
      return Fail("sse: event too large");
    }
    out.data.append(value);
    out.data.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    out.event.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    if (value.empty()) return Ok();
    // Larger values than a duration holds are taken as the largest one.
    constexpr int64_t kMaxMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count();
    int64_t ms = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return Ok();
      ms = ms > (kMaxMs - (c - '0')) / 10 ? kMaxMs : ms * 10 + (c - '0');
    }
    out.retry = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(ms));
    retry_ = out.retry;
  }
  return Ok();
}

Result<SSEEvent> SSEReader::Next() {
  SSEEvent ev;
  if (auto st = Next(ev); !st) return Fail(st.error());
  return ev;
}

Status SSEReader::Next(SSEEvent& out) {
  auto reset = [&] {
    has_data_ = false;
    out.event.clear();
    out.data.clear();
    out.retry.reset();
  };
  reset();
  for (;;) {
    std::string_view line;
    auto got = NextLine(line);
    if (!got) {
      reset();
      return Fail(got.error());
    }
    bool at_end = !*got;
    if (!at_end && !line.empty()) {
      if (auto st = ProcessLine(line, out); !st) {
        reset();
        return Fail(st.error());
      }
      continue;
    }
    // An empty line, or the end of the stream, ends the block.
    if (has_data_ && (!at_end || options_.deliver_unterminated)) {
      out.data.pop_back();
      out.id = last_id_;
      has_data_ = false;
      return Ok();
    }
    reset();
    if (at_end) return Fail(kEndOfStream);
  }
}

}  // namespace orvello::net
