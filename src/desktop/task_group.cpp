/*
 * Runs tasks on detached threads that share one heap State with the group, so a thread keeps that
 * state alive after the TaskGroup is destroyed. Go counts a task in the WaitGroup before its
 * thread starts, Cancel ends the shared context, and Join waits on the count under a timeout.
 */
#include "desktop/task_group.h"

#include <mutex>
#include <thread>
#include <utility>

#include "base/chan.h"

namespace orvello::desktop {

struct TaskGroup::State {
  std::mutex mu;
  bool cancelled = false;  // guarded by mu
  ContextPtr ctx;
  CancelFunc cancel;
  WaitGroup running;
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {
  auto [ctx, cancel] = WithCancel(Background());
  state_->ctx = std::move(ctx);
  state_->cancel = std::move(cancel);
}

TaskGroup::~TaskGroup() { Cancel(); }

bool TaskGroup::Go(std::function<void(const ContextPtr& ctx)> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return false;
    // The check and the count happen under one lock with Cancel's flag, so a task is either
    // counted or refused, never started uncounted.
    state_->running.Add(1);
  }
  // The lambda copies the shared_ptr, which keeps ctx and the WaitGroup alive for a thread that
  // outlives the group.
  std::thread([state = state_, fn = std::move(fn)] {
    fn(state->ctx);
    state->running.Done();
  }).detach();
  return true;
}

void TaskGroup::Cancel() {
  {
    std::lock_guard lock(state_->mu);
    state_->cancelled = true;
  }
  state_->cancel();
}

bool TaskGroup::Join(Duration bound) {
  auto [ctx, cancel] = WithTimeout(Background(), bound);
  // Wait answers false when the timeout context ends first; tasks still running are left behind,
  // not stopped.
  bool done = state_->running.Wait(ctx);
  cancel();
  return done;
}

}  // namespace orvello::desktop
