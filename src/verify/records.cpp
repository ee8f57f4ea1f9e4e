#include "verify/records.h"

#include "types/json_fields.h"

namespace orvello::verify {

using types::ReadRecords;
using types::ReadTime;
using types::WriteRaw;
using types::WriteRawOmitEmpty;
using types::WriteRecordsOrNull;
using types::WriteTime;

void WriteJson(json::Writer& w, const Attempt& v) {
  w.BeginObject().Field("attempt", v.attempt);
  WriteRaw(w, "input", v.input);
  WriteRawOmitEmpty(w, "output", v.output);
  w.Field("status", v.status)
      .FieldOmitEmpty("tool_call_id", v.tool_call_id)
      .FieldOmitEmpty("exit_code", v.exit_code);
  WriteTime(w, "started_at", v.started_at);
  if (v.finished_at) WriteTime(w, "finished_at", *v.finished_at);
  w.FieldOmitEmpty("artifacts", v.artifacts).FieldOmitEmpty("error", v.error).EndObject();
}

void ReadJson(json::ObjectReader& r, Attempt& out) {
  r.Get("attempt", out.attempt);
  if (types::Present(r, "input")) r.GetRaw("input", out.input);
  if (types::Present(r, "output")) r.GetRaw("output", out.output);
  r.Get("status", out.status);
  r.Get("tool_call_id", out.tool_call_id);
  r.Get("exit_code", out.exit_code);
  ReadTime(r, "started_at", out.started_at);
  if (types::Present(r, "finished_at")) {
    Time t;
    if (ReadTime(r, "finished_at", t)) out.finished_at = t;
  }
  r.Get("artifacts", out.artifacts);
  r.Get("error", out.error);
}

void WriteJson(json::Writer& w, const CaseRecord& v) {
  w.BeginObject()
      .Field("id", v.id)
      .Field("task_id", v.task_id)
      .Field("kind", v.kind)
      .Field("status", v.status)
      .Field("required", v.required)
      .Field("max_attempts", v.max_attempts)
      .Field("workspace_revision", v.workspace_revision)
      .FieldOmitEmpty("target_files", v.target_files);
  WriteRecordsOrNull(w, "attempts", v.attempts);
  WriteTime(w, "created_at", v.created_at);
  WriteTime(w, "updated_at", v.updated_at);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, CaseRecord& out) {
  r.Get("id", out.id);
  r.Get("task_id", out.task_id);
  r.Get("kind", out.kind);
  r.Get("status", out.status);
  r.Get("required", out.required);
  r.Get("max_attempts", out.max_attempts);
  r.Get("workspace_revision", out.workspace_revision);
  r.Get("target_files", out.target_files);
  ReadRecords(r, "attempts", out.attempts);
  ReadTime(r, "created_at", out.created_at);
  ReadTime(r, "updated_at", out.updated_at);
}

void WriteJson(json::Writer& w, const ShellInput& v) {
  w.BeginObject()
      .Field("command", v.command)
      .FieldOmitEmpty("cwd", v.cwd)
      .FieldOmitEmpty("timeout_sec", v.timeout_sec)
      .FieldOmitEmpty("target_files", v.target_files)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, ShellInput& out) {
  r.Get("command", out.command);
  r.Get("cwd", out.cwd);
  r.Get("timeout_sec", out.timeout_sec);
  r.Get("target_files", out.target_files);
}

void WriteJson(json::Writer& w, const ShellOutput& v) {
  w.BeginObject()
      .Field("exit_code", v.exit_code)
      .FieldOmitEmpty("stdout_artifact_id", v.stdout_artifact_id)
      .FieldOmitEmpty("stderr_artifact_id", v.stderr_artifact_id)
      .FieldOmitEmpty("stdout_truncated", v.stdout_truncated)
      .FieldOmitEmpty("stderr_truncated", v.stderr_truncated)
      .FieldOmitEmpty("summary", v.summary)
      .FieldOmitEmpty("error", v.error)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, ShellOutput& out) {
  r.Get("exit_code", out.exit_code);
  r.Get("stdout_artifact_id", out.stdout_artifact_id);
  r.Get("stderr_artifact_id", out.stderr_artifact_id);
  r.Get("stdout_truncated", out.stdout_truncated);
  r.Get("stderr_truncated", out.stderr_truncated);
  r.Get("summary", out.summary);
  r.Get("error", out.error);
}

void WriteJson(json::Writer& w, const ShellRequest& v) {
  w.BeginObject()
      .Field("command", v.command)
      .FieldOmitEmpty("cwd", v.cwd)
      .FieldOmitEmpty("timeout_sec", v.timeout_sec)
      .EndObject();
}

void ReadJson(json::ObjectReader& r, ShellRequest& out) {
  r.Get("command", out.command);
  r.Get("cwd", out.cwd);
  r.Get("timeout_sec", out.timeout_sec);
}

Result<std::string> EncodeCaseFile(const CaseRecord& c) {
  auto compact = json::Encode(c);
  if (!compact) return compact;
  auto indented = json::Indent(*compact, "", "  ");
  if (!indented) return indented;
  indented->push_back('\n');
  return indented;
}

Result<std::string> EncodeCaseList(const std::vector<CaseRecord>& cases) {
  json::Writer w;
  w.BeginArray();
  for (const CaseRecord& c : cases) WriteJson(w, c);
  w.EndArray();
  return w.Finish();
}

}  // namespace orvello::verify
