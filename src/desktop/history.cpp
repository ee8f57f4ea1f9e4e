/*
 * Builds the desktop views of a stored session. loadSessionView reads the session's tape entries
 * and turns message and tool-result entries into one ordered list of history messages, then
 * appends any recovery warnings. Tool results get their turn id from the message that issued the
 * call, which is recorded in a map during the same single pass, so a result seen before its call
 * gets an empty turn id. sessionSummaryView maps a session summary to its list view.
 */
#include "desktop/history.h"

#include <map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"

namespace orvello::desktop {

namespace {

// Raw entries plus the warnings a recovering store reported while reading them.
struct Loaded {
  std::vector<tape::Entry> entries;
  std::vector<storage::RecoveryWarning> warnings;
};

// The entries with the store's recovery warnings when it can give them; nothing on failure.
Loaded loadSessionEntries(const ContextPtr& ctx, tape::TapeStore* store,
                          const std::string& session_id) {
  // A null store or an invalid id yields no entries, so the resulting view is empty.
  if (store == nullptr || !session::ValidSessionID(session_id)) return {};
  // A store that can recover is asked through LoadWithRecovery so its warnings reach the view; any
  // other store loads without warnings.
  if (auto* recovering = dynamic_cast<tape::RecoveryLoader*>(store)) {
    auto [result, status] = recovering->LoadWithRecovery(ctx, session_id);
    // A failed load drops both entries and warnings.
    if (!status) return {};
    return {std::move(result.values), std::move(result.warnings)};
  }
  Result<std::vector<tape::Entry>> entries = store->Load(ctx, session_id);
  if (!entries) return {};
  return {std::move(*entries), {}};
}

// True when any of the three counts is positive.
bool hasTokens(const std::optional<types::Usage>& u) {
  return u && (u->prompt_tokens > 0 || u->completion_tokens > 0 || u->total_tokens > 0);
}

}  // namespace

views::SessionLoadView loadSessionView(const ContextPtr& ctx, tape::TapeStore* store,
                                       const std::string& session_id) {
  Loaded loaded = loadSessionEntries(ctx, store, session_id);
  views::SessionLoadView view;
  // Maps each tool call id to the turn that issued it; a repeated id keeps the later turn.
  std::map<std::string, std::string> turn_of_call;
  for (const tape::Entry& entry : loaded.entries) {
    if (entry.kind == tape::kKindMessage) {
      auto m = json::Decode<tape::MessagePayload>(entry.payload);
      // Entries whose payload does not decode are skipped silently.
      if (!m) continue;
      std::vector<views::HistoryToolCall> calls;
      for (const types::ToolCall& c : m->tool_calls) {
        // Calls without an id are neither shown nor mapped, so their results get an empty turn id.
        if (c.id.empty()) continue;
        turn_of_call[c.id] = m->turn_id;
        calls.push_back({.id = c.id, .name = c.name, .args = c.args});
      }
      // A non-empty display_content replaces the stored content.
      auto shown = m->metadata.find("display_content");
      std::string content = shown != m->metadata.end() && !shown->second.empty()
                                ? shown->second
                                : m->content;
      // Empty assistant messages are hidden: content "  \n" with no calls and all counts zero is
      // dropped, but the same message with total_tokens 5 is kept.
      if (m->role == "assistant" && text::TrimSpace(content).empty() && calls.empty() &&
          !hasTokens(m->usage)) {
        continue;
      }
      view.messages.push_back({.id = m->id,
                               .session_id = m->session_id,
                               .turn_id = m->turn_id,
                               .role = m->role,
                               .content = std::move(content),
                               .usage = m->usage,
                               .tool_calls = std::move(calls),
                               .created_at = FormatRFC3339Nano(m->created_at)});
    } else if (entry.kind == tape::kKindToolResult) {
      auto r = json::Decode<tape::ToolResultPayload>(entry.payload);
      if (!r) continue;
      auto turn = turn_of_call.find(r->tool_call_id);
      // is_error selects "error", otherwise "success".
      views::HistoryToolResult result{.tool_call_id = r->tool_call_id,
                                      .status = r->is_error ? "error" : "success",
                                      .result = r->content,
                                      .permission_class = r->permission_class,
                                      .affected_paths = r->affected_paths,
                                      .truncated = r->truncated,
                                      .duration_ms = r->duration_ms};
      // The exit code is copied only when the payload has one.
      if (r->exit_code) result.exit_code = *r->exit_code;
      // The id is the call id prefixed with "tool-", and the session id comes from the argument,
      // not from the payload.
      view.messages.push_back({.id = "tool-" + r->tool_call_id,
                               .session_id = session_id,
                               .turn_id = turn == turn_of_call.end() ? "" : turn->second,
                               .role = "tool",
                               .tool_result = std::move(result),
                               .created_at = FormatRFC3339Nano(r->created_at)});
    }
  }
  for (const storage::RecoveryWarning& w : loaded.warnings) {
    view.warnings.push_back({.line = w.line, .message = w.message});
  }
  return view;
}

// last_activity uses RFC3339 without the nanosecond form that history messages use.
views::SessionSummary sessionSummaryView(const session::Summary& s) {
  return {.id = s.id,
          .title = s.title,
          .workspace = s.workspace,
          .last_activity = FormatRFC3339(s.last_activity),
          .message_count = s.message_count};
}

}  // namespace orvello::desktop
