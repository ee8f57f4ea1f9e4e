/*
 * Emit appends each (name, text) pair under mu_ and wakes cv_. The readers copy the list under the
 * lock, and WaitFor blocks on cv_ with a context bounded by the time-out.
 */
#include "testing/recording_emitter.h"

#include "base/chan.h"
#include "base/json.h"

namespace orvello::testing {

void RecordingEmitter::Emit(std::string_view name, std::string json) {
  {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), std::move(json));
  }
  cv_.notify_all();
}

std::vector<std::pair<std::string, std::string>> RecordingEmitter::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<agent::event::AgentEvent> RecordingEmitter::AgentEvents() const {
  std::vector<agent::event::AgentEvent> out;
  // Works on a copy, so decoding runs without holding mu_. Only events carrying the desktop
  // channel's event name are decoded, and a text that fails to decode is dropped.
  for (const auto& [name, text] : Events()) {
    if (name != channel::desktop::kEventName) continue;
    auto e = json::Decode<agent::event::AgentEvent>(text);
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

bool RecordingEmitter::WaitFor(size_t n, std::chrono::milliseconds timeout) const {
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  std::unique_lock lock(mu_);
  const bool ok = internal::WaitUntil(lock, cv_, ctx, [&] { return events_.size() >= n; });
  lock.unlock();
  // Cancelling releases the time-out context once the wait is over.
  cancel();
  return ok;
}

size_t RecordingEmitter::Count() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

}  // namespace orvello::testing
