/*
 * Gives each agent event payload record a pair of free functions: WriteJson emits the record as
 * one JSON object through the chained json::Writer, and ReadJson fills it back from a
 * json::ObjectReader, key by key. Plain fields go through Field, which always emits the key, or
 * through FieldOmitEmpty. Raw JSON text, optional nested records, record lists and the error
 * context map go through the types helpers instead. Those helpers take the writer as an argument,
 * so the chain is broken before each such call and resumed after it. Each ReadJson names the same
 * keys as its WriteJson, so a field added to a record needs a key on both sides or it is lost on a
 * round trip.
 */
#include "agent/event/payloads.h"

namespace orvello::agent::event {

using types::ReadJsonMap;
using types::ReadOptionalRecord;
using types::ReadRecords;
using types::WriteOptionalRecordOmitEmpty;
using types::WriteRawOmitEmpty;
using types::WriteRecords;
using types::WriteRecordsOmitEmpty;

// The chain stops after content because usage is written by a helper that takes the writer.
// EndObject must come after that helper so usage lands inside the same object. Since content uses
// Field, an empty reply still gives "content":"".
void WriteJson(json::Writer& w, const MessagePayload& v) {
  w.BeginObject()
      .FieldOmitEmpty("session_id", v.session_id)
      .FieldOmitEmpty("turn_id", v.turn_id)
      .FieldOmitEmpty("client_message_id", v.client_message_id)
      .FieldOmitEmpty("role", v.role)
      .Field("content", v.content);
  WriteOptionalRecordOmitEmpty(w, "usage", v.usage);
  w.EndObject();
}

// Reads back the six keys WriteJson writes, with usage going through the optional-record reader
// that pairs with WriteOptionalRecordOmitEmpty.
void ReadJson(json::ObjectReader& r, MessagePayload& out) {
  r.Get("session_id", out.session_id);
  r.Get("turn_id", out.turn_id);
  r.Get("client_message_id", out.client_message_id);
  r.Get("role", out.role);
  r.Get("content", out.content);
  ReadOptionalRecord(r, "usage", out.usage);
}

void WriteJson(json::Writer& w, const AssistantDeltaPayload& v) {
  w.BeginObject()
      .FieldOmitEmpty("session_id", v.session_id)
      .FieldOmitEmpty("turn_id", v.turn_id)
      .Field("delta", v.delta)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, AssistantDeltaPayload& out) {
  r.Get("session_id", out.session_id);
  r.Get("turn_id", out.turn_id);
  r.Get("delta", out.delta);
}

// mode goes through Field, so an empty mode is still sent as "mode":"". Nothing here checks the
// value against the expected modes.
void WriteJson(json::Writer& w, const ModePayload& v) {
  w.BeginObject()
      .FieldOmitEmpty("session_id", v.session_id)
      .FieldOmitEmpty("turn_id", v.turn_id)
      .Field("mode", v.mode)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, ModePayload& out) {
  r.Get("session_id", out.session_id);
  r.Get("turn_id", out.turn_id);
  r.Get("mode", out.mode);
}

void WriteJson(json::Writer& w, const ToolCallPayload& v) {
  w.BeginObject()
      .FieldOmitEmpty("session_id", v.session_id)
      .FieldOmitEmpty("turn_id", v.turn_id)
      .Field("tool_call_id", v.tool_call_id)
      .Field("name", v.name);
  // args is inserted as a JSON value rather than quoted as a string, and empty args leave the key
  // out.
  WriteRawOmitEmpty(w, "args", v.args);
  // status is written even when empty, while the permission keys and the path list drop out when
  // empty.
  w.Field("status", v.status)
      .FieldOmitEmpty("permission_class", v.permission_class)
      .FieldOmitEmpty("permission_reason", v.permission_reason)
      .FieldOmitEmpty("affected_paths", v.affected_paths)
      .EndObject();
}

// Reads the nine ToolCallPayload keys, in the order WriteJson emits them.
void ReadJson(json::ObjectReader& r, ToolCallPayload& out) {
  r.Get("session_id", out.session_id);
  r.Get("turn_id", out.turn_id);
  r.Get("tool_call_id", out.tool_call_id);
  r.Get("name", out.name);
  // GetRaw keeps args as JSON text instead of decoding it, matching the raw write on the other
  // side.
  r.GetRaw("args", out.args);
  r.Get("status", out.status);
  r.Get("permission_class", out.permission_class);
  r.Get("permission_reason", out.permission_reason);
  r.Get("affected_paths", out.affected_paths);
}

void WriteJson(json::Writer& w, const ToolResultPayload& v) {
  w.BeginObject()
      .FieldOmitEmpty("session_id", v.session_id)
      .FieldOmitEmpty("turn_id", v.turn_id)
      .Field("tool_call_id", v.tool_call_id)
      .Field("status", v.status)
      .Field("result", v.result);
  // diagnostic sits between result and permission_class in the output, and an absent diagnostic
  // writes no key.
  WriteOptionalRecordOmitEmpty(w, "diagnostic", v.diagnostic);
  // truncated is dropped when false, so it only ever appears as "truncated":true.
  w.FieldOmitEmpty("permission_class", v.permission_class)
      .FieldOmitEmpty("affected_paths", v.affected_paths)
      .FieldOmitEmpty("truncated", v.truncated)
      .FieldOmitEmpty("duration_ms", v.duration_ms)
      .FieldOmitEmpty("exit_code", v.exit_code)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, ToolResultPayload& out) {
  r.Get("session_id", out.session_id);
  r.Get("turn_id", out.turn_id);
  r.Get("tool_call_id", out.tool_call_id);
  r.Get("status", out.status);
  r.Get("result", out.result);
  // diagnostic is read through the optional-record helper, the counterpart of
  // WriteOptionalRecordOmitEmpty.
  ReadOptionalRecord(r, "diagnostic", out.diagnostic);
  r.Get("permission_class", out.permission_class);
  r.Get("affected_paths", out.affected_paths);
  r.Get("truncated", out.truncated);
  r.Get("duration_ms", out.duration_ms);
  r.Get("exit_code", out.exit_code);
}

// Every key uses FieldOmitEmpty, so a context whose fields are all empty writes as {}.
void WriteJson(json::Writer& w, const TeamContextPayload& v) {
  w.BeginObject()
      .FieldOmitEmpty("team_id", v.team_id)
      .FieldOmitEmpty("team_run_id", v.team_run_id)
      .FieldOmitEmpty("agent_id", v.agent_id)
      .FieldOmitEmpty("agent_name", v.agent_name)
      .FieldOmitEmpty("agent_role", v.agent_role)
      .FieldOmitEmpty("phase", v.phase)
      .FieldOmitEmpty("task_id", v.task_id)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, TeamContextPayload& out) {
  r.Get("team_id", out.team_id);
  r.Get("team_run_id", out.team_run_id);
  r.Get("agent_id", out.agent_id);
  r.Get("agent_name", out.agent_name);
  r.Get("agent_role", out.agent_role);
  r.Get("phase", out.phase);
  r.Get("task_id", out.task_id);
}

// request_id and tool_name use Field and are written even when empty. The remaining keys drop out
// when empty or false.
void WriteJson(json::Writer& w, const PermissionPayload& v) {
  w.BeginObject()
      .Field("request_id", v.request_id)
      .FieldOmitEmpty("session_id", v.session_id)
      .FieldOmitEmpty("turn_id", v.turn_id)
      .Field("tool_name", v.tool_name);
  WriteRawOmitEmpty(w, "args", v.args);
  w.FieldOmitEmpty("permission_class", v.permission_class)
      .FieldOmitEmpty("allow_session", v.allow_session)
      .FieldOmitEmpty("reason", v.reason)
      .FieldOmitEmpty("affected_paths", v.affected_paths)
      .FieldOmitEmpty("summary", v.summary);
  // team_context is the last key of the request; when it is absent, no key is written.
  WriteOptionalRecordOmitEmpty(w, "team_context", v.team_context);
  w.EndObject();
}

// Reads the eleven PermissionPayload keys, with args taken as raw JSON text and team_context as an
// optional nested record.
void ReadJson(json::ObjectReader& r, PermissionPayload& out) {
  r.Get("request_id", out.request_id);
  r.Get("session_id", out.session_id);
  r.Get("turn_id", out.turn_id);
  r.Get("tool_name", out.tool_name);
  r.GetRaw("args", out.args);
  r.Get("permission_class", out.permission_class);
  r.Get("allow_session", out.allow_session);
  r.Get("reason", out.reason);
  r.Get("affected_paths", out.affected_paths);
  r.Get("summary", out.summary);
  ReadOptionalRecord(r, "team_context", out.team_context);
}

// Only label is emitted unconditionally; an option whose recommended is false writes no
// recommended key at all.
void WriteJson(json::Writer& w, const QuestionOptionPayload& v) {
  w.BeginObject()
      .FieldOmitEmpty("id", v.id)
      .Field("label", v.label)
      .FieldOmitEmpty("description", v.description)
      .FieldOmitEmpty("recommended", v.recommended)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, QuestionOptionPayload& out) {
  r.Get("id", out.id);
  r.Get("label", out.label);
  r.Get("description", out.description);
  r.Get("recommended", out.recommended);
}

void WriteJson(json::Writer& w, const QuestionPayload& v) {
  w.BeginObject()
      .Field("request_id", v.request_id)
      .FieldOmitEmpty("session_id", v.session_id)
      .FieldOmitEmpty("turn_id", v.turn_id)
      .Field("question", v.question);
  // WriteRecords, unlike the OmitEmpty variant used for the team lists below, emits options even
  // with no entries.
  WriteRecords(w, "options", v.options);
  // allow_free_text is left out when false, after the options array.
  w.FieldOmitEmpty("allow_free_text", v.allow_free_text);
  WriteOptionalRecordOmitEmpty(w, "team_context", v.team_context);
  w.EndObject();
}

// Reads the seven QuestionPayload keys, with options going through the same list reader used for
// the team board lists.
void ReadJson(json::ObjectReader& r, QuestionPayload& out) {
  r.Get("request_id", out.request_id);
  r.Get("session_id", out.session_id);
  r.Get("turn_id", out.turn_id);
  r.Get("question", out.question);
  ReadRecords(r, "options", out.options);
  r.Get("allow_free_text", out.allow_free_text);
  ReadOptionalRecord(r, "team_context", out.team_context);
}

// message is the only key written unconditionally here; recoverable is left out when false.
void WriteJson(json::Writer& w, const ErrorPayload& v) {
  w.BeginObject()
      .FieldOmitEmpty("session_id", v.session_id)
      .FieldOmitEmpty("turn_id", v.turn_id)
      .FieldOmitEmpty("client_message_id", v.client_message_id)
      .Field("message", v.message)
      .FieldOmitEmpty("code", v.code)
      .FieldOmitEmpty("source", v.source)
      .FieldOmitEmpty("severity", v.severity)
      .FieldOmitEmpty("detail", v.detail)
      .FieldOmitEmpty("recoverable", v.recoverable);
  // The map is written by hand: the empty check plays the part of omit-empty, and Key must come
  // before WriteJsonMap so the map becomes the value of context. An empty map writes neither the
  // key nor the map.
  if (!v.context.empty()) {
    w.Key("context");
    types::WriteJsonMap(w, v.context);
  }
  // cause and diagnostic follow the context map and are dropped when empty or absent.
  w.FieldOmitEmpty("cause", v.cause);
  WriteOptionalRecordOmitEmpty(w, "diagnostic", v.diagnostic);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, ErrorPayload& out) {
  r.Get("session_id", out.session_id);
  r.Get("turn_id", out.turn_id);
  r.Get("client_message_id", out.client_message_id);
  r.Get("message", out.message);
  r.Get("code", out.code);
  r.Get("source", out.source);
  r.Get("severity", out.severity);
  r.Get("detail", out.detail);
  r.Get("recoverable", out.recoverable);
  // ReadJsonMap is given the key name directly, whereas the write side relies on the separate Key
  // call.
  ReadJsonMap(r, "context", out.context);
  r.Get("cause", out.cause);
  ReadOptionalRecord(r, "diagnostic", out.diagnostic);
}

// agent_id, agent_type and status are the three keys written even when empty. is_fork_child is
// left out when false, and changed_files when the list is empty.
void WriteJson(json::Writer& w, const SubagentPayload& v) {
  w.BeginObject()
      .FieldOmitEmpty("parent_session_id", v.parent_session_id)
      .FieldOmitEmpty("parent_turn_id", v.parent_turn_id)
      .Field("agent_id", v.agent_id)
      .Field("agent_type", v.agent_type)
      .FieldOmitEmpty("mode", v.mode)
      .Field("status", v.status)
      .FieldOmitEmpty("task", v.task)
      .FieldOmitEmpty("current_phase", v.current_phase)
      .FieldOmitEmpty("last_event", v.last_event)
      .FieldOmitEmpty("workspace", v.workspace)
      .FieldOmitEmpty("worktree", v.worktree)
      .FieldOmitEmpty("branch", v.branch)
      .FieldOmitEmpty("model", v.model)
      .FieldOmitEmpty("color", v.color)
      .FieldOmitEmpty("is_fork_child", v.is_fork_child)
      .FieldOmitEmpty("changed_files", v.changed_files)
      .FieldOmitEmpty("error", v.error)
      .EndObject();
}

// Reads all seventeen SubagentPayload keys with plain Get calls; there are no nested records to
// pass to a helper.
void ReadJson(json::ObjectReader& r, SubagentPayload& out) {
  r.Get("parent_session_id", out.parent_session_id);
  r.Get("parent_turn_id", out.parent_turn_id);
  r.Get("agent_id", out.agent_id);
  r.Get("agent_type", out.agent_type);
  r.Get("mode", out.mode);
  r.Get("status", out.status);
  r.Get("task", out.task);
  r.Get("current_phase", out.current_phase);
  r.Get("last_event", out.last_event);
  r.Get("workspace", out.workspace);
  r.Get("worktree", out.worktree);
  r.Get("branch", out.branch);
  r.Get("model", out.model);
  r.Get("color", out.color);
  r.Get("is_fork_child", out.is_fork_child);
  r.Get("changed_files", out.changed_files);
  r.Get("error", out.error);
}

// Only agent_id is written unconditionally, so a member known by id alone writes as an object with
// just that key.
void WriteJson(json::Writer& w, const TeamAgentPayload& v) {
  w.BeginObject()
      .Field("agent_id", v.agent_id)
      .FieldOmitEmpty("session_id", v.session_id)
      .FieldOmitEmpty("name", v.name)
      .FieldOmitEmpty("role", v.role)
      .FieldOmitEmpty("status", v.status)
      .FieldOmitEmpty("current_task_id", v.current_task_id)
      .FieldOmitEmpty("current_phase", v.current_phase)
      .FieldOmitEmpty("last_event", v.last_event)
      .FieldOmitEmpty("workspace", v.workspace)
      .FieldOmitEmpty("worktree", v.worktree)
      .FieldOmitEmpty("branch", v.branch)
      .FieldOmitEmpty("error", v.error)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, TeamAgentPayload& out) {
  r.Get("agent_id", out.agent_id);
  r.Get("session_id", out.session_id);
  r.Get("name", out.name);
  r.Get("role", out.role);
  r.Get("status", out.status);
  r.Get("current_task_id", out.current_task_id);
  r.Get("current_phase", out.current_phase);
  r.Get("last_event", out.last_event);
  r.Get("workspace", out.workspace);
  r.Get("worktree", out.worktree);
  r.Get("branch", out.branch);
  r.Get("error", out.error);
}

// Used for each entry of the board's tasks, decisions, blockers and artifacts lists; only keys
// that are non-empty, or true for needs_user_input, appear.
void WriteJson(json::Writer& w, const TeamBoardItemPayload& v) {
  w.BeginObject()
      .FieldOmitEmpty("id", v.id)
      .FieldOmitEmpty("kind", v.kind)
      .FieldOmitEmpty("title", v.title)
      .FieldOmitEmpty("summary", v.summary)
      .FieldOmitEmpty("status", v.status)
      .FieldOmitEmpty("owner_agent_id", v.owner_agent_id)
      .FieldOmitEmpty("phase", v.phase)
      .FieldOmitEmpty("uri", v.uri)
      .FieldOmitEmpty("needs_user_input", v.needs_user_input)
      .FieldOmitEmpty("related_files", v.related_files)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, TeamBoardItemPayload& out) {
  r.Get("id", out.id);
  r.Get("kind", out.kind);
  r.Get("title", out.title);
  r.Get("summary", out.summary);
  r.Get("status", out.status);
  r.Get("owner_agent_id", out.owner_agent_id);
  r.Get("phase", out.phase);
  r.Get("uri", out.uri);
  r.Get("needs_user_input", out.needs_user_input);
  r.Get("related_files", out.related_files);
}

// Starting from a default-constructed board, the output is just {"version":0}, because every other
// key and all four lists drop out when empty.
void WriteJson(json::Writer& w, const TeamBoardPayload& v) {
  w.BeginObject()
      .Field("version", v.version)
      .FieldOmitEmpty("goal", v.goal)
      .FieldOmitEmpty("phase", v.phase)
      .FieldOmitEmpty("summary", v.summary)
      .FieldOmitEmpty("current_owner_agent_id", v.current_owner_agent_id);
  // The four lists share one item type and are written in the fixed order tasks, decisions,
  // blockers, artifacts. Each list is omitted when it has no entries.
  WriteRecordsOmitEmpty(w, "tasks", v.tasks);
  WriteRecordsOmitEmpty(w, "decisions", v.decisions);
  WriteRecordsOmitEmpty(w, "blockers", v.blockers);
  WriteRecordsOmitEmpty(w, "artifacts", v.artifacts);
  // updated_by_agent_id comes after the lists, and EndObject then closes the board object.
  w.FieldOmitEmpty("updated_by_agent_id", v.updated_by_agent_id).EndObject();
}

// Reads the ten board keys in the same order they are written, with each list going through
// ReadRecords under its own name.
void ReadJson(json::ObjectReader& r, TeamBoardPayload& out) {
  r.Get("version", out.version);
  r.Get("goal", out.goal);
  r.Get("phase", out.phase);
  r.Get("summary", out.summary);
  r.Get("current_owner_agent_id", out.current_owner_agent_id);
  ReadRecords(r, "tasks", out.tasks);
  ReadRecords(r, "decisions", out.decisions);
  ReadRecords(r, "blockers", out.blockers);
  ReadRecords(r, "artifacts", out.artifacts);
  r.Get("updated_by_agent_id", out.updated_by_agent_id);
}

// team_run_id is the only key written unconditionally. review_cycle and max_review_cycles drop out
// at 0, so a run with review_cycle 0 and max_review_cycles 3 writes only "max_review_cycles":3 of
// the two.
void WriteJson(json::Writer& w, const TeamPayload& v) {
  w.BeginObject()
      .FieldOmitEmpty("team_id", v.team_id)
      .Field("team_run_id", v.team_run_id)
      .FieldOmitEmpty("definition_id", v.definition_id)
      .FieldOmitEmpty("parent_session_id", v.parent_session_id)
      .FieldOmitEmpty("parent_turn_id", v.parent_turn_id)
      .FieldOmitEmpty("goal", v.goal)
      .FieldOmitEmpty("status", v.status)
      .FieldOmitEmpty("phase", v.phase)
      .FieldOmitEmpty("review_cycle", v.review_cycle)
      .FieldOmitEmpty("max_review_cycles", v.max_review_cycles)
      .FieldOmitEmpty("current_agent_id", v.current_agent_id);
  // agents is dropped when the list is empty, and board is dropped when it is std::nullopt.
  WriteRecordsOmitEmpty(w, "agents", v.agents);
  WriteOptionalRecordOmitEmpty(w, "board", v.board);
  // last_event and error come after the nested board, and EndObject then closes the team object.
  w.FieldOmitEmpty("last_event", v.last_event).FieldOmitEmpty("error", v.error).EndObject();
}

// Reads the same fifteen keys in write order, with agents and board going through the list and
// optional-record helpers.
void ReadJson(json::ObjectReader& r, TeamPayload& out) {
  r.Get("team_id", out.team_id);
  r.Get("team_run_id", out.team_run_id);
  r.Get("definition_id", out.definition_id);
  r.Get("parent_session_id", out.parent_session_id);
  r.Get("parent_turn_id", out.parent_turn_id);
  r.Get("goal", out.goal);
  r.Get("status", out.status);
  r.Get("phase", out.phase);
  r.Get("review_cycle", out.review_cycle);
  r.Get("max_review_cycles", out.max_review_cycles);
  r.Get("current_agent_id", out.current_agent_id);
  ReadRecords(r, "agents", out.agents);
  ReadOptionalRecord(r, "board", out.board);
  r.Get("last_event", out.last_event);
  r.Get("error", out.error);
}

}  // namespace orvello::agent::event
