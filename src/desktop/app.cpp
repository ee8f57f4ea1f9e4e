/*
 * Runs the desktop host. It binds the front end's methods behind a readiness check and drives
 * start-up on the shell's start-up thread: build the stack, start a detached kernel thread, poll
 * until the kernel is ready, then register stored sessions. It also runs an ordered shutdown. All
 * host state lives under mu_. Shutdown sets closing_, which start-up checks between steps, and it
 * waits on cv_ until startup_running_ clears. kernel_done_ is set either by the kernel thread or,
 * when that thread never started, by Startup, so Shutdown waits only in the first case. windowRef
 * lets events reach the window until Shutdown clears it, and Finish joins the host tasks and
 * reports stragglers.
 */
#include "desktop/app.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "tools/builtin/background.h"
#include "version/version.h"

namespace orvello::desktop {

namespace {

// Start-up ended early because shutdown began.
constexpr Sentinel kClosing{"desktop is closing"};

}  // namespace

// The lock is held across the window's Emit, so Clear cannot reset the pointer while an emit is
// using it; after Clear every emit fails with "window is closed".
Status windowRef::Emit(std::string_view name, std::string value) {
  std::lock_guard lock(mu_);
  if (window_ == nullptr) return Fail("window is closed");
  return window_->Emit(name, std::move(value));
}

void windowRef::Clear() {
  std::lock_guard lock(mu_);
  window_ = nullptr;
}

// The emitter interface returns nothing, so an undelivered event, including one after the window
// was cleared, is only logged and then dropped.
void webviewEmitter::Emit(std::string_view name, std::string json) {
  if (Status st = window_->Emit(name, std::move(json)); !st) {
    log::Warn("desktop event not delivered", {{"event", name}, {"error", st.error().Message()}});
  }
}

App::App(AppOptions options) : options_(std::move(options)) {}

// The destructor only cancels the host tasks; joining them, bounded in time, is left to Finish.
App::~App() { tasks_.Cancel(); }

// ---------------------------------------------------------------------------------------
// Readiness

ReadinessRule App::mustRule(std::string_view method) {
  // This runs when a method is bound, because bindWith computes the rule in its lambda capture, so
  // a method missing from the readiness table aborts at Bind rather than on its first call.
  std::optional<ReadinessRule> rule = ReadinessOf(method);
  if (!rule) {
    log::Error("bound method has no readiness class", {{"method", method}});
    std::abort();
  }
  return *rule;
}

// One snapshot under the lock gives a bound method a consistent stack, started flag and window,
// even if start-up changes them afterwards.
App::Host App::host() const {
  std::lock_guard lock(mu_);
  return {.stack = stack_, .started = started_, .window = window_};
}

// The pointers are reduced to presence flags for Admits. The snapshot is returned even on refusal,
// and the refusal text comes from the rule.
std::pair<App::Host, std::optional<Error>> App::admit(const ReadinessRule& rule) const {
  Host h = host();
  const HostState state{.stack = h.stack != nullptr, .started = h.started,
                        .window = h.window != nullptr};
  if (Admits(rule.readiness, state)) return {std::move(h), std::nullopt};
  return {std::move(h), Error(std::string(rule.refusal))};
}

// These methods ignore the Host they get, but going through bindMethod still applies their
// readiness class. NotifyUser returns void, so its binding answers a Status.
void App::Bind(shell::Bindings& b) {
  bindMethod(b, "AppVersion", [this](const Host&) { return AppVersion(); });
  bindMethod(b, "StartupStatus", [this](const Host&) { return StartupStatus(); });
  bindMethod(b, "StartupError", [this](const Host&) { return StartupError(); });
  bindMethod(b, "NotifyUser", [this](const Host&, std::string title, std::string body) {
    NotifyUser(title, body);
  });
  bindSettings(b);
  bindSessions(b);
}

// ---------------------------------------------------------------------------------------
// Bound methods of start-up and application

std::string App::AppVersion() const { return version::Get(); }

// `ready` mirrors started_, which only the final step of start-up sets and which any later
// non-ready phase clears again.
views::StartupStatusView App::StartupStatus() const {
  std::lock_guard lock(mu_);
  return {.phase = startup_phase_, .error = startup_err_, .ready = started_};
}

std::string App::StartupError() const {
  std::lock_guard lock(mu_);
  return startup_err_;
}

void App::NotifyUser(const std::string&, const std::string&) {}

// ---------------------------------------------------------------------------------------
// Start-up

void App::setStartupPhase(std::string_view phase) {
  {
    std::lock_guard lock(mu_);
    startup_phase_ = phase;
    if (phase != kPhaseReady) started_ = false;
  }
  // The callback runs after the lock is released, so an on_phase hook that calls StartupStatus
  // does not deadlock on the non-recursive mu_.
  enteredPhase(phase);
}

void App::setStartupError(const Error& err) {
  {
    std::lock_guard lock(mu_);
    startup_err_ = err.Message();
    startup_phase_ = kPhaseFailed;
  }
  enteredPhase(kPhaseFailed);
}

void App::enteredPhase(std::string_view phase) {
  if (options_.on_phase) options_.on_phase(phase);
}

bool App::Closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

// The loop checks every kernel_poll until the deadline: with the defaults of 10 ms and 10 s that
// is about a thousand checks. It may overshoot the deadline by one poll. The stack is copied under
// the lock and probed outside it, and shutdown ends the wait with kClosing so the caller can tell
// it apart from a timeout.
Status App::waitForKernel(Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::shared_ptr<runtimeStack> stack;
    {
      std::lock_guard lock(mu_);
      if (closing_) return Fail(kClosing);
      stack = stack_;
    }
    // Ready means a message can be sent: the kernel runs and has started the desktop channel.
    if (stack && stack->kernel()->HasRunCtx() && stack->desktop()->Started()) return Ok();
    std::this_thread::sleep_for(options_.kernel_poll);
  }
  return Fail(std::string(kKernelTimeout));
}

