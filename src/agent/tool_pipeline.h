// Package-internal: the records of a tool round (preparation, execution) and the routines
// that need no turn. Included by the agent's own sources and tests only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hooks/hooks.h"
#include "agent/plan_mode.h"
#include "base/error.h"
#include "diagnostic/diagnostic.h"
#include "tools/permission.h"
#include "types/types.h"

namespace orvello::agent {

// The control record of one turn, made by the step loop and lent to its tool rounds and its
// stop gate; they run on the turn's thread.
struct turnControl {
  SessionMode mode{kModeCode};  // read once, when the loop starts
  bool verificationObserved = false;
  int gateBlocks = 0;
};

// A call whose arguments are empty or not JSON: its arguments replaced by "{}", its ready
// error result and the validation diagnostic.
struct invalidToolCall {
  types::ToolCall call;
  types::ToolResult result;
  diagnostic::Diagnostic diagnostic;
};

// A call that passed validation and the pre-tool-use hooks and may run.
struct preparedExecutableToolCall {
  types::ToolCall call;  // with the arguments a hook may have rewritten
  tools::PermissionAssessment assessment;
  hooks::ToolSource source;
  bool forceConfirm = false;                 // a hook asked for the user's confirmation
  std::vector<std::string> preHookContexts;  // in hook order
};

// What one call of a tool round ran into: the tool's text, its error, and whether any tool
// answered to the name. In a parallel batch each task writes only its own.
struct parallelToolRun {
  std::string content;
  std::optional<Error> err;
  bool ok = false;
};

// The result of the first preparation pass.
struct PreparedToolCalls {
  std::vector<types::ToolCall> full;  // every call, invalid ones with "{}" arguments
  std::vector<types::ToolCall> valid;
  std::vector<invalidToolCall> invalid;
};

// Gives every call an id (new_id for an empty one) and sets apart the calls whose arguments
// are empty or not JSON.
PreparedToolCalls prepareToolCalls(const std::vector<types::ToolCall>& calls,
                                   const std::function<std::string()>& new_id);

// No error for arguments that are one JSON value of any kind; otherwise an error carrying a
// diagnostic "tool_args.empty" or "tool_args.invalid_json" whose context has the tool name and
// call id, the argument length and its first and last 160 bytes.
Status validateToolArgs(std::string_view id, std::string_view name, std::string_view args);

// The truncation, duration and exit code a result envelope reports (top-level "truncated" or
// "data.truncated", "data.duration_ms", "data.exit_code"); false, none, none for any text
// that is not such an envelope, a wrongly typed member included.
struct EnvelopeSummary {
  bool truncated = false;
  std::optional<int64_t> duration_ms;
  std::optional<int> exit_code;
};
EnvelopeSummary summarizeToolEnvelope(std::string_view text);

// The text a tool result shows: the text alone without an error, or when it is an envelope
// (which already tells the failure); else the non-blank text, a line feed and the error's
// text; else the error's text.
std::string contentOrErr(std::string_view text, const std::optional<Error>& err);
// A JSON object whose "ok" is a boolean.
bool isToolResultEnvelope(std::string_view text);

// Whether the call with its result counts as verification. The classifiers come with the
// engineering guardrails; until then no call counts.
bool toolResultLooksLikeVerification(const types::ToolCall& call, const types::ToolResult* result);

}  // namespace orvello::agent
