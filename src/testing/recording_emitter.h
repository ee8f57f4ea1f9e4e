// An Emitter of the desktop channel that records every event (name and JSON text) and lets a
// test wait for them.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "channel/desktop/desktop.h"

namespace orvello::testing {

class RecordingEmitter final : public channel::desktop::Emitter {
 public:
  void Emit(std::string_view name, std::string json) override;
  std::vector<std::pair<std::string, std::string>> Events() const;
  // The "orvello:event" values decoded.
  std::vector<agent::event::AgentEvent> AgentEvents() const;
  // Waits until at least n events arrived; false when timeout passed first.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) const;
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  mutable CondVar cv_;
  std::vector<std::pair<std::string, std::string>> events_;  // guarded by mu_
};

}  // namespace orvello::testing
