// The agent's hook bus: how it is built and published, the hook points of a turn as a whole,
// and the tape records of hook errors and hook command runs.
#include "agent/hook_wiring.h"

#include <utility>

#include "agent/turn.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "tape/tape.h"

namespace orvello::agent {
namespace {

// A handler whose default outcome changes nothing at its point.
template <class E, class O>
hooks::Handler<E, O> Neutral() {
  // Builds a handler that ignores its event and answers a default outcome: every flag false, every
  // optional or pointer empty, no errors. The folds in hooks.cpp read this as "no change"; for
  // example, a ContextOutcome without messages leaves the running list as it was.
  return [](const ContextPtr&, E) -> Result<O> { return O{}; };
}

}  // namespace

void InstallConfiguredHooks(const ContextPtr&, const AgentPtr& agent,
                            const HookWiringOptions& options) {
  if (!agent) return;
  std::weak_ptr<Agent> weak = agent;  // the bus lives in the agent: no cycle through it
  // Filled inside the edit, from the equipment it replaces, and published whole. The edit
  // cannot fail, so neither can the equipping.
  (void)agent->Equip([&](Equipment& e) -> Status {
    hooks::HooksPtr bus = hooks::New();
    // Registered first, so its handlers run ahead of every configured one on the same point.
    InstallRuntimeContextHook(bus, e.workspace, options.runtime_context);
    // A null configuration counts as hooks off: only the runtime-context handler is registered.
    if (e.cfg && e.cfg->hooks.enabled) {
      InstallBuiltinEngineeringHooks(bus, e.cfg->hooks.builtin);
      InstallConfiguredCommandHooks(bus, e.workspace, e.cfg->hooks,
                                    [weak](const ContextPtr& ctx, const hooks::CommandAudit& a) {
                                      if (AgentPtr self = weak.lock()) {
                                        self->recordConfiguredHookAudit(ctx, a);
                                      }
                                    });
    }
    e.hooks = std::move(bus);  // Equip gives it a new started-session set
    return Ok();
  });
}

void InstallBuiltinEngineeringHooks(const hooks::HooksPtr&, const config::BuiltinHooksConfig&) {}

void InstallConfiguredCommandHooks(const hooks::HooksPtr& bus, const std::string&,
                                   const config::HooksConfig&, hooks::AuditFunc) {
  if (!bus) return;
  // One option list, applied to all eight registrations, names each handler "configured" in
  // HookErrors and HandlerSources.
  const std::vector<hooks::HandlerOption> source = {
      hooks::WithSource(std::string(hooks::kSourceConfigured))};
  using namespace hooks;
  // The returned Unsubscribe handles are dropped, so these handlers stay for the life of the bus.
  bus->OnSessionStart(Neutral<SessionStartEvent, SessionStartOutcome>(), source);
  bus->OnUserPromptSubmit(Neutral<UserPromptSubmitEvent, UserPromptSubmitOutcome>(), source);
  bus->OnContext(Neutral<ContextEvent, ContextOutcome>(), source);
  bus->OnBeforeProviderRequest(Neutral<BeforeProviderRequestEvent, BeforeProviderRequestOutcome>(),
                               source);
  bus->OnPreToolUse(Neutral<PreToolUseEvent, PreToolUseOutcome>(), source);
  bus->OnPostToolUse(Neutral<PostToolUseEvent, PostToolUseOutcome>(), source);
  bus->OnBeforeFinal(Neutral<BeforeFinalEvent, BeforeFinalOutcome>(), source);
  bus->OnTurnDone(Neutral<TurnDoneEvent, TurnDoneOutcome>(), source);
}

// Writes one "hook.command" event to the session's tape, using the equipment current at call time.
// Text fields go through json::QuoteString, while duration_ms is a bare number: 1234 lands as
// 1234, not "1234".
void Agent::recordConfiguredHookAudit(const ContextPtr& ctx, const hooks::CommandAudit& a) const {
  std::shared_ptr<const Equipment> eq = Equipped();
  // Without a store or a session id there is no tape to write to, so the audit is dropped.
  if (!eq->store || a.session_id.empty()) return;
  types::JsonMap data{
      {"event", json::QuoteString(a.event)},          {"source", json::QuoteString(a.source)},
      {"command", json::QuoteString(a.command)},      {"workspace", json::QuoteString(a.workspace)},
      {"turn_id", json::QuoteString(a.turn_id)},      {"tool_name", json::QuoteString(a.tool_name)},
      {"duration_ms", std::to_string(a.duration_ms)},
  };
  // A successful run has no "error" key at all, rather than an empty string.
  if (!a.error.empty()) data.emplace("error", json::QuoteString(a.error));
  Result<tape::Entry> entry = tape::NewEventEntry("hook.command", std::move(data));
  if (!entry) return;
  (void)eq->store->Append(ctx, a.session_id, *entry);  // an audit record never stops a hook
}

// Fires session_start at most once per session for each bus, because the started set is bound to
// the bus and replaced along with it.
void Turn::runSessionStartHooks(const ContextPtr& ctx) {
  Agent::HookBinding hooks = agent_.CurrentHooks();
  const types::Message& m = *msg_;
  if (!hooks.bus || m.session_id.empty()) return;
  // Marked before the handlers run: a session whose handlers fail is not tried again.
  if (hooks.started && !hooks.started->MarkStarted(m.session_id)) return;
  // With a null started set the guard above does not apply, and the handlers run on every call.
  hooks::SessionStartOutcome out = hooks.bus->RunSessionStart(
      ctx, {.session_id = m.session_id, .workspace = eq_->workspace, .channel = m.channel});
  recordHookErrors(ctx, m.session_id, hooks::kSessionStart, out.errors);
}

// Runs user_prompt_submit over the inbound message and rewrites msg_ in place; a deny answers a
// failed Status.
Status Turn::applyUserPromptHooks(const ContextPtr& ctx) {
  hooks::HooksPtr bus = agent_.CurrentHooks().bus;
  if (!bus) return Ok();
  types::Message& m = *msg_;
  hooks::UserPromptSubmitOutcome out = bus->RunUserPromptSubmit(ctx, {.session_id = m.session_id,
                                                                      .turn_id = turn_id_,
                                                                      .workspace = eq_->workspace,
                                                                      .channel = m.channel,
                                                                      .content = m.content});
  // Errors are recorded before the deny check, so they reach the tape even when the prompt is
  // refused.
  recordHookErrors(ctx, m.session_id, hooks::kUserPromptSubmit, out.errors);
  if (out.deny) {
    // A blank or all-space reason falls back to "prompt denied by hook"; otherwise the trimmed
    // text becomes the failure message.
    std::string_view reason = text::TrimSpace(out.deny_reason);
    return Fail(reason.empty() ? std::string("prompt denied by hook") : std::string(reason));
  }
  // The replacement content is set first, so the hook contexts are appended to the rewritten text,
  // not the original.
  if (out.has_updated_content) m.content = std::move(out.content);
  if (!out.additional_contexts.empty()) {
    m.content = appendHookContext(m.content, out.additional_contexts);
  }
  return Ok();
}

// Reports the turn's end (output length and error text) to the turn_done handlers; their outcome
// holds only errors, and those go to the tape.
void Turn::runTurnDoneHooks(const ContextPtr& ctx, int64_t output_len,
                            const std::optional<Error>& err) {
  hooks::HooksPtr bus = agent_.CurrentHooks().bus;
  if (!bus) return;
  const types::Message& m = *msg_;
  hooks::TurnDoneOutcome out = bus->RunTurnDone(ctx, {.session_id = m.session_id,
                                                      .turn_id = turn_id_,
                                                      .workspace = eq_->workspace,
                                                      .channel = m.channel,
                                                      .output_len = output_len,
                                                      .error = errStr(err)});
  recordHookErrors(ctx, m.session_id, hooks::kTurnDone, out.errors);
}

// Writes one "hook.error" event per error, in the order the run gathered them. "event" is the
// point passed here, and "error" is the full HookError::Text line.
void Turn::recordHookErrors(const ContextPtr& ctx, const std::string& session_id,
                            std::string_view point, const std::vector<hooks::HookError>& errors) {
  if (!eq_->store || session_id.empty()) return;
  for (const hooks::HookError& e : errors) {
    Result<tape::Entry> entry =
        tape::NewEventEntry("hook.error", {{"event", json::QuoteString(point)},
                                           {"type", json::QuoteString(e.type)},
                                           {"source", json::QuoteString(e.source)},
                                           {"error", json::QuoteString(e.Text())}});
    if (!entry) continue;
    (void)eq_->store->Append(ctx, session_id, *entry);  // a lost record never stops a turn
  }
}

}  // namespace orvello::agent
