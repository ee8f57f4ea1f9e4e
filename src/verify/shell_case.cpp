/*
 * Implements the shell case kind: input JSON is decoded into a ShellRequest and handed to a
 * Runner, the RawResult is normalized into ShellOutput JSON, and Judge reads that JSON back to
 * decide passed, failed or blocked.
 */
#include "verify/shell_case.h"

#include <algorithm>

#include "base/text.h"

namespace orvello::verify {

namespace {

// Seconds as a duration, held below the point where a deadline computed from it would
// overflow (a time-out of centuries means no time-out in practice).
Duration Seconds(int64_t sec) {
  // 100 years is 3,153,600,000 seconds; anything larger, up to the int64 maximum, is cut to this.
  constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(sec, kMaxSeconds));
}

}  // namespace

Result<ShellInput> DecodeShellInput(std::string_view input) {
  return json::Decode<ShellInput>(input, json::ReadOptions{.case_insensitive = true});
}

Execution ShellCase::Execute(const ContextPtr& ctx, std::string_view input, Runner& runner) {
  auto in = DecodeShellInput(input);
  if (!in) return {.result = std::nullopt, .error = in.error()};
  ShellRequest req{.command = in->command,
                   .cwd = in->cwd,
                   .timeout = Seconds(in->timeout_sec),
                   .timeout_sec = in->timeout_sec};
  auto result = runner.RunShell(ctx, req);
  if (!result) return {.result = std::nullopt, .error = result.error()};
  return {.result = std::move(*result), .error = std::nullopt};
}

CaseStatus ShellCase::Judge(const ContextPtr& ctx, std::string_view output) {
  auto out = json::Decode<ShellOutput>(output, json::ReadOptions{.case_insensitive = true});
  // Output that does not decode, for example an exit_code stored as text, is blocked rather than
  // failed.
  if (!out) return std::string(kStatusBlocked);
  if (out->exit_code != 0 || !out->error.empty()) return std::string(kStatusFailed);
  return std::string(kStatusPassed);
}

Kind ShellCase::GetKind() const { return std::string(kKindShell); }

Result<std::string> ShellCase::Normalize(const ContextPtr& ctx, const RawResult& raw) {
  ShellOutput out{.exit_code = raw.exit_code.value_or(1),
                  .stdout_artifact_id = raw.stdout_artifact_id,
                  .stderr_artifact_id = raw.stderr_artifact_id,
                  .stdout_truncated = raw.stdout_truncated,
                  .stderr_truncated = raw.stderr_truncated,
                  .summary = "",
                  .error = raw.error};
  // The error text wins as summary even when the exit code is 0; exit 0 with "context canceled" is
  // summarized by that error and Judge then fails it.
  if (!raw.error.empty()) {
    out.summary = raw.error;
  } else if (out.exit_code == 0) {
    out.summary = "command passed";
  } else {
    out.summary = "command exited with code " + std::to_string(out.exit_code);
  }
  return json::Encode(out);
}

orvello::Status ShellCase::ValidateInput(std::string_view input) {
  auto in = DecodeShellInput(input);
  if (!in) return Fail(in.error());
  // Checked after decoding, so a JSON null or an object without command fails here rather than in
  // the decoder.
  if (text::TrimSpace(in->command).empty()) return Fail("command is required");
  if (in->timeout_sec < 0) return Fail("timeout_sec must be non-negative");
  return Ok();
}

}  // namespace orvello::verify
