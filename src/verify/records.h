// The records of verification: a case (one tracked, repeatable check of a task), its attempts,
// and the input and output of the "shell" kind, with their JSON forms.
//
// Keys are written in declaration order; members marked (e) are left out when empty. A present
// optional is written even when it holds zero (an attempt's exit code 0 is written).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orvello::verify {

// The state of a case or of one attempt. Named CaseStatus because Status is the package's
// error-or-nothing result type.
using CaseStatus = std::string;

inline constexpr std::string_view kStatusCreated = "created";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusPassed = "passed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusFailedFinal = "failed_final";
inline constexpr std::string_view kStatusBlocked = "blocked";

// The kind of a case; "shell" is the only one.
using Kind = std::string;

inline constexpr std::string_view kKindShell = "shell";

// One run, or one queued run, of a case.
struct Attempt {
  int64_t attempt = 0;               // 1, 2, 3, ...
  std::string input;                 // raw JSON, kind-specific (a ShellInput); null when empty
  std::string output;                // raw JSON, kind-specific (a ShellOutput); (e)
  CaseStatus status;                 // "created" while queued, then the run's judgement
  std::string tool_call_id;          // the runner's id of the run, "vt_..."; (e)
  std::optional<int64_t> exit_code;  // left out when absent
  Time started_at;                   // always written; the zero time for an attempt not run
  std::optional<Time> finished_at;   // left out when absent
  // "stdout" and "stderr" artifact ids, written in key order (stderr first); (e)
  std::map<std::string, std::string> artifacts;
  std::string error;  // (e)

  friend bool operator==(const Attempt&, const Attempt&) = default;
};

// One verification case. Its stored form is cases/<id>.json (see store.h).
struct CaseRecord {
  std::string id;       // "vc_" + 12 hex digits
  std::string task_id;  // the task (the agent's turn id) the case belongs to
  Kind kind;
  CaseStatus status;
  bool required = false;  // must pass before the final answer
  int64_t max_attempts = 0;
  std::string workspace_revision;         // the workspace revision when the case was created
  std::vector<std::string> target_files;  // (e)
  std::vector<Attempt> attempts;          // oldest first; null when empty
  Time created_at;
  Time updated_at;

  friend bool operator==(const CaseRecord&, const CaseRecord&) = default;
};

// The input of a "shell" case.
struct ShellInput {
  std::string command;                    // always written
  std::string cwd;                        // workspace-relative run folder; (e)
  int64_t timeout_sec = 0;                // (e)
  std::vector<std::string> target_files;  // (e)

  friend bool operator==(const ShellInput&, const ShellInput&) = default;
};

// The normalised result of a "shell" run.
struct ShellOutput {
  int64_t exit_code = 0;           // always written
  std::string stdout_artifact_id;  // (e)
  std::string stderr_artifact_id;  // (e)
  bool stdout_truncated = false;   // (e)
  bool stderr_truncated = false;   // (e)
  std::string summary;             // (e)
  std::string error;               // (e)

  friend bool operator==(const ShellOutput&, const ShellOutput&) = default;
};

// What a case asks of a runner.
struct ShellRequest {
  std::string command;
  std::string cwd;          // (e)
  Duration timeout{0};      // not written
  int64_t timeout_sec = 0;  // (e)

  friend bool operator==(const ShellRequest&, const ShellRequest&) = default;
};

// What a runner answers; in memory only.
struct RawResult {
  std::string tool_call_id;
  std::optional<int64_t> exit_code;
  std::string stdout_artifact_id;  // empty when no artifact was stored
  std::string stderr_artifact_id;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  Time started_at;    // UTC
  Time finished_at;   // UTC
  std::string error;  // empty when the run succeeded

  friend bool operator==(const RawResult&, const RawResult&) = default;
};

void WriteJson(json::Writer& w, const Attempt& v);
void ReadJson(json::ObjectReader& r, Attempt& out);
void WriteJson(json::Writer& w, const CaseRecord& v);
void ReadJson(json::ObjectReader& r, CaseRecord& out);
void WriteJson(json::Writer& w, const ShellInput& v);
void ReadJson(json::ObjectReader& r, ShellInput& out);
void WriteJson(json::Writer& w, const ShellOutput& v);
void ReadJson(json::ObjectReader& r, ShellOutput& out);
void WriteJson(json::Writer& w, const ShellRequest& v);
void ReadJson(json::ObjectReader& r, ShellRequest& out);

// The stored form of a case: its JSON indented by two spaces (nested raw input and output
// re-indented with the rest), followed by one line feed.
Result<std::string> EncodeCaseFile(const CaseRecord& c);

// Decodes a stored case and answers it when it belongs to task_id, else nothing. Every member
// is checked as by ReadJson (a damaged case of another task is still an error), but the raw
// input and output of another task's case are not copied out.
Result<std::optional<CaseRecord>> DecodeCaseOfTask(std::string_view text, std::string_view task_id);

// A JSON array of the cases, compact, each in its record form.
Result<std::string> EncodeCaseList(const std::vector<CaseRecord>& cases);

}  // namespace orvello::verify
