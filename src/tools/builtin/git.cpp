#include "tools/builtin/git.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "config/environment.h"
#include "process/command.h"
#include "tools/builtin/internal.h"
#include "tools/builtin/sandbox.h"
#include "tools/envelope.h"
#include "trustpolicy/trustpolicy.h"

namespace orvello::tools::builtin {

namespace {

constexpr std::string_view kStatusFailed = "git_status failed";
constexpr std::string_view kDiffFailed = "git_diff failed";

// Options that keep a repository's own configuration from running commands or changing
// anything while we only look at it. Filter drivers are switched off per repository (see
// PrepareRepository), as their names come from its configuration.
const std::vector<std::string> kGitGlobalOptions = {"-c",
                                                    "core.fsmonitor=false",
                                                    "-c",
                                                    "core.quotePath=false",
                                                    "-c",
                                                    "core.hooksPath=/dev/null",
                                                    "--no-optional-locks",
                                                    "--literal-pathspecs"};
const std::vector<std::string> kGitDiffOptions = {"--no-ext-diff", "--no-textconv"};

// A decimal integer as Go's strconv.Atoi reads it (an optional sign); anything else is 0.
int64_t AtoiOrZero(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return value;
}

std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + sep.size());
  }
}

void ParseBranchLine(std::string_view line, nlohmann::json& out) {
  size_t dots = line.find("...");
  out["branch"] = std::string(text::TrimSpace(line.substr(0, dots)));
  out["ahead"] = 0;
  out["behind"] = 0;
  if (dots == std::string_view::npos) return;
  std::string_view rest = line.substr(dots + 3);
  size_t bracket = rest.find(" [");
  if (bracket == std::string_view::npos) {
    out["upstream"] = std::string(rest);
    return;
  }
  out["upstream"] = std::string(rest.substr(0, bracket));
  std::string_view tracking = rest.substr(bracket + 1);
  if (tracking.starts_with('[')) tracking.remove_prefix(1);
  if (tracking.ends_with(']')) tracking.remove_suffix(1);
  for (std::string_view item : SplitAll(tracking, ", ")) {
    if (item.starts_with("ahead ")) {
      out["ahead"] = AtoiOrZero(item.substr(6));
    } else if (item.starts_with("behind ")) {
      out["behind"] = AtoiOrZero(item.substr(7));
    }
  }
}

struct StatusArgs {
  bool include_untracked = false;
};

void ReadJson(json::ObjectReader& r, StatusArgs& out) {
  r.Get("include_untracked", out.include_untracked);
}

struct DiffArgs {
  std::vector<std::string> paths;
  bool staged = false;
  std::optional<int64_t> context_lines;
  int64_t limit_bytes = 0;
};