void App::startKernelTask(const std::shared_ptr<runtimeStack>& stack, const ContextPtr& window) {
  // The kernel runs under a context of the host's own (a child of the window's), so a stop
  // that comes before the task has entered Run still ends it.
  auto [ctx, cancel] = WithCancel(window);
  {
    // kernel_cancel_ lets Shutdown end the task. kernel_task_started_ tells Shutdown to wait for
    // kernel_done_ and tells Startup not to set it itself.
    std::lock_guard lock(mu_);
    kernel_cancel_ = cancel;
    kernel_task_started_ = true;
  }
  // The detached thread holds its own references to the kernel and to kernel_done_, so both stay
  // alive even if the host goes away first.
  std::thread([k = stack->kernel(), ctx = ctx, done = kernel_done_, run = options_.run_kernel] {
    Error err = run(*k, ctx);
    // A canceled exit is the normal end during shutdown and is not logged; any exit sets
    // kernel_done_.
    if (!Is(err, kCanceled)) log::Warn("kernel exited", {{"error", err.Message()}});
    done->Set(true);
  }).detach();
}

void App::Startup(shell::ShellContext& ctx) {
  {
    std::lock_guard lock(mu_);
    // window_ is recorded even when shutdown already began, but no windowRef is made then, so
    // App::Emit keeps answering "window is closed".
    window_ = &ctx;
    if (closing_) return;  // shutdown came first
    window_ref_ = std::make_shared<windowRef>(&ctx);
    startup_running_ = true;
  }
  runStartup(ctx);
  {
    std::lock_guard lock(mu_);
    startup_running_ = false;
    // The kernel task never started: nobody else will say that the kernel is done.
    if (!kernel_task_started_) kernel_done_->Set(true);
  }
  // Notifying after the lock is released wakes Shutdown, whose wait predicate reads
  // startup_running_.
  cv_.notify_all();
}

