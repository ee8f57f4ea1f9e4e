// The hook bus of one agent: the extension point of its turns.
//
// At eight hook points the agent hands an event record to its bus; the bus calls the handlers
// registered for that point one after another in registration order, lets each see what the
// earlier ones changed, and folds their answers into one outcome by the point's rule:
//
//   point                    later handlers see             stops the chain       handler error
//   session_start            nothing                        nothing               gathered
//   user_prompt_submit       the updated content            the first deny        gathered
//   context                  a returned list (even empty)   nothing               gathered
//   before_provider_request  a returned request             nothing               gathered
//   pre_tool_use             rewritten args (Args and       the first block, or   blocks the call
//                            ToolCall.args)                 the first error       (fails closed)
//   post_tool_use            a returned result              nothing               gathered
//   before_final             nothing                        the first block       gathered
//   turn_done                nothing                        nothing               gathered
//
// A run never fails: every error becomes a HookError in the outcome's `errors`, the
// observers' first, then the handlers' in chain order. The bus logs nothing and writes
// nothing; what the agent does with an outcome is the agent's business.
//
//   auto bus = hooks::New();
//   auto off = bus->OnPreToolUse(
//       [](const ContextPtr&, hooks::PreToolUseEvent ev) -> Result<hooks::PreToolUseOutcome> {
//         if (ev.tool_name == "bash") return hooks::PreToolUseOutcome{.block = true};
//         return hooks::PreToolUseOutcome{};
//       },
//       {hooks::WithSource("configured")});
//   hooks::PreToolUseOutcome out = bus->RunPreToolUse(ctx, event);
//   off();  // removes exactly this registration; harmless when called again
//
// Thread safety: thread-safe. Registration, removal and runs may happen at any time from any
// thread; a run works on a snapshot of the lists taken under the shared lock, so a change
// applies from the next run on. No lock is held while an observer or handler runs: handlers
// may register and unsubscribe, on this bus too, without deadlock. The bus keeps no state per
// run. Handlers that keep state across calls guard it themselves.
//
// A null bus is the caller's to treat as "no hooks": the agent skips every point then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"
#include "tools/permission.h"
#include "types/json_fields.h"
#include "types/types.h"

namespace orvello::agent::hooks {

// The name of a hook point.
using Type = std::string;
inline constexpr std::string_view kSessionStart = "session_start";
inline constexpr std::string_view kUserPromptSubmit = "user_prompt_submit";
inline constexpr std::string_view kContext = "context";
inline constexpr std::string_view kBeforeProviderRequest = "before_provider_request";
inline constexpr std::string_view kPreToolUse = "pre_tool_use";
inline constexpr std::string_view kPostToolUse = "post_tool_use";
inline constexpr std::string_view kBeforeFinal = "before_final";
inline constexpr std::string_view kTurnDone = "turn_done";

// Where a tool comes from, as told to hooks.
using ToolSource = std::string;
inline constexpr std::string_view kToolSourceBuiltin = "builtin";
inline constexpr std::string_view kToolSourceVerify = "verify";
inline constexpr std::string_view kToolSourceSubagent = "subagent";
inline constexpr std::string_view kToolSourceInternal = "internal";

// Registration sources used by the agent runtime (WithSource).
inline constexpr std::string_view kSourceRuntimeContext = "runtime.context";
inline constexpr std::string_view kSourceBuiltinEngineering = "builtin.engineering";
inline constexpr std::string_view kSourceConfigured = "configured";

// A failure of one observer or handler during a run.
struct HookError {
  Type type;           // the hook point
  std::string source;  // the failing registration's source, or what a handler reported; may be ""
  orvello::Error err;

