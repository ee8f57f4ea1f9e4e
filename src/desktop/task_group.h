// The host's background tasks (session titles, login polls, MCP connects, update timers): each
// runs on a thread of its own under the group's context, and the program joins them all, with
// a bound, before it ends.
//
//   tasks.Go([](const ContextPtr& ctx) { ... return when ctx ends ... });
//   tasks.Cancel();                      // at shutdown
//   bool clean = tasks.Join(5s);         // after the window has gone
//
// A task still running when Join's bound passes is left behind: its thread holds the group's
// shared state, so nothing it touches of the group is freed under it.
//
// Thread safety: thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/duration.h"

namespace orvello::desktop {

class TaskGroup {
 public:
  TaskGroup();
  // Cancels the group's context; does not wait.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a new thread with the group's context. After Cancel nothing is started and
  // the answer is false.
  bool Go(std::function<void(const ContextPtr& ctx)> fn);
  // Ends the group's context: running tasks are told to stop, and no new one starts.
  void Cancel();
  // Waits until every task has ended, at most `bound`; true when they all did.
  bool Join(Duration bound);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvello::desktop
