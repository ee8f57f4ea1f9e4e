/*
 * Implements CondVar on one 32-bit futex word, seq_. Notifiers bump seq_ and wake one or all
 * sleepers. A waiter sleeps in the kernel only while the word still equals the value it read
 * before unlocking the mutex. The kernel makes that comparison atomically with going to sleep, so
 * a bump between unlock and sleep makes the wait return at once.
 */
#include "base/sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace orvello {
namespace {

long Futex(std::atomic<uint32_t>* addr, int op, uint32_t val, const struct timespec* ts,
           uint32_t mask) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), op, val, ts, nullptr, mask);
}

}  // namespace

void CondVar::notify_one() noexcept {
  // Release order makes writes made before the notify visible to a waiter that reads seq_ with
  // acquire.
  seq_.fetch_add(1, std::memory_order_release);
  Futex(&seq_, FUTEX_WAKE_PRIVATE, 1, nullptr, 0);
}

void CondVar::notify_all() noexcept {
  seq_.fetch_add(1, std::memory_order_release);
  Futex(&seq_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, 0);
}

void CondVar::wait(std::unique_lock<std::mutex>& lock) {
  Sleep(lock, seq_.load(std::memory_order_acquire));
}

void CondVar::Sleep(std::unique_lock<std::mutex>& lock, uint32_t seen) {
  lock.unlock();
  // Every return is treated alike, whether from a wake, a value already changed or a signal; the
  // predicate loops check again.
  Futex(&seq_, FUTEX_WAIT_PRIVATE, seen, nullptr, 0);
  lock.lock();
}

bool CondVar::wait_until(std::unique_lock<std::mutex>& lock,
                         std::chrono::steady_clock::time_point deadline) {
  return SleepUntil(lock, seq_.load(std::memory_order_acquire), deadline);
}

bool CondVar::SleepUntil(std::unique_lock<std::mutex>& lock, uint32_t seen,
                         std::chrono::steady_clock::time_point deadline) {
  // max() means no deadline, so the wait is untimed.
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    Sleep(lock, seen);
    return true;
  }
  // steady_clock is CLOCK_MONOTONIC on Linux; FUTEX_WAIT_BITSET takes an absolute time on it.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  // A deadline before the clock's zero becomes 0, which has already passed, so the futex times out
  // at once.
  if (ns.count() < 0) ns = std::chrono::nanoseconds(0);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  lock.unlock();
  long rc = Futex(&seq_, FUTEX_WAIT_BITSET_PRIVATE, seen, &ts, FUTEX_BITSET_MATCH_ANY);
  int err = rc == -1 ? errno : 0;
  lock.lock();
  // Without a timeout, the wait may have ended from a notify, a changed value or a signal, so the
  // clock decides. A wake just past the deadline still reports false.
  if (err == ETIMEDOUT) return false;
  return std::chrono::steady_clock::now() < deadline;
}

}  // namespace orvello
