// Oversized content: moved to the offload store, with a projection and a memory reference
// kept in its place; and the tool messages the model reads.
#include "agent/turn.h"
#include "memory/memory.h"

namespace orvello::agent {

// Returns its text as an owned string, unchanged; each tool result's content reaches the model
// message through it.
std::string summarizeRenderUIForModel(std::string_view text) { return std::string(text); }

bool isRenderUIView(const types::ToolResult& result) {
  return result.tool_name == "render_ui" && !result.is_error;
}

// Builds a "tool"-role message; for a null result the role is the only field it sets.
types::MessagePtr toolResultMessageForModel(const types::ToolResult* result) {
  auto m = std::make_shared<types::Message>();
  m->role = "tool";
  if (result == nullptr) return m;
  std::string content = summarizeRenderUIForModel(result->content);
  m->turn_id = result->turn_id;
  // Copies content here before it is moved into tool_result below, so both hold the same text.
  m->content = content;
  m->memory_refs = result->memory_refs;
  m->tool_result = types::ToolResult{.tool_call_id = result->tool_call_id,
                                     .turn_id = result->turn_id,
                                     .tool_name = result->tool_name,
                                     .content = std::move(content),
                                     .is_error = result->is_error,
                                     .memory_refs = result->memory_refs};
  return m;
}

types::MessagePtr projectedToolResultMessage(const types::ToolResult& result) {
  types::MessagePtr m = toolResultMessageForModel(&result);
  if (!result.memory_refs.empty()) m->memory_refs = result.memory_refs;
  return m;
}

Status Turn::ingestMessageContent(const ContextPtr& ctx, types::Message& m,
                                  std::string_view source) {
  // With no memory store, or when ShouldOffload declines the text, the message stays as it is and
  // the call succeeds.
  if (!eq_->memory || !memory::ShouldOffload(m.content)) return Ok();
  Result<memory::Projection> saved = eq_->memory->Save(
      ctx, m.content,
      {.session_id = m.session_id, .turn_id = m.turn_id, .source = std::string(source)});
  // A failed save returns before any field changes, so the message keeps its full content.
  if (!saved) return Fail(saved.error());
  m.content = std::move(saved->content);
  m.memory_refs.push_back(std::move(saved->ref));
  return Ok();
}

Status Turn::ingestToolResultContent(const ContextPtr& ctx, types::ToolResult& result) const {
  // A view cut to its head and tail could not render, neither now nor after a reload.
  if (isRenderUIView(result)) return Ok();
  if (!eq_->memory || !memory::ShouldOffload(result.content)) return Ok();
  // Labels the stored copy by tool: "bash" gives "tool_bash", and an unnamed tool gives
  // "tool_tool_result".
  std::string source = "tool_" + (result.tool_name.empty() ? "tool_result" : result.tool_name);
  Result<memory::Projection> saved = eq_->memory->Save(
      ctx, result.content, {.session_id = msg_->session_id, .turn_id = turn_id_, .source = source});
  if (!saved) return Fail(saved.error());
  result.content = std::move(saved->content);
  // The projection now replaces the content, and the ref appended next points at the full text in
  // the store.
  result.truncated = true;
  result.memory_refs.push_back(std::move(saved->ref));
  return Ok();
}

}  // namespace orvello::agent
