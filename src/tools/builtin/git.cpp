#include "tools/builtin/git.h"

#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "process/command.h"
#include "tools/builtin/internal.h"
#include "tools/builtin/sandbox.h"
#include "tools/envelope.h"

namespace orvello::tools::builtin {

namespace {

constexpr std::string_view kStatusFailed = "git_status failed";
constexpr std::string_view kDiffFailed = "git_diff failed";

// Options that keep a repository's own configuration from running commands or changing
// anything while we only look at it.
const std::vector<std::string> kGitGlobalOptions = {"-c",
                                                    "core.fsmonitor=false",
                                                    "-c",
                                                    "core.quotePath=false",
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

}  // namespace

GitOutput RunGit(const ContextPtr& ctx, const std::string& dir,
                 const std::vector<std::string>& args, size_t limit) {
  process::Command cmd;
  cmd.argv = Concat(Concat({"git"}, kGitGlobalOptions), args);
  cmd.dir = dir;
  cmd.env_overrides = {{"GIT_TERMINAL_PROMPT", "0"}, {"LC_ALL", "C"}};
  cmd.stdout_to = process::Output::Capture(limit, 0);
  cmd.stderr_to = process::Output::SameAsStdout();
  process::HideWindow(&cmd);
  process::RunResult r = process::Run(ctx, cmd);

  GitOutput out;
  out.output = r.stdout_buf.String();
  out.truncated = r.stdout_buf.Truncated();
  if (r.error) {
    out.error =
        WrapText(*r.error, r.error->Message() + ": " + std::string(text::TrimSpace(out.output)));
  }
  return out;
}

nlohmann::json ParseGitStatus(std::string_view output, bool include_untracked) {
  nlohmann::json out = nlohmann::json::object();
  out["is_repo"] = true;
  out["truncated"] = false;
  while (output.ends_with('\n')) output.remove_suffix(1);
  nlohmann::json files = nlohmann::json::array();
  int64_t total = 0;
  for (std::string_view line : SplitAll(output, "\n")) {
    if (line.empty()) continue;
    if (line.starts_with("## ")) {
      ParseBranchLine(line.substr(3), out);
      continue;
    }
    // Git never prints a shorter entry line; there is nothing to read in one.
    if (line.size() < 3) continue;
    std::string status(text::TrimSpace(line.substr(0, 2)));
    if (status == "??" && !include_untracked) continue;
    ++total;
    if (files.size() < static_cast<size_t>(kGitStatusMaxFiles)) {
      files.push_back({{"path", std::string(text::TrimSpace(line.substr(3)))}, {"status", status}});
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
  for (std::string_view line : SplitAll(text::TrimSpace(output), "\n")) {
    if (line.empty()) continue;
    std::vector<std::string_view> fields = text::Fields(line);
    if (fields.size() < 3) continue;
    std::string path(fields[2]);
    for (size_t i = 3; i < fields.size(); ++i) {
      path += ' ';
      path += fields[i];
    }
    stats.push_back({{"added", AtoiOrZero(fields[0])},
                     {"deleted", AtoiOrZero(fields[1])},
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
  GitOutput run = RunGit(ctx, root_, {"status", "--porcelain=v1", "-b"});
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
  auto stat_args = Concat(Concat({"diff", "--numstat"}, kGitDiffOptions), tail);
  auto diff_args = Concat(Concat({"diff", "-U" + std::to_string(context)}, kGitDiffOptions), tail);

  GitOutput stats = RunGit(ctx, root_, stat_args);
  if (stats.error) return internal::ToolFailure(kDiffFailed, "git.not_repo", *stats.error);
  GitOutput diff = RunGit(ctx, root_, diff_args, static_cast<size_t>(limit));
  if (diff.error) return internal::ToolFailure(kDiffFailed, "git.diff_failed", *diff.error);

  std::string text = std::move(diff.output);
  if (diff.truncated) text += "\n[diff truncated]";
  nlohmann::json data = {{"diff", std::move(text)},
                         {"stats", ParseNumstat(stats.output)},
                         {"truncated", diff.truncated}};
  return {SuccessTruncated("read git diff", data, diff.truncated), std::nullopt};
}

}  // namespace orvello::tools::builtin
