// The part of a running shell that both backends share: the ShellContext, the calls, the
// event ring, the worker pool, and the ordered start and quit. For backends only.
#pragma once

#include <atomic>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/shell/bindings.h"
#include "desktop/shell/event_ring.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/worker_pool.h"

namespace orvello::desktop::shell::internal {

// What a backend adds to the shared part.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs on the thread that called Serve until QuitFinished has been called.
  virtual void Loop() = 0;
  // Events were appended to the ring. Any thread; must not block.
  virtual void EventsAppended() = 0;
  virtual Result<std::string> PickDirectory(const PickOptions& options) = 0;
  virtual Result<std::vector<std::string>> PickFiles(const PickOptions& options) = 0;
  virtual Status SetClipboard(std::string text) = 0;
  // The quit has begun (hide the window, end open dialogs). Any thread; must not block.
  virtual void QuitStarted() = 0;
  // `shutdown` has returned and Ctx() has ended: Loop must return. Any thread.
  virtual void QuitFinished() = 0;
};

// Thread safety: thread-safe, except Serve (once, on the backend's thread).
class Runtime final : public ShellContext {
 public:
  Runtime(const ShellOptions& options, const Bindings& bindings, StartupFn startup,
          ShutdownFn shutdown);
  // REQUIRES: Serve has returned, or was never called.
  ~Runtime() override;

  // ShellContext
  const ContextPtr& Ctx() const override { return ctx_; }
  Status Emit(std::string_view name, std::string value) override;
  Result<std::string> PickDirectory(const PickOptions& options) override;
  Result<std::vector<std::string>> PickFiles(const PickOptions& options) override;
  Status OpenURL(std::string_view url) override;
  Status SetClipboard(std::string text) override;
  void Quit() override;

  const ShellOptions& Options() const { return options_; }
  const EventRing& Events() const { return events_; }
  WorkerPool& Pool() { return pool_; }
  TestHooks* Hooks() const { return options_.test_hooks.get(); }
  bool Quitting() const { return quit_requested_.load(); }

  // Runs one call on this thread.
  CallResult Call(std::string_view method, const nlohmann::json& args) const;
  CallResult Call(std::string_view method, std::string_view args_json) const;

  // Starts `startup` on a worker and runs the backend's loop until the ordered quit has
  // ended; then waits for `startup` and for running calls (up to stop_bound). The backend
  // must stay valid until Serve returns.
  void Serve(Backend& backend);

 private:
  void BeginQuitLocked(Backend* backend);

  const ShellOptions options_;
  const Bindings& bindings_;
  const StartupFn startup_;
  const ShutdownFn shutdown_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  EventRing events_;
  WorkerPool pool_;
  std::atomic<bool> quit_requested_{false};

  // The backend is read by every Emit; the lock only guards its end.
  std::shared_mutex backend_mu_;
  Backend* backend_ = nullptr;  // guarded by backend_mu_

  std::mutex mu_;
  std::jthread startup_thread_;   // guarded by mu_
  std::jthread shutdown_thread_;  // guarded by mu_
  bool quit_begun_ = false;       // guarded by mu_
};

// Answers of the page protocol, in both transports.
// {"ok":true,"result":...} / {"ok":false,"error":"..."}; with an id first when id_json is
// not empty.
std::string FormatOutcome(const CallResult& result, std::string_view id_json = {});
// {"seq":N,"name":"...","value":...}
void AppendEventJson(std::string& out, const Event& event);
// The gap as an event.
Event GapEvent(const Gap& gap);

// Constant-time comparison of two secrets of public length.
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace orvello::desktop::shell::internal
