#include "net/reader.h"

#include <algorithm>
#include <cstring>

namespace orvello::net {

Result<size_t> StringReader::Read(char* dst, size_t n) {
  if (pos_ >= data_.size()) return Fail(kEndOfStream);
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(dst, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::string> ReadAll(Reader& src, int64_t max_bytes, bool* truncated) {
  if (truncated != nullptr) *truncated = false;
  std::string out;
  char buf[64 << 10];
  for (;;) {
    size_t want = sizeof(buf);
    if (max_bytes > 0) {
      uint64_t room = static_cast<uint64_t>(max_bytes) + 1 - out.size();
      if (room == 0) break;
      want = static_cast<size_t>(std::min<uint64_t>(want, room));
    }
    auto n = src.Read(buf, want);
    if (!n) {
      if (Is(n.error(), kEndOfStream)) break;
      return Fail(n.error());
    }
    out.append(buf, *n);
  }
  if (max_bytes > 0 && out.size() > static_cast<uint64_t>(max_bytes)) {
    out.resize(static_cast<size_t>(max_bytes));
    if (truncated != nullptr) *truncated = true;
  }
  return out;
}

LineReader::LineReader(Reader& src, size_t buffer_size, size_t max_line)
    : src_(src), buf_(std::max<size_t>(buffer_size, 16), '\0'), max_line_(max_line) {}

bool LineReader::Fill() {
  if (err_) return false;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  auto n = src_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) {
    err_ = n.error();
    return false;
  }
  end_ += *n;
  return true;
}

Result<std::string> LineReader::ReadLine() {
  size_t scanned = 0;
  for (;;) {
    std::string_view avail = Buffered();
    const void* nl = std::memchr(avail.data() + scanned, '\n', avail.size() - scanned);
    if (nl != nullptr) {
      size_t len = static_cast<const char*>(nl) - avail.data() + 1;
      if (len > max_line_) return Fail("line too long");
      std::string line(avail.substr(0, len));
      Consume(len);
      return line;
    }
    scanned = avail.size();
    if (scanned > max_line_) return Fail("line too long");
    if (!Fill()) {
      if (Buffered().empty()) return Fail(*err_);
      std::string line(Buffered());
      Consume(line.size());
      return line;
    }
  }
}

Result<size_t> LineReader::Read(char* dst, size_t n) {
  if (pos_ == end_) {
    if (err_) return Fail(*err_);
    // Large reads bypass the buffer.
    if (n >= buf_.size()) return src_.Read(dst, n);
    if (!Fill()) return Fail(*err_);
  }
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(dst, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace orvello::net
