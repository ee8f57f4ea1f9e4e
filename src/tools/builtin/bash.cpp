/*
 * Runs a shell command for the caller, either in the foreground under a deadline or, when asked,
 * as a background task. Run decodes the arguments, rejects blank commands and resolves the working
 * folder against the workspace root. Background runs go to StartBackgroundBash before any timeout
 * applies. Foreground runs capture standard output and standard error with bounded buffers and
 * return an envelope with the exit code, both outputs, truncation counts and timing. Classify
 * decodes the same arguments leniently for the trust policy, passing a lazy probe that reads the
 * repository's git configuration only if the policy calls it.
 */
#include "tools/builtin/bash.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/text.h"
#include "process/command.h"
#include "tools/builtin/background.h"
#include "tools/builtin/git.h"
#include "tools/builtin/internal.h"
#include "tools/builtin/sandbox.h"
#include "tools/builtin/shell.h"
#include "tools/envelope.h"
#include "trustpolicy/trustpolicy.h"

namespace orvello::tools::builtin {

namespace {

constexpr std::string_view kName = "bash";
constexpr std::string_view kDescription =
    "Run a shell command for repository operations such as tests, builds, formatters, package "
    "scripts, and git. Prefer dedicated tools for reading, searching, editing, and writing "
    "files; keep commands focused and report failures precisely.";
constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("command":{"type":"string","description":"Shell command to run. Keep it focused, quote paths with spaces, and avoid destructive, network, deploy, commit, or push actions unless the user asked."},)"
    R"("cwd":{"type":"string","description":"Workspace-relative working directory. Defaults to configured cwd or workspace root; prefer this over cd chains."},)"
    R"("timeout_ms":{"type":"integer","minimum":1,"description":"Command timeout in milliseconds, capped by the runtime. Increase only for known slow tests/builds. Ignored when run_in_background is true."},)"
    R"("run_in_background":{"type":"boolean","description":"When true, start the command in the background and return immediately with task_id. Use for long-running servers, watchers, or commands whose output should be polled with bash_output. Defaults to false."})"
    R"(},"required":["command"],"additionalProperties":false})";
constexpr std::string_view kFailed = "bash failed";

// A timeout_ms of 0 (absent) or below 1 means "use the configured timeout".
struct BashArgs {
  std::string command;
  std::string cwd;
  int64_t timeout_ms = 0;
  bool run_in_background = false;
};

void ReadJson(json::ObjectReader& r, BashArgs& out) {
  r.Get("command", out.command);
  r.Get("cwd", out.cwd);
  r.Get("timeout_ms", out.timeout_ms);
  r.Get("run_in_background", out.run_in_background);
}

// A value below 1 keeps the configured timeout; anything else is capped at kBashMaxTimeout. E.g. 0
// gives the configured value, and a request above the cap gets the cap.
Duration EffectiveTimeout(int64_t timeout_ms, Duration configured) {
  if (timeout_ms < 1) return configured;
  constexpr int64_t kMaxMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(kBashMaxTimeout).count();
  return std::chrono::milliseconds(std::min(timeout_ms, kMaxMs));
}

// How long the classification may spend reading a repository's configuration.
constexpr Duration kGitConfigProbeTimeout = std::chrono::seconds(10);

// No error gives 0, an ExitError gives the process's own code, and any other error, such as
// failing to start, gives 1.
int64_t ExitCodeOf(const process::RunResult& r) {
  if (!r.error) return 0;
  if (const auto* exit = As<process::ExitError>(*r.error)) return exit->exit_code;
  return 1;
}

}  // namespace

// A zero or negative timeout falls back to kBashDefaultTimeout, so timeout_ is always positive.
BashTool::BashTool(std::string root, std::string cwd, Duration timeout)
    : root_(std::move(root)),
      cwd_(std::move(cwd)),
      timeout_(timeout > Duration::zero() ? timeout : kBashDefaultTimeout) {}

// Precedence is the call's cwd, then the configured cwd, then the root. The result may refer to
// given, so it must not outlive that argument.
const std::string& BashTool::WorkingFolderText(const std::string& given) const {
  return !given.empty() ? given : !cwd_.empty() ? cwd_ : root_;
}

std::string BashTool::Description() const { return std::string(kDescription); }
std::string BashTool::Name() const { return std::string(kName); }
std::string BashTool::Schema() const { return std::string(kSchema); }

ToolMetadata BashTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionShellWrite),
          .requires_workspace = true,
          .affects_paths = false};
}

