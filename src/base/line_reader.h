// Reads a file descriptor line by line through one growing buffer. Bytes already searched
// for a line feed are not searched again, so reading stays linear in the file size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvello {

// The identity of the error a line longer than the limit gives (see LineReader).
inline constexpr Sentinel kLineTooLong{"line too long"};

struct LineReaderOptions {
  std::size_t initial_buffer = 64 * 1024;
  // A line and its line feed must fit in this many bytes; 0 is no limit.
  std::size_t max_line = 0;
  // Drop one "\r" before the line feed (and at the end of an unterminated last line).
  bool strip_cr = false;
  // Read from this byte offset on (with pread, leaving the descriptor's position alone, so
  // several readers can share one descriptor); negative reads on from the current position.
  int64_t offset = -1;
};

class LineReader {
 public:
  // path names the file in error texts.
  LineReader(int fd, std::string path, LineReaderOptions options = {});

  // The next line without its line feed, valid until the following call; a last line
  // without a line feed counts. False at the end or on an error.
  bool Next(std::string_view& line);
  // After Next answered false: the read error ("read <path>: <cause>"), or a line over the
  // limit ("read <path>: line exceeds N bytes", Is kLineTooLong); nothing at a clean end.
  const std::optional<Error>& error() const { return error_; }

 private:
  bool Fill();

  int fd_;
  std::string path_;
  std::size_t max_;
  bool strip_cr_;
  int64_t offset_;  // the next pread's offset; negative: read()
  std::string buf_;
  std::size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // bytes after begin_ known to hold no "\n"
  bool eof_ = false;
  std::optional<Error> error_;
};

}  // namespace orvello