  // "<type> hook \"<source>\" failed: <cause>" (the source quoted with escapes), or
  // "<type> hook failed: <cause>" when the source is empty.
  std::string Text() const;
};

// One run of a configured hook command, as the agent records it on the tape.
struct CommandAudit {
  std::string event;      // the hook point
  std::string source;     // the command's source, "config.<point>[<index>]"
  std::string command;    // the command text
  std::string workspace;  // the folder it ran in
  std::string session_id;
  std::string turn_id;    // "" where the event has none
  std::string tool_name;  // "" where the event has none
  int64_t duration_ms = 0;
  std::string error;  // "timed out", the failure with its standard error, or "" on success
};
// Receives every CommandAudit, synchronously, on the thread that ran the command.
using AuditFunc = std::function<void(const ContextPtr& ctx, const CommandAudit& audit)>;

// Event records. Every record starts with the session id, the turn id (not at
// "session_start"), the agent's workspace and the name of the inbound message's channel.

struct SessionStartEvent {
  static constexpr std::string_view kType = kSessionStart;
  std::string session_id;
  std::string workspace;
  std::string channel;

  Type HookType() const { return Type(kType); }
};

struct UserPromptSubmitEvent {
  static constexpr std::string_view kType = kUserPromptSubmit;
  std::string session_id;
  std::string turn_id;
  std::string workspace;
  std::string channel;
  std::string content;  // the user message as received

  Type HookType() const { return Type(kType); }
};

struct ContextEvent {
  static constexpr std::string_view kType = kContext;
  std::string session_id;
  std::string turn_id;
  std::string workspace;
  std::string channel;
  // What the step will send. The list is the handler's copy; the messages are shared with the
  // caller and must not be changed: return a new list with new records instead.
  std::vector<types::MessagePtr> messages;

  Type HookType() const { return Type(kType); }
};

struct BeforeProviderRequestEvent {
  static constexpr std::string_view kType = kBeforeProviderRequest;
  std::string session_id;
  std::string turn_id;
  std::string workspace;
  std::string channel;
  // Shared with the caller and not to be changed: copy it and return the copy.
  std::shared_ptr<const provider::Request> request;

  Type HookType() const { return Type(kType); }
};

struct PreToolUseEvent {
  static constexpr std::string_view kType = kPreToolUse;
  std::string session_id;
  std::string turn_id;
  std::string workspace;
  std::string channel;
  types::ToolCall tool_call;
  std::string tool_name;
  std::string args;  // raw JSON text of the call's arguments
  ToolSource source;
  tools::PermissionAssessment permission;

  Type HookType() const { return Type(kType); }
};

struct PostToolUseEvent {
  static constexpr std::string_view kType = kPostToolUse;
  std::string session_id;
  std::string turn_id;
  std::string workspace;
  std::string channel;
  types::ToolCall tool_call;
  // Shared with the caller and not to be changed: return a new result instead.
  std::shared_ptr<const types::ToolResult> result;
  ToolSource source;

  Type HookType() const { return Type(kType); }
};

struct BeforeFinalEvent {
  static constexpr std::string_view kType = kBeforeFinal;
  std::string session_id;
  std::string turn_id;
  std::string workspace;
  std::string channel;
  std::string content;  // the final answer

  Type HookType() const { return Type(kType); }
};

struct TurnDoneEvent {
  static constexpr std::string_view kType = kTurnDone;
  std::string session_id;
  std::string turn_id;
  std::string workspace;
  std::string channel;
  int64_t output_len = 0;  // bytes of the turn's final output; 0 when there is none
  std::string error;       // the turn's error as the user sees it; "" on success

