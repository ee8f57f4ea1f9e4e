// Tool execution: the plan-mode gate, the permission policy and confirmation, dispatch,
// parallel batches of read-only calls, post-tool-use hooks and the tool events.
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "agent/event/event.h"
#include "agent/event/payloads.h"
#include "agent/runners.h"
#include "agent/turn.h"
#include "base/text.h"
#include "config/config.h"
#include "tools/envelope.h"

namespace orvello::agent {
namespace {

// Batches are cut at four calls, so six consecutive read-only calls run as a batch of four and
// then a batch of two.
constexpr size_t kParallelBatchLimit = 4;
// Appended to the result of the call whose hooks asked to end the turn.
constexpr std::string_view kTerminationNote = "Hook requested termination after this tool call.";

// The result of a call that did not run, with an error envelope.
types::ToolResult ErrorResult(const std::string& turn_id, const preparedExecutableToolCall& call,
                              std::string content) {
  // Calls that did not run carry the same permission class and affected paths as calls that ran,
  // and are always marked as errors.
  return types::ToolResult{.tool_call_id = call.call.id,
                           .turn_id = turn_id,
                           .tool_name = call.call.name,
                           .content = std::move(content),
                           .is_error = true,
                           .permission_class = call.assessment.permission_class,
                           .affected_paths = call.assessment.affected_paths};
}

std::string Refusal(std::string_view summary, std::string_view code, std::string_view message,
                    const std::string& tool) {
  // The tool's name goes into the failure's details, alongside the summary, code and message.
  return tools::Failure(summary, code, message, true, {{"tool", tool}});
}

void Summarize(types::ToolResult& result) {
  // Recomputed from the content alone. Content that is not a JSON object resets all three fields
  // to the summary's defaults, so this must re-run after every change to content.
  EnvelopeSummary s = summarizeToolEnvelope(result.content);
  result.truncated = s.truncated;
  result.duration_ms = s.duration_ms;
  result.exit_code = s.exit_code;
}

// Names excluded from parallel batches whatever their class: they start, wait for or stop
// other agents.
bool IsAgentControlTool(std::string_view name) {
  // Matching is by exact name, so a name merely containing one of these is not excluded.
  for (std::string_view n :
       {"agent", "wait_team_run", "list_team_runs", "spawn_subagent", "start_team_run",
        "cancel_team_run", "get_team_status", "read_team_result"}) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

EnvelopeSummary summarizeToolEnvelope(std::string_view text) {
  // Parsing does not throw. Invalid JSON yields a discarded value, which fails the object test and
  // gives an empty summary.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return {};
  EnvelopeSummary out;
  // A missing or null key leaves the flag as it was, while a present non-boolean fails the whole
  // summary. The flag is only ever raised, so true at either level wins.
  auto flag = [](const nlohmann::json& obj, const char* key, bool& into) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    into = into || it->get<bool>();
    return true;
  };
  // nlohmann stores non-negative integers as unsigned, so those are compared only against max.
  // Negative ones arrive as signed and are checked against both bounds. Floats and strings fail.
  auto integer = [](const nlohmann::json& obj, const char* key, int64_t min, int64_t max,
                    std::optional<int64_t>& into) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > uint64_t(max)) return false;
      into = int64_t(it->get<uint64_t>());
      return true;
    }
    if (!it->is_number_integer()) return false;
    int64_t v = it->get<int64_t>();
    if (v < min || v > max) return false;
    into = v;
    return true;
  };
  // Any malformed field returns an empty summary rather than a partial one. For example,
  // {"truncated":true,"data":{"exit_code":"1"}} yields truncated false.
  if (!flag(doc, "truncated", out.truncated)) return {};
  auto data = doc.find("data");
  // Without data, only the top-level flag counts.
  if (data == doc.end() || data->is_null()) return out;
  if (!data->is_object()) return {};
  std::optional<int64_t> duration, exit_code;
  // exit_code is limited to the int range, so 4294967296 fails and empties the summary.
  // duration_ms accepts any int64.
  if (!flag(*data, "truncated", out.truncated) ||
      !integer(*data, "duration_ms", std::numeric_limits<int64_t>::min(),
               std::numeric_limits<int64_t>::max(), duration) ||
      !integer(*data, "exit_code", std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
               exit_code)) {
    return {};
  }
  out.duration_ms = duration;
  // The range check above means the narrowing to int keeps the value.
  if (exit_code) out.exit_code = int(*exit_code);
  return out;
}

