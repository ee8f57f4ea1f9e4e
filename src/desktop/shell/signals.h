// SIGINT and SIGTERM turned into a call on a thread of our own.
#pragma once

#include <functional>
#include <thread>

#include "base/fd.h"

namespace orvello::desktop::shell::internal {

// Calls on_signal on a thread of its own for each SIGINT and SIGTERM.
//
// main blocks both signals before it starts any thread (BlockQuitSignals), and the watcher
// reads them through a signalfd. A library may still have started a thread before main (the
// JavaScript engine's memory scavenger does) that has them unblocked; so the watcher also
// installs a handler, which only wakes the watcher through an eventfd, and the signal never
// takes its default action while the watcher lives. Thread safety: owner thread only; one
// watcher at a time.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> on_signal);
  // Stops and joins the thread.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  UniqueFd signal_fd_;
  UniqueFd handler_fd_;  // an eventfd the handler writes to
  UniqueFd stop_fd_;     // an eventfd
  std::function<void()> on_signal_;
  std::jthread thread_;  // last: joined before the descriptors close
};

}  // namespace orvello::desktop::shell::internal
