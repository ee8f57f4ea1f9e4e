// The session's context as the tape holds it.
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>
#include <utility>

#include "agent/payload_reader.h"
#include "agent/turn.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"
#include "memory/memory.h"
#include "tape/tape.h"

namespace orvello::agent {
namespace {

// The kept-turn count when the configuration is missing or its memory_keep_recent_turns is not
// positive. It sets both the turns kept verbatim before a compact entry and the turns spared by
// the memory projection.
constexpr int64_t kDefaultKeepRecentTurns = 8;
constexpr std::string_view kCancelledResult = "[cancelled before completion]";

// Only the members needed to tell an entry's turn or an anchor's name: cheaper than the
// whole payload.
struct TurnIDOnly {
  std::string turn_id;
};
void ReadJson(json::ObjectReader& r, TurnIDOnly& out) { r.Get("turn_id", out.turn_id); }
struct NameOnly {
  std::string name;
};
void ReadJson(json::ObjectReader& r, NameOnly& out) { r.Get("name", out.name); }

// A missing state renders as "null". Each value is stored as JSON text and parsed back, so
// {"owner":"\"human\""} renders as {"owner":"human"}; a value that fails to parse fails the whole
// anchor.
Result<std::string> AnchorStateJSON(const std::optional<types::JsonMap>& state) {
  if (!state) return std::string("null");
  // Keys in ascending order at every level.
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : *state) {
    Result<nlohmann::json> parsed = json::Parse(value);
    if (!parsed) return Fail(parsed.error());
    w.Key(key).Value(*parsed);
  }
  w.EndObject();
  return w.Finish();
}

Result<types::MessagePtr> AnchorToMessage(const tape::Entry& entry) {
  Result<tape::AnchorPayload> anchor = json::Decode<tape::AnchorPayload>(entry.payload);
  if (!anchor) return Fail(anchor.error());
  // Anchors named under "mode/" produce no message, so they never reach the context.
  if (anchor->name.size() >= 5 && anchor->name.starts_with("mode/")) return nullptr;
  Result<std::string> state = AnchorStateJSON(anchor->state);
  if (!state) return Fail(state.error());
  auto m = std::make_shared<types::Message>();
  m->role = "assistant";
  // For example "[Anchor created: session/start]: {"owner":"human"}", the first message a
  // compaction transcript shows.
  m->content = "[Anchor created: " + anchor->name + "]: " + *state;
  m->created_at = entry.created_at;
  return m;
}

Result<types::MessagePtr> CompactToMessage(const tape::Entry& entry) {
  Result<tape::CompactPayload> compact = json::Decode<tape::CompactPayload>(entry.payload);
  if (!compact) return Fail(compact.error());
  auto m = std::make_shared<types::Message>();
  m->role = "assistant";
  // isCompactSummaryMessage looks for this "[Compact]:" prefix so that truncateMessages can find
  // and keep the summary; the two must change together.
  m->content = "[Compact]: " + compact->summary;
  m->created_at = entry.created_at;
  return m;
}

// The payload through the quick reader, or the general decoder when that gives up.
template <class T>
Result<T> DecodePayload(std::string_view text, bool (*quick)(std::string_view, T&)) {
  T out;
  // quick returns false when it cannot handle the text; only then does the general decoder run,
  // and its error is what gets returned.
  if (quick(text, out)) return out;
  return json::Decode<T>(text);
}

Result<types::MessagePtr> PayloadToMessage(const tape::Entry& entry) {
  Result<tape::MessagePayload> p = DecodePayload(entry.payload, &readMessagePayload);
  if (!p) return Fail(p.error());
  auto m = std::make_shared<types::Message>();
  m->id = std::move(p->id);
  m->turn_id = std::move(p->turn_id);
  m->client_message_id = std::move(p->client_message_id);
  m->session_id = std::move(p->session_id);
  m->channel = std::move(p->channel);
  m->chat_id = std::move(p->chat_id);
  m->role = std::move(p->role);
  m->content = std::move(p->content);
  m->attachments = std::move(p->attachments);
  m->tool_calls = std::move(p->tool_calls);
  m->metadata = std::move(p->metadata);
  m->usage = p->usage;
  m->stream_finalized = p->stream_finalized;
  m->created_at = p->created_at;
  m->memory_refs = std::move(p->memory_refs);
  return m;
}

Result<types::MessagePtr> ToolResultToMessage(const tape::Entry& entry) {
  Result<tape::ToolResultPayload> p = DecodePayload(entry.payload, &readToolResultPayload);
  if (!p) return Fail(p.error());
  // The content passes through summarizeRenderUIForModel, and the resulting text goes on both the
  // message and its tool result.
  std::string content = summarizeRenderUIForModel(p->content);
  auto m = std::make_shared<types::Message>();
  m->role = "tool";
  // turn_id, content and memory_refs are copied onto the message before the tool result moves them
  // out, so this order must hold.
  m->turn_id = p->turn_id;
  m->content = content;
  m->memory_refs = p->memory_refs;
  m->created_at = p->created_at;
  m->tool_result = types::ToolResult{.tool_call_id = std::move(p->tool_call_id),
                                     .turn_id = std::move(p->turn_id),
                                     .tool_name = std::move(p->tool_name),
                                     .content = std::move(content),
                                     .is_error = p->is_error,
                                     .permission_class = std::move(p->permission_class),
                                     .affected_paths = std::move(p->affected_paths),
                                     .truncated = p->truncated,
                                     .duration_ms = p->duration_ms,
                                     .exit_code = p->exit_code,
                                     .memory_refs = std::move(p->memory_refs)};
  return m;
}

// Calls without an id are left out, and duplicate ids collapse into one.
std::set<std::string, std::less<>> ToolCallIDSet(const types::Message& m) {
  std::set<std::string, std::less<>> ids;
  for (const types::ToolCall& c : m.tool_calls) {
    if (!c.id.empty()) ids.insert(c.id);
  }
  return ids;
}

// A tool message answering one of the ids.
bool AnswersOneOf(const types::MessagePtr& m, const std::set<std::string, std::less<>>& ids) {
  // Null messages, non-tool messages and tool messages without a result never match.
  return m && m->role == "tool" && m->tool_result && ids.contains(m->tool_result->tool_call_id);
}

types::MessagePtr CancelledToolResultMessage(const types::Message& assistant,
                                             const types::ToolCall& call) {
  auto m = std::make_shared<types::Message>();
  m->turn_id = assistant.turn_id;
  m->session_id = assistant.session_id;
  m->channel = assistant.channel;
  m->chat_id = assistant.chat_id;
  m->created_at = assistant.created_at;
  m->role = "tool";
  m->content = std::string(kCancelledResult);
  m->tool_result = types::ToolResult{.tool_call_id = call.id,
                                     .turn_id = assistant.turn_id,
                                     .tool_name = call.name,
                                     .content = std::string(kCancelledResult),
                                     .is_error = true};
  return m;
}

}  // namespace

