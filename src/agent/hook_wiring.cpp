// The hook points of a turn as a whole, and the tape record of hook errors.
#include <utility>

#include "agent/turn.h"
#include "base/json.h"
#include "base/text.h"
#include "tape/tape.h"

namespace orvello::agent {

void Turn::runSessionStartHooks(const ContextPtr& ctx) {
  Agent::HookBinding hooks = agent_.CurrentHooks();
  const types::Message& m = *msg_;
  if (!hooks.bus || m.session_id.empty()) return;
  // Marked before the handlers run: a session whose handlers fail is not tried again.
  if (hooks.started && !hooks.started->MarkStarted(m.session_id)) return;
  hooks::SessionStartOutcome out = hooks.bus->RunSessionStart(
      ctx, {.session_id = m.session_id, .workspace = eq_->workspace, .channel = m.channel});
  recordHookErrors(ctx, m.session_id, hooks::kSessionStart, out.errors);
}

Status Turn::applyUserPromptHooks(const ContextPtr& ctx) {
  hooks::HooksPtr bus = agent_.CurrentHooks().bus;
  if (!bus) return Ok();
  types::Message& m = *msg_;
  hooks::UserPromptSubmitOutcome out = bus->RunUserPromptSubmit(ctx, {.session_id = m.session_id,
                                                                      .turn_id = turn_id_,
                                                                      .workspace = eq_->workspace,
                                                                      .channel = m.channel,
                                                                      .content = m.content});
  recordHookErrors(ctx, m.session_id, hooks::kUserPromptSubmit, out.errors);
  if (out.deny) {
    std::string_view reason = text::TrimSpace(out.deny_reason);
    return Fail(reason.empty() ? std::string("prompt denied by hook") : std::string(reason));
  }
  if (out.has_updated_content) m.content = std::move(out.content);
  if (!out.additional_contexts.empty()) {
    m.content = appendHookContext(m.content, out.additional_contexts);
  }
  return Ok();
}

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
