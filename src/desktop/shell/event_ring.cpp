/*
 * Keeps events in a deque under one mutex, each stamped with the next sequence number. Because
 * kept seqs are contiguous, a reader's position maps straight to a deque index. Append evicts from
 * the front while a bound is passed. Wait registers in waiters_, so Append signals the condition
 * variable only when a reader is asleep.
 */
#include "desktop/shell/event_ring.h"

#include <algorithm>
#include <utility>

#include "base/chan.h"

namespace orvello::desktop::shell {

namespace {
// Each event's byte weight: name "e" with a 100-byte value counts 1 + 100 + 64 = 165.
size_t Cost(const Event& e) { return e.name.size() + e.value.size() + EventRing::kEventOverhead; }
}  // namespace

EventRing::EventRing(EventRingOptions options) : options_(options) {}

uint64_t EventRing::Append(std::string name, std::string value) {
  // Built outside the lock: the lock covers only the queue operations.
  auto event = std::make_shared<Event>();
  event->name = std::move(name);
  event->value = std::move(value);
  size_t cost = Cost(*event);
  std::vector<EventPtr> dropped;  // released after the lock
  uint64_t seq;
  bool wake;
  {
    std::lock_guard lock(mu_);
    seq = ++last_seq_;
    event->seq = seq;
    events_.push_back(std::move(event));
    bytes_ += cost;
    // The size() > 1 test keeps the newest event, and a max_events of 0 acts as 1; with max_events
    // 4, the fifth append evicts seq 1.
    while (events_.size() > 1 &&
           (events_.size() > std::max<size_t>(options_.max_events, 1) ||
            bytes_ > options_.max_bytes)) {
      bytes_ -= Cost(*events_.front());
      dropped.push_back(std::move(events_.front()));
      events_.pop_front();
    }
    // Read under mu_: Wait raises waiters_ under the same lock before testing its predicate, so a
    // waiter not counted here still sees the new last_seq_.
    wake = waiters_ > 0;
  }
  // Waking costs a system call; most appends find nobody waiting.
  if (wake) cv_.notify_all();
  return seq;
}

uint64_t EventRing::LastSeq() const {
  std::lock_guard lock(mu_);
  return last_seq_;
}

EventBatch EventRing::ReadLocked(uint64_t after, uint64_t upto, size_t max_events) const {
  EventBatch out;
  if (after > last_seq_) after = 0;
  upto = std::min(upto, last_seq_);
  out.next_after = after;
  if (upto <= after) return out;
  uint64_t first = events_.empty() ? last_seq_ + 1 : events_.front()->seq;
  // Example: the ring holds 7..10 and after is 0, so the gap is 1..6 and reading resumes at index
  // 6 + 1 - 7 = 0.
  if (after + 1 < first) {
    out.gap = Gap{after + 1, first - 1};
    after = first - 1;
    out.next_after = after;
  }
  size_t index = static_cast<size_t>(after + 1 - first);
  for (; index < events_.size() && out.events.size() < std::max<size_t>(max_events, 1); ++index) {
    const EventPtr& e = events_[index];
    if (e->seq > upto) break;
    out.events.push_back(e);
    out.next_after = e->seq;
  }
  return out;
}

EventBatch EventRing::Read(uint64_t after, uint64_t upto, size_t max_events) const {
  std::lock_guard lock(mu_);
  return ReadLocked(after, upto, max_events);
}

Result<EventBatch> EventRing::Wait(const ContextPtr& ctx, uint64_t after,
                                   size_t max_events) const {
  std::unique_lock lock(mu_);
  if (after > last_seq_) after = 0;
  ++waiters_;
  bool ready = internal::WaitUntil(lock, cv_, ctx, [&] { return last_seq_ > after; });
  --waiters_;
  if (!ready) return Fail(*ctx->Err());
  return ReadLocked(after, last_seq_, max_events);
}

}  // namespace orvello::desktop::shell