int64_t keepRecentTurns(const config::Config* cfg) {
  // A null configuration is accepted and gives the default.
  if (cfg != nullptr && cfg->agent.memory_keep_recent_turns > 0) {
    return cfg->agent.memory_keep_recent_turns;
  }
  return kDefaultKeepRecentTurns;
}

std::string entryTurnID(const tape::Entry& entry) {
  // Only message and tool-result entries belong to a turn. Other kinds, and payloads that fail to
  // decode, give "", which callers treat as having no turn.
  if (entry.kind != tape::kKindMessage && entry.kind != tape::kKindToolResult) return "";
  Result<TurnIDOnly> p = json::Decode<TurnIDOnly>(entry.payload);
  return p ? std::move(p->turn_id) : std::string();
}

bool isContextWindowStart(const tape::Entry& entry) {
  // A compact entry, or a session/start or session/reset anchor, begins a context window; no other
  // anchor does.
  if (entry.kind == tape::kKindCompact) return true;
  if (entry.kind != tape::kKindAnchor) return false;
  Result<NameOnly> p = json::Decode<NameOnly>(entry.payload);
  return p && (p->name == "session/start" || p->name == "session/reset");
}

// Walks back from index c (exclusive), collecting distinct turn ids, and stops at the first entry
// of turn keep + 1, so the start is the earliest entry of the newest keep turns. With keep 8 and
// ten turns before c, it returns the first entry of turn 3. Entries without a turn are kept only
// when they lie after that start. A keep of 0 or less, or c of 0, returns c.
size_t recentEntryStart(const std::vector<tape::Entry>& entries, size_t c, int64_t keep) {
  if (keep <= 0 || c == 0) return c;
  std::unordered_set<std::string> turns;
  size_t start = c;
  for (size_t i = c; i-- > 0;) {
    std::string id = entryTurnID(entries[i]);
    if (id.empty()) continue;
    turns.insert(std::move(id));
    if (int64_t(turns.size()) > keep) break;
    start = i;
  }
  return start;
}