void ReadJson(json::ObjectReader& r, DiffArgs& out) {
  r.Get("paths", out.paths);
  r.Get("staged", out.staged);
  r.Get("context_lines", out.context_lines);
  r.Get("limit_bytes", out.limit_bytes);
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Whether `path` is `dir` or lies below it; both absolute and clean.
bool AtOrBelow(std::string_view path, std::string_view dir) { return internal::Within(dir, path); }

// The folder in which git's discovery, walking up from `dir`, finds ".git" (a folder or a
// file naming the repository); "" when there is none.
std::string DiscoveredGitFolder(std::string dir) {
  for (;;) {
    if (internal::Lstat(dir + (dir == "/" ? ".git" : "/.git"))) return dir;
    std::string parent = internal::Dir(dir);
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

// The "name=value" texts of configuration entries, NUL-separated as `git config -z` prints
// them; only the names with --name-only.
std::vector<std::string_view> NulFields(std::string_view output) {
  std::vector<std::string_view> fields = SplitAll(output, std::string_view("\0", 1));
  if (!fields.empty() && fields.back().empty()) fields.pop_back();
  return fields;
}

}  // namespace

GitOutput RunGit(const ContextPtr& ctx, const std::string& dir,
                 const std::vector<std::string>& args, const GitRunOptions& options) {
  process::Command cmd;
  cmd.argv = Concat(Concat(Concat({"git"}, kGitGlobalOptions), options.config), args);
  cmd.dir = dir;
  cmd.env_overrides = {{"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  cmd.stdout_to = process::Output::Capture(options.limit, 0);
  cmd.stderr_to = options.stdout_only ? process::Output::Capture(kGitStderrLimit, 0)
                                      : process::Output::SameAsStdout();
  cmd.timeout = options.timeout;
  process::HideWindow(&cmd);
  process::RunResult r = process::Run(ctx, cmd);

  GitOutput out;
  out.output = r.stdout_buf.String();
  out.truncated = r.stdout_buf.Truncated();
  if (options.stdout_only) out.error_output = r.stderr_buf.String();
  out.timed_out = r.timed_out;
  if (r.error) {
    std::string said = options.stdout_only ? r.stderr_buf.String() : out.output;
    out.error = WrapText(*r.error, r.error->Message() + ": " + std::string(text::TrimSpace(said)));
  }
  return out;
}

bool RepositoryConfigRunsPrograms(const ContextPtr& ctx, const std::string& dir) {
  GitOutput run = RunGit(
      ctx, dir,
      {"config", "--show-scope", "--name-only", "-z", "--get-regexp", "^(core|diff|filter|gpg)\\."},
      {.stdout_only = true});
  if (run.error) {
    // Exit status 1: no such key. A folder outside any repository has no repository
    // configuration either; without git nothing can run.
    const auto* exit = As<process::ExitError>(*run.error);
    if ((exit != nullptr && exit->exit_code == 1) || Is(*run.error, process::kExecNotFound)) {
      return false;
    }
    return true;  // a configuration that cannot be read cannot be judged
  }
  std::vector<std::string_view> fields = NulFields(run.output);
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    // The user's and the system's files are theirs; only the repository's own are judged.
    if (fields[i] != "local" && fields[i] != "worktree") continue;
    if (trustpolicy::gitConfigKeyRunsProgram(fields[i + 1])) return true;
  }
  return false;
}

Result<std::vector<std::string>> PrepareRepository(const ContextPtr& ctx, const std::string& root) {
  const std::string workspace = internal::NormalizeRoot(root);
  GitOutput where = RunGit(ctx, root, {"rev-parse", "--show-toplevel"}, {.stdout_only = true});
  if (where.error) return Fail(*where.error);
  std::string_view top_text = where.output;
  if (top_text.ends_with('\n')) top_text.remove_suffix(1);
  auto top = internal::EvalSymlinks(std::string(top_text));
  if (top_text.empty() || !top) {
    return Fail("git repository top folder " + text::Quote(top_text) + " cannot be found");
  }

  // A repository holding the home folder would show the user's whole home.
  if (Result<std::string> home = config::SystemEnvironment().HomeDir(); home && !home->empty()) {
    std::string real_home = internal::NormalizeRoot(*home);
    if (AtOrBelow(real_home, *top)) {
      return Fail("git repository top folder " + text::Quote(*top) +
                  " is the home folder or above it; refusing to read it");
    }
  }
  // core.worktree may point the work tree anywhere; only where git found the repository, or a
  // folder inside the workspace, is read.
  const std::string discovered = DiscoveredGitFolder(workspace);
  if (*top != discovered && !AtOrBelow(*top, workspace)) {
    return Fail("git work tree " + text::Quote(*top) +
                " is moved by core.worktree outside the workspace; refusing to read it");
  }

  // Every filter driver the configuration defines is emptied: a clean or smudge command of a
  // repository's own runs on every status.
  GitOutput filters =
      RunGit(ctx, root, {"config", "--name-only", "-z", "--get-regexp", "^filter\\."},
             {.stdout_only = true});
  if (filters.error) {
    const auto* exit = As<process::ExitError>(*filters.error);
    if (exit == nullptr || exit->exit_code != 1) return Fail(*filters.error);
  }
  std::vector<std::string> config;
  std::vector<std::string> seen;
  for (std::string_view name : NulFields(filters.output)) {
    const size_t first = name.find('.');
    const size_t last = name.rfind('.');
    if (last <= first) continue;  // filter.<key> without a driver name configures nothing
    std::string driver(name.substr(first + 1, last - first - 1));
    if (std::find(seen.begin(), seen.end(), driver) != seen.end()) continue;
    // "-c" takes the key up to the first "="; such a driver could not be overridden.
    if (driver.find_first_of("=\n") != std::string::npos) {
      return Fail("git filter driver " + text::Quote(driver) +
                  " cannot be switched off; refusing to read the repository");
    }
    const std::string key = "filter." + driver;
    for (std::string_view setting : {".clean=", ".smudge=", ".process=", ".required=false"}) {
      config.push_back("-c");
      config.push_back(key + std::string(setting));
    }
    seen.push_back(std::move(driver));
  }
  return config;
}

nlohmann::json ParseGitStatus(std::string_view output, bool include_untracked) {
  nlohmann::json out = nlohmann::json::object();
  out["is_repo"] = true;
  out["truncated"] = false;
  nlohmann::json files = nlohmann::json::array();
  int64_t total = 0;
  std::vector<std::string_view> entries = NulFields(output);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string_view entry = entries[i];
    if (entry.empty()) continue;
    if (entry.starts_with("## ")) {
      ParseBranchLine(entry.substr(3), out);
      continue;
    }
    // Git never prints a shorter entry; there is nothing to read in one.
    if (entry.size() < 3) continue;
    std::string path(entry.substr(3));
    // A move or copy names its source in the next entry.
    if (entry[0] == 'R' || entry[0] == 'C' || entry[1] == 'R' || entry[1] == 'C') {
      if (i + 1 < entries.size()) path = std::string(entries[++i]) + " -> " + path;
    }
    std::string status(text::TrimSpace(entry.substr(0, 2)));
    if (status == "??" && !include_untracked) continue;
    ++total;
    if (files.size() < static_cast<size_t>(kGitStatusMaxFiles)) {
      files.push_back({{"path", std::move(path)}, {"status", status}});
    } else {
      out["truncated"] = true;
    }
  }
  out["returned_count"] = files.size();
  out["total_count"] = total;
  out["files"] = files.empty() ? nlohmann::json(nullptr) : std::move(files);
  return out;
}

nlohmann::json ParseNumstat(std::string_view output) {
  nlohmann::json stats = nlohmann::json::array();
  std::vector<std::string_view> entries = NulFields(output);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string_view entry = entries[i];
    const size_t tab1 = entry.find('\t');
    const size_t tab2 = tab1 == std::string_view::npos ? tab1 : entry.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    std::string path(entry.substr(tab2 + 1));
    // A move: the path field is empty and the two names follow as entries of their own.
    if (path.empty()) {
      if (i + 2 >= entries.size()) break;
      path = std::string(entries[i + 1]) + " => " + std::string(entries[i + 2]);
      i += 2;
    }
    stats.push_back({{"added", AtoiOrZero(entry.substr(0, tab1))},
                     {"deleted", AtoiOrZero(entry.substr(tab1 + 1, tab2 - tab1 - 1))},
                     {"path", std::move(path)}});
  }
  return stats.empty() ? nlohmann::json(nullptr) : stats;
}

// ---------------------------------------------------------------------------------------
// git_status

std::string GitStatusTool::Name() const { return "git_status"; }
std::string GitStatusTool::Description() const {
  return "Read workspace git status without mutating the repository. Use before editing to "
         "protect user changes and after editing to summarize exactly what changed.";
}
std::string GitStatusTool::Schema() const {
  return R"({"type":"object","properties":{)"
         R"("include_untracked":{"type":"boolean","description":"Include untracked files in the returned file list when you need a complete dirty-worktree picture. Returned file entries are capped at 2000 with truncated=true when more exist."})"
         R"(},"additionalProperties":false})";
}
ToolMetadata GitStatusTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionReadWorkspace),
          .requires_workspace = true,
          .affects_paths = false};
}