// An envelope is recognized only by a boolean "ok" at the top level, so "ok":"yes" or a JSON array
// is not one.
bool isToolResultEnvelope(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return false;
  auto ok = doc.find("ok");
  return ok != doc.end() && ok->is_boolean();
}

// Folds a tool error into its output. Content "partial" with error "timeout" gives
// "partial\ntimeout", and blank content gives just "timeout". An envelope is returned unchanged,
// without the error message.
std::string contentOrErr(std::string_view content, const std::optional<Error>& err) {
  if (!err) return std::string(content);
  bool blank = text::TrimSpace(content).empty();
  if (!blank && isToolResultEnvelope(content)) return std::string(content);
  if (!blank) return std::string(content) + "\n" + err->Message();
  return err->Message();
}

bool toolResultLooksLikeVerification(const types::ToolCall&, const types::ToolResult* result) {
  if (result == nullptr) return false;
  return false;  // the guardrail classifiers decide; none is installed yet
}

bool Turn::hasPostToolUseHooks() const {
  // Read from the agent's current hooks on each call rather than cached in the turn.
  hooks::HooksPtr bus = agent_.CurrentHooks().bus;
  return bus && bus->HasPostToolUseHandlers();
}

bool Turn::isParallelReadOnlyCall(const preparedExecutableToolCall& call) const {
  // Each check can only exclude: forced confirmation, any call the permission rules would confirm
  // whatever the policy, calls from verification or subagents, and agent-control names. Only the
  // read-workspace and shell-read classes then qualify.
  if (call.forceConfirm) return false;
  if (toolRequiresConfirmation(call.call.name, call.assessment)) return false;
  if (call.source == hooks::kToolSourceVerify || call.source == hooks::kToolSourceSubagent) {
    return false;
  }
  if (IsAgentControlTool(call.call.name)) return false;
  const std::string& cls = call.assessment.permission_class;
  return cls == tools::kPermissionReadWorkspace || cls == tools::kPermissionShellRead;
}

Turn::ToolRound Turn::executePreparedToolsWithControl(
    const ContextPtr& ctx, const std::vector<preparedExecutableToolCall>& calls,
    const turnControl* control) {
  // Starts at code mode and is then replaced by either the control's mode or the session's stored
  // mode.
  SessionMode mode(kModeCode);
  if (control != nullptr) {
    mode = control->mode;
  } else {
    Result<SessionMode> read = SessionModeFor(ctx, eq_->store.get(), msg_->session_id);
    // If the stored mode cannot be read, no call runs, and each one gets a mode-check error
    // result.
    if (!read) return modeCheckFailedBatch(ctx, calls, read.error());
    mode = *read;
  }
  // Read once per round. Without a configuration, write confirmation is off, though forced
  // confirmations still apply.
  const bool policy_confirms =
      eq_->cfg && eq_->cfg->tools.permission_policy.NeedsWriteConfirmation();

  ToolRound round;
  size_t i = 0;
  while (i < calls.size()) {
    // Calls not yet reached get no result at all.
    if (ctx->Done()) return round;  // the turn is over: run nothing more

    // Parallel path: consecutive read-only calls that plan mode allows, up to four.
    auto batchable = [&](const preparedExecutableToolCall& c) {
      // Plan-mode approval is required for batching even outside plan mode, so a call plan mode
      // would block always takes the sequential path.
      return isParallelReadOnlyCall(c) && planModeAllowsTool(c.call, c.assessment);
    };
    // With any post-tool-use handler present, every call goes through the sequential path one at a
    // time.
    if (!hasPostToolUseHooks() && batchable(calls[i])) {
      // The batch extends only over consecutive batchable calls, so one non-batchable call in
      // between splits two runs of read-only calls.
      size_t end = i + 1;
      while (end < calls.size() && end - i < kParallelBatchLimit && batchable(calls[end])) ++end;
      std::vector<preparedExecutableToolCall> batch(calls.begin() + i, calls.begin() + end);
      ToolRound part = executeParallelReadOnlyTools(ctx, batch);
      std::move(part.results.begin(), part.results.end(), std::back_inserter(round.results));
      round.verification = round.verification || part.verification;
      // A termination request from the batch ends the round, and later calls are neither run nor
      // given results.
      if (part.terminate) {
        round.terminate = true;
        return round;
      }
      i = end;
      continue;
    }

    // Sequential path.
    const preparedExecutableToolCall& call = calls[i++];
    const std::string& name = call.call.name;
    // Pending is announced before any check, so refused calls also show a pending event followed
    // by an error result.
    emitToolCallEvent(ctx, event::kToolStatusPending, call.call, call.assessment);
    // Only plan mode blocks here. The refusal is recorded and the tool is not run.
    if (mode == kModePlan && !planModeAllowsTool(call.call, call.assessment)) {
      types::ToolResult result =
          ErrorResult(turn_id_, call,
                      Refusal("tool blocked in plan mode", "agent.plan_mode_blocked",
                              "blocked in plan mode: tool " + text::Quote(name) +
                                  " would mutate workspace or has side effects",
                              name));
      emitToolResultEvent(ctx, call.call.id, event::kToolStatusError, result.content);
      round.results.push_back(std::move(result));
      continue;
    }
    // A forced confirmation applies even when the policy does not confirm writes.
    bool confirm =
        call.forceConfirm || (policy_confirms && toolRequiresConfirmation(name, call.assessment));
    if (confirm) {
      Result<bool> approved = confirmTool(ctx, call);
      if (!approved || !*approved) {
        // A denial and a failure to ask are both refusals, and the message tells them apart, e.g.
        // "confirm error: channel … not found".
        std::string why = approved ? "user denied" : "confirm error: " + approved.error().Message();
        types::ToolResult result = ErrorResult(
            turn_id_, call, Refusal("tool denied", "agent.permission_denied", why, name));
        emitToolResultEvent(ctx, call.call.id, event::kToolStatusError, result.content);
        round.results.push_back(std::move(result));
        continue;
      }
    }
    // Running is announced only after the call has passed the plan check and any confirmation.
    emitToolCallEvent(ctx, event::kToolStatusRunning, call.call, call.assessment);
    parallelToolRun run = runTool(ctx, call.call);
    auto [result, terminate] = finalizeToolRun(ctx, call, run);
    // Only a call whose tool was found can set the verification flag.
    if (run.ok) {
      round.verification =
          round.verification || toolResultLooksLikeVerification(call.call, &result);
    }
    round.results.push_back(std::move(result));
    // Terminating leaves the remaining calls unrun and without results.
    if (terminate) {
      round.terminate = true;
      return round;
    }
  }
  return round;
}

