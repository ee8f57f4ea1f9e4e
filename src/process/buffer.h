// A bounded byte sink for a child's output: it keeps everything until the stream outgrows its
// limit, then only the first bytes (the head) and a sliding window of the last bytes (the
// tail), and counts what fell in between. A chatty child therefore costs bounded memory and is
// never blocked or failed by its writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace orvello::process {

class HeadTailBuffer {
 public:
  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

  // Keeps the whole stream while it is at most head_max + tail_max bytes long; past that, its
  // first head_max and its last tail_max bytes. tail_max 0 keeps only a head (a plain cap);
  // head_max kUnlimited never cuts.
  explicit HeadTailBuffer(size_t head_max = kUnlimited, size_t tail_max = 0);

  // Always takes the whole of p and answers its length.
  size_t Write(std::string_view p);

  // Everything when nothing was cut; else the first bytes of the stream.
  std::string_view Head() const { return head_; }
  // The last bytes of the stream once it was cut; empty before.
  std::string_view Tail() const;
  // Head and tail joined, with nothing between them: a caller that shows a cut stream puts its
  // own marker between Head() and Tail().
  std::string String() const;

  bool Truncated() const { return truncated_; }
  // Bytes between head and tail; 0 when nothing was cut.
  int64_t OmittedBytes() const;
  // Bytes written in total.
  int64_t Seen() const { return seen_; }

 private:
  void AppendTail(std::string_view p);

  size_t head_max_;
  size_t tail_max_;
  size_t limit_;  // head_max_ + tail_max_, saturating
  std::string head_;
  // Holds up to twice the window so that the sliding costs amortised constant time per byte;
  // only its last tail_max_ bytes count.
  std::string tail_;
  int64_t seen_ = 0;
  bool truncated_ = false;
};

}  // namespace orvello::process
