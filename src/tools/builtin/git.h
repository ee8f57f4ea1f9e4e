// The read-only version-control tools: git_status (changed files, branch and distance from the
// upstream) and git_diff (a bounded unified diff with per-file line counts).
//
// Every git call runs with the repository's command hooks switched off (core.fsmonitor, hooks,
// external diff drivers, text conversion, and every filter driver its configuration defines),
// without the system's configuration file, without prompts, with optional locks off (status
// never rewrites the index), in the C locale, with unquoted non-ASCII paths and with pathspecs
// taken literally, so a path given to git_diff names that one path and nothing outside the
// workspace. Status and statistics are read NUL-separated, so names come back exactly.
//
// git finds the repository as usual (the workspace may be a folder inside it), but the tools
// refuse a repository whose top folder is the home folder or above it, and a work tree that
// core.worktree moves anywhere but the folder holding the discovered ".git" or a folder inside
// the workspace ("git.not_repo" with the reason).
#pragma once

#include <cstddef>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "tools/tool.h"

namespace orvello::tools::builtin {

inline constexpr int kGitStatusMaxFiles = 2000;
inline constexpr int64_t kGitDiffDefaultLimit = 60000;
inline constexpr int64_t kGitDiffDefaultContext = 3;

class GitStatusTool : public Tool, public MetadataTool {
 public:
  explicit GitStatusTool(std::string root) : root_(std::move(root)) {}

  std::string Description() const override;
  std::string Name() const override;
  RunResult Run(const ContextPtr& ctx, std::string_view args) override;
  std::string Schema() const override;
  ToolMetadata Metadata() const override;

 private:
  std::string root_;
};

class GitDiffTool : public Tool, public MetadataTool {
 public:
  explicit GitDiffTool(std::string root) : root_(std::move(root)) {}

  std::string Description() const override;
  std::string Name() const override;
  RunResult Run(const ContextPtr& ctx, std::string_view args) override;
  std::string Schema() const override;
  ToolMetadata Metadata() const override;

 private:
  std::string root_;
};

// What one git run printed (standard output and error together, in the order written) and,
// when it failed, "<process error>: <trimmed output>".
struct GitOutput {
  std::string output;
  bool truncated = false;  // more than `limit` bytes were printed
  // With stdout_only: standard error, at most kGitStderrLimit bytes.
  std::string error_output;
  bool timed_out = false;  // the run was ended by `timeout`
  std::optional<Error> error;
};

// Standard error kept of a run whose standard output alone is read.
inline constexpr size_t kGitStderrLimit = 64 * 1024;

struct GitRunOptions {
  // More "-c" "key=value" pairs, after the fixed ones.
  std::vector<std::string> config;
  // At most this many bytes of the output are kept.
  size_t limit = std::numeric_limits<size_t>::max();
  // The output is standard output alone (for output read NUL-separated); standard error
  // then goes into error_output and the error text.
  bool stdout_only = false;
  // Zero: no deadline of its own (the context still applies); else the run is killed then.
  Duration timeout{0};
};

// Runs git with args in dir, bound to ctx.
GitOutput RunGit(const ContextPtr& ctx, const std::string& dir,
                 const std::vector<std::string>& args, const GitRunOptions& options = {});

// The checks and settings of the tools' runs in the repository found from `root`: the "-c"
// pairs that empty every filter driver its configuration defines. Fails, with git's error or
// the reason, outside a repository and for a repository the tools refuse (see above).
Result<std::vector<std::string>> PrepareRepository(const ContextPtr& ctx, const std::string& root);

// Whether a reading git command run in `dir` would run a program the repository's own
// configuration names (trustpolicy::gitConfigKeyRunsProgram over the keys of its files and
// what they include, never the user's or the system's): false outside a repository or
// without git, true when the configuration cannot be read.
bool RepositoryConfigRunsPrograms(const ContextPtr& ctx, const std::string& dir);

// The git_status data of `git status --porcelain=v1 -b -z` output. A move or copy comes back
// as "old -> new".
nlohmann::json ParseGitStatus(std::string_view output, bool include_untracked);
// The git_diff stats of `git diff --numstat -z` output; null when there is no file entry. A
// move comes back as "old => new".
nlohmann::json ParseNumstat(std::string_view output);

}  // namespace orvello::tools::builtin
