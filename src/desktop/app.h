// The desktop host: the one object whose methods the front end calls. App owns the start-up
// state, holds the runtime stack, decides for every bound method whether it may run yet, and
// runs the ordered shutdown.
//
//   desktop::App app;
//   shell::Bindings bindings;
//   app.Bind(bindings);
//   shell::Shell::Run(options, bindings, [&](auto& c) { app.Startup(c); },
//                     [&](auto& c) { app.Shutdown(c); });
//   if (!app.Finish(std::chrono::seconds(5))) { ... threads are left: end without cleanup ... }
//
// Start-up moves through the phases "building" (the stack is built), "kernel_wait" (the
// kernel task is started; the host waits until the kernel runs), "registering" (every stored
// session gets its agent) and "ready"; or to "failed" with the error text. It is never
// retried; the window stays open and shows the phase.
//
// Shutdown marks the host as closing first: a start-up still running stops at its next step
// (it never starts the kernel or registers further sessions after that), and shutdown waits
// for it to return, and for a settings change in progress (later ones answer "desktop is not
// ready"). Then, with a stack: the DAILY outbox worker is stopped (2 s), the sub-agent
// and team managers are closed (5 s each), the kernel is stopped (it waits up to 30 s for its
// tasks) and its task awaited (35 s at most); in every case the background shell tasks are
// stopped last. Host background tasks are cancelled at the end of shutdown and joined by
// Finish.
//
// Locks: mu_ (the host lock) guards the start-up state and the stack pointer and is held
// while one session gets its agent; it is taken before the stack's own locks.
//
// Thread safety: thread-safe. Startup and Shutdown are called once each by the shell, on
// threads of its own; bound methods from any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/sync.h"
#include "desktop/readiness.h"
#include "desktop/session_commands.h"
#include "desktop/shell/bindings.h"
#include "desktop/shell/shell.h"
#include "desktop/stack.h"
#include "desktop/task_group.h"
#include "desktop/views/settings.h"
#include "desktop/views/sessions.h"
#include "desktop/views/startup.h"

namespace orvello::desktop {

namespace internal {
// What a bound method's wrapper answers: the method's Result or Status as it is, a plain value
// as a Result, nothing as a Status.
template <class R>
struct BoundAnswer {
  using type = Result<R>;
};
template <class T>
struct BoundAnswer<Result<T>> {
  using type = Result<T>;
};
template <>
struct BoundAnswer<void> {
  using type = Status;
};
}  // namespace internal

inline constexpr std::string_view kPhaseBuilding = "building";
inline constexpr std::string_view kPhaseKernelWait = "kernel_wait";
inline constexpr std::string_view kPhaseRegistering = "registering";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseFailed = "failed";

inline constexpr std::string_view kKernelTimeout = "timeout waiting for kernel runCtx";

struct AppOptions {
  StackOptions stack;
  // waitForKernel: how often it looks, and for how long.
  Duration kernel_poll = std::chrono::milliseconds(10);
  Duration kernel_wait = std::chrono::seconds(10);
  // Shutdown: how long it waits for an unfinished start-up and for the kernel task.
  Duration startup_wait = std::chrono::seconds(35);
  Duration kernel_done_wait = std::chrono::seconds(35);
  Duration outbox_stop = std::chrono::seconds(2);
  Duration manager_close = std::chrono::seconds(5);
  // The deadline of one model listing (FetchProviderModels).
  Duration model_fetch_timeout = std::chrono::seconds(20);
  // DeleteSession: how long it waits for the stopped agent's task before it gives up.
  Duration session_stop_wait = std::chrono::seconds(5);

  // Runs the kernel on the kernel task; tests replace it.
  std::function<Error(kernel::Kernel& kernel, const ContextPtr& ctx)> run_kernel =
      [](kernel::Kernel& k, const ContextPtr& ctx) { return k.Run(ctx); };
  // Stops the background shell tasks of the bash tool; tests replace it.
  std::function<void(const ContextPtr& ctx)> stop_background_shell;
  // Called on the start-up thread right after each phase is entered (tests hold start-up in a
  // phase with it). Must not call back into App's start-up.
  std::function<void(std::string_view phase)> on_phase;
};

// The window as work outside a bound call reaches it (the desktop channel's events, background
// tasks): usable until Clear, which shutdown calls as its last step; from then on emits are
// dropped, so nothing reaches a window context the shell has already taken down.
//
// Thread safety: thread-safe. Emit holds the lock across the shell's Emit, which returns at
// once and calls nothing of ours.
class windowRef {
 public:
  explicit windowRef(shell::ShellContext* window) : window_(window) {}
  // The shell's Emit; "window is closed" after Clear.
  Status Emit(std::string_view name, std::string value);
  void Clear();

 private:
  std::mutex mu_;
  shell::ShellContext* window_;  // guarded by mu_
};

// Hands the desktop channel's events to the page: the event name and the values unchanged to
// the shell's event emit for the window.
class webviewEmitter final : public channel::desktop::Emitter {
 public:
  explicit webviewEmitter(std::shared_ptr<windowRef> window) : window_(std::move(window)) {}
  void Emit(std::string_view name, std::string json) override;

