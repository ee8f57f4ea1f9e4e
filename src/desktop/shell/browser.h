// Browser mode: the page and the bridge served on 127.0.0.1 (see the protocol in shell.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/shell/runtime.h"

namespace orvello::desktop::shell::internal {

// Thread safety: Start and Loop on the thread that runs the shell; the rest from any thread.
class BrowserBackend final : public Backend {
 public:
  explicit BrowserBackend(Runtime& runtime);
  ~BrowserBackend() override;

  // Binds the port, makes the token and starts serving; then tells the page's URL (standard
  // output or the URL file).
  Status Start();
  int Port() const;

  void Loop() override;
  void EventsAppended() override {}  // readers wait on the ring themselves
  Result<std::string> PickDirectory(const PickOptions& options) override;
  Result<std::vector<std::string>> PickFiles(const PickOptions& options) override;
  Status SetClipboard(std::string text) override;
  void QuitStarted() override {}  // the page keeps working while `shutdown` runs
  void QuitFinished() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvello::desktop::shell::internal
