/*
 * Runs submitted tasks on threads that Submit starts on demand, all sharing one State through a
 * shared pointer so that detached workers keep it alive after the pool is gone. Each worker sleeps
 * on work_cv, takes tasks in queue order, runs them outside the lock and signals idle_cv when one
 * ends. Shutdown sets stopping and waits on idle_cv for an empty queue and no busy task, then
 * joins every thread or, if work remains, detaches them all.
 */
#include "desktop/shell/worker_pool.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"

namespace orvello::desktop::shell {

struct WorkerPool::State {
  explicit State(WorkerPoolOptions o) : options(o) {}
  const WorkerPoolOptions options;
  std::mutex mu;
  CondVar work_cv;  // work queued or shutdown
  CondVar idle_cv;  // a task ended
  std::deque<std::function<void()>> queue;  // guarded by mu
  size_t idle = 0;                           // guarded by mu
  size_t busy = 0;                           // guarded by mu
  bool stopping = false;                     // guarded by mu
  std::vector<std::thread> threads;          // guarded by mu
};

namespace {

// idle counts workers parked in the wait, which Submit reads to decide whether to start a thread.
// The loop keeps draining the queue after stopping is set and returns only once stopping is set
// and the queue is empty.
void WorkerLoop(const std::shared_ptr<WorkerPool::State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    s->work_cv.wait(lock, [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    if (s->queue.empty()) return;  // stopping, nothing left
    std::function<void()> fn = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->busy;
    lock.unlock();
    fn();
    fn = nullptr;  // whatever the task held goes before it counts as ended
    lock.lock();
    --s->busy;
    // Shutdown waits on idle_cv for queue empty and busy zero, so every finished task must wake
    // it.
    s->idle_cv.notify_all();
  }
}

}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options)
    : state_(std::make_shared<State>(options)) {}

WorkerPool::~WorkerPool() { Shutdown(Duration(-1)); }

bool WorkerPool::Submit(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(fn));
  // A thread is added only when parked workers cannot cover the queue: with 2 idle and 3 queued
  // after the push, 2 < 3 starts one more, while max_workers is not yet reached.
  if (state_->idle < state_->queue.size() && state_->threads.size() < state_->options.max_workers) {
    // The lambda copies the shared pointer, so a detached worker keeps State alive.
    state_->threads.emplace_back([s = state_] { WorkerLoop(s); });
  }
  state_->work_cv.notify_one();
  return true;
}

size_t WorkerPool::Shutdown(Duration bound) {
  std::vector<std::thread> threads;
  size_t stragglers = 0;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->work_cv.notify_all();
    auto done = [&] { return state_->queue.empty() && state_->busy == 0; };
    if (bound.count() < 0) {
      state_->idle_cv.wait(lock, done);
    } else {
      state_->idle_cv.wait_for(lock, bound, done);
    }
    // Counts busy tasks plus tasks still queued, not threads.
    if (!done()) stragglers = state_->busy + state_->queue.size();
    // Emptying the vector under the lock means a later Shutdown has no thread to join twice.
    threads.swap(state_->threads);
  }
  for (auto& t : threads) {
    // One straggler detaches every thread, idle ones included; those still finish the queue and
    // exit.
    if (stragglers > 0) {
      t.detach();
    } else {
      t.join();
    }
  }
  return stragglers;
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(state_->mu);
  return state_->threads.size();
}

}  // namespace orvello::desktop::shell
