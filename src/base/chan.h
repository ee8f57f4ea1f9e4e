// Queues and rendezvous between threads: Chan<T> (bounded FIFO), OneShot<T> (one reply),
// WaitGroup. Every blocking call takes a Context and returns when it ends.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace orvello {

namespace internal {
// Waits on `cv` (with `lock` held) until `ready()` or the context ends; answers ready().
// The context's callback only notifies (CondVar needs no mutex for that), so it may be
// removed while the lock is held.
template <class Ready>
bool WaitUntil(std::unique_lock<std::mutex>& lock, CondVar& cv, const ContextPtr& ctx,
               Ready ready) {
  if (ready()) return true;
  ContextCallback wake = ctx->OnDone([&cv] { cv.notify_all(); });
  cv.wait(lock, [&] { return ready() || ctx->Done(); });
  return ready();
}
}  // namespace internal

// A bounded FIFO queue. Capacity 0 makes a rendezvous: Send returns once a receiver has taken
// the value. Send on a closed queue fails with kClosed; Recv drains what was queued before
// Close and then fails with kClosed.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  Status Send(const ContextPtr& ctx, T value) {
    std::unique_lock lock(mu_);
    bool ok = internal::WaitUntil(lock, cv_, ctx, [&] {
      return closed_ || items_.size() < std::max<size_t>(capacity_, 1);
    });
    if (!ok) return Fail(*ctx->Err());
    if (closed_) return Fail(kClosed);
    items_.push_back(std::move(value));
    uint64_t seq = ++sent_;
    cv_.notify_all();
    if (capacity_ == 0) {
      // Rendezvous: wait until a receiver has taken it. When the context ends first, the value
      // stays queued and will still be delivered (it cannot be taken back safely).
      internal::WaitUntil(lock, cv_, ctx, [&] { return received_ >= seq || closed_; });
    }
    return Ok();
  }

  // Queues the value when there is room at once; false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= std::max<size_t>(capacity_, 1)) return false;
    items_.push_back(std::move(value));
    ++sent_;
    cv_.notify_all();
    return true;
  }

  Result<T> Recv(const ContextPtr& ctx) {
    std::unique_lock lock(mu_);
    if (internal::WaitUntil(lock, cv_, ctx, [&] { return closed_ || !items_.empty(); })) {
      if (!items_.empty()) return Take();
      return Fail(kClosed);
    }
    return Fail(*ctx->Err());
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return Take();
  }

  // Ends the queue: pending and later Sends fail, receivers drain what is queued.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  T Take() {
    assert(!items_.empty());
    T value = std::move(items_.front());
    items_.pop_front();
    ++received_;
    cv_.notify_all();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  CondVar cv_;
  std::deque<T> items_;    // guarded by mu_
  bool closed_ = false;    // guarded by mu_
  uint64_t sent_ = 0;      // guarded by mu_
  uint64_t received_ = 0;  // guarded by mu_
};

// One value, set once (the first Set wins), awaited by any number of readers.
template <class T>
class OneShot {
 public:
  // True when this call set the value.
  bool Set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }

  Result<T> Wait(const ContextPtr& ctx) {
    std::unique_lock lock(mu_);
    if (!internal::WaitUntil(lock, cv_, ctx, [&] { return value_.has_value(); })) {
      return Fail(*ctx->Err());
    }
    return *value_;
  }

  std::optional<T> TryGet() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  CondVar cv_;
  std::optional<T> value_;  // guarded by mu_
};

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    assert(count_ >= 0 && "WaitGroup: Done without a matching Add");
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // False when the context ended first.
  bool Wait(const ContextPtr& ctx) {
    std::unique_lock lock(mu_);
    return internal::WaitUntil(lock, cv_, ctx, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  CondVar cv_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace orvello
