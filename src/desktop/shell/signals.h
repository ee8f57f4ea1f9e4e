// SIGINT and SIGTERM turned into a call on a thread of our own.
#pragma once

#include <functional>
#include <thread>

#include "base/fd.h"

namespace orvello::desktop::shell::internal {

// Reads SIGINT and SIGTERM through a signalfd and calls on_signal for each, on its own thread.
// REQUIRES: both signals are blocked in every thread (BlockQuitSignals in main), else they
// keep their default action. Thread safety: owner thread only.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> on_signal);
  // Stops and joins the thread.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  UniqueFd signal_fd_;
  UniqueFd stop_fd_;  // an eventfd
  std::function<void()> on_signal_;
  std::jthread thread_;  // last: joined before the descriptors close
};

}  // namespace orvello::desktop::shell::internal
