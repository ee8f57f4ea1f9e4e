// A window context for the desktop host in tests and benchmarks: its context ends when the
// test says so, every event is recorded, the dialogs answer an error and the rest does nothing.
//
// Thread safety: thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "desktop/shell/shell.h"

namespace orvello::testing {

class FakeWindow final : public desktop::shell::ShellContext {
 public:
  FakeWindow();
  ~FakeWindow() override;

  const ContextPtr& Ctx() const override { return ctx_; }
  Status Emit(std::string_view name, std::string value) override;
  Result<std::string> PickDirectory(const desktop::shell::PickOptions&) override;
  Result<std::vector<std::string>> PickFiles(const desktop::shell::PickOptions&) override;
  Status OpenURL(std::string_view) override { return Ok(); }
  Status SetClipboard(std::string) override { return Ok(); }
  void Quit() override {}

  // Ends Ctx().
  void End() { cancel_(); }
  // The events so far (name, value), in order.
  std::vector<std::pair<std::string, std::string>> Events() const;
  // Waits until some event's value holds `text`; false when ctx ended first.
  bool WaitForEvent(const ContextPtr& ctx, std::string_view text) const;

 private:
  ContextPtr ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  mutable CondVar cv_;
  std::vector<std::pair<std::string, std::string>> events_;  // guarded by mu_
};

}  // namespace orvello::testing