void App::runStartup(shell::ShellContext& ctx) {
  setStartupPhase(kPhaseBuilding);
  Result<std::shared_ptr<runtimeStack>> built = runtimeStack::buildStack(options_.stack);
  if (!built) {
    setStartupError(built.error());
    log::Error("desktop startup: build stack", {{"error", built.error().Message()}});
    return;
  }
  std::shared_ptr<runtimeStack> stack = *built;
  std::shared_ptr<windowRef> window;
  {
    std::lock_guard lock(mu_);
    // The windowRef was made in Startup under the same lock; the emitter holds it, not the raw
    // window.
    window = window_ref_;
  }
  stack->desktop()->SetEmitter(std::make_shared<webviewEmitter>(window));
  // A reload's new outbox worker runs in the host's task group, so shutdown ends it.
  stack->setOutboxStarter([this](std::shared_ptr<DailyOutboxWorker> worker) {
    if (!tasks_.Go([worker](const ContextPtr& ctx) { worker->Start(ctx); })) {
      log::Warn("daily outbox worker not started: desktop is closing");
    }
  });
  {
    std::lock_guard lock(mu_);
    // The stack is published even when closing, so Shutdown still stops its outbox, managers and
    // kernel.
    stack_ = stack;
    if (closing_) return;
  }
  // The first outbox worker runs under the window's context, not the host task group; Shutdown
  // stops it through Stop.
  if (std::shared_ptr<DailyOutboxWorker> outbox = stack->dailyOutbox()) outbox->Start(ctx.Ctx());

  setStartupPhase(kPhaseKernelWait);
  {
    std::lock_guard lock(mu_);
    // Rechecked after the phase callback, because a shutdown can arrive while on_phase holds
    // start-up in kernel_wait; the kernel must not be started after that.
    if (closing_) return;  // the kernel task is not started any more
  }
  startKernelTask(stack, ctx.Ctx());
  if (Status st = waitForKernel(options_.kernel_wait); !st) {
    // A wait ended by shutdown is a quiet return, not a failed phase.
    if (Is(st.error(), kClosing)) return;
    setStartupError(st.error());
    log::Error("desktop startup: kernel did not become ready", {{"error", st.error().Message()}});
    return;
  }

  setStartupPhase(kPhaseRegistering);
  // One SharedSkills for the whole loop lets sessions of the same workspace share a skill
  // registry.
  SharedSkills skills;
  for (const session::Summary& s : stack->registry()->List()) {
    // Closing is checked before each session. A session that fails to register is only logged, and
    // start-up still reaches ready.
    if (Closing()) return;
    if (Status st = registerSession(stack, s.id, &skills); !st) {
      log::Error("desktop startup: register session",
                 {{"session_id", s.id}, {"error", st.error().Message()}});
    }
  }
  {
    std::lock_guard lock(mu_);
    // Ready is set only if shutdown has not begun; the error text of any earlier failure is
    // cleared.
    if (closing_) return;
    started_ = true;
    startup_err_.clear();
    startup_phase_ = kPhaseReady;
  }
  enteredPhase(kPhaseReady);
}

// ---------------------------------------------------------------------------------------
// Sessions and their agents

Status App::registerSession(const std::shared_ptr<runtimeStack>& stack,
                            const std::string& session_id, SharedSkills* shared) {
  // The host lock stays held for the whole registration, including building the agent.
  std::lock_guard lock(mu_);
  return registerSessionLocked(stack, session_id, shared);
}

Status App::registerSessionLocked(const std::shared_ptr<runtimeStack>& stack,
                                  const std::string& session_id, SharedSkills* shared) {
  std::shared_ptr<kernel::Kernel> k = stack->kernel();
  // A session that already has an agent is left as it is, so repeated calls are harmless.
  if (k->HasSession(session_id)) return Ok();
  std::optional<session::RegistryEntry> entry = stack->registry()->Get(session_id);
  if (!entry) return Fail("session " + text::Quote(session_id) + " not found");
  Result<agent::AgentPtr> a = stack->newAgent(entry->workspace, kSessionAgentName, shared);
  if (!a) return Fail(a.error());
  if (stack->desktop() && stack->registry()) {
    // The callback holds the stack weakly, so an agent does not keep the stack alive; it still
    // captures `this`, so the App must outlive the agent.
    std::weak_ptr<runtimeStack> weak = stack;
    Status equipped = (*a)->Equip([&](agent::Equipment& e) -> Status {
      e.on_user_persisted = [this, weak](const ContextPtr& ctx, const types::Message& msg) {
        onUserPersisted(weak, ctx, msg);
      };
      return Ok();
    });
    if (!equipped) return Fail(equipped.error());
  }
  return k->RegisterSession(session_id, *a);
}

// ---------------------------------------------------------------------------------------
// Shutdown

