// Pull-based byte streams: the response body, decoders over it, and line reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvello::net {

// A source of bytes read on the caller's thread.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into dst (up to n, n > 0), blocking until some arrive. At the
  // end of the stream the answer is kEndOfStream, and stays so.
  virtual Result<size_t> Read(char* dst, size_t n) = 0;
};

// Reads a text held in memory.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* dst, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads everything. With max_bytes > 0, reads at most max_bytes + 1 bytes: when more than
// max_bytes arrived, the answer is cut to max_bytes and *truncated (if given) is set; the rest
// of the source is left unread.
Result<std::string> ReadAll(Reader& src, int64_t max_bytes = 0, bool* truncated = nullptr);

// Buffered line reading over a Reader.
class LineReader {
 public:
  static constexpr size_t kDefaultMaxLine = 16 << 20;

  explicit LineReader(Reader& src, size_t buffer_size = 64 << 10,
                      size_t max_line = kDefaultMaxLine);

  // The next line including its "\n" (a last line without one comes without it); then
  // kEndOfStream. A line longer than max_line fails with "line too long".
  Result<std::string> ReadLine();
  // Like Reader::Read, from the buffer first.
  Result<size_t> Read(char* dst, size_t n);

  // Buffered bytes not yet consumed; Fill() reads more when the buffer is empty.
  std::string_view Buffered() const { return {buf_.data() + pos_, end_ - pos_}; }
  void Consume(size_t n) { pos_ += n; }
  // Reads more bytes behind what is buffered (compacting first); false at the end of the
  // stream (the error, kEndOfStream or another, is kept in Err()).
  bool Fill();
  const std::optional<Error>& Err() const { return err_; }

 private:
  Reader& src_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t max_line_;
  std::optional<Error> err_;
};

}  // namespace orvello::net
