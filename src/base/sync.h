// CondVar: a condition variable for std::mutex built directly on the Linux futex.
//
// glibc 2.36's pthread condition variable can lose a wake-up under contention (a waiter
// sleeps on although the condition was signalled); with several producers and consumers
// on one queue this hangs within seconds. This one keeps a wake-up sequence number: a waiter
// reads it before releasing the mutex and sleeps only while it is unchanged, so a notify that
// happens after the read can never be missed. Use it instead of std::condition_variable.
//
// The predicate forms read the sequence number before testing the predicate, so a notifier
// that makes the predicate true and then notifies need not hold the mutex: either the waiter
// sees the new state, or its sleep returns at once because the number moved.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace orvello {

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept;
  void notify_all() noexcept;

  void wait(std::unique_lock<std::mutex>& lock);
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    for (;;) {
      uint32_t seen = seq_.load(std::memory_order_acquire);
      if (pred()) return;
      Sleep(lock, seen);
    }
  }

  // False when the deadline passed (the lock is held again either way).
  bool wait_until(std::unique_lock<std::mutex>& lock,
                  std::chrono::steady_clock::time_point deadline);
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock,
                  std::chrono::steady_clock::time_point deadline, Pred pred) {
    for (;;) {
      uint32_t seen = seq_.load(std::memory_order_acquire);
      if (pred()) return true;
      if (!SleepUntil(lock, seen, deadline)) return pred();
    }
  }
  template <class Rep, class Period, class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> d,
                Pred pred) {
    auto now = std::chrono::steady_clock::now();
    auto max = std::chrono::steady_clock::time_point::max() - now;
    auto deadline = d >= max ? std::chrono::steady_clock::time_point::max()
                             : now + std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    return wait_until(lock, deadline, std::move(pred));
  }

 private:
  void Sleep(std::unique_lock<std::mutex>& lock, uint32_t seen);
  bool SleepUntil(std::unique_lock<std::mutex>& lock, uint32_t seen,
                  std::chrono::steady_clock::time_point deadline);

  std::atomic<uint32_t> seq_{0};
};

}  // namespace orvello
