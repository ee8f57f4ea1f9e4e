// The payload records of agent events, with their JSON forms. Keys marked "omitted when
// empty" are left out for an empty text, 0, false, an empty list or an absent record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "diagnostic/diagnostic.h"
#include "types/json_fields.h"
#include "types/types.h"

namespace orvello::agent::event {

using ToolStatus = std::string;
inline constexpr std::string_view kToolStatusPending = "pending";
inline constexpr std::string_view kToolStatusRunning = "running";
inline constexpr std::string_view kToolStatusSuccess = "success";
inline constexpr std::string_view kToolStatusError = "error";

// "user.message", "assistant.message", "assistant.done". content is always written.
struct MessagePayload {
  std::string session_id;
  std::string turn_id;
  std::string client_message_id;
  std::string role;
  std::string content;
  std::optional<types::Usage> usage;

  friend bool operator==(const MessagePayload&, const MessagePayload&) = default;
};

// "assistant.delta". delta is always written.
struct AssistantDeltaPayload {
  std::string session_id;
  std::string turn_id;
  std::string delta;

  friend bool operator==(const AssistantDeltaPayload&, const AssistantDeltaPayload&) = default;
};

// "mode.changed": mode is "plan" or "code".
struct ModePayload {
  std::string session_id;
  std::string turn_id;
  std::string mode;

  friend bool operator==(const ModePayload&, const ModePayload&) = default;
};

// "tool.call".
struct ToolCallPayload {
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::string name;
  std::string args;  // raw JSON; text that is not JSON is sent as a JSON string
  ToolStatus status;
  std::string permission_class;
  std::string permission_reason;
  std::vector<std::string> affected_paths;

  friend bool operator==(const ToolCallPayload&, const ToolCallPayload&) = default;
};

// "tool.result". result is always written; a present duration or exit code is written even
// when 0.
struct ToolResultPayload {
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  ToolStatus status;  // "success" or "error"
  std::string result;
  std::optional<orvello::diagnostic::Diagnostic> diagnostic;
  std::string permission_class;
  std::vector<std::string> affected_paths;
  bool truncated = false;
  std::optional<int64_t> duration_ms;
  std::optional<int> exit_code;

  friend bool operator==(const ToolResultPayload&, const ToolResultPayload&) = default;
};

// Which agent-team member is asking; every key omitted when empty.
struct TeamContextPayload {
  std::string team_id;
  std::string team_run_id;
  std::string agent_id;
  std::string agent_name;
  std::string agent_role;
  std::string phase;
  std::string task_id;

  friend bool operator==(const TeamContextPayload&, const TeamContextPayload&) = default;
};

// "permission.request": an approval prompt.
struct PermissionPayload {
  std::string request_id;  // the answer comes back under this id
  std::string session_id;
  std::string turn_id;
  std::string tool_name;
  std::string args;  // raw JSON; text that is not JSON is sent as a JSON string
  std::string permission_class;
  // The user may approve this tool for the rest of the session: the class is none of those
  // that need confirmation.
  bool allow_session = false;
  std::string reason;
  std::vector<std::string> affected_paths;
  std::string summary;
  std::optional<TeamContextPayload> team_context;

  friend bool operator==(const PermissionPayload&, const PermissionPayload&) = default;
};

struct QuestionOptionPayload {
  std::string id;
  std::string label;  // always written
  std::string description;
  bool recommended = false;

  friend bool operator==(const QuestionOptionPayload&, const QuestionOptionPayload&) = default;
};

// "question.request". options is always written, [] when there are none.
struct QuestionPayload {
  std::string request_id;
  std::string session_id;
  std::string turn_id;
  std::string question;
  std::vector<QuestionOptionPayload> options;
  bool allow_free_text = false;
  std::optional<TeamContextPayload> team_context;

  friend bool operator==(const QuestionPayload&, const QuestionPayload&) = default;
};

// "error". message is always written.
struct ErrorPayload {
  std::string session_id;
  std::string turn_id;
  std::string client_message_id;
  std::string message;  // the text shown to the user
  std::string code;
  std::string source;
  std::string severity;  // "error" or "warning"
  std::string detail;
  bool recoverable = false;
  types::JsonMap context;  // values are JSON texts
  std::string cause;
  std::optional<orvello::diagnostic::Diagnostic> diagnostic;

