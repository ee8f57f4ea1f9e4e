/*
 * Builds agent event envelopes and maps them to and from JSON. WriteJson and ReadJson handle the
 * envelope's fields and keep the payload as raw JSON text. Both New variants stamp the current
 * time through NewWithPayloadText.
 */
#include "agent/event/event.h"

#include "types/json_fields.h"

namespace orvello::agent::event {

void WriteJson(json::Writer& w, const AgentEvent& v) {
  // id and parent_id are left out when empty. The payload is written raw, and the tests show an
  // empty one written as null.
  w.BeginObject()
      .Field("type", v.type)
      .FieldOmitEmpty("id", v.id)
      .FieldOmitEmpty("parent_id", v.parent_id);
  types::WriteTime(w, "timestamp", v.timestamp);
  types::WriteRaw(w, "payload", v.payload);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, AgentEvent& out) {
  r.Get("type", out.type);
  r.Get("id", out.id);
  r.Get("parent_id", out.parent_id);
  types::ReadTime(r, "timestamp", out.timestamp);
  r.GetRaw("payload", out.payload);
}

AgentEvent NewWithPayloadText(std::string type, std::string id, std::string parent_id,
                              std::string payload_json) {
  return AgentEvent{std::move(type), std::move(id), std::move(parent_id), Now(),
                    std::move(payload_json)};
}

Result<AgentEvent> New(std::string type, std::string id, std::string parent_id,
                       const std::map<std::string, std::string>& payload) {
  json::Writer w;
  w.BeginObject();
  // std::map iterates in ascending key order, so the object's keys come out sorted. A writer
  // failure is passed back unchanged.
  for (const auto& [key, value] : payload) w.Field(key, value);
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  return NewWithPayloadText(std::move(type), std::move(id), std::move(parent_id), std::move(*text));
}

}  // namespace orvello::agent::event
