// Cancellation and deadlines, shaped after Go's context package.
//
// A Context ends once, with kCanceled or kDeadlineExceeded; ending a context ends all of its
// children. Blocking calls take a context and return as soon as it ends: they register a
// callback with OnDone that wakes them (a condition variable, a curl transfer, a child
// process), so no call polls.
#pragma once

#include <chrono>
#include "base/sync.h"
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace orvello {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

// Removes its callback when destroyed. Destruction waits for the callback when it is running
// on another thread, so whatever the callback touches may be destroyed right after; hence it
// must not be destroyed while holding a lock that the callback takes.
class ContextCallback {
 public:
  ContextCallback() = default;
  ContextCallback(ContextCallback&&) noexcept = default;
  ContextCallback& operator=(ContextCallback&& other) noexcept;
  ContextCallback(const ContextCallback&) = delete;
  ContextCallback& operator=(const ContextCallback&) = delete;
  ~ContextCallback() { Reset(); }

  // Removes the callback now (see the class comment).
  void Reset();

 private:
  friend class Context;
  struct Entry;
  ContextCallback(std::weak_ptr<Context> ctx, std::shared_ptr<Entry> entry)
      : ctx_(std::move(ctx)), entry_(std::move(entry)) {}
  std::weak_ptr<Context> ctx_;
  std::shared_ptr<Entry> entry_;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // kCanceled or kDeadlineExceeded once the context has ended; nothing before.
  std::optional<Error> Err() const;
  bool Done() const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context ends: at once on this thread when it has ended already,
  // else on the thread that ends it. Callbacks must be short and must not block.
  [[nodiscard]] ContextCallback OnDone(std::function<void()> fn);

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        Clock::time_point deadline);
  friend class ContextCallback;
  struct Private {};

 public:
  Context(Private, bool never_ends) : never_ends_(never_ends) {}

 private:
  void End(const Error& err);
  void Remove(const std::shared_ptr<ContextCallback::Entry>& entry);

  const bool never_ends_;
  mutable std::mutex mu_;
  mutable CondVar cv_;
  std::optional<Error> err_;                                               // guarded by mu_
  std::optional<Clock::time_point> deadline_;                              // guarded by mu_
  std::map<uint64_t, std::shared_ptr<ContextCallback::Entry>> callbacks_;  // guarded by mu_
  uint64_t next_id_ = 1;                                                   // guarded by mu_
  // Keeps the parent's registration (cancelling this context when the parent ends) and the
  // deadline timer alive; both are dropped when this context ends.
  ContextCallback parent_link_;  // guarded by mu_
  uint64_t timer_id_ = 0;        // guarded by mu_
};

// The root context: never ends.
ContextPtr Background();
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               Context::Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                              std::chrono::nanoseconds timeout);

// Sleeps for `d` unless the context ends first; then answers its error.
Status SleepFor(const ContextPtr& ctx, std::chrono::nanoseconds d);

}  // namespace orvello