PermissionAssessment BashTool::Classify(std::string_view args) const {
  // A field that does not decode stays empty; the call itself reports bad arguments.
  BashArgs a;
  (void)DecodeArgs(args, a);
  // The repository's configuration is read only for git commands that would otherwise read.
  auto git_config = [this, &a] {
    // Resolves the folder the same way Run does; a folder that does not resolve reports that no
    // programs run.
    auto dir = Resolve(root_, WorkingFolderText(a.cwd));
    if (!dir) return false;  // the command cannot run there
    // Bounds the probe to kGitConfigProbeTimeout, independently of any call context; cancel then
    // releases the timer.
    auto [ctx, cancel] = WithTimeout(Background(), kGitConfigProbeTimeout);
    const bool runs = RepositoryConfigRunsPrograms(ctx, *dir);
    cancel();
    return runs;
  };
  // The policy gets the raw cwd text, not the resolved folder.
  trustpolicy::ShellDecision d = trustpolicy::EvaluateShell(a.command, a.cwd, git_config);
  return {.permission_class = d.permission_class,
          .reason = d.reason,
          .affected_paths = {},
          .confirm = d.confirm,
          .summary = d.summary};
}

RunResult BashTool::Run(const ContextPtr& ctx, std::string_view args) {
  BashArgs a;
  if (Status st = DecodeArgs(args, a); !st) {
    return internal::ToolFailure(kFailed, "tool.invalid_args", st.error());
  }
  // A whitespace-only command counts as empty.
  if (text::TrimSpace(a.command).empty()) {
    return internal::ToolFailure(kFailed, "bash.empty_command", Error("command must not be empty"));
  }
  const std::string& cwd_text = WorkingFolderText(a.cwd);
  auto cwd = Resolve(root_, cwd_text);
  if (!cwd) {
    return internal::ToolFailure(kFailed, "path.resolve_failed", cwd.error(), {{"cwd", cwd_text}});
  }
  // Returns before the timeout is computed, so timeout_ms is ignored. The call's context is not
  // passed on, so cancelling the call does not end the task.
  if (a.run_in_background) return StartBackgroundBash(a.command, *cwd);

  const Duration timeout = EffectiveTimeout(a.timeout_ms, timeout_);
  auto [run_ctx, cancel] = WithTimeout(ctx, timeout);
  // Calls cancel on every return path, including early failures, so the deadline's resources are
  // always released.
  struct Release {
    CancelFunc& fn;
    ~Release() { fn(); }
  } release{cancel};

  process::Command cmd = ShellCommand(a.command);
  cmd.dir = *cwd;
  // Nothing a foreground command started outlives the call, not even what left its group.
  cmd.end_leftovers = true;
  // Both streams go to bounded captures; what does not fit is counted as omitted bytes instead of
  // being kept.
  cmd.stdout_to = LimitedCapture();
  cmd.stderr_to = LimitedCapture();

  // A steady clock keeps duration_ms unaffected by wall-clock changes.
  const auto started = std::chrono::steady_clock::now();
  process::RunResult r = process::Run(run_ctx, cmd);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  // Only a run that the deadline cut short (or never let start) timed out; one that ended on
  // its own just before the deadline did not.
  std::optional<Error> ended = run_ctx->Err();
  // A caller's cancellation also sets canceled but is not a deadline error, so it is not reported
  // as a timeout and its exit code comes from ExitCodeOf.
  const bool timed_out = r.canceled && ended && Is(*ended, kDeadlineExceeded);
  const int64_t exit_code = timed_out ? -1 : ExitCodeOf(r);
  const int64_t out_omitted = r.stdout_buf.OmittedBytes();
  const int64_t err_omitted = r.stderr_buf.OmittedBytes();
  const bool truncated = r.stdout_buf.Truncated() || r.stderr_buf.Truncated();
  nlohmann::json data = {
      {"command", a.command},
      {"cwd", *cwd},
      {"exit_code", exit_code},
      {"stdout", LimitedOutputString(r.stdout_buf)},
      {"stderr", LimitedOutputString(r.stderr_buf)},
      {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
      {"timed_out", timed_out},
      {"stdout_truncated", r.stdout_buf.Truncated()},
      {"stderr_truncated", r.stderr_buf.Truncated()},
      {"stdout_omitted_bytes", out_omitted},
      {"stderr_omitted_bytes", err_omitted},
      {"omitted_bytes", out_omitted + err_omitted},
      {"truncated", truncated},
  };

  // A timeout is reported ahead of r.error, because a command ended by the deadline usually has an
  // error as well.
  if (timed_out) {
    Error err("command timed out after " + FormatDuration(timeout));
    return {FailureWithData("command timed out: " + a.command, "bash.timed_out", err.Message(),
                            true, data),
            err};
  }
  if (r.error) {
    return {FailureWithData("command failed: " + a.command, "bash.exit_nonzero", r.error->Message(),
                            true, data),
            *r.error};
  }
  // A successful run still marks the envelope truncated when either stream lost bytes.
  return {SuccessTruncated("command succeeded: " + a.command, data, truncated), std::nullopt};
}

}  // namespace orvello::tools::builtin
