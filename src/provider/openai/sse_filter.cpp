/*
 * Reads an event stream line by line and gathers each event's lines. It keeps only events that
 * contain a non-blank data line. Read serves the kept events byte for byte from a buffer,
 * refilling it one event at a time.
 */
#include "provider/openai/sse_filter.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace orvello::provider::openai {
namespace {

constexpr size_t kBufferSize = 4096;

// Strips the whole trailing run of \r and \n characters.
std::string_view WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

// The field name must be exactly "data" from the first character. One space after the colon is
// ignored and the rest is trimmed, so "data:  " is false.
bool NonEmptySSEDataLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  if (line.substr(0, colon) != "data") return false;
  std::string_view value = line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return !text::TrimSpace(value).empty();
}

std::string EnsureSSEEventTerminator(std::string event) {
  if (event.ends_with("\n\n") || event.ends_with("\r\n\r\n")) return event;
  if (event.ends_with('\n')) {
    event.push_back('\n');
  } else {
    event.append("\n\n");
  }
  return event;
}

EmptySSEEventFilter::EmptySSEEventFilter(net::Reader& upstream) : reader_(upstream, kBufferSize) {}

// Lines accumulate until an empty line ends the event. A kept event is appended together with that
// empty line as read, so CRLF endings survive. A dropped event returns Ok with nothing appended,
// and Read simply asks again.
Status EmptySSEEventFilter::ReadNextEvent() {
  std::string event;
  bool has_data = false;
  for (;;) {
    Result<std::string> line = reader_.ReadLine();
    if (!line) {
      // Only a clean end of the body completes a truncated event that has data. The error is still
      // returned and becomes err_.
      if (Is(line.error(), kEndOfStream) && has_data && !event.empty()) {
        buf_ += EnsureSSEEventTerminator(std::move(event));
      }
      // Any other failure drops the unfinished event.
      return Fail(line.error());
    }
    std::string_view content = WithoutLineEnd(*line);
    if (content.empty()) {
      if (has_data) {
        buf_ += event;
        buf_ += *line;
      }
      return Ok();
    }
    event += *line;
    if (!has_data && NonEmptySSEDataLine(content)) has_data = true;
  }
}

// The buffer is refilled only when it is drained and no error is stored, so a stored error
// surfaces after every kept byte. After that, each call fails with it.
Result<size_t> EmptySSEEventFilter::Read(char* dst, size_t n) {
  while (buf_pos_ == buf_.size() && !err_) {
    buf_.clear();
    buf_pos_ = 0;
    if (Status st = ReadNextEvent(); !st) err_ = st.error();
  }
  if (buf_pos_ < buf_.size()) {
    size_t k = std::min(n, buf_.size() - buf_pos_);
    std::memcpy(dst, buf_.data() + buf_pos_, k);
    buf_pos_ += k;
    return k;
  }
  return Fail(*err_);
}

std::unique_ptr<net::Reader> FilterEmptySSEEvents(const net::Response& response,
                                                  net::Reader& body) {
  std::string type = text::ToLower(response.Header().Get("Content-Type"));
  if (!type.starts_with("text/event-stream")) return nullptr;
  return std::make_unique<EmptySSEEventFilter>(body);
}

}  // namespace orvello::provider::openai
