// Package-internal: the parts of one turn and the agent's small shared routines. Included by
// the agent's own sources and tests only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/hooks/hooks.h"
#include "agent/tool_pipeline.h"
#include "base/context.h"
#include "base/error.h"
#include "channel/channel.h"
#include "tools/tool.h"
#include "types/json_fields.h"
#include "types/types.h"

namespace orvello::agent {

// Identifiers: 8 random bytes as 16 lower-case hexadecimal digits; should the source fail,
// "id-" (newID) or "turn-" (newTurnID) and the Unix time in nanoseconds.
std::string newID(const RandomSource& random);
std::string newTurnID(const RandomSource& random);

// The short text a user sees for an error: "request cancelled", the authentication, rate-limit,
// network and context-length texts, else the error's own text.
std::string userFacingError(const Error& err);
// "" without an error; the message of its diagnostic when it carries one; else
// userFacingError.
std::string errStr(const std::optional<Error>& err);
// "error_code", "error_source", "error_severity", "error_detail", "error_recoverable",
// "error_context", "error_cause" of the error's diagnostic (values as JSON texts); nullopt
// without one.
std::optional<types::JsonMap> diagnosticFields(const Error& err);
bool isContextLengthError(const std::optional<Error>& err);
bool isCancellation(const Error& err);

// A message whose content, trimmed, begins with "/".
bool isSlashCommand(const types::Message* msg);

// The text, trimmed, a blank line and "Additional context from hooks:\n" with the non-blank
// contexts (trimmed, separated by blank lines); the text unchanged when no context is left.
std::string appendHookContext(std::string_view text, const std::vector<std::string>& contexts);

// Context from the tape. Both are called by turns and, for a session outside any turn, by the
// host (window status, compaction, slash commands); they hold no lock of their own.
// The session start anchor, written when the session's tape is empty.
Status ensureBootstrapAnchor(const Equipment& eq, const ContextPtr& ctx,
                             const std::string& session_id);
// The messages of the session's current context window (for now: none).
Result<std::vector<types::MessagePtr>> buildContext(const Equipment& eq, const ContextPtr& ctx,
                                                    const std::string& session_id);

// One turn: the agent, the equipment taken when the turn started, the inbound message and the
// turn id. Lives on the agent's thread for the length of the turn (the tool pipeline lends it
// to the tasks of a parallel batch, which only run tools). Everything the turn reaches through
// the equipment stays alive with the snapshot; the hook bus is read again from the agent at
// every point.
class Turn {
 public:
  // REQUIRES: eq and msg are not null; the agent outlives the turn.
  Turn(Agent& agent, std::shared_ptr<const Equipment> eq, types::MessagePtr msg,
       std::string turn_id = {});

  const Equipment& eq() const { return *eq_; }
  types::Message& msg() const { return *msg_; }
  const types::MessagePtr& msgPtr() const { return msg_; }
  const std::string& turnID() const { return turn_id_; }
  void setTurnID(std::string id) { turn_id_ = std::move(id); }
  Agent& agent() const { return agent_; }
  std::string newID() const { return agent_.newID(); }

  // Steps 5 to 17 of a turn. Answers the output; an error answered is the turn's error and
  // has been reported to the user where that is due. ctx is the agent context, turn_ctx the
  // turn's.
  Result<std::string> run(const ContextPtr& ctx, const ContextPtr& turn_ctx);

  // The "turn.done" record: the turn-done hooks, then the tape event. Failures are ignored.
  void recordTurnDone(const ContextPtr& ctx, int64_t output_len, const std::optional<Error>& err);

  // Reporting a failed turn: an "error" event on a channel that takes events, else an
  // assistant message with the short text on the outbox (sent with ctx).
  void dispatchError(const ContextPtr& ctx, const Error& err);

  // The EventSink ability of the inbound message's channel; null when there is none.
  std::shared_ptr<channel::EventSink> eventSink() const;
  // "model" -> the trimmed model setting, when there is one.
  std::map<std::string, std::string> assistantMetadata() const;
  // Completes a model answer: id when empty, the turn id, the inbound message's session,
  // channel and chat, role "assistant", creation time when unset.
  void normalizeAssistantMessage(types::Message& answer) const;

  // Hook points of the turn as a whole.
  void runSessionStartHooks(const ContextPtr& ctx);
  Status applyUserPromptHooks(const ContextPtr& ctx);
  void runTurnDoneHooks(const ContextPtr& ctx, int64_t output_len, const std::optional<Error>& err);
  // One "hook.error" tape event per error; failures are ignored.
  void recordHookErrors(const ContextPtr& ctx, const std::string& session_id,
                        std::string_view point, const std::vector<hooks::HookError>& errors);

  // Records a slash command on the tape; the command itself runs outside the turn.
  Status handleSlashCommand(const ContextPtr& ctx);

