// The per-turn runtime-context block and the two git queries behind it.
#include "agent/runtime_context.h"

#include <time.h>

#include <cstdio>
#include <filesystem>

#include "agent/prompts.h"
#include "base/path.h"
#include "base/text.h"
#include "process/command.h"

namespace orvello::agent {
namespace {

// Upper bound on the git output that is kept, 64 KiB.
constexpr size_t kGitOutputCap = 64 * 1024;
// The status summary lists at most this many entries.
constexpr size_t kStatusEntries = 10;

// Uses the local time zone through the reentrant localtime_r. tm_year counts from 1900 and tm_mon
// from zero, hence the corrections.
std::string LocalDate() {
  time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return buf;
}

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// Splits on '\n'. The final segment is handled when find answers npos, because substr then takes
// the rest. Trimming also strips a '\r', so CRLF text works. An empty input gives an empty vector.
std::vector<std::string> nonEmptyLines(std::string_view text_in) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = text_in.find('\n');
    std::string_view line = text::TrimSpace(text_in.substr(0, at));
    if (!line.empty()) out.emplace_back(line);
    if (at == std::string_view::npos) return out;
    text_in.remove_prefix(at + 1);
  }
}

// The blank test uses the trimmed value, but a non-blank value is returned untrimmed, so " x "
// stays " x ".
std::string emptyDefault(std::string_view value, std::string_view fallback) {
  return std::string(text::TrimSpace(value).empty() ? fallback : value);
}

// Besides turning off fsmonitor, core.quotePath=false keeps non-ASCII paths as they are, and
// --no-optional-locks keeps read-only status from taking optional locks. GIT_TERMINAL_PROMPT=0
// keeps git from waiting on a credential prompt. LC_ALL=C keeps messages such as "fatal: not a git
// repository" in a fixed language. Standard error is merged into the output so that it ends up in
// the error text.
GitRun runGit(const ContextPtr& ctx, const std::string& dir, const std::vector<std::string>& args) {
  process::Command cmd;
  // The repository's own settings must not start programs while we only look at it.
  cmd.argv = {
      "git", "-c", "core.fsmonitor=false", "-c", "core.quotePath=false", "--no-optional-locks",
      "-C",  dir};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env_overrides = {{"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}};
  cmd.stdout_to = process::Output::Capture(kGitOutputCap, 0);
  cmd.stderr_to = process::Output::SameAsStdout();
  process::HideWindow(&cmd);  // a kill reaches everything git started
  process::RunResult r = process::Run(ctx, cmd);
  GitRun out{.output = std::string(text::TrimSpace(r.stdout_buf.String()))};
  // The error text is the run error plus the captured output. A non-repository gives "exit status
  // 128: fatal: not a git repository..."; a missing git has no output, leaving a trailing ": ".
  if (r.error) {
    std::string text = r.error->Message();
    text.append(": ").append(out.output);
    out.err = WrapText(*r.error, std::move(text));
  }
  return out;
}

// A blank workspace returns before any command runs. One deadline covers both commands, so if the
// branch query uses it up, the status query fails at once with the deadline error.
std::pair<std::string, std::string> gitRuntimeContext(const ContextPtr& ctx,
                                                      std::string_view workspace,
                                                      const RuntimeContextOptions& options) {
  if (text::TrimSpace(workspace).empty()) return {"", "unavailable (workspace not set)"};
  auto [git_ctx, cancel] = WithTimeout(ctx, options.git_deadline);
  const std::string dir(workspace);
  GitRun branch = runGit(git_ctx, dir, {"branch", "--show-current"});
  GitRun status = runGit(git_ctx, dir, {"status", "--short"});
  cancel();

  // Both failures are reported, separated by "; ". If only the status command failed, the branch
  // output is still returned.
  if (branch.err || status.err) {
    std::string summary = "unavailable (";
    if (branch.err) summary.append("branch: ").append(branch.err->Message());
    if (branch.err && status.err) summary += "; ";
    if (status.err) summary.append("status: ").append(status.err->Message());
    summary += ')';
    return {branch.err ? "" : branch.output, std::move(summary)};
  }
  std::vector<std::string> entries = nonEmptyLines(status.output);
  if (entries.empty()) return {branch.output, "clean"};
  // For example, thirteen changed entries are cut to the first ten, in git's order.
  if (entries.size() > kStatusEntries) entries.resize(kStatusEntries);
  std::string summary = "dirty; first changed files: ";
  summary += Joined(entries, "; ");
  return {branch.output, std::move(summary)};
}

// The workspace is trimmed, then made absolute against the current folder and cleaned, so "
// repo/./  " becomes the repository path. If absolute() fails, the trimmed text is kept. The OS
// line is fixed text.
std::string buildRuntimeContextBlock(const ContextPtr& ctx, std::string_view workspace,
                                     const RuntimeContextOptions& options) {
  std::string ws(text::TrimSpace(workspace));
  if (!ws.empty()) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(ws, ec);
    if (!ec) ws = path::Clean(abs.string());
  }
  auto [branch, status] = gitRuntimeContext(ctx, ws, options);
  std::string block = "Runtime context:\n- Workspace: ";
  block += emptyDefault(ws, "unknown");
  block += "\n- Date: ";
  block += LocalDate();
  block += "\n- Git branch: ";
  block += emptyDefault(branch, "unknown");
  block += "\n- Git status: ";
  block += status;
  block += "\n- OS: linux";
  return block;
}

// Turn ids are trimmed, so " t1 " and "t1" share a block, and every blank id shares the key "_".
std::string runtimeContextHookState::block(const ContextPtr& ctx, std::string_view turn_id,
                                           std::string_view workspace) {
  std::string_view trimmed = text::TrimSpace(turn_id);
  const std::string key(trimmed.empty() ? std::string_view("_") : trimmed);
  {
    std::lock_guard lock(mu_);
    if (auto it = turns_.find(key); it != turns_.end() && !it->second.empty()) return it->second;
  }
  // Built without the lock: git may take its whole deadline.
  std::string built = buildRuntimeContextBlock(ctx, workspace, options_);
  std::lock_guard lock(mu_);
  turns_[key] = built;
  return built;
}

// An event without a request gets an empty outcome, leaving the request as it was. Otherwise the
// request is copied and only the copy's system prompt changes, so the caller's request stays
// intact. The tests expect the trimmed prompt, a blank line, and then the block.
hooks::BeforeProviderRequestHandler runtimeContextHook(
    std::shared_ptr<runtimeContextHookState> state, std::string workspace) {
  return
      [state = std::move(state), workspace = std::move(workspace)](
          const ContextPtr& ctx,
          hooks::BeforeProviderRequestEvent event) -> Result<hooks::BeforeProviderRequestOutcome> {
        if (!event.request) return hooks::BeforeProviderRequestOutcome{};
        auto request = std::make_shared<provider::Request>(*event.request);
        request->system_prompt = appendEngineeringPrompt(
            request->system_prompt, state->block(ctx, event.turn_id, workspace));
        return hooks::BeforeProviderRequestOutcome{.request = std::move(request)};
      };
}

// Each installation gets a fresh state, so each bus keeps its own turn cache. The source option
// labels the handler as runtime context.
void InstallRuntimeContextHook(const hooks::HooksPtr& bus, std::string workspace,
                               RuntimeContextOptions options) {
  if (!bus) return;
  auto state = std::make_shared<runtimeContextHookState>(options);
  bus->OnBeforeProviderRequest(runtimeContextHook(std::move(state), std::move(workspace)),
                               {hooks::WithSource(std::string(hooks::kSourceRuntimeContext))});
}

}  // namespace orvello::agent
