/*
 * Implements cancellable contexts: a Context ends once with an error, wakes its waiters, then runs
 * the callbacks registered through OnDone. A child made by WithCancel registers a callback on its
 * parent, so ending the parent ends the child. WithDeadline also queues an entry on one
 * process-wide timer thread, which ends the context at its deadline. A ContextCallback handle is
 * the registration; resetting it unregisters the callback and waits out a run already in progress.
 */
#include "base/context.h"

#include <thread>
#include <vector>

namespace orvello {

struct ContextCallback::Entry {
  uint64_t id = 0;
  std::recursive_mutex run_mu;  // held while fn runs; removal takes it to wait for a run
  bool removed = false;         // guarded by run_mu
  std::function<void()> fn;
};

namespace {

// One thread ends contexts at their deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit; never joined
    return *timer;
  }

  // Keys are (time, id), so two deadlines at the same instant stay distinct and map order is
  // firing order. The notify wakes the loop in case the new entry is now the earliest.
  uint64_t Add(Context::Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    queue_.emplace(std::make_pair(when, id), std::move(fn));
    cv_.notify_one();
    return id;
  }

  void Remove(Context::Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    queue_.erase(std::make_pair(when, id));
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // Only the earliest entry is checked; an early wake-up or an Add of an earlier entry leads
      // back to the top to check again.
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first.first) {
        cv_.wait_until(lock, it->first.first);
        continue;
      }
      auto fn = std::move(it->second);
      queue_.erase(it);
      // mu_ is released while fn runs, because fn ends a context, and End calls Remove, which
      // takes mu_ again.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  CondVar cv_;
  // guarded by mu_
  std::map<std::pair<Context::Clock::time_point, uint64_t>, std::function<void()>> queue_;
  uint64_t next_id_ = 1;  // guarded by mu_
};

}  // namespace

// This handle's own registration is released first, so assigning over a live handle does not leave
// its callback registered.
ContextCallback& ContextCallback::operator=(ContextCallback&& other) noexcept {
  if (this != &other) {
    Reset();
    ctx_ = std::move(other.ctx_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void ContextCallback::Reset() {
  if (!entry_) return;
  // Removing the entry from the context's map keeps a later End from picking it up. Remove does
  // nothing once End has swapped the map out.
  if (auto ctx = ctx_.lock()) ctx->Remove(entry_);
  {
    // Waits for a run in progress on another thread; marks the entry dead for a run that has
    // not started yet.
    std::lock_guard run(entry_->run_mu);
    entry_->removed = true;
  }
  entry_.reset();
  ctx_.reset();
}

Context::~Context() {
  if (timer_id_ != 0 && deadline_) DeadlineTimer::Get().Remove(*deadline_, timer_id_);
}

std::optional<Error> Context::Err() const {
  if (never_ends_) return std::nullopt;
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::Done() const {
  if (never_ends_) return false;
  std::lock_guard lock(mu_);
  return err_.has_value();
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return err_.has_value(); });
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

// On an already ended context, fn runs at once on the calling thread, outside mu_, and the handle
// is empty. Otherwise the entry is stored under a fresh id, and the handle keeps only a weak
// reference to the context.
ContextCallback Context::OnDone(std::function<void()> fn) {
  if (never_ends_) return {};
  auto entry = std::make_shared<ContextCallback::Entry>();
  entry->fn = std::move(fn);
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      entry->id = next_id_++;
      callbacks_.emplace(entry->id, entry);
      return ContextCallback(weak_from_this(), std::move(entry));
    }
  }
  entry->fn();
  return {};
}

void Context::Remove(const std::shared_ptr<ContextCallback::Entry>& entry) {
  std::lock_guard lock(mu_);
  callbacks_.erase(entry->id);
}

// Only the first End takes effect. State is swapped out under mu_, and the callbacks run after mu_
// is released, so a callback may call back into this context. run_mu is recursive, so a callback
// may reset its own handle. Resetting parent_link last unregisters this context from its parent.
void Context::End(const Error& err) {
  std::map<uint64_t, std::shared_ptr<ContextCallback::Entry>> callbacks;
  ContextCallback parent_link;
  uint64_t timer_id = 0;
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = err;
    callbacks.swap(callbacks_);
    parent_link = std::move(parent_link_);
    timer_id = std::exchange(timer_id_, 0);
    deadline = deadline_;
  }
  cv_.notify_all();
  if (timer_id != 0 && deadline) DeadlineTimer::Get().Remove(*deadline, timer_id);
  for (auto& [id, entry] : callbacks) {
    std::lock_guard run(entry->run_mu);
    if (!entry->removed) entry->fn();
  }
  parent_link.Reset();
}

ContextPtr Background() {
  static const ContextPtr background = std::make_shared<Context>(Context::Private{}, true);
  return background;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(Context::Private{}, false);
  // The child reports the parent's deadline, but no timer is started here; the parent's callback
  // carries the ending down.
  ctx->deadline_ = parent->Deadline();
  std::weak_ptr<Context> weak = ctx;
  // The parent's callback holds only a weak reference: a child that nobody holds any more
  // goes away, and its destructor-free registration is dropped with the parent's list.
  auto link = parent->OnDone([weak, parent_raw = parent.get()] {
    if (auto child = weak.lock()) {
      auto err = parent_raw->Err();
      child->End(err ? *err : Error(kCanceled));
    }
  });
  {
    std::lock_guard lock(ctx->mu_);
    // When the child has already ended, the link is not kept.
    if (!ctx->err_) ctx->parent_link_ = std::move(link);
  }
  // cancel holds only a weak reference: it does nothing once the child is gone, and repeated calls
  // end the context once.
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) child->End(Error(kCanceled));
  };
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               Context::Clock::time_point deadline) {
  auto parent_deadline = parent->Deadline();
  auto [ctx, cancel] = WithCancel(parent);
  // A parent deadline at or before the requested one already bounds the child. For example, a
  // parent due at 10 s and a request for 15 s get a plain WithCancel child with no timer.
  if (parent_deadline && *parent_deadline <= deadline) return {ctx, cancel};
  if (Context::Clock::now() >= deadline) {
    ctx->End(Error(kDeadlineExceeded));
    return {ctx, cancel};
  }
  std::weak_ptr<Context> weak = ctx;
  std::lock_guard lock(ctx->mu_);
  // Checked under the child's mutex, since the parent may end the child at any moment. The
  // deadline and timer id are set together, so End and the destructor see both.
  if (ctx->err_) return {ctx, cancel};
  ctx->deadline_ = deadline;
  ctx->timer_id_ = DeadlineTimer::Get().Add(deadline, [weak] {
    if (auto c = weak.lock()) c->End(Error(kDeadlineExceeded));
  });
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                              std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Status SleepFor(const ContextPtr& ctx, std::chrono::nanoseconds d) {
  // WaitFor answers true only when the context ended before d elapsed, and then that error is
  // returned; a full sleep answers Ok.
  if (ctx->WaitFor(d)) return Fail(*ctx->Err());
  return Ok();
}

}  // namespace orvello