  Type HookType() const { return Type(kType); }
};

// What observers receive: any of the eight records.
using Event =
    std::variant<SessionStartEvent, UserPromptSubmitEvent, ContextEvent, BeforeProviderRequestEvent,
                 PreToolUseEvent, PostToolUseEvent, BeforeFinalEvent, TurnDoneEvent>;
Type HookType(const Event& event);

// Outcome records: a handler's answer and the folded result of a run alike.

struct SessionStartOutcome {
  std::vector<HookError> errors;
};

struct UserPromptSubmitOutcome {
  std::string content;
  bool has_updated_content = false;
  std::vector<std::string> additional_contexts;
  bool deny = false;
  std::string deny_reason;
  std::vector<HookError> errors;
};

struct ContextOutcome {
  // A present list replaces the event's messages, also when it is empty; nullopt leaves them.
  // The folded outcome always carries the current list.
  std::optional<std::vector<types::MessagePtr>> messages;
  std::vector<HookError> errors;
};

struct BeforeProviderRequestOutcome {
  // Non-null replaces the event's request; the folded outcome carries the current one.
  std::shared_ptr<const provider::Request> request;
  std::vector<HookError> errors;
};

struct PreToolUseOutcome {
  bool block = false;
  std::string block_reason;
  std::string updated_args;  // raw JSON text; counts only with has_updated_args
  bool has_updated_args = false;
  bool require_confirmation = false;
  std::vector<std::string> additional_contexts;
  types::JsonMap annotations;  // values are JSON texts; empty when no handler gave any
  std::vector<HookError> errors;
};

struct PostToolUseOutcome {
  // Non-null replaces the event's result; the folded outcome carries the current one.
  std::shared_ptr<const types::ToolResult> result;
  std::vector<std::string> additional_contexts;
  bool terminate = false;
  std::vector<HookError> errors;
};

struct BeforeFinalOutcome {
  bool block = false;
  std::string block_reason;
  std::vector<HookError> errors;
};

struct TurnDoneOutcome {
  std::vector<HookError> errors;
};

// A handler answers its outcome or an error; with an error its outcome is ignored whole. It
// receives its own copy of the running event. Handlers run on the thread that fires the
// point, with no lock of the bus held; they must not block without watching the context.
template <class E, class O>
using Handler = std::function<Result<O>(const ContextPtr& ctx, E event)>;
using SessionStartHandler = Handler<SessionStartEvent, SessionStartOutcome>;
using UserPromptSubmitHandler = Handler<UserPromptSubmitEvent, UserPromptSubmitOutcome>;
using ContextHandler = Handler<ContextEvent, ContextOutcome>;
using BeforeProviderRequestHandler =
    Handler<BeforeProviderRequestEvent, BeforeProviderRequestOutcome>;
using PreToolUseHandler = Handler<PreToolUseEvent, PreToolUseOutcome>;
using PostToolUseHandler = Handler<PostToolUseEvent, PostToolUseOutcome>;
using BeforeFinalHandler = Handler<BeforeFinalEvent, BeforeFinalOutcome>;
using TurnDoneHandler = Handler<TurnDoneEvent, TurnDoneOutcome>;

// Sees every event of every point before its handlers. Its error is recorded but never
// blocks, denies or stops anything.
using Observer = std::function<Status(const ContextPtr& ctx, const Event& event)>;

// Removes one registration. Harmless when called again or after the bus is gone. It takes the
// bus's lock: do not call it while holding a lock a handler of the bus takes.
using Unsubscribe = std::function<void()>;

struct HandlerOptions {
  std::string source;
};
using HandlerOption = std::function<void(HandlerOptions&)>;
// Names the registration in HookErrors; the last WithSource given wins.
HandlerOption WithSource(std::string source);

class Hooks;
using HooksPtr = std::shared_ptr<Hooks>;

// A new empty bus: no handlers, no observers.
HooksPtr New();

class Hooks : public std::enable_shared_from_this<Hooks> {
  struct Passkey {};

