// The git changes view of a session's workspace: the files git reports as changed below the
// workspace, the old and new content of one of them, and reverting one to its last committed
// state. The workspace may be the repository's top folder or any folder inside it; paths are
// relative to the workspace.
//
// Every git call goes through tools::builtin::RunGit (fsmonitor, hooks and filter drivers off,
// no prompts, no optional locks, literal pathspecs, the C locale, standard input empty), with
// "--" before paths, the repository checks of PrepareRepository, standard error kept apart,
// capped output and a deadline per run. Status is read NUL-separated, so names come back
// exactly, and lists every untracked file rather than a new folder as one entry.
//
// A path is confined to the workspace: its folder part goes through the sandbox (links
// followed, the result inside), its last element is taken as it is, and the repository path is
// derived from that result relative to the top folder. Paths are taken and answered exactly as
// they are ("\" is part of a name, as git writes it), so every listed name can be diffed and
// reverted. A link is diffed and reverted as the link (its content is its link
// text, as git stores it), never its target; an untracked entry is removed as itself.
//
// Error texts: sessionWorkspace's, "path is required", "not a git repository",
// "workspace is outside git repository", "file has no changes to revert", "%q is a directory",
// "path %q is outside workspace %q", "git status output exceeds %d byte limit",
// "file exceeds 10485760 byte limit", "file is not valid UTF-8 text",
// "file appears to be binary", "git <command> timed out after <duration>", and git's own
// standard error, trimmed.
//
// Thread safety: thread-safe. Each call runs its git processes one after another and waits
// for each (at most `timeout` each; the context's end stops the wait).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "desktop/views/git_changes.h"
#include "desktop/workspace/workspace_files.h"
#include "session/registry.h"

namespace orvello::desktop::workspace {

struct GitViewOptions {
  // The most output read of one status run.
  size_t status_limit = 16 * 1024 * 1024;
  // The largest committed file shown.
  size_t show_limit = static_cast<size_t>(kFileSizeLimit);
  // Each git run ends by then.
  Duration timeout = std::chrono::seconds(60);
};

// Bound methods.
Result<std::vector<views::GitChange>> ListGitChanges(const ContextPtr& ctx,
                                                     const session::Registry& registry,
                                                     const std::string& session_id,
                                                     const GitViewOptions& options = {});
Result<views::GitFileDiff> GetGitFileDiff(const ContextPtr& ctx, const session::Registry& registry,
                                          const std::string& session_id, const std::string& path,
                                          const GitViewOptions& options = {});
Status RevertGitChange(const ContextPtr& ctx, const session::Registry& registry,
                       const std::string& session_id, const std::string& path,
                       const GitViewOptions& options = {});

// How one git run is bounded.
struct GitRun {
  // More "-c" pairs (the repository's filter drivers emptied).
  std::vector<std::string> config;
  // The most standard output read; more fails the run with `over_limit`.
  size_t limit = static_cast<size_t>(-1);
  std::string over_limit;
  Duration timeout{0};
};

// runGit: git with args in folder. Standard output on success; on failure an error whose text
// is git's trimmed standard error, or the process error's own text when that is empty.
Result<std::string> runGit(const ContextPtr& ctx, const std::string& folder,
                           const std::vector<std::string>& args, const GitRun& run);

// isGitRepo: whether folder is inside a work tree; false (no error) when git says it is not a
// git repository.
Result<bool> isGitRepo(const ContextPtr& ctx, const std::string& folder,
                       const GitViewOptions& options);

// The repository context of a workspace.
struct gitContext {
  std::string workspace;  // absolute, links resolved
  std::string top;        // the repository's top folder, links resolved
  std::string prefix;     // the workspace's path inside the repository; "" at the top
  std::vector<std::string> config;  // the "-c" pairs every run in this repository takes

  // The repository path of an entry given by its absolute path at or below the workspace,
  // its folder part resolved (see Locate in git_changes.cpp): the part below the top folder.
  std::string repoRelPath(std::string_view path) const;
  // A repository path made workspace-relative; none for a path outside the workspace or the
  // workspace folder itself.
  std::optional<std::string> workspaceRelPath(std::string_view repo_path) const;
};

// gitContextFor: the context of the workspace, after the repository checks.
Result<gitContext> gitContextFor(const ContextPtr& ctx, const std::string& workspace,
                                 const GitViewOptions& options);

// One entry of `git status --porcelain=v1 -z` output.
struct PorcelainEntry {
  std::string status;
  std::string path;  // repository-relative, as git wrote it
  friend bool operator==(const PorcelainEntry&, const PorcelainEntry&) = default;
};

// parsePorcelainStatus: one NUL-ended record "XY path"; none for a record of 3 bytes or fewer,
// one without a space as its third byte, or one with an empty path. The status: "??" when both
// letters are "?"; else the first of "R", "D", "M", "A" that either letter is; else both
// letters with spaces trimmed.
std::optional<PorcelainEntry> parsePorcelainStatus(std::string_view record);
// Every entry of the output in git's order; a move's or copy's old name (the record after
// it) is skipped.
std::vector<PorcelainEntry> parsePorcelainOutput(std::string_view output);

// fileChangeStatus: the status of one repository path ("" when git reports no change), from a
// status run in the top folder limited to that path. An untracked folder git reports as one
// entry ("dir/") matches its path.
Result<std::string> fileChangeStatus(const ContextPtr& ctx, const gitContext& context,
                                     const std::string& repo_path, const GitViewOptions& options);

// gitShowHEAD: the path's content in the last commit; "" when it has none there (or there is
// no commit yet). Content over show_limit fails with "file exceeds %d byte limit"; content
// that is not text fails as ReadWorkspaceFile does.
Result<std::string> gitShowHEAD(const ContextPtr& ctx, const gitContext& context,
                                const std::string& folder, const std::string& repo_path,
                                const GitViewOptions& options);

// readWorkspaceText: the text of the entry at `path` (absolute, inside `root`), reached beneath
// the root: "" when missing; a link's own text; "%q is a directory" (the path) for a folder;
// a regular file up to kFileSizeLimit bytes; the S2 refusal for anything else; content that
// is not text fails as ReadWorkspaceFile does.
Result<std::string> readWorkspaceText(const std::string& root, const std::string& path);

}  // namespace orvello::desktop::workspace
