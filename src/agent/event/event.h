// Agent events: everything the user interface shows while an agent works travels as one
// envelope whose payload is the JSON text of a payload record (payloads.h).
#pragma once

#include <map>
#include <string>

#include "agent/event/payloads.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orvello::agent::event {

struct AgentEvent {
  std::string type;       // dotted lower case: "tool.call", "subagent.completed", ...
  std::string id;         // omitted when empty
  std::string parent_id;  // omitted when empty; emitters put the turn id here
  Time timestamp;         // when New built the event, UTC
  std::string payload;    // raw JSON of the payload record

  friend bool operator==(const AgentEvent&, const AgentEvent&) = default;
};

void WriteJson(json::Writer& w, const AgentEvent& v);
void ReadJson(json::ObjectReader& r, AgentEvent& out);

// The envelope of an already written payload, stamped with the current time (UTC). Type and
// ids are kept as given, empty ones too.
AgentEvent NewWithPayloadText(std::string type, std::string id, std::string parent_id,
                              std::string payload_json);

// Writes the payload (a record with a JSON form) and wraps it in an envelope; fails only
// when the payload has no JSON form, with the writer's error.
template <class T>
Result<AgentEvent> New(std::string type, std::string id, std::string parent_id, const T& payload) {
  auto text = json::Encode(payload);
  if (!text) return Fail(text.error());
  return NewWithPayloadText(std::move(type), std::move(id), std::move(parent_id), std::move(*text));
}

// A payload that is a map of texts (written as one JSON object, keys in ascending order).
Result<AgentEvent> New(std::string type, std::string id, std::string parent_id,
                       const std::map<std::string, std::string>& payload);

// Reads the event's payload into a T. Errors: "event payload is empty";
// "decode <type> payload: <parser's message>". A payload of null gives the empty record.
template <class T>
Result<T> DecodePayload(const AgentEvent& event) {
  if (event.payload.empty()) return Fail("event payload is empty");
  T out{};
  if (auto st = json::DecodeInto(event.payload, out); !st) {
    return Fail(Wrap(st.error(), "decode " + event.type + " payload"));
  }
  return out;
}

}  // namespace orvello::agent::event
