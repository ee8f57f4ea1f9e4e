/*
 * Records every emitted event under mu_ and notifies cv_ after unlocking, so WaitForEvent can
 * block until some value holds a given text. Ctx is a cancellable child of the background context,
 * ended by End or the destructor. Both pickers always fail.
 */
#include "testing/fake_window.h"

#include "base/chan.h"

namespace orvello::testing {

FakeWindow::FakeWindow() {
  auto [c, cancel] = WithCancel(Background());
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
}

FakeWindow::~FakeWindow() { cancel_(); }

Status FakeWindow::Emit(std::string_view name, std::string value) {
  {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), std::move(value));
  }
  cv_.notify_all();
  return Ok();
}

Result<std::string> FakeWindow::PickDirectory(const desktop::shell::PickOptions&) {
  return Fail("no dialogs here");
}

Result<std::vector<std::string>> FakeWindow::PickFiles(const desktop::shell::PickOptions&) {
  return Fail("no dialogs here");
}

std::vector<std::pair<std::string, std::string>> FakeWindow::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool FakeWindow::WaitForEvent(const ContextPtr& ctx, std::string_view text) const {
  std::unique_lock lock(mu_);
  // The predicate rescans all events, so an event recorded before the wait began still satisfies
  // it.
  return internal::WaitUntil(lock, cv_, ctx, [&] {
    for (const auto& [name, value] : events_) {
      if (value.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace orvello::testing
