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
#include "agent/context.h"
#include "agent/hooks/hooks.h"
#include "agent/tool_pipeline.h"
#include "base/context.h"
#include "base/error.h"
#include "channel/channel.h"
#include "provider/provider.h"
#include "tools/tool.h"
#include "types/json_fields.h"
#include "types/types.h"

namespace orvello::config {
struct Config;
}
namespace orvello::tape {
struct Entry;
}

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

// Context from the tape (see context.h for buildContext and ensureBootstrapAnchor).

// The keep-recent-turns count: agent.memory_keep_recent_turns when above 0, else 8.
int64_t keepRecentTurns(const config::Config* cfg);
// The entry's turn id ("" for kinds without one, or a payload that does not decode).
std::string entryTurnID(const tape::Entry& entry);
// A compact entry, or an anchor named exactly "session/start" or "session/reset".
bool isContextWindowStart(const tape::Entry& entry);
// The first entry to keep before the compact entry at c: the earliest entry of the last
// `keep` turns before it (entries without a turn id do not count); c itself for keep <= 0 or
// c <= 0.
size_t recentEntryStart(const std::vector<tape::Entry>& entries, size_t c, int64_t keep);
// The message an entry stands for, or null for events and mode anchors.
Result<types::MessagePtr> entryToMessage(const tape::Entry& entry);
// Every tool call with an id is answered right after its assistant message: calls the tape
// left unanswered get a "[cancelled before completion]" error result.
std::vector<types::MessagePtr> sanitizeAssistantToolResults(std::vector<types::MessagePtr> in);
// Offloaded tool output outside the last `keep` turns becomes the store's one-line pointer.
void applySlidingMemoryProjection(std::vector<types::MessagePtr>& messages, int64_t keep);

// Groups a truncation keeps or drops whole: a message without tool calls, or a message with
// tool calls followed by results for every one of its call ids. System and tool messages
// outside such a group, and calls whose results are incomplete, are left out.
std::vector<std::vector<types::MessagePtr>> protocolGroups(
    const std::vector<types::MessagePtr>& messages);
// The emergency cut after a context-length error: the system messages, the last compact
// summary message, and the newest whole groups until they hold `keep` (20 when <= 0)
// messages or more; the current message is added when the list lacks it. Shares the records.
std::vector<types::MessagePtr> truncateMessages(const std::vector<types::MessagePtr>& messages,
                                                int64_t keep, const types::MessagePtr& current);
// An assistant message whose content begins with "[Compact]:".
bool isCompactSummaryMessage(const types::Message* m);

// render_ui results as the model sees them. For now every text reaches the model unchanged.
std::string summarizeRenderUIForModel(std::string_view text);
// The tool message the model reads for a result: role "tool", the result's turn id and memory
// references, and a copy of its call id, turn id, tool name, (summarised) content and error
// flag. A bare tool message for null.
types::MessagePtr toolResultMessageForModel(const types::ToolResult* result);
// toolResultMessageForModel, carrying the result's memory references.
types::MessagePtr projectedToolResultMessage(const types::ToolResult& result);
// A successful render_ui result: its text is the view, never replaced by a projection.
bool isRenderUIView(const types::ToolResult& result);

// The step loop's settings and texts.
int64_t maxSteps(const Equipment& eq);                   // MaxSteps, agent.max_steps, else 96
int64_t truncateKeepRecent(const Equipment& eq);         // ..., agent.truncate_keep_recent, else 20
int64_t configuredMaxTokens(const config::Config* cfg);  // model.max_tokens, else 4096
// In plan mode: the trimmed prompt, a blank line and the plan-mode text (the text alone for a
// blank prompt); the prompt unchanged in any other mode.
std::string systemPromptForMode(std::string_view prompt, std::string_view mode);
std::vector<types::ToolSpec> filterOutRenderUI(std::vector<types::ToolSpec> specs);
// The content of the last result whose content is not blank, untrimmed; else
// "Hook requested termination after this tool call."
std::string terminalToolOutput(const std::vector<types::ToolResult>& results);

