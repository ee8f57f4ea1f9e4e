/*
 * Turns the session, history, attachment and command records into JSON, and reads attachments
 * back. HistoryMessage writes its tool calls inline and hands usage and tool_result to
 * types::WriteRecord, while SessionLoadView nests messages and warnings by calling the per-type
 * writers in turn. Optional and empty members are dropped through explicit checks or
 * FieldOmitEmpty, while messages is always written as an array.
 */
#include "desktop/views/sessions.h"

#include "types/json_fields.h"

namespace orvello::desktop::views {

void WriteJson(json::Writer& w, const SessionSummary& v) {
  w.BeginObject()
      .Field("id", v.id)
      .Field("title", v.title)
      .Field("workspace", v.workspace)
      .Field("last_activity", v.last_activity)
      .Field("message_count", v.message_count)
      .EndObject();
}

void WriteJson(json::Writer& w, const RecoveryWarningView& v) {
  // FieldOmitEmpty drops line when it is 0, the value given for an unknown line number.
  w.BeginObject().FieldOmitEmpty("line", v.line).Field("message", v.message).EndObject();
}

void WriteJson(json::Writer& w, const HistoryToolCall& v) {
  w.BeginObject().Field("id", v.id).Field("name", v.name);
  // WriteRawOmitEmpty puts args in as raw JSON text, not as a quoted string, and leaves the key
  // out when args is empty.
  types::WriteRawOmitEmpty(w, "args", v.args);
  w.EndObject();
}

void WriteJson(json::Writer& w, const HistoryToolResult& v) {
  w.BeginObject()
      .Field("tool_call_id", v.tool_call_id)
      .Field("status", v.status)
      .Field("result", v.result)
      .FieldOmitEmpty("permission_class", v.permission_class);
  if (!v.affected_paths.empty()) w.Field("affected_paths", v.affected_paths);
  w.FieldOmitEmpty("truncated", v.truncated);
  // These are written only when set, so an exit code of 0 that is present still appears.
  if (v.duration_ms) w.Field("duration_ms", *v.duration_ms);
  if (v.exit_code) w.Field("exit_code", *v.exit_code);
  w.EndObject();
}

void WriteJson(json::Writer& w, const HistoryMessage& v) {
  w.BeginObject()
      .Field("id", v.id)
      .Field("session_id", v.session_id)
      .Field("turn_id", v.turn_id)
      .Field("role", v.role)
      .Field("content", v.content);
  if (v.usage) types::WriteRecord(w, "usage", *v.usage);
  if (!v.tool_calls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const HistoryToolCall& c : v.tool_calls) WriteJson(w, c);
    w.EndArray();
  }
  if (v.tool_result) types::WriteRecord(w, "tool_result", *v.tool_result);
  // created_at comes after the optional members and closes the object.
  w.Field("created_at", v.created_at).EndObject();
}

void WriteJson(json::Writer& w, const SessionLoadView& v) {
  // messages is opened without a check, so an empty history gives "messages":[].
  w.BeginObject().Key("messages").BeginArray();
  for (const HistoryMessage& m : v.messages) WriteJson(w, m);
  w.EndArray();
  if (!v.warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const RecoveryWarningView& warning : v.warnings) WriteJson(w, warning);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(json::Writer& w, const LocalFileAttachment& v) {
  w.BeginObject()
      .Field("name", v.name)
      .Field("path", v.path)
      .Field("size", v.size)
      .Field("mime_type", v.mime_type)
      .Field("content", v.content)
      .Field("encoding", v.encoding)
      .Field("confirmed", v.confirmed)
      .Field("supported", v.supported)
      .FieldOmitEmpty("support_error", v.support_error)
      .EndObject();
}

// Reads back the same nine keys that WriteJson writes.
void ReadJson(json::ObjectReader& r, LocalFileAttachment& out) {
  r.Get("name", out.name);
  r.Get("path", out.path);
  r.Get("size", out.size);
  r.Get("mime_type", out.mime_type);
  r.Get("content", out.content);
  r.Get("encoding", out.encoding);
  r.Get("confirmed", out.confirmed);
  r.Get("supported", out.supported);
  r.Get("support_error", out.support_error);
}

void WriteJson(json::Writer& w, const SlashResult& v) {
  w.BeginObject()
      .Field("output", v.output)
      .Field("close_session", v.close_session)
      .Field("submitted_message", v.submitted_message)
      .EndObject();
}

void WriteJson(json::Writer& w, const CommandMetaView& v) {
  w.BeginObject().Field("name", v.name);
  // WriteListOrNull writes an empty aliases list as null instead of [].
  types::WriteListOrNull(w, "aliases", v.aliases);
  w.Field("args", v.args).Field("desc", v.desc).EndObject();
}

}  // namespace orvello::desktop::views
