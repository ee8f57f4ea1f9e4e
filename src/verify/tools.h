// The six verification tools the model sees. They are not ordinary registry tools: the agent
// registers their placeholders (so the model is offered their names, descriptions and schemas,
// and the permission pipeline can classify their calls), and hands each call to RunVerifyTool,
// which has the turn's context: the turn id as task id and the channel's event sink.
//
//   verify                        create a shell case for the turn and run it at once
//   create_verify_case            create a case without running it
//   run_verify_case               run or retry one case
//   list_verify_cases             the cases of a task
//   read_verify_case              one case
//   read_verify_artifact_excerpt  a bounded excerpt of captured output
//
// Every answer is a result envelope, except for an absent manager ("verify manager is not
// configured"), a name outside the six ("unknown verify tool \"x\"") and create_verify_case
// arguments that do not decode (the decoder's error): those answer an empty text and the error.
// A failure envelope comes with its cause as the error.
//
// Events: "verify.case.created" (verify, create_verify_case) and "verify.case.run" (verify,
// run_verify_case), parent id the turn id, payload {case_id, error, status, task_id} with
// case_id, status and the case's own task_id when a case is at hand and error when the step
// failed. They are delivered on the calling thread, in that order; a sink's error is ignored.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/tool.h"
#include "verify/manager.h"

namespace orvello::verify {

// The placeholder of one of the six names, or nullptr. Its Run always fails with "verify tools
// must be handled by the active runtime". run_verify_case's classifier reads the stored case
// through the manager, which may be gone (or absent) by then.
tools::ToolPtr NewPlaceholder(std::string_view name, std::weak_ptr<Manager> manager);

// RunVerifyTool for a manager that may be absent (Manager::RunVerifyTool calls it).
tools::RunResult RunVerifyTool(Manager* manager, const ContextPtr& ctx,
                               const std::shared_ptr<channel::EventSink>& sink,
                               std::string_view task_id, const types::ToolCall& call);

// The permission class of a verification command. Commands whose syntax can hide what they do
// (chaining, pipes, redirection, substitution) and reading commands told to write or run things
// are "shell_write"; then a redirection or "sed -i" is "shell_write", and the first word
// decides: cat, find, grep, head, ls, pwd, rg, tail, wc and git branch/diff/log/rev-parse/
// show/status are "shell_read", rm "destructive", gh "shared_state", anything else
// "shell_write". An empty command is "shell_read".
tools::PermissionClass classifyVerifyShell(std::string_view command);

// The trimmed command, "shell" when empty; past 80 bytes its first 77 (cut at a character
// boundary) and "...".
std::string summarizeCommand(std::string_view command);

}  // namespace orvello::verify