Turn::ToolRound Turn::executeParallelReadOnlyTools(
    const ContextPtr& ctx, const std::vector<preparedExecutableToolCall>& batch) {
  // Every call in the batch is announced as pending and running before any starts. Each thread
  // writes only its own slot, so the slots are never shared between threads. Finalization then
  // runs on this thread in call order, so results keep the order of the calls.
  for (const auto& call : batch) {
    emitToolCallEvent(ctx, event::kToolStatusPending, call.call, call.assessment);
    emitToolCallEvent(ctx, event::kToolStatusRunning, call.call, call.assessment);
  }
  std::vector<parallelToolRun> slots(batch.size());
  {
    // The batch runs under its own cancellable context derived from the turn's.
    auto [batch_ctx, cancel] = WithCancel(ctx);
    std::vector<std::jthread> tasks;
    tasks.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      // batch_ctx is captured by value, so each thread holds its own reference to the context.
      tasks.emplace_back([this, &slots, &batch, i, batch_ctx = batch_ctx] {
        slots[i] = runTool(batch_ctx, batch[i].call);
      });
    }
    tasks.clear();  // joins: every slot is written before any is read
    // Cancelling happens after the join, so it only releases the derived context, and no tool
    // still running sees it.
    cancel();
  }
  ToolRound round;
  for (size_t i = 0; i < batch.size(); ++i) {
    // Finalization stops at the first call whose hooks request termination, so results and events
    // cover only the calls up to it.
    auto [result, terminate] = finalizeToolRun(ctx, batch[i], slots[i]);
    round.verification =
        round.verification || toolResultLooksLikeVerification(batch[i].call, &result);
    round.results.push_back(std::move(result));
    if (terminate) {
      round.terminate = true;
      return round;
    }
  }
  return round;
}

