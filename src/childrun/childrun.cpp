/*
 * Reads and writes child-run records, results and events as JSON objects, using the same keys on
 * both sides. The writers leave optional fields out when empty, while ReadJson asks for every key.
 * Times go through the shared types helpers, and details is handled as raw JSON.
 */
#include "childrun/childrun.h"

#include "types/json_fields.h"

namespace orvello::childrun {

void WriteJson(json::Writer& w, const Record& v) {
  w.BeginObject()
      .Field("id", v.id)
      .Field("kind", v.kind)
      .Field("parent_session_id", v.parent_session_id)
      .Field("parent_turn_id", v.parent_turn_id)
      .Field("status", v.status)
      .Field("workspace", v.workspace)
      .FieldOmitEmpty("worktree", v.worktree)
      .FieldOmitEmpty("branch", v.branch)
      .FieldOmitEmpty("worktree_parent", v.worktree_parent)
      .FieldOmitEmpty("sessions", v.sessions);
  // Times use the shared helpers instead of Field, so their text form is the one ReadTime reads
  // back.
  types::WriteTime(w, "started_at", v.started_at);
  types::WriteTime(w, "updated_at", v.updated_at);
  w.FieldOmitEmpty("error", v.error).EndObject();
}

void ReadJson(json::ObjectReader& r, Record& out) {
  r.Get("id", out.id);
  r.Get("kind", out.kind);
  r.Get("parent_session_id", out.parent_session_id);
  r.Get("parent_turn_id", out.parent_turn_id);
  r.Get("status", out.status);
  r.Get("workspace", out.workspace);
  r.Get("worktree", out.worktree);
  r.Get("branch", out.branch);
  r.Get("worktree_parent", out.worktree_parent);
  r.Get("sessions", out.sessions);
  types::ReadTime(r, "started_at", out.started_at);
  types::ReadTime(r, "updated_at", out.updated_at);
  r.Get("error", out.error);
}

void WriteJson(json::Writer& w, const Result& v) {
  w.BeginObject()
      .Field("status", v.status)
      .FieldOmitEmpty("summary", v.summary)
      .FieldOmitEmpty("error", v.error);
  // details goes out as raw JSON, not a quoted string, and is left out when empty.
  types::WriteRawOmitEmpty(w, "details", v.details);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, Result& out) {
  r.Get("status", out.status);
  r.Get("summary", out.summary);
  r.Get("error", out.error);
  // Raw details are read only when the key is present, so a missing key leaves out.details as it
  // was.
  if (types::Present(r, "details")) r.GetRaw("details", out.details);
}

void WriteJson(json::Writer& w, const Event& v) {
  w.BeginObject().Field("type", v.type).FieldOmitEmpty("note", v.note).EndObject();
}

void ReadJson(json::ObjectReader& r, Event& out) {
  r.Get("type", out.type);
  r.Get("note", out.note);
}

}  // namespace orvello::childrun
