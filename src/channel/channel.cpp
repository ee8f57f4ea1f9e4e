/*
 * Turns the channel request and answer records into JSON and back, and looks up what a named
 * channel can render. Each WriteJson writes an object whose optional keys are dropped when empty,
 * while label, question, options and skipped are always written; each ReadJson reads the same keys
 * back into an existing record. The capability lookup goes through the map and a dynamic cast, so
 * channels without SurfaceCapability fall back to the default.
 */
#include "channel/channel.h"

#include "types/json_fields.h"

namespace orvello::channel {

Capabilities ResolveCapabilities(const std::map<std::string, ChannelPtr>& channels,
                                 const std::string& name, bool enabled) {
  // The enabled flag is checked before any lookup, so even a channel that can render UI reports
  // nothing when it is false.
  if (!enabled) return {};
  auto it = channels.find(name);
  if (it == channels.end()) return {};
  // A null entry in the map and a channel without SurfaceCapability both cast to null and give the
  // default Capabilities.
  auto surface = std::dynamic_pointer_cast<SurfaceCapability>(it->second);
  if (!surface) return {};
  return surface->SurfaceCapabilities();
}

void WriteJson(json::Writer& w, const TeamContext& v) {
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

void ReadJson(json::ObjectReader& r, TeamContext& out) {
  r.Get("team_id", out.team_id);
  r.Get("team_run_id", out.team_run_id);
  r.Get("agent_id", out.agent_id);
  r.Get("agent_name", out.agent_name);
  r.Get("agent_role", out.agent_role);
  r.Get("phase", out.phase);
  r.Get("task_id", out.task_id);
}

void WriteJson(json::Writer& w, const QuestionOption& v) {
  w.BeginObject()
      .FieldOmitEmpty("id", v.id)
      .Field("label", v.label)
      .FieldOmitEmpty("description", v.description)
      .FieldOmitEmpty("recommended", v.recommended)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, QuestionOption& out) {
  r.Get("id", out.id);
  r.Get("label", out.label);
  r.Get("description", out.description);
  r.Get("recommended", out.recommended);
}

void WriteJson(json::Writer& w, const AskQuestionRequest& v) {
  w.BeginObject()
      .FieldOmitEmpty("session_id", v.session_id)
      .FieldOmitEmpty("turn_id", v.turn_id)
      .Field("question", v.question);
  // Options are written even when empty, as an empty array; team_context is left out when it has
  // no value.
  types::WriteRecords(w, "options", v.options);
  w.FieldOmitEmpty("allow_free_text", v.allow_free_text);
  types::WriteOptionalRecordOmitEmpty(w, "team_context", v.team_context);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, AskQuestionRequest& out) {
  r.Get("session_id", out.session_id);
  r.Get("turn_id", out.turn_id);
  r.Get("question", out.question);
  types::ReadRecords(r, "options", out.options);
  r.Get("allow_free_text", out.allow_free_text);
  types::ReadOptionalRecord(r, "team_context", out.team_context);
}

void WriteJson(json::Writer& w, const AskQuestionResponse& v) {
  w.BeginObject()
      .FieldOmitEmpty("selected_option_id", v.selected_option_id)
      .FieldOmitEmpty("selected_label", v.selected_label)
      .FieldOmitEmpty("free_text", v.free_text)
      .Field("skipped", v.skipped)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, AskQuestionResponse& out) {
  r.Get("selected_option_id", out.selected_option_id);
  r.Get("selected_label", out.selected_label);
  r.Get("free_text", out.free_text);
  r.Get("skipped", out.skipped);
}

}  // namespace orvello::channel
