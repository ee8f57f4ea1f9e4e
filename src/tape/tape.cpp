/*
 * Encodes and decodes tape entries and their five payload records as JSON, and builds entries from
 * domain values. Writers emit keys in a fixed order and use the OmitEmpty helpers to drop empty
 * optional fields; readers fetch each key by name. Each constructor converts its input to a
 * payload record and encodes it to text with json::Encode, then wraps that text in an Entry with
 * the kind and the current time from Now(). An entry therefore holds its payload as encoded JSON
 * text, which a caller decodes again with the matching payload type.
 */
#include "tape/tape.h"

namespace orvello::tape {

using types::ReadJsonMap;
using types::ReadRecords;
using types::ReadTime;
using types::WriteJsonMap;
using types::WriteRaw;
using types::WriteRecordsOmitEmpty;
using types::WriteTime;

void WriteJson(json::Writer& w, const Entry& v) {
  w.BeginObject().Field("kind", v.kind);
  // The payload text is embedded as a JSON value, not as a quoted string.
  WriteRaw(w, "payload", v.payload);
  WriteTime(w, "created_at", v.created_at);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, Entry& out) {
  r.Get("kind", out.kind);
  // The payload is taken as raw JSON text, so kind-specific decoding is left to the caller. An
  // unparsable created_at makes the whole Entry decode fail.
  r.GetRaw("payload", out.payload);
  ReadTime(r, "created_at", out.created_at);
}

void WriteJson(json::Writer& w, const MessagePayload& v) {
  w.BeginObject()
      .Field("id", v.id)
      .Field("turn_id", v.turn_id)
      .FieldOmitEmpty("client_message_id", v.client_message_id)
      .Field("session_id", v.session_id)
      .Field("channel", v.channel)
      .Field("chat_id", v.chat_id)
      .Field("role", v.role)
      .Field("content", v.content);
  // Empty vectors produce no key at all, as the golden line for an absent message shows.
  WriteRecordsOmitEmpty(w, "attachments", v.attachments);
  WriteRecordsOmitEmpty(w, "tool_calls", v.tool_calls);
  w.FieldOmitEmpty("metadata", v.metadata);
  // Written whenever the optional is present, even when every count is zero; a round trip keeps it
  // present.
  types::WriteOptionalRecordOmitEmpty(w, "usage", v.usage);
  w.FieldOmitEmpty("stream_finalized", v.stream_finalized);
  // Always written; a default time prints as 0001-01-01T00:00:00Z.
  WriteTime(w, "created_at", v.created_at);
  WriteRecordsOmitEmpty(w, "memory_refs", v.memory_refs);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, MessagePayload& out) {
  r.Get("id", out.id);
  r.Get("turn_id", out.turn_id);
  r.Get("client_message_id", out.client_message_id);
  r.Get("session_id", out.session_id);
  r.Get("channel", out.channel);
  r.Get("chat_id", out.chat_id);
  r.Get("role", out.role);
  r.Get("content", out.content);
  ReadRecords(r, "attachments", out.attachments);
  ReadRecords(r, "tool_calls", out.tool_calls);
  r.Get("metadata", out.metadata);
  types::ReadOptionalRecord(r, "usage", out.usage);
  r.Get("stream_finalized", out.stream_finalized);
  ReadTime(r, "created_at", out.created_at);
  ReadRecords(r, "memory_refs", out.memory_refs);
}

// is_error is always written. For duration_ms and exit_code, only absence omits the key, so a
// present 0 is still written.
void WriteJson(json::Writer& w, const ToolResultPayload& v) {
  w.BeginObject()
      .Field("tool_call_id", v.tool_call_id)
      .FieldOmitEmpty("turn_id", v.turn_id)
      .FieldOmitEmpty("tool_name", v.tool_name)
      .Field("content", v.content)
      .Field("is_error", v.is_error)
      .FieldOmitEmpty("permission_class", v.permission_class)
      .FieldOmitEmpty("affected_paths", v.affected_paths)
      .FieldOmitEmpty("truncated", v.truncated)
      .FieldOmitEmpty("duration_ms", v.duration_ms)
      .FieldOmitEmpty("exit_code", v.exit_code);
  WriteTime(w, "created_at", v.created_at);
  WriteRecordsOmitEmpty(w, "memory_refs", v.memory_refs);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, ToolResultPayload& out) {
  r.Get("tool_call_id", out.tool_call_id);
  r.Get("turn_id", out.turn_id);
  r.Get("tool_name", out.tool_name);
  r.Get("content", out.content);
  r.Get("is_error", out.is_error);
  r.Get("permission_class", out.permission_class);
  r.Get("affected_paths", out.affected_paths);
  r.Get("truncated", out.truncated);
  r.Get("duration_ms", out.duration_ms);
  r.Get("exit_code", out.exit_code);
  ReadTime(r, "created_at", out.created_at);
  ReadRecords(r, "memory_refs", out.memory_refs);
}

void WriteJson(json::Writer& w, const CompactPayload& v) {
  // summary, compacted_to and tokens_before are always written, even when zero or empty.
  w.BeginObject()
      .Field("summary", v.summary)
      .Field("compacted_to", v.compacted_to)
      .Field("tokens_before", v.tokens_before)
      .FieldOmitEmpty("tokens_after", v.tokens_after)
      .FieldOmitEmpty("trigger", v.trigger)
      .FieldOmitEmpty("focus", v.focus)
      .FieldOmitEmpty("model", v.model)
      .FieldOmitEmpty("context_window", v.context_window)
      .FieldOmitEmpty("summary_version", v.summary_version)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, CompactPayload& out) {
  r.Get("summary", out.summary);
  r.Get("compacted_to", out.compacted_to);
  r.Get("tokens_before", out.tokens_before);
  r.Get("tokens_after", out.tokens_after);
  r.Get("trigger", out.trigger);
  r.Get("focus", out.focus);
  r.Get("model", out.model);
  r.Get("context_window", out.context_window);
  r.Get("summary_version", out.summary_version);
}

void WriteJson(json::Writer& w, const AnchorPayload& v) {
  // The "state" key is always written: an object when present (an empty map gives {}), and null
  // when absent.
  w.BeginObject().Field("name", v.name).Key("state");
  if (v.state) {
    WriteJsonMap(w, *v.state);
  } else {
    w.Null();
  }
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, AnchorPayload& out) {
  r.Get("name", out.name);
  types::JsonMap state;
  // Three outcomes: a map sets the state; a present key holding no map, as with null, clears it; a
  // missing key leaves out.state as it was.
  if (ReadJsonMap(r, "state", state)) {
    out.state = std::move(state);
  } else if (r.Has("state")) {
    out.state.reset();  // null
  }
}

void WriteJson(json::Writer& w, const EventPayload& v) {
  w.BeginObject().Field("name", v.name);
  // An empty map and an absent one encode the same, so decoding cannot tell them apart.
  if (!v.data.empty()) {
    w.Key("data");
    WriteJsonMap(w, v.data);
  }
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, EventPayload& out) {
  r.Get("name", out.name);
  ReadJsonMap(r, "data", out.data);
}

namespace {

template <class T>
Result<Entry> NewEntry(std::string_view kind, const T& payload) {
  // An encoding failure is passed on unchanged; it is the only way a constructor fails.
  Result<std::string> text = json::Encode(payload);
  if (!text) return Fail(text.error());
  return Entry{EntryKind(kind), std::move(*text), Now()};
}

// reasoning_content and tool_result are not copied, so they never reach the tape.
MessagePayload PayloadOf(const types::Message& m) {
  return MessagePayload{
      .id = m.id,
      .turn_id = m.turn_id,
      .client_message_id = m.client_message_id,
      .session_id = m.session_id,
      .channel = m.channel,
      .chat_id = m.chat_id,
      .role = m.role,
      .content = m.content,
      .attachments = m.attachments,
      .tool_calls = m.tool_calls,
      .metadata = m.metadata,
      .usage = m.usage,
      .stream_finalized = m.stream_finalized,
      .created_at = m.created_at,
      .memory_refs = m.memory_refs,
  };
}

}  // namespace

Result<Entry> NewMessageEntry(const types::Message* message) {
  // nullptr gives a default payload, whose created_at is the zero time.
  return NewEntry(kKindMessage, message != nullptr ? PayloadOf(*message) : MessagePayload{});
}

Result<Entry> NewToolResultEntry(const types::ToolResult* result) {
  ToolResultPayload payload;
  if (result != nullptr) {
    // created_at is not taken from the result; it is set separately below.
    payload = ToolResultPayload{
        .tool_call_id = result->tool_call_id,
        .turn_id = result->turn_id,
        .tool_name = result->tool_name,
        .content = result->content,
        .is_error = result->is_error,
        .permission_class = result->permission_class,
        .affected_paths = result->affected_paths,
        .truncated = result->truncated,
        .duration_ms = result->duration_ms,
        .exit_code = result->exit_code,
        .memory_refs = result->memory_refs,
    };
  }
  // This is a separate clock read from the entry's own stamp in NewEntry; under a fixed clock the
  // two are equal.
  payload.created_at = Now();
  return NewEntry(kKindToolResult, payload);
}

Result<Entry> NewCompactEntryWithPayload(CompactPayload payload) {
  // Only 0 is replaced; a caller's 3 is written as 3.
  if (payload.summary_version == 0) payload.summary_version = 1;
  return NewEntry(kKindCompact, payload);
}

Result<Entry> NewAnchorEntry(std::string name, std::optional<types::JsonMap> state) {
  return NewEntry(kKindAnchor, AnchorPayload{std::move(name), std::move(state)});
}

Result<Entry> NewEventEntry(std::string name, types::JsonMap data) {
  return NewEntry(kKindEvent, EventPayload{std::move(name), std::move(data)});
}

}  // namespace orvello::tape