Result<types::MessagePtr> entryToMessage(const tape::Entry& entry) {
  Result<types::MessagePtr> m = nullptr;
  // Events never become messages; the null result tells the caller to skip the entry.
  if (entry.kind == tape::kKindEvent) return nullptr;
  if (entry.kind == tape::kKindAnchor) {
    m = AnchorToMessage(entry);
  } else if (entry.kind == tape::kKindCompact) {
    m = CompactToMessage(entry);
  } else if (entry.kind == tape::kKindMessage) {
    m = PayloadToMessage(entry);
  } else if (entry.kind == tape::kKindToolResult) {
    m = ToolResultToMessage(entry);
  } else {
    m = Fail("unknown entry kind " + text::Quote(entry.kind));
  }
  // Every failure, including one for an unknown kind, is wrapped with the entry's kind.
  if (!m) return Fail(Wrap(m.error(), "build context entry " + text::Quote(entry.kind)));
  return m;
}

// After each assistant message with tool calls, the results directly after it are kept in order,
// and a cancelled result is added for each call id they leave unanswered. Example: calls a and b,
// followed by a's result and then a user message, give assistant, result a, cancelled b, user.
std::vector<types::MessagePtr> sanitizeAssistantToolResults(std::vector<types::MessagePtr> in) {
  std::vector<types::MessagePtr> out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    types::MessagePtr m = in[i++];
    out.push_back(m);
    if (!m || m->role != "assistant" || m->tool_calls.empty()) continue;
    std::set<std::string, std::less<>> ids = ToolCallIDSet(*m);
    if (ids.empty()) continue;
    std::set<std::string, std::less<>> answered;
    while (i < in.size() && AnswersOneOf(in[i], ids)) {
      answered.insert(in[i]->tool_result->tool_call_id);
      out.push_back(in[i++]);
    }
    for (const types::ToolCall& call : m->tool_calls) {
      if (call.id.empty() || answered.contains(call.id)) continue;
      out.push_back(CancelledToolResultMessage(*m, call));
    }
  }
  return out;
}

// Collects turn ids from the newest messages back until keep distinct turns are seen. Every tool
// message with memory references that lies outside those turns, or has no turn, gets its content,
// and its tool result's content, replaced by a pointer to its first reference. A keep below 1
// leaves everything unchanged.
void applySlidingMemoryProjection(std::vector<types::MessagePtr>& messages, int64_t keep) {
  if (keep < 1) return;
  std::unordered_set<std::string> recent;
  for (size_t i = messages.size(); i-- > 0 && int64_t(recent.size()) < keep;) {
    if (messages[i] && !messages[i]->turn_id.empty()) recent.insert(messages[i]->turn_id);
  }
  for (types::MessagePtr& m : messages) {
    if (!m || m->role != "tool" || m->memory_refs.empty()) continue;
    if (!m->turn_id.empty() && recent.contains(m->turn_id)) continue;
    m->content = memory::Pointer(m->memory_refs.front());
    if (m->tool_result) m->tool_result->content = m->content;
  }
}

Status ensureBootstrapAnchor(const Equipment& eq, const ContextPtr& ctx,
                             const std::string& session_id) {
  if (!eq.store) return Ok();
  Result<std::vector<tape::Entry>> entries = eq.store->Load(ctx, session_id);
  if (!entries) return Fail(entries.error());
  // The bootstrap anchor is written only when the tape is empty, so repeated calls add nothing.
  if (!entries->empty()) return Ok();
  Result<tape::Entry> anchor =
      tape::NewAnchorEntry("session/start", types::JsonMap{{"owner", "\"human\""}});
  if (!anchor) return Fail(anchor.error());
  return eq.store->Append(ctx, session_id, *anchor);
}