 private:
  const std::shared_ptr<windowRef> window_;
};

class App {
 public:
  // What a bound method works with: read once at its start under the host lock.
  struct Host {
    std::shared_ptr<runtimeStack> stack;
    bool started = false;
    shell::ShellContext* window = nullptr;
  };

  // NewApp: makes only the start-up state; nothing runs yet.
  explicit App(AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's start-up and shutdown callbacks. REQUIRES: ctx lives until the shell returns.
  void Startup(shell::ShellContext& ctx);
  void Shutdown(shell::ShellContext& ctx);

  // Binds every bound method of the host through the readiness wrapper.
  void Bind(shell::Bindings& bindings);

  // After the shell has returned: cancels and joins the host's background tasks, at most
  // `bound`. False when a thread of the host (a background task or a kernel task) is still
  // running: the caller should then end the process without running static destructors.
  bool Finish(Duration bound);

  // Starts a host background task (see task_group.h); false once shutdown has begun.
  bool Go(std::function<void(const ContextPtr& ctx)> fn) { return tasks_.Go(std::move(fn)); }
  // An event to the page from outside a bound call (a background task); dropped with an
  // error before start-up and after shutdown.
  Status Emit(std::string_view name, std::string value);

  // Bound methods of start-up and application.
  std::string AppVersion() const;
  views::StartupStatusView StartupStatus() const;
  std::string StartupError() const;
  void NotifyUser(const std::string& title, const std::string& body);

  // Bound methods of the settings (settings.cpp, providers.cpp, hooks.cpp). Settings changes
  // are serialised by the settings lock from copying the running tree to the end of the
  // reload; after shutdown has begun they answer "desktop is not ready".
  //
  // GetConfig: the fresh files (else the running tree, else the defaults) as the dialog sees
  // them; errors of a file that exists but does not load ("parse config <path>: <cause>").
  Result<views::ConfigView> GetConfig(const Host& h) const;
  // SaveConfig: the view applied to a copy of the running tree, the user's file written
  // whole, then the stack reloaded. Refusals (policy, style sheet, memory endpoint) happen
  // before anything is written; "write config <path>: <cause>" reloads nothing.
  Status SaveConfig(const Host& h, const views::ConfigView& view);
  // ValidateProvider: the live probe of the model settings (no stack needed).
  Status ValidateProvider(const Host& h, const views::ModelView& view) const;
  // ValidateProviderModel: the live probe of one catalogue item with one model.
  Status ValidateProviderModel(const Host& h, const views::ProviderView& view,
                               const std::string& model_id) const;
  // FetchProviderModels: the endpoint's model list as catalogue models (model_fetch_timeout).
  Result<std::vector<views::ProviderModelView>> FetchProviderModels(
      const Host& h, const views::ProviderView& view) const;
  // GetHookStatus: never fails.
  views::HookStatusView GetHookStatus(const Host& h) const;

  // The host state as a bound method reads it.
  Host host() const;
  // True once shutdown has begun.
  bool Closing() const;

  // Gives the session its agent: nothing when the kernel has one; errors "session %q not
  // found", the agent's construction error, the kernel's registration errors.
  // REQUIRES: mu_ is held (registerSession takes it).
  // `shared` lets sessions registered in one go share their workspace's skill registry.
  Status registerSessionLocked(const std::shared_ptr<runtimeStack>& stack,
                               const std::string& session_id, SharedSkills* shared = nullptr);
  Status registerSession(const std::shared_ptr<runtimeStack>& stack,
                         const std::string& session_id, SharedSkills* shared = nullptr);

  // Bound methods of sessions, history, the message road and session commands
  // (app_sessions.cpp). Each takes the host state its readiness class admitted.
  std::vector<views::SessionSummary> ListSessions(const Host& h) const;
  Result<views::SessionSummary> CreateSession(const Host& h, const std::string& workspace);
  Status SetSessionWorkspace(const Host& h, const std::string& session_id,
                             const std::string& workspace);
  // Waits up to session_stop_wait for the session's agent to end, so that no late append
  // recreates the tape; past that it answers an error and keeps the entry.
  Status DeleteSession(const Host& h, const std::string& session_id);
  std::string DefaultWorkspace(const Host& h) const;
  Result<std::string> PickDirectory(const Host& h) const;
  views::SessionLoadView LoadSessionWithStatus(const Host& h, const std::string& session_id) const;
  Status SendUserMessage(const Host& h, const std::string& session_id, const std::string& text,
                         const std::string& client_message_id);
  Status SendUserMessageWithAttachments(const Host& h, const std::string& session_id,
                                        const std::string& text,
                                        const std::string& client_message_id,
                                        const std::vector<views::LocalFileAttachment>& attachments);
  Status CancelCurrentTurn(const Host& h, const std::string& session_id);
  // The answer's record is the desktop channel's own (selected_option_id, selected_label,
  // free_text, skipped).
  Status RespondQuestion(const Host& h, const std::string& request_id,
                         const channel::AskQuestionResponse& response);
  Result<views::SlashResult> RunSlashCommand(const Host& h, const std::string& session_id,
                                             const std::string& text);
  std::vector<views::CommandMetaView> ListSlashCommands(const Host& h) const;
  Result<agent::ContextWindowStatus> GetContextWindowStatus(const Host& h,
                                                            const std::string& session_id);
  Result<CompactSessionResultView> CompactSession(const Host& h, const std::string& session_id,
                                                  const std::string& focus);
  Result<std::string> TogglePlanMode(const Host& h, const std::string& session_id);

  // Hands a user message to the session's agent, giving the session its agent first when it
  // has none. `extra` entries join the "workspace" metadata (replacing equal keys).
  Status sendUserMessage(const Host& h, const std::string& session_id, const std::string& text,
                         const std::string& client_message_id,
                         const std::map<std::string, std::string>& extra,
                         std::vector<types::Attachment> attachments);
  // The session's live agent, registering the session first when it has none.
  Result<agent::AgentPtr> sessionAgent(const Host& h, const std::string& session_id);
  // Titles the session from its first message (a host task); see app_sessions.cpp.
  void autoTitleSession(const ContextPtr& ctx, const std::string& session_id,
                        const std::string& text);

  // Binds one method through the readiness wrapper: fn is called as fn(host, args...) once
  // the method's class admits the call; otherwise the call answers the refusal of its rule.
  // `method` must be in the readiness table (a broken contract aborts).
  template <class F>
  void bindMethod(shell::Bindings& bindings, std::string_view method, F fn);

 private:
  template <class F, class R, class C, class... A>
  void bindWith(shell::Bindings& bindings, std::string_view method, F fn,
                R (C::*)(const Host&, A...) const);

  // Whether the rule admits a call now, with the state it was judged on.
  std::pair<Host, std::optional<Error>> admit(const ReadinessRule& rule) const;
  static ReadinessRule mustRule(std::string_view method);
  // Binds the settings, provider and hook methods.
  void bindSettings(shell::Bindings& bindings);

  void bindSessions(shell::Bindings& bindings);
  // The user-persisted callback of session agents: echo, count, and start a title.
  void onUserPersisted(const std::weak_ptr<runtimeStack>& stack, const ContextPtr& ctx,
                       const types::Message& msg);

  void setStartupPhase(std::string_view phase);
  void setStartupError(const Error& err);
  void enteredPhase(std::string_view phase);
  Status waitForKernel(Duration timeout);
  void startKernelTask(const std::shared_ptr<runtimeStack>& stack, const ContextPtr& window);
  void runStartup(shell::ShellContext& ctx);

  // Whether provider checks may reach local endpoints: trust.allow_local_endpoints of the
  // running tree; false without one.
  static bool providerAllowLocal(const Host& h);
  // The configuration environment of the stack (the same one the stack is built with).
  const config::Environment& env() const { return options_.stack.env; }

  const AppOptions options_;
  TaskGroup tasks_;

  // The settings lock: one settings change at a time, from copying the running tree to the
  // end of the reload. Lock order: settings_mu_, then mu_, then the stack's locks.
  std::mutex settings_mu_;

  mutable std::mutex mu_;
  mutable CondVar cv_;                        // signals the end of start-up
  shell::ShellContext* window_ = nullptr;     // guarded by mu_
  std::shared_ptr<runtimeStack> stack_;       // guarded by mu_
  bool started_ = false;                      // guarded by mu_
  std::string startup_err_;                   // guarded by mu_
  std::string startup_phase_;                 // guarded by mu_
  bool closing_ = false;                      // guarded by mu_
  bool startup_running_ = false;              // guarded by mu_
  bool kernel_task_started_ = false;          // guarded by mu_
  bool stragglers_ = false;                   // guarded by mu_
  CancelFunc kernel_cancel_;                  // guarded by mu_
  std::shared_ptr<windowRef> window_ref_;     // guarded by mu_
  // Agents DeleteSession stopped that had not ended in time, by session id.
  std::map<std::string, std::shared_ptr<kernel::SessionEnd>> stopping_;  // guarded by mu_
  // Set when the kernel task has ended (its only setter).
  const std::shared_ptr<OneShot<bool>> kernel_done_ = std::make_shared<OneShot<bool>>();
};

template <class F>
void App::bindMethod(shell::Bindings& bindings, std::string_view method, F fn) {
  bindWith(bindings, method, std::move(fn), &F::operator());
}

template <class F, class R, class C, class... A>
void App::bindWith(shell::Bindings& bindings, std::string_view method, F fn,
                   R (C::*)(const Host&, A...) const) {
  using Out = typename internal::BoundAnswer<R>::type;
  bindings.Bind(std::string(method), [this, rule = mustRule(method),
                                      fn = std::move(fn)](A... args) -> Out {
    auto [h, refused] = admit(rule);
    if (refused) return Fail(*refused);
    if constexpr (std::is_void_v<R>) {
      fn(h, std::move(args)...);
      return Ok();
    } else {
      return fn(h, std::move(args)...);
    }
  });
}

}  // namespace orvello::desktop
