// The threads that run the page's calls (and, in browser mode, its connections).
//
// Workers are started as work arrives, up to `max_workers`, and stay until Shutdown; a task
// waits in the queue only while every one of them is busy. So calls run side by side and a
// slow call never holds up another one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/duration.h"

namespace orvello::desktop::shell {

struct WorkerPoolOptions {
  size_t max_workers = 256;
};

// Thread safety: thread-safe.
class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  // Shutdown with an unbounded wait.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn; false (fn dropped) once Shutdown has begun.
  bool Submit(std::function<void()> fn);

  // Refuses new work, lets queued tasks run, and waits until every task has ended or `bound`
  // has passed (a negative bound waits without limit). Workers still busy then are left
  // detached (they keep what they use alive) and their number is answered; 0 means every
  // worker was joined. Calling it again waits again.
  size_t Shutdown(Duration bound);

  size_t Workers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvello::desktop::shell
