/*
 * Checks EventRing through its public calls: the positions and caps of Read, what each bound
 * evicts and the gaps readers then see, how Wait ends, and that concurrent appends reach one
 * reader contiguous and in per-writer order.
 */
#include "desktop/shell/event_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace orvello::desktop::shell {
namespace {

using namespace std::chrono_literals;

// Reduces a batch to its seqs so expectations compare plain vectors.
std::vector<uint64_t> Seqs(const EventBatch& b) {
  std::vector<uint64_t> out;
  for (const auto& e : b.events) out.push_back(e->seq);
  return out;
}

TEST(EventRingTest, ReadsWhatFollowsAPosition) {
  EventRing ring;
  EXPECT_EQ(ring.LastSeq(), 0u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ring.Append("e", std::to_string(i)), static_cast<uint64_t>(i + 1));
  }
  EventBatch all = ring.Read(0, UINT64_MAX, 100);
  EXPECT_FALSE(all.gap);
  EXPECT_EQ(Seqs(all), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(all.events[2]->value, "2");
  EXPECT_EQ(all.next_after, 5u);

  EventBatch middle = ring.Read(1, 3, 100);
  EXPECT_EQ(Seqs(middle), (std::vector<uint64_t>{2, 3}));
  EventBatch capped = ring.Read(0, UINT64_MAX, 2);
  EXPECT_EQ(Seqs(capped), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(capped.next_after, 2u);
  // A position equal to LastSeq() has nothing after it, and gets no gap.
  EXPECT_TRUE(ring.Read(5, UINT64_MAX, 100).events.empty());
  // A position from an earlier run of the program reads from the start.
  EXPECT_EQ(Seqs(ring.Read(99, UINT64_MAX, 100)), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST(EventRingTest, BoundsDropTheOldestAndAReaderBehindGetsAGap) {
  struct Case {
    const char* name;
    EventRingOptions options;
    size_t value_bytes;
    uint64_t kept_from;  // with 10 events appended
  };
  // Byte weight of one appended event (name "e", a 100-byte value, the overhead) is 165; three of
  // them fit the "bytes" case, which keeps seqs 8..10.
  const size_t per_event = 100 + 1 + EventRing::kEventOverhead;
  // For the "count" case, bound 4 keeps 7..10. The 10-byte bound is below any single event's 165,
  // so only seq 10 stays.
  const Case cases[] = {
      {"count", {.max_events = 4, .max_bytes = 1 << 20}, 100, 7},
      {"bytes", {.max_events = 100, .max_bytes = 3 * per_event}, 100, 8},
      // The newest event stays even when it alone is over the byte bound.
      {"huge", {.max_events = 100, .max_bytes = 10}, 100, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventRing ring(c.options);
    for (int i = 0; i < 10; ++i) ring.Append("e", std::string(c.value_bytes, 'x'));
    EventBatch b = ring.Read(0, UINT64_MAX, 100);
    ASSERT_TRUE(b.gap);
    EXPECT_EQ(b.gap->from, 1u);
    EXPECT_EQ(b.gap->to, c.kept_from - 1);
    ASSERT_FALSE(b.events.empty());
    EXPECT_EQ(b.events.front()->seq, c.kept_from);
    EXPECT_EQ(b.events.back()->seq, 10u);
    // A reader within the ring gets no gap.
    EXPECT_FALSE(ring.Read(c.kept_from - 1, UINT64_MAX, 100).gap);
    // A gap alone, when nothing kept lies below `upto`.
    EventBatch only_gap = ring.Read(0, c.kept_from - 1, 100);
    ASSERT_TRUE(only_gap.gap);
    EXPECT_TRUE(only_gap.events.empty());
    EXPECT_EQ(only_gap.next_after, c.kept_from - 1);
  }
}

TEST(EventRingTest, WaitEndsWithAnEventOrTheContext) {
  EventRing ring;
  ring.Append("old", "1");
  OneShot<Result<EventBatch>> got;
  // Whether the reader reaches Wait before or after the second Append, its predicate sees last seq
  // 2 > 1 and returns just that event.
  std::jthread reader([&] { got.Set(ring.Wait(Background(), 1, 100)); });
  // The reader waits until something follows seq 1.
  ring.Append("new", "2");
  auto batch = got.Wait(Background());
  ASSERT_TRUE(batch->has_value());
  EXPECT_EQ(Seqs(**batch), (std::vector<uint64_t>{2}));

  auto [ctx, cancel] = WithCancel(Background());
  OneShot<Result<EventBatch>> ended;
  std::jthread waiter([&, ctx = ctx] { ended.Set(ring.Wait(ctx, 2, 100)); });
  // The cancel may land before or during the wait; since nothing follows seq 2, the test expects
  // kCanceled either way.
  cancel();
  auto r = ended.Wait(Background());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(Is(r->error(), kCanceled));
}

TEST(EventRingTest, ConcurrentAppendsReachAReaderInSeqOrderWithoutLoss) {
  constexpr int kThreads = 4, kPerThread = 5000;
  // max_events equals the total appended, and 64 MiB far exceeds 20000 small events, so nothing is
  // evicted and any gap fails the test.
  EventRing ring({.max_events = kThreads * kPerThread, .max_bytes = 64 << 20});
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&ring, t] {
      for (int i = 0; i < kPerThread; ++i) ring.Append("e", std::to_string(t * kPerThread + i));
    });
  }
  uint64_t after = 0;
  std::vector<int> last(kThreads, -1);
  while (after < kThreads * kPerThread) {
    auto b = ring.Wait(Background(), after, 1000);
    ASSERT_TRUE(b.has_value());
    ASSERT_FALSE(b->gap);
    for (const auto& e : b->events) {
      // Seqs must be contiguous across batches, with no repeats.
      ASSERT_EQ(e->seq, after + 1);
      after = e->seq;
      int n = std::stoi(e->value);
      // Values encode writer and index: n = 12345 comes from writer 2.
      int t = n / kPerThread;
      EXPECT_GT(n, last[t]);  // each writer's events keep their order
      last[t] = n;
    }
  }
}

}  // namespace
}  // namespace orvello::desktop::shell