Result<std::vector<types::MessagePtr>> buildContext(const Equipment& eq, const ContextPtr& ctx,
                                                    const std::string& session_id) {
  // With no store, or with an empty tape, the context is empty rather than an error.
  if (!eq.store) return std::vector<types::MessagePtr>{};
  Result<std::vector<tape::Entry>> loaded = eq.store->Load(ctx, session_id);
  if (!loaded) return Fail(loaded.error());
  std::vector<tape::Entry>& entries = *loaded;
  if (entries.empty()) return std::vector<types::MessagePtr>{};

  const int64_t keep = keepRecentTurns(eq.cfg.get());
  // The newest window start wins; when there is none, start stays 0 and the whole tape is used.
  size_t start = 0;
  for (size_t i = entries.size(); i-- > 0;) {
    if (isContextWindowStart(entries[i])) {
      start = i;
      break;
    }
  }
  // After a compact entry the start moves back over the newest kept turns, so those turns come
  // before the summary message in the result.
  if (entries[start].kind == tape::kKindCompact) start = recentEntryStart(entries, start, keep);

  std::vector<types::MessagePtr> messages;
  messages.reserve(entries.size() - start);
  for (size_t i = start; i < entries.size(); ++i) {
    Result<types::MessagePtr> m = entryToMessage(entries[i]);
    if (!m) return Fail(m.error());
    if (*m) messages.push_back(std::move(*m));
    std::string().swap(entries[i].payload);  // its memory serves the next messages
  }
  messages = sanitizeAssistantToolResults(std::move(messages));
  // The projection uses the same keep as the compact window, so tool outputs in the turns kept
  // verbatim stay in full.
  applySlidingMemoryProjection(messages, keep);
  return messages;
}

bool isCompactSummaryMessage(const types::Message* m) {
  return m != nullptr && m->role == "assistant" && m->content.starts_with("[Compact]:");
}

// Splits the messages into units that truncation keeps or drops whole. A unit is either a single
// message without tool calls, or an assistant message with tool calls plus the results directly
// after it, formed only when those results answer every call id. System messages are left out.
std::vector<std::vector<types::MessagePtr>> protocolGroups(
    const std::vector<types::MessagePtr>& messages) {
  std::vector<std::vector<types::MessagePtr>> groups;
  for (size_t i = 0; i < messages.size();) {
    const types::MessagePtr& m = messages[i++];
    // A tool message enters only through the group of the message that called it.
    if (!m || m->role == "system" || m->role == "tool") continue;
    if (m->tool_calls.empty()) {
      groups.push_back({m});
      continue;
    }
    std::set<std::string, std::less<>> ids = ToolCallIDSet(*m);
    // A message whose calls all lack ids forms no group and is dropped.
    if (ids.empty()) continue;
    std::vector<types::MessagePtr> group{m};
    std::set<std::string, std::less<>> answered;
    size_t j = i;
    while (j < messages.size() && AnswersOneOf(messages[j], ids)) {
      answered.insert(messages[j]->tool_result->tool_call_id);
      group.push_back(messages[j++]);
    }
    if (answered.size() != ids.size()) continue;  // its partial results are skipped one by one
    groups.push_back(std::move(group));
    // Resumes after the consumed results so they are not seen again as loose tool messages.
    i = j;
  }
  return groups;
}

// keep counts messages and defaults to 20 when not positive. The output is the system messages,
// then the last compact summary wherever it sat, then the newest groups until they hold at least
// keep messages. Example: keep 3 with groups of sizes 1, 3, 1 keeps the last two groups, four
// messages, because a group is never split.
std::vector<types::MessagePtr> truncateMessages(const std::vector<types::MessagePtr>& messages,
                                                int64_t keep, const types::MessagePtr& current) {
  if (keep <= 0) keep = 20;
  std::vector<types::MessagePtr> system;
  std::vector<types::MessagePtr> others;
  types::MessagePtr summary;
  for (const types::MessagePtr& m : messages) {
    if (!m) continue;
    if (m->role == "system") {
      system.push_back(m);
      continue;
    }
    others.push_back(m);
    if (isCompactSummaryMessage(m.get())) summary = m;
  }
  // current is appended unless it is already present, matched by pointer or by a non-empty id.
  if (current) {
    bool present = false;
    for (const types::MessagePtr& m : others) {
      if (m == current || (!current->id.empty() && m->id == current->id)) present = true;
    }
    if (!present) others.push_back(current);
  }
  std::vector<std::vector<types::MessagePtr>> groups = protocolGroups(others);
  // With no groups only the system messages are returned, and the summary is dropped as well.
  if (groups.empty()) return system;

  size_t first = groups.size();
  int64_t count = 0;
  while (first > 0 && count < keep) {
    --first;
    count += int64_t(groups[first].size());
  }
  std::vector<types::MessagePtr> out = std::move(system);
  if (summary) out.push_back(summary);
  for (size_t g = first; g < groups.size(); ++g) {
    for (const types::MessagePtr& m : groups[g]) {
      // The summary already placed after the system messages is not added a second time.
      if (m != summary) out.push_back(m);
    }
  }
  return out;
}

}  // namespace orvello::agent
