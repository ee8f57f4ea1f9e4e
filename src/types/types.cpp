/*
 * Gives each shared record a WriteJson and ReadJson pair, which the record helpers find by
 * argument-dependent lookup. Writers emit keys in a fixed order through json::Writer's chained
 * Field calls. They use the json_fields helpers for members that are raw JSON, a time, an optional
 * record, or a list that goes out as null when empty. Readers fetch each key from
 * json::ObjectReader and ignore the per-member return values, leaving any decode error on the
 * reader for the caller to check.
 */
#include "types/types.h"

#include "types/json_fields.h"

namespace orvello::types {

// All five keys are written even when empty or zero.
void WriteJson(json::Writer& w, const Attachment& v) {
  w.BeginObject()
      .Field("Name", v.name)
      .Field("MIMEType", v.mime_type)
      .Field("Size", v.size)
      .Field("Content", v.content)
      .Field("Encoding", v.encoding)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, Attachment& out) {
  r.Get("Name", out.name);
  r.Get("MIMEType", out.mime_type);
  r.Get("Size", out.size);
  r.Get("Content", out.content);
  r.Get("Encoding", out.encoding);
}

// args goes through WriteRaw, which writes valid JSON compacted, so {\n  "n": 1.50 } becomes
// {"n":1.50}; empty text becomes null and invalid text becomes a JSON string holding it.
void WriteJson(json::Writer& w, const ToolCall& v) {
  w.BeginObject().Field("id", v.id).Field("name", v.name);
  WriteRaw(w, "args", v.args);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, ToolCall& out) {
  r.Get("id", out.id);
  r.Get("name", out.name);
  // GetRaw keeps the member's source text, spacing included; compaction happens only when writing.
  r.GetRaw("args", out.args);
}

void WriteJson(json::Writer& w, const ToolSpec& v) {
  w.BeginObject().Field("name", v.name).Field("description", v.description);
  WriteRaw(w, "parameters", v.parameters);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, ToolSpec& out) {
  r.Get("name", out.name);
  r.Get("description", out.description);
  r.GetRaw("parameters", out.parameters);
}

// Args is a plain string here, not raw JSON, because a fragment such as {"pa is not valid JSON on
// its own.
void WriteJson(json::Writer& w, const ToolCallDelta& v) {
  w.BeginObject()
      .Field("Index", v.index)
      .Field("ID", v.id)
      .Field("Name", v.name)
      .Field("Args", v.args)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, ToolCallDelta& out) {
  r.Get("Index", out.index);
  r.Get("ID", out.id);
  r.Get("Name", out.name);
  r.Get("Args", out.args);
}

// Every count is left out when zero, so Usage{} writes {} and a Usage with only reasoning_tokens =
// 7 writes {"reasoning_tokens":7}.
void WriteJson(json::Writer& w, const Usage& v) {
  w.BeginObject()
      .FieldOmitEmpty("prompt_tokens", v.prompt_tokens)
      .FieldOmitEmpty("completion_tokens", v.completion_tokens)
      .FieldOmitEmpty("total_tokens", v.total_tokens)
      .FieldOmitEmpty("cached_prompt_tokens", v.cached_prompt_tokens)
      .FieldOmitEmpty("reasoning_tokens", v.reasoning_tokens)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, Usage& out) {
  r.Get("prompt_tokens", out.prompt_tokens);
  r.Get("completion_tokens", out.completion_tokens);
  r.Get("total_tokens", out.total_tokens);
  r.Get("cached_prompt_tokens", out.cached_prompt_tokens);
  r.Get("reasoning_tokens", out.reasoning_tokens);
}

// id is written even when empty; the other members are left out at their empty or zero value.
void WriteJson(json::Writer& w, const MemoryRef& v) {
  w.BeginObject()
      .Field("id", v.id)
      .FieldOmitEmpty("path", v.path)
      .FieldOmitEmpty("source", v.source)
      .FieldOmitEmpty("projection", v.projection)
      .FieldOmitEmpty("sha256", v.sha256)
      .FieldOmitEmpty("bytes", v.bytes)
      .FieldOmitEmpty("original_lines", v.original_lines)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, MemoryRef& out) {
  r.Get("id", out.id);
  r.Get("path", out.path);
  r.Get("source", out.source);
  r.Get("projection", out.projection);
  r.Get("sha256", out.sha256);
  r.Get("bytes", out.bytes);
  r.Get("original_lines", out.original_lines);
}

// duration_ms and exit_code are optionals: an engaged zero writes 0 and an empty one writes null,
// so zero stays distinct from unknown.
void WriteJson(json::Writer& w, const ToolResult& v) {
  w.BeginObject()
      .Field("ToolCallID", v.tool_call_id)
      .Field("TurnID", v.turn_id)
      .Field("ToolName", v.tool_name)
      .Field("Content", v.content)
      .Field("IsError", v.is_error)
      .Field("PermissionClass", v.permission_class);
  // Empty lists of paths and memory refs are written as null rather than [].
  WriteListOrNull(w, "AffectedPaths", v.affected_paths);
  w.Field("Truncated", v.truncated)
      .Field("DurationMS", v.duration_ms)
      .Field("ExitCode", v.exit_code);
  WriteRecordsOrNull(w, "MemoryRefs", v.memory_refs);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, ToolResult& out) {
  r.Get("ToolCallID", out.tool_call_id);
  r.Get("TurnID", out.turn_id);
  r.Get("ToolName", out.tool_name);
  r.Get("Content", out.content);
  r.Get("IsError", out.is_error);
  r.Get("PermissionClass", out.permission_class);
  r.Get("AffectedPaths", out.affected_paths);
  r.Get("Truncated", out.truncated);
  r.Get("DurationMS", out.duration_ms);
  r.Get("ExitCode", out.exit_code);
  // An absent key leaves memory_refs unchanged; null empties it.
  ReadRecords(r, "MemoryRefs", out.memory_refs);
}

// Keys are the field names, except reasoning_content, which is left out when empty.
void WriteJson(json::Writer& w, const Message& v) {
  w.BeginObject()
      .Field("ID", v.id)
      .Field("TurnID", v.turn_id)
      .Field("ClientMessageID", v.client_message_id)
      .Field("SessionID", v.session_id)
      .Field("Channel", v.channel)
      .Field("ChatID", v.chat_id)
      .Field("Role", v.role)
      .Field("Content", v.content)
      .FieldOmitEmpty("reasoning_content", v.reasoning_content);
  WriteRecordsOrNull(w, "Attachments", v.attachments);
  WriteRecordsOrNull(w, "ToolCalls", v.tool_calls);
  // An empty optional writes null, while an engaged Usage{} writes {}.
  WriteOptionalRecord(w, "ToolResult", v.tool_result);
  WriteOptionalRecord(w, "Usage", v.usage);
  w.Field("StreamFinalized", v.stream_finalized);
  // A default Time comes out as 0001-01-01T00:00:00Z.
  WriteTime(w, "CreatedAt", v.created_at);
  // An empty map writes null; a filled one writes an object in std::map key order.
  if (v.metadata.empty()) {
    w.Key("Metadata").Null();
  } else {
    w.Field("Metadata", v.metadata);
  }
  WriteRecordsOrNull(w, "MemoryRefs", v.memory_refs);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, Message& out) {
  r.Get("ID", out.id);
  r.Get("TurnID", out.turn_id);
  r.Get("ClientMessageID", out.client_message_id);
  r.Get("SessionID", out.session_id);
  r.Get("Channel", out.channel);
  r.Get("ChatID", out.chat_id);
  r.Get("Role", out.role);
  r.Get("Content", out.content);
  r.Get("reasoning_content", out.reasoning_content);
  ReadRecords(r, "Attachments", out.attachments);
  ReadRecords(r, "ToolCalls", out.tool_calls);
  // An absent key leaves the optional as it was, and null resets it.
  ReadOptionalRecord(r, "ToolResult", out.tool_result);
  ReadOptionalRecord(r, "Usage", out.usage);
  r.Get("StreamFinalized", out.stream_finalized);
  // Text that is not RFC 3339 records an error on the reader, so the whole decode fails.
  ReadTime(r, "CreatedAt", out.created_at);
  r.Get("Metadata", out.metadata);
  ReadRecords(r, "MemoryRefs", out.memory_refs);
}

void WriteJson(json::Writer& w, const Chunk& v) {
  // reasoning_delta is left out when empty; Delta and FinishReason are always written.
  w.BeginObject().Field("Delta", v.delta).FieldOmitEmpty("reasoning_delta", v.reasoning_delta);
  WriteOptionalRecord(w, "ToolCallDelta", v.tool_call_delta);
  w.Field("FinishReason", v.finish_reason);
  WriteOptionalRecord(w, "Usage", v.usage);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, Chunk& out) {
  r.Get("Delta", out.delta);
  r.Get("reasoning_delta", out.reasoning_delta);
  ReadOptionalRecord(r, "ToolCallDelta", out.tool_call_delta);
  r.Get("FinishReason", out.finish_reason);
  ReadOptionalRecord(r, "Usage", out.usage);
}

}  // namespace orvello::types