  // Seams of the turn that later work fills in; each says what it does now.
  // The context followed by the current message, compacted when the window is nearly full
  // (now: never compacted).
  Result<std::vector<types::MessagePtr>> maybeAutoCompactContext(
      const ContextPtr& turn_ctx, const std::vector<types::MessagePtr>& messages,
      bool& compaction_failed);
  // Recalled long-term memory placed before the user message (now: the messages unchanged).
  std::vector<types::MessagePtr> withLongMemoryContext(const ContextPtr& turn_ctx,
                                                       std::vector<types::MessagePtr> messages,
                                                       bool first_turn);
  // Oversized content moved to the offload store (now: stored as it is).
  Status ingestMessageContent(const ContextPtr& turn_ctx, types::Message& m,
                              std::string_view source);
  // Long-term memory extracted after a successful turn (now: nothing).
  void extractLongMemory(const ContextPtr& turn_ctx, const std::string& output);

  struct LoopOutcome {
    std::string output;
    std::optional<types::Usage> usage;
    bool streamed = false;
  };
  // The step loop (now: one Complete whose answer is normalised, stored and returned).
  Result<LoopOutcome> runLoopWithUsage(const ContextPtr& turn_ctx,
                                       std::vector<types::MessagePtr> messages,
                                       bool compaction_failed);
  // Offloads oversized content of the answer, then appends it to the tape.
  Status persistAssistantMessage(const ContextPtr& ctx, types::Message& answer);

  // Tool-call preparation. The second pass assesses each valid call, runs the pre-tool-use
  // hooks on it and either blocks it (its result is ready, its "tool.result" event sent) or
  // prepares it. `calls` is the full list with the hooks' rewritten arguments, for storing.
  struct ExecutableToolCalls {
    std::vector<types::ToolCall> calls;
    std::vector<preparedExecutableToolCall> prepared;
    std::vector<types::ToolResult> blocked;
  };
  ExecutableToolCalls prepareExecutableToolCalls(const ContextPtr& ctx,
                                                 const std::vector<types::ToolCall>& full,
                                                 const std::vector<types::ToolCall>& valid);
  types::ToolResult blockedToolResult(const ContextPtr& ctx,
                                      const std::vector<std::string>& contexts,
                                      const types::ToolCall& call,
                                      const tools::PermissionAssessment& assessment,
                                      std::string_view reason);
  tools::PermissionAssessment assessTool(const types::ToolCall& call) const;
  bool toolRequiresConfirmation(std::string_view name,
                                const tools::PermissionAssessment& assessment) const;
  hooks::ToolSource toolSource(std::string_view name) const;

  // Tool execution. Runs the prepared calls in order: runs of consecutive read-only calls in
  // parallel batches of up to four while no post-tool-use handler is installed, every other
  // call through the plan-mode gate, the permission policy and the user's confirmation. Once
  // ctx has ended the round stops at once with the results so far: a cancelled turn runs no
  // further tool.
  struct ToolRound {
    std::vector<types::ToolResult> results;  // in call order
    bool terminate = false;                  // a post-tool-use hook asked to end the turn
    bool verification = false;               // some result counts as verification
  };
  ToolRound executePreparedToolsWithControl(const ContextPtr& ctx,
                                            const std::vector<preparedExecutableToolCall>& calls,
                                            const turnControl* control);
  ToolRound executeParallelReadOnlyTools(const ContextPtr& ctx,
                                         const std::vector<preparedExecutableToolCall>& batch);
  // Finishes one call that ran: its result, the post-tool-use hooks, its "tool.result" event.
  // Answers the result and whether a hook asked to terminate.
  std::pair<types::ToolResult, bool> finalizeToolRun(const ContextPtr& ctx,
                                                     const preparedExecutableToolCall& call,
                                                     const parallelToolRun& run);
  ToolRound modeCheckFailedBatch(const ContextPtr& ctx,
                                 const std::vector<preparedExecutableToolCall>& calls,
                                 const Error& err);
  // Dispatches one call: the agent's own tools, then the verification, sub-agent and team
  // runners, then the registry. Thread-safe (parallel batches call it from several threads).
  parallelToolRun runTool(const ContextPtr& ctx, const types::ToolCall& call) const;
  // Puts the call to the user through the channel's Confirmer; true when approved.
  Result<bool> confirmTool(const ContextPtr& ctx, const preparedExecutableToolCall& call) const;
  bool isParallelReadOnlyCall(const preparedExecutableToolCall& call) const;
  bool hasPostToolUseHooks() const;

  // Events of the user interface; nothing is sent without an event sink, and failures are
  // ignored.
  void emitToolCallEvent(const ContextPtr& ctx, std::string_view status,
                         const types::ToolCall& call,
                         const tools::PermissionAssessment& assessment) const;
  void emitToolResultEvent(const ContextPtr& ctx, std::string_view tool_call_id,
                           std::string_view status, const std::string& result) const;
  void emitToolResultDiagnosticEvent(const ContextPtr& ctx, std::string_view tool_call_id,
                                     const std::optional<diagnostic::Diagnostic>& diag,
                                     std::string_view status, const std::string& result,
                                     const tools::PermissionAssessment& assessment,
                                     const EnvelopeSummary& summary) const;

  // The agent's own tools. Both answer a result envelope, with an error when they failed.
  tools::RunResult runAskQuestionTool(const ContextPtr& ctx, const types::ToolCall& call) const;
  tools::RunResult runTodoWriteTool(const ContextPtr& ctx, const types::ToolCall& call) const;

 private:
  Agent& agent_;
  std::shared_ptr<const Equipment> eq_;
  types::MessagePtr msg_;
  std::string turn_id_;
};

}  // namespace orvello::agent
