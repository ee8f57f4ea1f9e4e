/*
 * Keeps the first head_max and last tail_max bytes of a stream written in pieces, counting every
 * byte seen so OmittedBytes can report what was dropped. Until writes exceed head_max + tail_max,
 * everything is held in head_. The first write past that limit splits the held bytes into head_
 * and tail_ and sets truncated_; later writes go only to AppendTail.
 */
#include "process/buffer.h"

#include <algorithm>
#include <cassert>

namespace orvello::process {

HeadTailBuffer::HeadTailBuffer(size_t head_max, size_t tail_max)
    : head_max_(head_max),
      tail_max_(tail_max),
      limit_(head_max > kUnlimited - tail_max ? kUnlimited : head_max + tail_max) {}

size_t HeadTailBuffer::Write(std::string_view p) {
  seen_ += static_cast<int64_t>(p.size());
  if (p.empty()) return 0;
  if (truncated_) {
    AppendTail(p);
    return p.size();
  }
  if (p.size() <= limit_ - head_.size()) {
    head_.append(p);
    return p.size();
  }
  // The stream just outgrew the limit: split what is held plus p into head and tail. As the
  // joined length exceeds head_max_ + tail_max_, the two never overlap.
  truncated_ = true;
  size_t total = head_.size() + p.size();
  size_t tail_n = std::min(tail_max_, total);
  std::string tail;
  tail.reserve(tail_n);
  // Example, both maxima 4: head_ "abcdefg", write "hi": total 9, the tail takes "fg" from head_
  // plus "hi", head_ becomes "abcd", and "e" is omitted.
  if (tail_n > p.size()) {
    tail.append(head_, head_.size() - (tail_n - p.size()));
    tail.append(p);
  } else {
    tail.append(p.substr(p.size() - tail_n));
  }
  if (head_.size() >= head_max_) {
    head_.resize(head_max_);
  } else {
    head_.append(p.substr(0, std::min(head_max_ - head_.size(), p.size())));
  }
  head_.shrink_to_fit();
  tail_ = std::move(tail);
  assert(head_.size() <= head_max_ && tail_.size() <= tail_max_);
  return p.size();
}

void HeadTailBuffer::AppendTail(std::string_view p) {
  if (p.size() >= tail_max_) {
    tail_.assign(p.substr(p.size() - tail_max_));
    return;
  }
  tail_.append(p);
  // Trimming waits until tail_ exceeds twice tail_max_, so erases are spread out; Tail returns
  // only the last tail_max_ bytes.
  if (tail_.size() > tail_max_ && tail_.size() - tail_max_ > tail_max_)
    tail_.erase(0, tail_.size() - tail_max_);
  assert(tail_.size() <= 2 * tail_max_);
}

std::string_view HeadTailBuffer::Tail() const {
  std::string_view t = tail_;
  if (t.size() > tail_max_) t.remove_prefix(t.size() - tail_max_);
  return t;
}

std::string HeadTailBuffer::String() const {
  std::string out;
  std::string_view tail = Tail();
  out.reserve(head_.size() + tail.size());
  out.append(head_);
  out.append(tail);
  return out;
}

int64_t HeadTailBuffer::OmittedBytes() const {
  if (!truncated_) return 0;
  int64_t omitted =
      seen_ - static_cast<int64_t>(head_.size()) - static_cast<int64_t>(Tail().size());
  assert(omitted >= 0);
  return omitted;
}

}  // namespace orvello::process