void App::Shutdown(shell::ShellContext& ctx) {
  const ContextPtr& window = ctx.Ctx();
  {
    std::unique_lock lock(mu_);
    // closing_ is set first, so every later check in start-up, settings and Go sees it.
    closing_ = true;
    // A start-up still running stops at its next step; wait for it to return.
    auto [bound, stop] = WithTimeout(window, options_.startup_wait);
    // WaitUntil releases the unique_lock while it waits, which lets Startup take mu_ to clear
    // startup_running_; it returns false when the startup_wait deadline or the window context ends
    // first.
    if (!orvello::internal::WaitUntil(lock, cv_, bound, [&] { return !startup_running_; })) {
      log::Warn("desktop shutdown: startup did not end in time");
    }
    stop();
  }
  // A settings change still running ends first; later ones see closing_ and refuse.
  { std::lock_guard settings(settings_mu_); }
  std::shared_ptr<runtimeStack> stack;
  CancelFunc kernel_cancel;
  bool kernel_task_started = false;
  {
    // The snapshot is read again after the waits, because start-up may have published the stack or
    // started the kernel meanwhile.
    std::lock_guard lock(mu_);
    stack = stack_;
    kernel_cancel = kernel_cancel_;
    kernel_task_started = kernel_task_started_;
  }

  // The order is outbox, sub-agents, teams, kernel. Each step is bounded by its own timeout on the
  // window context, and a failure is logged without stopping the later steps.
  if (stack) {
    if (std::shared_ptr<DailyOutboxWorker> outbox = stack->dailyOutbox()) {
      auto [c, cancel] = WithTimeout(window, options_.outbox_stop);
      if (Status st = outbox->Stop(c); !st) {
        log::Warn("desktop shutdown: stop daily outbox", {{"error", st.error().Message()}});
      }
      cancel();
    }
    if (std::shared_ptr<runtime::SubagentManager> m = stack->subagents()) {
      auto [c, cancel] = WithTimeout(window, options_.manager_close);
      if (Status st = m->Close(c); !st) {
        log::Warn("desktop shutdown: close subagents", {{"error", st.error().Message()}});
      }
      cancel();
    }
    if (std::shared_ptr<runtime::TeamManager> m = stack->teams()) {
      auto [c, cancel] = WithTimeout(window, options_.manager_close);
      if (Status st = m->Close(c); !st) {
        log::Warn("desktop shutdown: close teams", {{"error", st.error().Message()}});
      }
      cancel();
    }
    std::shared_ptr<kernel::Kernel> k = stack->kernel();
    k->Stop();
    // The kernel's own context is canceled too, which ends a task that had not yet entered Run.
    if (kernel_cancel) kernel_cancel();
    // Stop has waited for the tasks already; this only learns whether they all ended.
    bool clean = k->Wait(std::chrono::seconds(1));
    if (kernel_task_started) {
      // This wait uses Background rather than the window's context, so it is bounded only by
      // kernel_done_wait.
      auto [c, cancel] = WithTimeout(Background(), options_.kernel_done_wait);
      if (!kernel_done_->Wait(c)) {
        log::Warn("desktop shutdown: kernel task did not end in time");
        clean = false;
      }
      cancel();
    }
    if (!clean) {
      std::lock_guard lock(mu_);
      // Finish reads stragglers_ and then reports false.
      stragglers_ = true;
    }
  }
  tasks_.Cancel();
  // The options hook, when set, replaces the default shutdown of the bash tool's background tasks.
  if (options_.stop_background_shell) {
    options_.stop_background_shell(window);
  } else {
    tools::builtin::ShutdownBackgroundBash(window);
  }
  std::shared_ptr<windowRef> ref;
  {
    std::lock_guard lock(mu_);
    ref = window_ref_;
  }
  // Clearing comes last, so events emitted during the steps above still reach the window.
  if (ref) ref->Clear();
}

// window_ref_ is empty before Startup has made it, for instance when shutdown came first. The
// reference is copied under mu_ and used outside it, so the windowRef lock is never taken while
// mu_ is held.
Status App::Emit(std::string_view name, std::string value) {
  std::shared_ptr<windowRef> ref;
  {
    std::lock_guard lock(mu_);
    ref = window_ref_;
  }
  if (!ref) return Fail("window is closed");
  return ref->Emit(name, std::move(value));
}

// Cancel comes again before Join so tasks started after Shutdown's cancel also end. The result is
// true only when every host task joined within `bound` and the kernel shut down cleanly.
bool App::Finish(Duration bound) {
  tasks_.Cancel();
  bool joined = tasks_.Join(bound);
  if (!joined) log::Warn("desktop: background tasks still running at exit");
  std::lock_guard lock(mu_);
  if (stragglers_) log::Warn("desktop: kernel tasks still running at exit");
  return joined && !stragglers_;
}

}  // namespace orvello::desktop