  friend bool operator==(const ErrorPayload&, const ErrorPayload&) = default;
};

// "subagent.*".
struct SubagentPayload {
  std::string parent_session_id;
  std::string parent_turn_id;
  std::string agent_id;    // always written
  std::string agent_type;  // always written
  std::string mode;
  std::string status;  // always written
  std::string task;
  std::string current_phase;
  std::string last_event;
  std::string workspace;
  std::string worktree;
  std::string branch;
  std::string model;
  std::string color;
  bool is_fork_child = false;
  std::vector<std::string> changed_files;
  std::string error;

  friend bool operator==(const SubagentPayload&, const SubagentPayload&) = default;
};

struct TeamAgentPayload {
  std::string agent_id;  // always written
  std::string session_id;
  std::string name;
  std::string role;
  std::string status;
  std::string current_task_id;
  std::string current_phase;
  std::string last_event;
  std::string workspace;
  std::string worktree;
  std::string branch;
  std::string error;

  friend bool operator==(const TeamAgentPayload&, const TeamAgentPayload&) = default;
};

// Every key omitted when empty.
struct TeamBoardItemPayload {
  std::string id;
  std::string kind;
  std::string title;
  std::string summary;
  std::string status;
  std::string owner_agent_id;
  std::string phase;
  std::string uri;
  bool needs_user_input = false;
  std::vector<std::string> related_files;

  friend bool operator==(const TeamBoardItemPayload&, const TeamBoardItemPayload&) = default;
};

// version is always written, also when 0.
struct TeamBoardPayload {
  int64_t version = 0;
  std::string goal;
  std::string phase;
  std::string summary;
  std::string current_owner_agent_id;
  std::vector<TeamBoardItemPayload> tasks;
  std::vector<TeamBoardItemPayload> decisions;
  std::vector<TeamBoardItemPayload> blockers;
  std::vector<TeamBoardItemPayload> artifacts;
  std::string updated_by_agent_id;

  friend bool operator==(const TeamBoardPayload&, const TeamBoardPayload&) = default;
};

// "team.*".
struct TeamPayload {
  std::string team_id;
  std::string team_run_id;  // always written
  std::string definition_id;
  std::string parent_session_id;
  std::string parent_turn_id;
  std::string goal;
  std::string status;
  std::string phase;
  int64_t review_cycle = 0;
  int64_t max_review_cycles = 0;
  std::string current_agent_id;
  std::vector<TeamAgentPayload> agents;
  std::optional<TeamBoardPayload> board;
  std::string last_event;
  std::string error;

  friend bool operator==(const TeamPayload&, const TeamPayload&) = default;
};

void WriteJson(json::Writer& w, const MessagePayload& v);
void ReadJson(json::ObjectReader& r, MessagePayload& out);
void WriteJson(json::Writer& w, const AssistantDeltaPayload& v);
void ReadJson(json::ObjectReader& r, AssistantDeltaPayload& out);
void WriteJson(json::Writer& w, const ModePayload& v);
void ReadJson(json::ObjectReader& r, ModePayload& out);
void WriteJson(json::Writer& w, const ToolCallPayload& v);
void ReadJson(json::ObjectReader& r, ToolCallPayload& out);
void WriteJson(json::Writer& w, const ToolResultPayload& v);
void ReadJson(json::ObjectReader& r, ToolResultPayload& out);
void WriteJson(json::Writer& w, const TeamContextPayload& v);
void ReadJson(json::ObjectReader& r, TeamContextPayload& out);
void WriteJson(json::Writer& w, const PermissionPayload& v);
void ReadJson(json::ObjectReader& r, PermissionPayload& out);
void WriteJson(json::Writer& w, const QuestionOptionPayload& v);
void ReadJson(json::ObjectReader& r, QuestionOptionPayload& out);
void WriteJson(json::Writer& w, const QuestionPayload& v);
void ReadJson(json::ObjectReader& r, QuestionPayload& out);
void WriteJson(json::Writer& w, const ErrorPayload& v);
void ReadJson(json::ObjectReader& r, ErrorPayload& out);
void WriteJson(json::Writer& w, const SubagentPayload& v);
void ReadJson(json::ObjectReader& r, SubagentPayload& out);
void WriteJson(json::Writer& w, const TeamAgentPayload& v);
void ReadJson(json::ObjectReader& r, TeamAgentPayload& out);
void WriteJson(json::Writer& w, const TeamBoardItemPayload& v);
void ReadJson(json::ObjectReader& r, TeamBoardItemPayload& out);
void WriteJson(json::Writer& w, const TeamBoardPayload& v);
void ReadJson(json::ObjectReader& r, TeamBoardPayload& out);
void WriteJson(json::Writer& w, const TeamPayload& v);
void ReadJson(json::ObjectReader& r, TeamPayload& out);

}  // namespace orvello::agent::event