std::pair<types::ToolResult, bool> Turn::finalizeToolRun(const ContextPtr& ctx,
                                                         const preparedExecutableToolCall& call,
                                                         const parallelToolRun& run) {
  // Turns a raw run into the recorded result and its event. A run with ok false means no owner had
  // the name. Otherwise contentOrErr folds any error into the content. Post-tool-use hooks may
  // then replace the result, add context or request termination, and Summarize re-runs after each
  // change so the flags match the final content.
  const std::string& name = call.call.name;
  if (!run.ok) {
    types::ToolResult result = ErrorResult(
        turn_id_, call,
        Refusal("tool not found", "agent.tool_not_found", "tool not found: " + name, name));
    emitToolResultEvent(ctx, call.call.id, event::kToolStatusError, result.content);
    return {std::move(result), false};
  }
  types::ToolResult result{.tool_call_id = call.call.id,
                           .turn_id = turn_id_,
                           .tool_name = name,
                           .content = contentOrErr(run.content, run.err),
                           .is_error = run.err.has_value(),
                           .permission_class = call.assessment.permission_class,
                           .affected_paths = call.assessment.affected_paths};
  Summarize(result);

  bool terminate = false;
  // Without a hook bus, the result goes out as the tool produced it.
  if (hooks::HooksPtr bus = agent_.CurrentHooks().bus) {
    const types::Message& m = *msg_;
    hooks::PostToolUseOutcome hooked =
        bus->RunPostToolUse(ctx, {.session_id = m.session_id,
                                  .turn_id = turn_id_,
                                  .workspace = eq_->workspace,
                                  .channel = m.channel,
                                  .tool_call = call.call,
                                  .result = std::make_shared<const types::ToolResult>(result),
                                  .source = call.source});
    // Hook errors are recorded and do not stop the call.
    recordHookErrors(ctx, m.session_id, hooks::kPostToolUse, hooked.errors);
    if (hooked.result) {
      result = *hooked.result;
      Summarize(result);
    }
    // Context from pre-tool-use hooks comes first, then the post hooks' additions, so ["A"] and
    // ["B"] are appended as A, then B.
    std::vector<std::string> contexts = call.preHookContexts;
    contexts.insert(contexts.end(), hooked.additional_contexts.begin(),
                    hooked.additional_contexts.end());
    if (!contexts.empty()) {
      result.content = appendHookContext(result.content, contexts);
      Summarize(result);
    }
    if (hooked.terminate) {
      // The termination note is appended last, after any added context.
      result.content = appendHookContext(result.content, {std::string(kTerminationNote)});
      Summarize(result);
      terminate = true;
    }
  }

  std::optional<diagnostic::Diagnostic> diag;
  // A diagnostic is built only when the tool returned an error. It records the arguments' length,
  // not the arguments themselves.
  if (run.err) {
    diag = diagnostic::FromError(
        diagnostic::Wrap(*run.err, "agent.tool_run_failed", "agent/tool", "tool execution failed",
                         diagnostic::Context("session_id", msg_->session_id, "turn_id", turn_id_,
                                             "tool_name", name, "tool_call_id", call.call.id,
                                             "args_len", int64_t(call.call.args.size()))));
  }
  // The status follows result.is_error, which a hook's replacement result may have changed from
  // the run's own error state.
  emitToolResultDiagnosticEvent(
      ctx, call.call.id, diag,
      result.is_error ? event::kToolStatusError : event::kToolStatusSuccess, result.content,
      call.assessment,
      {.truncated = result.truncated,
       .duration_ms = result.duration_ms,
       .exit_code = result.exit_code});
  return {std::move(result), terminate};
}

// Used when the session mode could not be read. Every call gets a pending event and then an error
// result, and none runs.
Turn::ToolRound Turn::modeCheckFailedBatch(const ContextPtr& ctx,
                                           const std::vector<preparedExecutableToolCall>& calls,
                                           const Error& err) {
  ToolRound round;
  for (const auto& call : calls) {
    emitToolCallEvent(ctx, event::kToolStatusPending, call.call, call.assessment);
    types::ToolResult result = ErrorResult(
        turn_id_, call,
        tools::Failure("mode check failed", "agent.mode_check_failed", err.Message(), true));
    emitToolResultEvent(ctx, call.call.id, event::kToolStatusError, result.content);
    round.results.push_back(std::move(result));
  }
  return round;
}

parallelToolRun Turn::runTool(const ContextPtr& ctx, const types::ToolCall& call) const {
  // Every found tool is marked ok, even when its run returned an error, so the error travels in
  // r.error instead.
  auto found = [](tools::RunResult r) {
    return parallelToolRun{std::move(r.text), std::move(r.error), true};
  };
  const std::string& name = call.name;
  // Dispatch order decides ownership: the two built-in names first, then the verify, subagent and
  // team owners, then the registry. The first owner claiming a name runs it, so a registry tool
  // sharing a name with one of them is never reached.
  if (name == "ask_question") return found(runAskQuestionTool(ctx, call));
  if (name == "todo_write") return found(runTodoWriteTool(ctx, call));
  if (eq_->verify && eq_->verify->Tool(name)) {
    return found(eq_->verify->RunVerifyTool(ctx, eventSink(), msg_, turn_id_, call));
  }
  if (eq_->subagents && eq_->subagents->Tool(name)) {
    return found(eq_->subagents->RunSubagentTool(ctx, eventSink(), msg_, turn_id_, call));
  }
  if (eq_->teams && eq_->teams->Tool(name)) {
    return found(eq_->teams->RunTeamTool(ctx, eventSink(), msg_, turn_id_, call));
  }
  if (tools::ToolPtr tool = eq_->tools.Get(name)) return found(tool->Run(ctx, call.args));
  // This empty run is what finalizeToolRun reports as "tool not found".
  return {};
}

