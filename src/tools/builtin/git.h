// The read-only version-control tools: git_status (changed files, branch and distance from the
// upstream) and git_diff (a bounded unified diff with per-file line counts).
//
// Every git call runs with the repository's command hooks switched off (core.fsmonitor, external
// diff drivers, text conversion), without prompts, with optional locks off (status never
// rewrites the index), in the C locale, with unquoted non-ASCII paths and with pathspecs taken
// literally, so a path given to git_diff names that one path and nothing outside the workspace.
#pragma once

#include <cstddef>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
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
  std::optional<Error> error;
};

// Runs git with args in dir, bound to ctx; keeps at most `limit` bytes of the output.
GitOutput RunGit(const ContextPtr& ctx, const std::string& dir,
                 const std::vector<std::string>& args,
                 size_t limit = std::numeric_limits<size_t>::max());

// The git_status data of `git status --porcelain=v1 -b` output.
nlohmann::json ParseGitStatus(std::string_view output, bool include_untracked);
// The git_diff stats of `git diff --numstat` output; null when there is no file line.
nlohmann::json ParseNumstat(std::string_view output);

}  // namespace orvello::tools::builtin
