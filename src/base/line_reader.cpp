/*
 * Splits a descriptor's bytes into lines. Next searches the unread window buf_[begin_, end_) for a
 * line feed, starting after the scanned_ bytes already known to hold none, and calls Fill only
 * when no complete line is there. Fill moves the unread bytes to the front, doubles the buffer
 * (capped at max_) when it is full, and appends one read or pread. Because Fill may move or resize
 * buf_, a returned view is valid only until the next Next. An error stays in error_ and makes
 * every later Next return false.
 */
#include "base/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/syserr.h"

namespace orvello {

// The buffer starts at initial_buffer bytes, at least 1, and never above max_ when a limit is set:
// initial_buffer 64 KiB with max_line 100 gives 100 bytes.
LineReader::LineReader(int fd, std::string path, LineReaderOptions options)
    : fd_(fd),
      path_(std::move(path)),
      max_(options.max_line),
      strip_cr_(options.strip_cr),
      offset_(options.offset),
      buf_(max_ == 0 ? std::max<std::size_t>(options.initial_buffer, 1)
                     : std::clamp<std::size_t>(options.initial_buffer, 1, max_),
           '\0') {}

bool LineReader::Fill() {
  // Compacting first lets a full buffer make room before it has to grow. scanned_ counts from
  // begin_, so it stays valid after the move.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ = std::min(scanned_, end_);
    begin_ = 0;
  }
  // The buffer grows only when no room is left after compacting. With max_ 10, a full 8-byte
  // buffer grows to min(16, 10) = 10. If those 10 bytes still hold no line feed, the next Fill
  // fails.
  if (end_ == buf_.size()) {
    if (max_ != 0 && buf_.size() >= max_) {
      error_ = WrapText(Error(kLineTooLong),
                        "read " + path_ + ": line exceeds " + std::to_string(max_) + " bytes");
      return false;
    }
    std::size_t grown = buf_.size() * 2;
    if (max_ != 0) grown = std::min(grown, max_);
    buf_.resize(grown);
  }
  for (;;) {
    // pread leaves the descriptor's position alone, so offset_ is advanced by hand below. An EINTR
    // retries the read.
    ssize_t n = offset_ < 0 ? ::read(fd_, buf_.data() + end_, buf_.size() - end_)
                            : ::pread(fd_, buf_.data() + end_, buf_.size() - end_, offset_);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = PathError("read", path_, errno);
      return false;
    }
    // A zero-byte read marks the end; Next then hands out any unterminated rest.
    if (n == 0) eof_ = true;
    if (offset_ >= 0) offset_ += n;
    end_ += static_cast<std::size_t>(n);
    return true;
  }
}

bool LineReader::Next(std::string_view& line) {
  if (error_) return false;
  for (;;) {
    // With pending "ab\ncd" and scanned_ 0, nl is 2, so "ab" is returned and begin_ moves 3 bytes
    // on.
    std::string_view pending(buf_.data() + begin_, end_ - begin_);
    std::size_t nl = pending.find('\n', scanned_);
    if (nl != std::string_view::npos) {
      line = pending.substr(0, nl);
      begin_ += nl + 1;
      scanned_ = 0;
      if (strip_cr_ && line.ends_with('\r')) line.remove_suffix(1);
      return true;
    }
    // Remembered so that, after Fill, only the new bytes are searched.
    scanned_ = pending.size();
    if (eof_) {
      if (pending.empty()) return false;
      line = pending;
      begin_ = end_;
      scanned_ = 0;
      if (strip_cr_ && line.ends_with('\r')) line.remove_suffix(1);
      return true;
    }
    if (!Fill()) return false;
  }
}

}  // namespace orvello
