/*
 * Exercises Context through its public factories (Background, WithCancel, WithDeadline,
 * WithTimeout), OnDone registrations and SleepFor. Each test builds a small tree of contexts
 * rooted at Background and checks that ending spreads downward, happens once, and carries the
 * sentinel's identity and text. Several tests use a second thread to check the blocking rules:
 * Reset waits for a callback that is running elsewhere, and SleepFor returns as soon as another
 * thread cancels.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvello {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Background();
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err().has_value());
  EXPECT_FALSE(bg->WaitFor(1ms));
  EXPECT_FALSE(bg->Deadline().has_value());
}

TEST(ContextTest, CancelEndsContextAndChildrenOnce) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The grandchild's own one-hour timer never matters here; it ends through child when parent is
  // cancelled.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  std::atomic<int> calls{0};
  auto reg = grandchild->OnDone([&] { ++calls; });

  cancel_parent();
  // The second cancel must change nothing: calls staying at 1 below shows the callback ran once
  // although cancel was called twice.
  cancel_parent();
  for (const auto& c : {parent, child, grandchild}) {
    ASSERT_TRUE(c->Done());
    EXPECT_TRUE(Is(*c->Err(), kCanceled));
    EXPECT_EQ(c->Err()->Message(), "context canceled");
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(ContextTest, CancellingChildLeavesParentRunning) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  cancel_parent();
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(Is(*ctx->Err(), kDeadlineExceeded));
  EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
  cancel();  // after the deadline, cancel changes nothing
  EXPECT_TRUE(Is(*ctx->Err(), kDeadlineExceeded));
}

TEST(ContextTest, PastDeadlineEndsAtOnceAndChildInheritsEarlierDeadline) {
  // The deadline lies in the past, and Err is read without any wait, so the context has ended by
  // the time WithDeadline returns.
  auto [past, c1] = WithDeadline(Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(Is(*past->Err(), kDeadlineExceeded));

  auto [parent, c2] = WithTimeout(Background(), 30ms);
  auto [child, c3] = WithTimeout(parent, 1h);
  // The child asked for one hour, but Deadline answers the earliest deadline of it and its
  // ancestors, so both report the parent's 30ms deadline.
  EXPECT_EQ(child->Deadline(), parent->Deadline());
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(Is(*child->Err(), kDeadlineExceeded));
}

TEST(ContextTest, OnDoneOnEndedContextRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  bool ran = false;
  // On an ended context OnDone runs fn on this thread before it returns, so the plain bool is set
  // without any synchronisation.
  auto reg = ctx->OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, RemovedCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  {
    // reg is destroyed at the end of this block, removing the callback before cancel runs.
    auto reg = ctx->OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CallbackMayRemoveItself) {
  auto [ctx, cancel] = WithCancel(Background());
  ContextCallback reg;
  int runs = 0;
  // The callback resets its own registration while it runs; this must neither deadlock nor run it
  // a second time.
  reg = ctx->OnDone([&] {
    ++runs;
    reg.Reset();
  });
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, RemovalWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto reg = ctx->OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // cancel runs on another thread, so the callback runs there; once entered is seen, Reset must
  // wait out the 50ms sleep, which makes finished true when Reset returns.
  std::thread t([&, cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  reg.Reset();
  EXPECT_TRUE(finished);
  t.join();
}

TEST(ContextTest, SleepForEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Status st = SleepFor(ctx, 10s);
  t.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kCanceled));
  // A bound far below the 10s sleep shows SleepFor returned early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Background never ends, so the full 1ms passes and SleepFor answers success.
  EXPECT_TRUE(SleepFor(Background(), 1ms).has_value());
}

TEST(ContextTest, ManyShortLivedChildrenOfALongLivedParent) {
  auto [parent, cancel] = WithCancel(Background());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&parent] {
      for (int i = 0; i < 2000; ++i) {
        // Four threads create 8000 children that register with the same parent; half are cancelled
        // explicitly, and the other half are only released when the pair leaves scope.
        auto [child, c] = WithTimeout(parent, 1h);
        if (i % 2 == 0) c();
      }
    });
  }
  for (auto& t : threads) t.join();
  cancel();
  EXPECT_TRUE(parent->Done());
}

}  // namespace
}  // namespace orvello