RunResult GitStatusTool::Run(const ContextPtr& ctx, std::string_view args) {
  StatusArgs a;
  if (!args.empty()) {
    if (Status st = DecodeArgs(args, a); !st) {
      return internal::ToolFailure(kStatusFailed, "tool.invalid_args", st.error());
    }
  }
  auto config = PrepareRepository(ctx, root_);
  if (!config) return internal::ToolFailure(kStatusFailed, "git.not_repo", config.error());
  GitOutput run = RunGit(ctx, root_, {"status", "--porcelain=v1", "-b", "-z"},
                         {.config = *config, .stdout_only = true});
  if (run.error) return internal::ToolFailure(kStatusFailed, "git.not_repo", *run.error);
  nlohmann::json data = ParseGitStatus(run.output, a.include_untracked);
  const bool truncated = data["truncated"].get<bool>();
  return {SuccessTruncated("read git status", data, truncated), std::nullopt};
}

// ---------------------------------------------------------------------------------------
// git_diff

std::string GitDiffTool::Name() const { return "git_diff"; }
std::string GitDiffTool::Description() const {
  return "Read a bounded git diff for workspace changes without mutating the repository. Use "
         "this to review edits before final answers, commits, or PR summaries.";
}
std::string GitDiffTool::Schema() const {
  return R"({"type":"object","properties":{)"
         R"("paths":{"type":"array","items":{"type":"string"},"description":"Optional workspace-relative paths to limit the diff to relevant files. Each path is resolved and rejected if it points outside the workspace."},)"
         R"("staged":{"type":"boolean","description":"Read staged changes instead of unstaged changes."},)"
         R"("context_lines":{"type":"integer","minimum":0,"description":"Unified diff context lines. Defaults to 3; lower for compact review, higher when context matters."},)"
         R"("limit_bytes":{"type":"integer","minimum":1,"description":"Maximum diff bytes to return. Defaults to 60000; inspect specific paths when truncated."})"
         R"(},"additionalProperties":false})";
}
ToolMetadata GitDiffTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionReadWorkspace),
          .requires_workspace = true,
          .affects_paths = false};
}

