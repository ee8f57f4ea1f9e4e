/*
 * Reads and writes verification records as JSON: attempts, cases, and the shell kind's input,
 * output and request. Writers emit keys in a fixed order and leave out empty members where asked.
 * The raw members of an attempt (input and output) are written as they are and read back in
 * compact form. A case file is the compact encoding re-indented. DecodeCaseOfTask checks the task
 * id before reading the rest, so only a matching case has its raw members copied out.
 */
#include "verify/records.h"

#include "types/json_fields.h"

namespace orvello::verify {

using types::ReadTime;
using types::WriteRaw;
using types::WriteRawOmitEmpty;
using types::WriteRecordsOrNull;
using types::WriteTime;

// input is always written, even when empty. output is left out when empty. A present exit code is
// written even when it is 0. started_at is always written, but finished_at only when set.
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

namespace {

// A raw member in its compact form (a stored case holds it indented); null reads as empty.
void ReadCompactRaw(json::ObjectReader& r, std::string_view key, std::string& out) {
  // An absent or null member leaves out unchanged.
  if (!types::Present(r, key)) return;
  std::string raw;
  r.GetRaw(key, raw);
  auto compact = json::Compact(raw);
  // If the text cannot be compacted, it is kept exactly as read.
  out = compact ? std::move(*compact) : std::move(raw);
}

// with_raw false leaves the raw members out: they take any JSON value, so skipping them
// changes no decode error, and copying them out is most of the cost of reading a case.
void ReadAttempt(json::ObjectReader& r, Attempt& out, bool with_raw) {
  r.Get("attempt", out.attempt);
  if (with_raw) {
    ReadCompactRaw(r, "input", out.input);
    ReadCompactRaw(r, "output", out.output);
  }
  r.Get("status", out.status);
  r.Get("tool_call_id", out.tool_call_id);
  r.Get("exit_code", out.exit_code);
  ReadTime(r, "started_at", out.started_at);
  // A finished_at that fails to read leaves the attempt without one.
  if (types::Present(r, "finished_at")) {
    Time t;
    if (ReadTime(r, "finished_at", t)) out.finished_at = t;
  }
  r.Get("artifacts", out.artifacts);
  r.Get("error", out.error);
}

// Members are read in the same order as they are written. with_raw passes through to every
// attempt.
void ReadCase(json::ObjectReader& r, CaseRecord& out, bool with_raw) {
  r.Get("id", out.id);
  r.Get("task_id", out.task_id);
  r.Get("kind", out.kind);
  r.Get("status", out.status);
  r.Get("required", out.required);
  r.Get("max_attempts", out.max_attempts);
  r.Get("workspace_revision", out.workspace_revision);
  r.Get("target_files", out.target_files);
  // For "attempts": null, ForEach is not taken as success, but the member is not Present either,
  // so the case gets an empty list; this matches the writer's null for no attempts. A present
  // array that fails to read leaves out.attempts untouched.
  if (r.Has("attempts")) {
    std::vector<Attempt> attempts;
    bool ok = r.ForEach("attempts", [&attempts, with_raw](json::ObjectReader& item) {
      Attempt a;
      ReadAttempt(item, a, with_raw);
      attempts.push_back(std::move(a));
    });
    if (ok || !types::Present(r, "attempts")) out.attempts = std::move(attempts);
  }
  ReadTime(r, "created_at", out.created_at);
  ReadTime(r, "updated_at", out.updated_at);
}

}  // namespace

// The public reader always copies the raw members.
void ReadJson(json::ObjectReader& r, Attempt& out) { ReadAttempt(r, out, true); }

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
  // An empty attempt list is written as null, not []; ReadCase maps null back to empty.
  WriteRecordsOrNull(w, "attempts", v.attempts);
  WriteTime(w, "created_at", v.created_at);
  WriteTime(w, "updated_at", v.updated_at);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, CaseRecord& out) { ReadCase(r, out, true); }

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

// Only timeout_sec is written; the Duration member never is.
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

// Encodes compactly first, then indents with no prefix and two spaces, so the nested raw input and
// output are re-indented too; either step's error is passed on.
Result<std::string> EncodeCaseFile(const CaseRecord& c) {
  auto compact = json::Encode(c);
  if (!compact) return compact;
  auto indented = json::Indent(*compact, "", "  ");
  if (!indented) return indented;
  indented->push_back('\n');
  return indented;
}

Result<std::optional<CaseRecord>> DecodeCaseOfTask(std::string_view text,
                                                   std::string_view task_id) {
  CaseRecord c;
  bool matches = false;
  // The whole case is always read, so a damaged case of another task still makes st fail. Only the
  // raw copying depends on matches, and matches also needs the reader to have no error yet.
  Status st = json::DecodeObject(text, {}, [&](json::ObjectReader& r) {
    std::string task;
    r.Get("task_id", task);
    matches = r.ok() && task == task_id;
    ReadCase(r, c, matches);
  });
  if (!st) return Fail(st.error());
  // A readable case of another task answers an empty optional, not an error.
  if (!matches) return std::optional<CaseRecord>();
  return std::optional<CaseRecord>(std::move(c));
}

// The array is compact; an empty list gives an empty array.
Result<std::string> EncodeCaseList(const std::vector<CaseRecord>& cases) {
  json::Writer w;
  w.BeginArray();
  for (const CaseRecord& c : cases) WriteJson(w, c);
  w.EndArray();
  return w.Finish();
}

}  // namespace orvello::verify
