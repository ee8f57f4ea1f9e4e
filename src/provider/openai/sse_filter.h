// Some compatible servers send keep-alive events and events whose data is blank; a decoder
// that expects JSON in every event would fail on them. This filter sits between the response
// body and the event decoder and drops every event that holds no non-blank data line, handing
// on the other events byte for byte as soon as each one is complete.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/client.h"
#include "net/reader.h"

namespace orvello::provider::openai {

class EmptySSEEventFilter final : public net::Reader {
 public:
  // Reads `upstream`, which must outlive the filter.
  explicit EmptySSEEventFilter(net::Reader& upstream);

  // Read errors of the body come after all complete events before them; an event that the
  // end of the body cut off without its closing empty line is completed and handed on.
  Result<size_t> Read(char* dst, size_t n) override;

 private:
  // Appends the next event worth handing on to buf_ (or nothing, for a dropped event).
  Status ReadNextEvent();

  net::LineReader reader_;
  std::string buf_;
  size_t buf_pos_ = 0;
  std::optional<Error> err_;
};

// The filter over `body` when the response is an event stream (Content-Type beginning with
// "text/event-stream", in any letter case); else nullptr, and the body is read unchanged.
std::unique_ptr<net::Reader> FilterEmptySSEEvents(const net::Response& response, net::Reader& body);

// "data" field with something besides white space after the colon (and one optional space).
bool NonEmptySSEDataLine(std::string_view line);
// The event text ended by an empty line: nothing added after "\n\n" or "\r\n\r\n", one "\n"
// after a single "\n", else "\n\n".
std::string EnsureSSEEventTerminator(std::string event);

}  // namespace orvello::provider::openai