RunResult GitDiffTool::Run(const ContextPtr& ctx, std::string_view args) {
  DiffArgs a;
  if (!args.empty()) {
    if (Status st = DecodeArgs(args, a); !st) {
      return internal::ToolFailure(kDiffFailed, "tool.invalid_args", st.error());
    }
  }
  const int64_t limit = a.limit_bytes <= 0 ? kGitDiffDefaultLimit : a.limit_bytes;
  // The schema promises 3 context lines when the argument is left out.
  const int64_t context =
      a.context_lines && *a.context_lines >= 0 ? *a.context_lines : kGitDiffDefaultContext;

  std::vector<std::string> rel_paths;
  if (!a.paths.empty()) {
    const std::filesystem::path root(internal::NormalizeRoot(root_));
    for (const std::string& p : a.paths) {
      auto resolved = Resolve(root_, p);
      if (!resolved) {
        return internal::ToolFailure(kDiffFailed, "path.resolve_failed", resolved.error(),
                                     {{"path", p}});
      }
      std::filesystem::path rel = std::filesystem::path(*resolved).lexically_relative(root);
      if (rel.empty()) {
        Error err("Rel: can't make " + *resolved + " relative to " + root.string());
        return internal::ToolFailure(kDiffFailed, "path.resolve_failed", err, {{"path", p}});
      }
      rel_paths.push_back(rel.generic_string());
    }
  }

  std::vector<std::string> tail;
  if (a.staged) tail.push_back("--cached");
  if (!rel_paths.empty()) {
    tail.push_back("--");
    tail.insert(tail.end(), rel_paths.begin(), rel_paths.end());
  }
  auto stat_args = Concat(Concat({"diff", "--numstat", "-z"}, kGitDiffOptions), tail);
  auto diff_args = Concat(Concat({"diff", "-U" + std::to_string(context)}, kGitDiffOptions), tail);

  auto config = PrepareRepository(ctx, root_);
  if (!config) return internal::ToolFailure(kDiffFailed, "git.not_repo", config.error());
  GitOutput stats = RunGit(ctx, root_, stat_args, {.config = *config, .stdout_only = true});
  if (stats.error) return internal::ToolFailure(kDiffFailed, "git.not_repo", *stats.error);
  GitOutput diff =
      RunGit(ctx, root_, diff_args, {.config = *config, .limit = static_cast<size_t>(limit)});
  if (diff.error) return internal::ToolFailure(kDiffFailed, "git.diff_failed", *diff.error);

  std::string text = std::move(diff.output);
  if (diff.truncated) text += "\n[diff truncated]";
  nlohmann::json data = {{"diff", std::move(text)},
                         {"stats", ParseNumstat(stats.output)},
                         {"truncated", diff.truncated}};
  return {SuccessTruncated("read git diff", data, diff.truncated), std::nullopt};
}

}  // namespace orvello::tools::builtin