// One model step's answer: the response, whether it was streamed, its finish reason.
struct providerCall {
  std::shared_ptr<provider::Response> response;
  bool streamed = false;
  std::string finish_reason;
};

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
  // The context followed by the current message. With model.auto_compact, when the status of
  // that list has threshold tokens at or above its remaining tokens, the session is compacted
  // ("auto") and the rebuilt context is used; a failed compaction sets compaction_failed and
  // keeps the whole list. The rebuild's error is returned.
  Result<std::vector<types::MessagePtr>> maybeAutoCompactContext(
      const ContextPtr& turn_ctx, const std::vector<types::MessagePtr>& messages,
      bool& compaction_failed);
  // Recalled long-term memory placed before the user message (now: the messages unchanged).
  std::vector<types::MessagePtr> withLongMemoryContext(const ContextPtr& turn_ctx,
                                                       std::vector<types::MessagePtr> messages,
                                                       bool first_turn);
  // Oversized content (over 24,576 bytes) moved to the offload store: the content becomes the
  // projection and a memory reference is added. Nothing without a store. A save error is
  // returned and nothing is changed.
  Status ingestMessageContent(const ContextPtr& turn_ctx, types::Message& m,
                              std::string_view source);
  // The same for a tool result (source "tool_<name>", or "tool_tool_result"), which is also
  // marked truncated. A successful render_ui view is never offloaded.
  Status ingestToolResultContent(const ContextPtr& ctx, types::ToolResult& result) const;
  // Long-term memory extracted after a successful turn (now: nothing).
  void extractLongMemory(const ContextPtr& turn_ctx, const std::string& output);

  struct LoopOutcome {
    std::string output;
    std::optional<types::Usage> usage;
    bool streamed = false;
  };
  // The step loop: model steps, tool rounds and the final answer, until the answer stands, a
  // hook ends the turn, an error occurs or the step limit is reached. Errors carry a
  // diagnostic "agent.<reason>" (or the cancellation or provider diagnostic they wrap).
  Result<LoopOutcome> runLoopWithUsage(const ContextPtr& turn_ctx,
                                       std::vector<types::MessagePtr> messages,
                                       bool compaction_failed);
  // Offloads oversized content of the answer, then appends it to the tape. Errors:
  // "agent.memory_store_failed" or "agent.store_failed".
  Status persistAssistantMessage(const ContextPtr& ctx, types::Message& answer);
  // Offloads and appends each result in order (giving it the turn id when it has none); the
  // first failure ends with "agent.memory_store_failed" or "agent.store_failed". The first
  // `ingested` results went through the offload store already.
  Status persistToolResults(const ContextPtr& ctx, std::vector<types::ToolResult>& results,
                            size_t ingested);
  // Ends the turn after a tool round whose render_ui call produced a view, with the turn's
  // output once the final message is stored; nullopt lets the turn go on. For now no round
  // ends the turn this way.
  Result<std::optional<LoopOutcome>> renderUIFinal(const ContextPtr& turn_ctx,
                                                   const std::vector<types::ToolCall>& calls,
                                                   const std::vector<types::ToolResult>& results,
                                                   const std::optional<types::Usage>& usage);
  // The verification stop gate: whether the final answer may stand. When it may not, what the
  // model should read is appended to the working list. For now every answer stands.
  Result<bool> stopGate(const ContextPtr& turn_ctx, turnControl& control,
                        std::vector<types::MessagePtr>& working);

  // One model call: streamed through the channel's relay when the channel streams and
  // channels.<name>.stream is on, else completed whole.
  Result<providerCall> callProvider(const ContextPtr& turn_ctx, const provider::Request& request);
  bool isStreamingChannel() const;
  bool streamingEnabled() const;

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
