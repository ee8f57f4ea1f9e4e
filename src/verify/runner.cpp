/*
 * Runs one case command for the verifier: the request is checked and its folder resolved inside
 * the workspace, the shell command runs under a time-out layered on the caller's context with both
 * streams captured up to kCapturedOutputLimit, and the outcome becomes a RawResult whose output is
 * stored through the optional artifact writer under fresh ids.
 */
#include "verify/runner.h"

#include "base/text.h"
#include "base/time.h"
#include "process/command.h"
#include "tools/builtin/sandbox.h"
#include "tools/builtin/shell.h"

namespace orvello::verify {

// Non-positive time-outs fall back to kDefaultRunTimeout and a null id generator to a
// RandomIDGenerator, so RunShell uses both without checks.
ShellRunner::ShellRunner(std::string workspace, Duration timeout,
                         std::shared_ptr<ArtifactWriter> artifacts,
                         std::shared_ptr<IDGenerator> ids)
    : workspace_(std::move(workspace)),
      timeout_(timeout > Duration::zero() ? timeout : kDefaultRunTimeout),
      artifacts_(std::move(artifacts)),
      ids_(ids != nullptr ? std::move(ids) : std::make_shared<RandomIDGenerator>()) {}

std::shared_ptr<ShellRunner> NewShellRunner(std::string workspace, Duration timeout,
                                            std::shared_ptr<ArtifactWriter> artifacts) {
  return std::make_shared<ShellRunner>(std::move(workspace), timeout, std::move(artifacts));
}

Result<RawResult> ShellRunner::RunShell(const ContextPtr& ctx, const ShellRequest& req) {
  if (text::TrimSpace(req.command).empty()) return Fail("command is required");
  const Duration timeout = req.timeout > Duration::zero() ? req.timeout : timeout_;
  auto dir = tools::builtin::Resolve(workspace_, req.cwd.empty() ? "." : req.cwd);
  if (!dir) return Fail(dir.error());

  RawResult out;
  out.started_at = Now();
  auto [run_ctx, cancel] = WithTimeout(ctx, timeout);
  // Calls cancel on every return below, releasing the time-out context once the run is over.
  struct Release {
    CancelFunc& fn;
    ~Release() { fn(); }
  } release{cancel};

  process::Command cmd = tools::builtin::ShellCommand(req.command);
  cmd.dir = *dir;
  cmd.stdout_to = process::Output::Capture(kCapturedOutputLimit);
  cmd.stderr_to = process::Output::Capture(kCapturedOutputLimit);
  process::RunResult run = process::Run(run_ctx, cmd);
  out.finished_at = Now();

  if (!run.error) {
    out.exit_code = 0;
  } else if (const auto* exit = As<process::ExitError>(*run.error)) {
    out.exit_code = exit->exit_code;
  } else {
    out.exit_code = 1;
  }
  // Only a run that the time-out cut short timed out; one that ended on its own just before
  // the deadline did not, and one the caller cancelled reports its own error.
  std::optional<Error> ended = run_ctx->Err();
  // Example: a 2s request whose sleep is cut off gives "command timed out after 2s"; if ctx itself
  // ended, the run's own error is kept instead.
  if (run.canceled && ended && Is(*ended, kDeadlineExceeded) && !ctx->Done()) {
    out.error = "command timed out after " + FormatDuration(timeout);
  } else if (run.error) {
    out.error = run.error->Message();
  }

  out.stdout_truncated = run.stdout_buf.Truncated();
  out.stderr_truncated = run.stderr_buf.Truncated();
  if (artifacts_ != nullptr) {
    const std::string id = ids_->New("va");
    // Written with ctx rather than run_ctx, which is past its deadline after a time-out, so a
    // timed-out run still keeps its output.
    if (auto stored = artifacts_->WriteArtifact(ctx, id + "_stdout", run.stdout_buf.Head())) {
      out.stdout_artifact_id = std::move(*stored);
    }
    if (auto stored = artifacts_->WriteArtifact(ctx, id + "_stderr", run.stderr_buf.Head())) {
      out.stderr_artifact_id = std::move(*stored);
    }
  }
  out.tool_call_id = ids_->New("vt");
  return out;
}

}  // namespace orvello::verify