Result<bool> Turn::confirmTool(const ContextPtr& ctx,
                               const preparedExecutableToolCall& call) const {
  const std::string& channel_name = msg_->channel;
  // The confirmer is the channel the message arrived on.
  auto it = eq_->channels.find(channel_name);
  if (it == eq_->channels.end()) {
    // Both failures here come back as errors, which executePreparedToolsWithControl turns into a
    // "confirm error" refusal.
    return Fail("channel " + text::Quote(channel_name) + " not found");
  }
  auto confirmer = std::dynamic_pointer_cast<channel::Confirmer>(it->second);
  if (!confirmer) {
    return Fail("channel " + text::Quote(channel_name) +
                " does not support Confirmer but confirm_writes=true");
  }
  // The confirmer receives the raw arguments along with the whole assessment, including its reason
  // and summary.
  return confirmer->Confirm(ctx, {.session_id = msg_->session_id,
                                  .turn_id = turn_id_,
                                  .tool_name = call.call.name,
                                  .args = call.call.args,
                                  .permission_class = call.assessment.permission_class,
                                  .reason = call.assessment.reason,
                                  .affected_paths = call.assessment.affected_paths,
                                  .summary = call.assessment.summary});
}

void Turn::emitToolCallEvent(const ContextPtr& ctx, std::string_view status,
                             const types::ToolCall& call,
                             const tools::PermissionAssessment& assessment) const {
  std::shared_ptr<channel::EventSink> sink = eventSink();
  // Without a sink, no event is built.
  if (!sink) return;
  event::ToolCallPayload payload{.session_id = msg_->session_id,
                                 .turn_id = turn_id_,
                                 .tool_call_id = call.id,
                                 .name = call.name,
                                 .args = call.args,
                                 .status = std::string(status),
                                 .permission_class = assessment.permission_class,
                                 .permission_reason = assessment.reason,
                                 .affected_paths = assessment.affected_paths};
  // If the event cannot be built, it is skipped without error.
  if (auto ev = event::New("tool.call", newID(), turn_id_, payload)) {
    (void)sink->AgentEvent(ctx, *ev);  // delivery is the channel's business
  }
}

void Turn::emitToolResultEvent(const ContextPtr& ctx, std::string_view tool_call_id,
                               std::string_view status, const std::string& result) const {
  // Plain result events carry no diagnostic and an empty assessment, and their summary is parsed
  // from the result text itself.
  emitToolResultDiagnosticEvent(ctx, tool_call_id, std::nullopt, status, result, {},
                                summarizeToolEnvelope(result));
}

void Turn::emitToolResultDiagnosticEvent(const ContextPtr& ctx, std::string_view tool_call_id,
                                         const std::optional<diagnostic::Diagnostic>& diag,
                                         std::string_view status, const std::string& result,
                                         const tools::PermissionAssessment& assessment,
                                         const EnvelopeSummary& summary) const {
  std::shared_ptr<channel::EventSink> sink = eventSink();
  // Unlike the plain form, the caller supplies the summary, so the event carries flags already
  // computed for the final result.
  if (!sink) return;
  event::ToolResultPayload payload{.session_id = msg_->session_id,
                                   .turn_id = turn_id_,
                                   .tool_call_id = std::string(tool_call_id),
                                   .status = std::string(status),
                                   .result = result,
                                   .diagnostic = diag,
                                   .permission_class = assessment.permission_class,
                                   .affected_paths = assessment.affected_paths,
                                   .truncated = summary.truncated,
                                   .duration_ms = summary.duration_ms,
                                   .exit_code = summary.exit_code};
  if (auto ev = event::New("tool.result", newID(), turn_id_, payload)) {
    (void)sink->AgentEvent(ctx, *ev);  // delivery is the channel's business
  }
}

}  // namespace orvello::agent