 public:
  explicit Hooks(Passkey) {}
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  // Registration: the handler joins the end of its point's chain. An empty handler registers
  // nothing, draws no id and answers an Unsubscribe that does nothing. Ids count from 1 per
  // bus, shared by all lists, never reused.
  Unsubscribe OnSessionStart(SessionStartHandler handler,
                             const std::vector<HandlerOption>& options = {});
  Unsubscribe OnUserPromptSubmit(UserPromptSubmitHandler handler,
                                 const std::vector<HandlerOption>& options = {});
  Unsubscribe OnContext(ContextHandler handler, const std::vector<HandlerOption>& options = {});
  Unsubscribe OnBeforeProviderRequest(BeforeProviderRequestHandler handler,
                                      const std::vector<HandlerOption>& options = {});
  Unsubscribe OnPreToolUse(PreToolUseHandler handler,
                           const std::vector<HandlerOption>& options = {});
  Unsubscribe OnPostToolUse(PostToolUseHandler handler,
                            const std::vector<HandlerOption>& options = {});
  Unsubscribe OnBeforeFinal(BeforeFinalHandler handler,
                            const std::vector<HandlerOption>& options = {});
  Unsubscribe OnTurnDone(TurnDoneHandler handler, const std::vector<HandlerOption>& options = {});
  Unsubscribe Subscribe(Observer observer, const std::vector<HandlerOption>& options = {});

  // Whether at least one "post_tool_use" handler is registered (observers do not count).
  bool HasPostToolUseHandlers() const;
  // The sources of the handlers registered at a point, in chain order; none for a name that
  // is no hook point.
  std::vector<std::string> HandlerSources(std::string_view point) const;

  // Runs. Each calls the observers, then the handlers, in order, on the calling thread, and
  // answers the folded outcome; with nothing registered, the point's neutral outcome (the
  // event's content, messages, request or result; nothing blocked or denied). The context is
  // handed on unchanged; the bus does not check it.
  SessionStartOutcome RunSessionStart(const ContextPtr& ctx, const SessionStartEvent& event) const;
  UserPromptSubmitOutcome RunUserPromptSubmit(const ContextPtr& ctx,
                                              const UserPromptSubmitEvent& event) const;
  ContextOutcome RunContext(const ContextPtr& ctx, const ContextEvent& event) const;
  BeforeProviderRequestOutcome RunBeforeProviderRequest(
      const ContextPtr& ctx, const BeforeProviderRequestEvent& event) const;
  PreToolUseOutcome RunPreToolUse(const ContextPtr& ctx, const PreToolUseEvent& event) const;
  PostToolUseOutcome RunPostToolUse(const ContextPtr& ctx, const PostToolUseEvent& event) const;
  BeforeFinalOutcome RunBeforeFinal(const ContextPtr& ctx, const BeforeFinalEvent& event) const;
  TurnDoneOutcome RunTurnDone(const ContextPtr& ctx, const TurnDoneEvent& event) const;

 private:
  template <class F>
  struct Registered {
    uint64_t id = 0;
    std::string source;
    std::shared_ptr<const F> fn;  // shared, so that a snapshot copies no callable
  };
  template <class F>
  using List = std::vector<Registered<F>>;

  template <class F>
  Unsubscribe Register(List<F> Hooks::*list, F fn, const std::vector<HandlerOption>& options);
  template <class F>
  void Remove(List<F> Hooks::*list, uint64_t id);
  template <class F>
  std::pair<List<Observer>, List<F>> Snapshot(List<F> Hooks::*list) const;
  // Calls the observers in order; their errors, first in every run's list.
  template <class E>
  static std::vector<HookError> notifyObservers(const ContextPtr& ctx,
                                                const List<Observer>& observers, const E& event);

  mutable std::shared_mutex mu_;
  uint64_t next_id_ = 0;                                        // guarded by mu_
  List<Observer> observers_;                                    // guarded by mu_
  List<SessionStartHandler> session_start_;                     // guarded by mu_
  List<UserPromptSubmitHandler> user_prompt_submit_;            // guarded by mu_
  List<ContextHandler> context_;                                // guarded by mu_
  List<BeforeProviderRequestHandler> before_provider_request_;  // guarded by mu_
  List<PreToolUseHandler> pre_tool_use_;                        // guarded by mu_
  List<PostToolUseHandler> post_tool_use_;                      // guarded by mu_
  List<BeforeFinalHandler> before_final_;                       // guarded by mu_
  List<TurnDoneHandler> turn_done_;                             // guarded by mu_

  friend HooksPtr New();
};

}  // namespace orvello::agent::hooks
