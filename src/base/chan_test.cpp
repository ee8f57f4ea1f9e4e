/*
 * Exercises Chan, OneShot and WaitGroup from chan.h with gtest. The tests cover FIFO order and
 * capacity, draining after Close, and blocked calls ended by cancellation, deadline or close. They
 * also cover many producers and consumers at once, the capacity-0 rendezvous, and first-wins
 * replies. Blocking is observed through helper threads and short sleeps of 2–20 ms, which order
 * the threads as each case intends.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvello {
namespace {

using namespace std::chrono_literals;

// With capacity 2, the TrySend and the Send fill the queue, so the third TrySend fails. The values
// then come back in order, one through Recv and one through TryRecv, and the empty queue answers
// nullopt.
TEST(ChanTest, FifoWithinCapacityAndTrySendWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.Send(Background(), 2).has_value());
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(Background()).value(), 1);
  EXPECT_EQ(ch.TryRecv().value(), 2);
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(ChanTest, CloseDrainsThenFails) {
  Chan<std::string> ch(4);
  ASSERT_TRUE(ch.Send(Background(), "a").has_value());
  ch.Close();
  auto send = ch.Send(Background(), "b");
  ASSERT_FALSE(send.has_value());
  EXPECT_TRUE(Is(send.error(), kClosed));
  EXPECT_EQ(ch.Recv(Background()).value(), "a");
  auto r = ch.Recv(Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kClosed));
}

TEST(ChanTest, BlockedCallsEndOnCancelTimeoutAndClose) {
  struct Case {
    const char* name;
    bool recv;  // else a send into a full queue
    int how;    // 0 cancel, 1 deadline, 2 close
  };
  // Each case blocks one call: a receive on an empty capacity-1 queue, or a send after TrySend has
  // filled it. The ender acts after 10 ms; in the deadline case it does nothing, and the 20 ms
  // timeout ends the call.
  const Case cases[] = {
      {"recv/cancel", true, 0},  {"recv/deadline", true, 1},  {"recv/close", true, 2},
      {"send/cancel", false, 0}, {"send/deadline", false, 1}, {"send/close", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> ch(1);
    if (!c.recv) {
      ASSERT_TRUE(ch.TrySend(0));
    }
    auto [ctx, cancel] = c.how == 1 ? WithTimeout(Background(), 20ms) : WithCancel(Background());
    // The structured binding is copied in through an init-capture, so the thread holds its own
    // CancelFunc.
    std::thread ender([&, cancel = cancel] {
      std::this_thread::sleep_for(10ms);
      if (c.how == 0) cancel();
      if (c.how == 2) ch.Close();
    });
    Error err = c.recv ? ch.Recv(ctx).error() : ch.Send(ctx, 1).error();
    ender.join();
    // The expected sentinel follows `how`: 0 gives kCanceled, 1 gives kDeadlineExceeded, 2 gives
    // kClosed.
    const Sentinel& want = c.how == 0 ? kCanceled : c.how == 1 ? kDeadlineExceeded : kClosed;
    EXPECT_TRUE(Is(err, want)) << err.Message();
  }
}

// Four producers each send 1..5000 through a capacity-3 queue to three consumers, which stop on
// kClosed after Close. The count must be 20000 and the sum 4 × 5000·5001/2 = 50,010,000, so any
// lost or duplicated value shows.
TEST(ChanTest, ManyProducersAndConsumersLoseNothing) {
  Chan<int> ch(3);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      for (;;) {
        auto v = ch.Recv(Background());
        if (!v) return;
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(Background(), i).has_value());
    });
  }
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  EXPECT_EQ(sum.load(), static_cast<long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

// With capacity 0, Send stays blocked until a receiver takes the value. After 20 ms `sent` is
// still false, and it turns true only after Recv has returned 7.
TEST(ChanTest, RendezvousSendWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ASSERT_TRUE(ch.Send(Background(), 7).has_value());
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Recv(Background()).value(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

// Four waiters block in Wait; the first Set wakes all of them with "first". The second Set answers
// false and leaves the value as it is.
TEST(OneShotTest, FirstSetWinsAndWaitersWake) {
  OneShot<std::string> shot;
  std::vector<std::thread> waiters;
  std::atomic<int> got{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto v = shot.Wait(Background());
      if (v && *v == "first") ++got;
    });
  }
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(shot.Set("first"));
  EXPECT_FALSE(shot.Set("second"));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got.load(), 4);

  // A OneShot that is never set: Wait fails with kDeadlineExceeded once the 5 ms timeout ends.
  OneShot<int> never;
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  EXPECT_TRUE(Is(never.Wait(ctx).error(), kDeadlineExceeded));
}

TEST(WaitGroupTest, WaitsForAllAndHonoursContext) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    // Add runs before each thread starts, so Wait cannot see a zero count before all eight are
    // counted.
    wg.Add();
    workers.emplace_back([&] {
      std::this_thread::sleep_for(2ms);
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 8);
  for (auto& t : workers) t.join();

  // One Add without a Done keeps the count at 1, so the context-taking Wait answers false when the
  // timeout ends.
  WaitGroup stuck;
  stuck.Add();
  auto [ctx, cancel] = WithTimeout(Background(), 5ms);
  EXPECT_FALSE(stuck.Wait(ctx));
}

}  // namespace
}  // namespace orvello
