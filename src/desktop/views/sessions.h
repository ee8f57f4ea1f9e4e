// The records the desktop host answers and takes for sessions, their history, the messages the
// user sends and the session commands. Keys are snake_case and written in the order listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "types/types.h"

namespace orvello::desktop::views {

// One session of the sidebar; last_activity is RFC 3339 in UTC without fractional seconds.
struct SessionSummary {
  std::string id;
  std::string title;
  std::string workspace;
  std::string last_activity;
  int64_t message_count = 0;

  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// A tape line that could not be read: its 1-based number ("line" left out when 0) and why.
struct RecoveryWarningView {
  int64_t line = 0;
  std::string message;

  friend bool operator==(const RecoveryWarningView&, const RecoveryWarningView&) = default;
};

// "args" is the call's raw JSON, left out when empty; text that is not JSON goes as a string.
struct HistoryToolCall {
  std::string id;
  std::string name;
  std::string args;

  friend bool operator==(const HistoryToolCall&, const HistoryToolCall&) = default;
};

// Left out when empty, false or absent: permission_class, affected_paths, truncated,
// duration_ms, exit_code.
struct HistoryToolResult {
  std::string tool_call_id;
  std::string status;  // "success" or "error"
  std::string result;
  std::string permission_class;
  std::vector<std::string> affected_paths;
  bool truncated = false;
  std::optional<int64_t> duration_ms;
  std::optional<int64_t> exit_code;

  friend bool operator==(const HistoryToolResult&, const HistoryToolResult&) = default;
};

// One row of a session's history; usage, tool_calls and tool_result are left out when absent
// or empty; created_at is RFC 3339 with up to nine fractional digits.
struct HistoryMessage {
  std::string id;
  std::string session_id;
  std::string turn_id;
  std::string role;
  std::string content;
  std::optional<types::Usage> usage;
  std::vector<HistoryToolCall> tool_calls;
  std::optional<HistoryToolResult> tool_result;
  std::string created_at;

  friend bool operator==(const HistoryMessage&, const HistoryMessage&) = default;
};

// "messages" is always a list ([] when empty); "warnings" is left out when empty.
struct SessionLoadView {
  std::vector<HistoryMessage> messages;
  std::vector<RecoveryWarningView> warnings;

  friend bool operator==(const SessionLoadView&, const SessionLoadView&) = default;
};

// A local file the user attached, as the page sends it back.
struct LocalFileAttachment {
  std::string name;
  std::string path;
  int64_t size = 0;
  std::string mime_type;
  std::string content;
  std::string encoding;
  bool confirmed = false;
  bool supported = false;
  std::string support_error;  // left out when empty

  friend bool operator==(const LocalFileAttachment&, const LocalFileAttachment&) = default;
};

// What a slash command answers.
struct SlashResult {
  std::string output;
  bool close_session = false;
  std::string submitted_message;

  friend bool operator==(const SlashResult&, const SlashResult&) = default;
};

// One command the composer offers; "aliases" is null when there are none.
struct CommandMetaView {
  std::string name;
  std::vector<std::string> aliases;
  std::string args;
  std::string desc;

  friend bool operator==(const CommandMetaView&, const CommandMetaView&) = default;
};

void WriteJson(json::Writer& w, const SessionSummary& v);
void WriteJson(json::Writer& w, const RecoveryWarningView& v);
void WriteJson(json::Writer& w, const HistoryToolCall& v);
void WriteJson(json::Writer& w, const HistoryToolResult& v);
void WriteJson(json::Writer& w, const HistoryMessage& v);
void WriteJson(json::Writer& w, const SessionLoadView& v);
void WriteJson(json::Writer& w, const LocalFileAttachment& v);
void ReadJson(json::ObjectReader& r, LocalFileAttachment& out);
void WriteJson(json::Writer& w, const SlashResult& v);
void WriteJson(json::Writer& w, const CommandMetaView& v);

}  // namespace orvello::desktop::views
