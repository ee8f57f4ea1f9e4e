// The one path of host events to the page: every Emit gets the next sequence number and is
// kept in a ring, bounded by a count and a byte total, so that events made before the page
// connects still reach it and a reader that reconnects resumes where it stopped. A reader that
// fell behind the ring (the events after its position were dropped) is told so with a gap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace orvello::desktop::shell {

struct Event {
  uint64_t seq = 0;  // from 1, one more per event
  std::string name;
  std::string value;  // JSON text, valid UTF-8
};
using EventPtr = std::shared_ptr<const Event>;

// Events seq `from` to `to` (inclusive) were dropped before the reader got them.
struct Gap {
  uint64_t from = 0;
  uint64_t to = 0;
};

struct EventBatch {
  std::optional<Gap> gap;  // comes before `events`
  std::vector<EventPtr> events;
  // The position to read after next: the last event's seq, or the gap's end.
  uint64_t next_after = 0;
};

struct EventRingOptions {
  size_t max_events = 8192;
  size_t max_bytes = 16 << 20;
};

// Thread safety: thread-safe. Append never waits for readers: a reader that stalls only loses
// events (and then gets a gap).
class EventRing {
 public:
  // Bytes an event is counted with, besides its name and value.
  static constexpr size_t kEventOverhead = 64;

  explicit EventRing(EventRingOptions options = {});

  // Keeps the event and answers its seq. The oldest events go when a bound is passed; the
  // newest event always stays, however large.
  uint64_t Append(std::string name, std::string value);

  // The newest seq handed out; 0 before the first event.
  uint64_t LastSeq() const;

  // What follows `after` up to `upto` (inclusive), at most `max_events` events: a gap first
  // when events after `after` were dropped already. An `after` beyond LastSeq() is read as 0
  // (a reader from an earlier run of the program starts over). Never waits.
  EventBatch Read(uint64_t after, uint64_t upto, size_t max_events) const;

  // The same up to the newest event, waiting while nothing follows `after`. Answers the
  // context's error when it ends first.
  Result<EventBatch> Wait(const ContextPtr& ctx, uint64_t after, size_t max_events) const;

 private:
  EventBatch ReadLocked(uint64_t after, uint64_t upto, size_t max_events) const;

  const EventRingOptions options_;
  mutable std::mutex mu_;
  mutable CondVar cv_;
  std::deque<EventPtr> events_;  // guarded by mu_
  size_t bytes_ = 0;             // guarded by mu_
  uint64_t last_seq_ = 0;        // guarded by mu_
  mutable size_t waiters_ = 0;   // guarded by mu_
};

}  // namespace orvello::desktop::shell
