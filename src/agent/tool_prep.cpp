// Tool-call preparation: ids, argument validation, assessment, pre-tool-use hooks, blocks.
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "agent/event/payloads.h"
#include "agent/runners.h"
#include "agent/turn.h"
#include "base/json.h"
#include "base/text.h"
#include "tools/envelope.h"

namespace orvello::agent {
namespace {

// Width of the args_prefix and args_suffix samples; however long the arguments, a diagnostic
// carries at most two such samples plus the length.
constexpr size_t kArgsSampleBytes = 160;

}  // namespace

Status validateToolArgs(std::string_view id, std::string_view name, std::string_view args) {
  // Cut by bytes: a sample may end inside a character.
  std::string_view prefix = args.substr(0, kArgsSampleBytes);
  // At 160 bytes or fewer the suffix is the whole text and equals the prefix; at 161 bytes the
  // suffix starts at byte 1, so the two samples differ only at their ends.
  std::string_view suffix =
      args.size() > kArgsSampleBytes ? args.substr(args.size() - kArgsSampleBytes) : args;
  // Built before either check, so the empty and the invalid-JSON failures carry the same keys; for
  // empty arguments both samples are empty.
  diagnostic::ContextMap context =
      diagnostic::Context("tool_name", name, "tool_call_id", id, "args_len", int64_t(args.size()),
                          "args_prefix", prefix, "args_suffix", suffix);
  // Tested before parsing so "" gets its own code; blank text such as two spaces is not empty and
  // fails as invalid JSON instead.
  if (args.empty()) {
    return Fail(diagnostic::New("tool_args.empty", "agent/tool_args", "tool arguments were empty",
                                context));
  }
  // Wrap keeps the parser's error, which the tests show as the diagnostic's detail and cause
  // ("unexpected end of JSON input" for "{").
  if (Status parsed = json::Check(args); !parsed) {
    return Fail(diagnostic::Wrap(parsed.error(), "tool_args.invalid_json", "agent/tool_args",
                                 "tool arguments were not valid JSON", context));
  }
  return Ok();
}

// Keeps the input order in full, with valid and invalid as ordered subsets of it; each call is
// copied, so the caller's vector is untouched by id assignment or the "{}" rewrite.
PreparedToolCalls prepareToolCalls(const std::vector<types::ToolCall>& calls,
                                   const std::function<std::string()>& new_id) {
  PreparedToolCalls out;
  for (types::ToolCall call : calls) {
    // Assigned before validation, so the diagnostic context and the error result name the
    // generated id; new_id runs once per empty id, in call order.
    if (call.id.empty()) call.id = new_id();
    Status valid = validateToolArgs(call.id, call.name, call.args);
    if (valid) {
      // The copy goes to full first, because valid then takes the call by move.
      out.full.push_back(call);
      out.valid.push_back(std::move(call));
      continue;
    }
    // Arguments that are not JSON never reach the stored assistant message.
    call.args = "{}";
    // Pushed after the rewrite, so full and the invalid record both hold "{}" rather than the bad
    // text.
    out.full.push_back(call);
    const Error& err = valid.error();
    // The envelope code is tool_args.invalid_json even for empty arguments and marks the error
    // recoverable; only the diagnostic keeps tool_args.empty apart.
    std::string envelope = tools::Failure(
        "invalid tool arguments", "tool_args.invalid_json",
        "invalid JSON arguments for tool " + text::Quote(call.name) + ": " + err.Message(), true,
        {{"tool", call.name}});
    types::ToolResult result{
        .tool_call_id = call.id, .content = std::move(envelope), .is_error = true};
    // An error without a diagnostic leaves a default-constructed Diagnostic in the record.
    diagnostic::Diagnostic diag = diagnostic::FromError(err).value_or(diagnostic::Diagnostic{});
    out.invalid.push_back({std::move(call), std::move(result), std::move(diag)});
  }
  return out;
}

// Starts from a copy of every call and maps each id to its position, then takes each valid call in
// order through assessment, source lookup and the pre-tool-use hooks, ending in either prepared or
// blocked; out.calls receives any rewritten arguments.
Turn::ExecutableToolCalls Turn::prepareExecutableToolCalls(
    const ContextPtr& ctx, const std::vector<types::ToolCall>& full,
    const std::vector<types::ToolCall>& valid) {
  ExecutableToolCalls out;
  out.calls = full;
  // So a rewrite of an earlier call with a repeated id lands on the later entry, and the earlier
  // entry keeps its original arguments.
  std::map<std::string, size_t> index;  // of two calls with one id, the later holds it
  for (size_t i = 0; i < out.calls.size(); ++i) index[out.calls[i].id] = i;

  // Without a bus each valid call is prepared with its first assessment, no forced confirmation
  // and no hook contexts, and no hook errors are recorded.
  hooks::HooksPtr bus = agent_.CurrentHooks().bus;
  const types::Message& m = *msg_;
  for (types::ToolCall call : valid) {
    tools::PermissionAssessment assessment = assessTool(call);
    hooks::ToolSource source = toolSource(call.name);
    if (!bus) {
      out.prepared.push_back({std::move(call), std::move(assessment), std::move(source)});
      continue;
    }
    // The hooks see the call's original arguments and the assessment made from them.
    hooks::PreToolUseOutcome hooked = bus->RunPreToolUse(ctx, {.session_id = m.session_id,
                                                               .turn_id = turn_id_,
                                                               .workspace = eq_->workspace,
                                                               .channel = m.channel,
                                                               .tool_call = call,
                                                               .tool_name = call.name,
                                                               .args = call.args,
                                                               .source = source,
                                                               .permission = assessment});
    // Recorded whether or not the outcome blocks; the tests show a failing handler yields both a
    // hook.error event and a block.
    recordHookErrors(ctx, m.session_id, hooks::kPreToolUse, hooked.errors);
    std::vector<std::string> contexts = hooked.additional_contexts;
    if (hooked.has_updated_args) {
      call.args = hooked.updated_args;
      // Re-assessed so the permission class and affected paths follow the rewritten arguments, not
      // the ones the model sent.
      assessment = assessTool(call);
    }
    bool force = false;
    // Sets the assessment's flag and also forceConfirm, which records that the demand came from a
    // hook.
    if (hooked.require_confirmation) {
      assessment.confirm = true;
      force = true;
    }
    // Before the block test: a blocked call is stored with the rewritten arguments too.
    if (auto it = index.find(call.id); it != index.end()) out.calls[it->second] = call;
    // A blocked call never enters prepared; its ready error result carries the hook contexts
    // instead.
    if (hooked.block) {
      out.blocked.push_back(
          blockedToolResult(ctx, contexts, call, assessment, hooked.block_reason));
      continue;
    }
    out.prepared.push_back(
        {std::move(call), std::move(assessment), std::move(source), force, std::move(contexts)});
  }
  return out;
}

// Builds the error envelope, appends any hook contexts, emits only a tool-result event with error
// status, and returns a result that keeps the assessment's class and affected paths.
types::ToolResult Turn::blockedToolResult(const ContextPtr& ctx,
                                          const std::vector<std::string>& contexts,
                                          const types::ToolCall& call,
                                          const tools::PermissionAssessment& assessment,
                                          std::string_view reason) {
  std::string_view trimmed = text::TrimSpace(reason);
  // A reason blank after trimming, such as " \t", gives the default message; otherwise the trimmed
  // text is used ("  protected file  " becomes "protected file").
  std::string message = trimmed.empty() ? "tool call blocked by hook" : std::string(trimmed);
  std::string content = tools::Failure("tool blocked by hook", "agent.tool_hook_blocked", message,
                                       true, {{"tool", call.name}});
  // The tests show this appends "\n\nAdditional context from hooks:" and the contexts after the
  // envelope, so the content is no longer a single JSON value.
  if (!contexts.empty()) content = appendHookContext(content, contexts);
  types::ToolResult result{.tool_call_id = call.id,
                           .turn_id = turn_id_,
                           .tool_name = call.name,
                           .content = std::move(content),
                           .is_error = true,
                           .permission_class = assessment.permission_class,
                           .affected_paths = assessment.affected_paths};
  emitToolResultEvent(ctx, call.id, event::kToolStatusError, result.content);
  return result;
}

// The registry's assessment when it knows the tool; otherwise defaults by name, with the name as
// summary, so an unknown name like "nope" gets an empty class and no confirmation.
tools::PermissionAssessment Turn::assessTool(const types::ToolCall& call) const {
  if (auto known = eq_->tools.Assess(call.name, call.args)) return *known;
  tools::PermissionAssessment out;
  out.permission_class = tools::DefaultPermissionClassForName(call.name);
  out.confirm = tools::NeedsConfirmation(out.permission_class);
  out.summary = call.name;
  return out;
}

// Any one of the three suffices; a class such as network alone does not require confirmation.
bool Turn::toolRequiresConfirmation(std::string_view name,
                                    const tools::PermissionAssessment& assessment) const {
  return assessment.confirm || tools::NeedsConfirmation(assessment.permission_class) ||
         eq_->tools.RequiresConfirmation(name);
}

// Checked in this order, so a name claimed by both the verify and the subagent runners reports
// verify; team tools report internal, and everything else falls to builtin.
hooks::ToolSource Turn::toolSource(std::string_view name) const {
  if (name == "ask_question" || name == "todo_write")
    return hooks::ToolSource(hooks::kToolSourceInternal);
  if (eq_->verify && eq_->verify->Tool(name)) return hooks::ToolSource(hooks::kToolSourceVerify);
  if (eq_->subagents && eq_->subagents->Tool(name)) {
    return hooks::ToolSource(hooks::kToolSourceSubagent);
  }
  if (eq_->teams && eq_->teams->Tool(name)) return hooks::ToolSource(hooks::kToolSourceInternal);
  return hooks::ToolSource(hooks::kToolSourceBuiltin);
}

}  // namespace orvello::agent
