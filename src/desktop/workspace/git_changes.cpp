/*
 * Serves the git changes view of a session's workspace: listing changed files, showing one file's
 * old and new content, and reverting one file. Every public method starts with OpenRepository,
 * which finds the session's workspace, checks that git sees a work tree there and builds a
 * gitContext. That context holds the resolved workspace, the top folder, the workspace's prefix
 * inside the repository and the "-c" pairs every later run takes. Diff and revert then go through
 * Locate, which confines the path, and fileChangeStatus, which asks git about that one repository
 * path. Each git process goes through runGit, which turns deadlines, git's standard error and
 * overlong output into errors.
 */
#include "desktop/workspace/git_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "desktop/workspace/beneath.h"
#include "tools/builtin/git.h"
#include "tools/builtin/sandbox.h"

namespace orvello::desktop::workspace {

namespace {

// isGitRepo matches this as a substring of git's standard error, and OpenRepository fails with
// exactly this text, so both share one spelling.
constexpr std::string_view kNotARepository = "not a git repository";

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Folds the two status letters into one status; callers guarantee at least two bytes. The letters
// R, D, M and A are tried in that order across both columns, so "RM" gives "R", "AD" gives "D" and
// "MM" gives "M". Anything else keeps both letters with spaces dropped: "T " gives "T", while "UU"
// and "!!" stay as they are.
std::string Reduce(std::string_view xy) {
  const char x = xy[0];
  const char y = xy[1];
  if (x == '?' && y == '?') return "??";
  for (char letter : {'R', 'D', 'M', 'A'}) {
    if (x == letter || y == letter) return std::string(1, letter);
  }
  std::string both(xy);
  std::erase(both, ' ');
  return both;
}

// What the session's workspace and the path in it come to.
struct Call {
  gitContext context;
  std::string path;  // of the entry: its folder resolved, its last element as it is
  // The path below the top folder that git is asked about. It is derived from `path`, not from
  // what the caller typed.
  std::string repo_path;
  std::string status;  // git's, "" for no change
};

// The workspace's repository, after the steps every method begins with.
Result<gitContext> OpenRepository(const ContextPtr& ctx, const session::Registry& registry,
                                  const std::string& session_id, const std::string* path,
                                  const GitViewOptions& options) {
  auto workspace = sessionWorkspace(registry, session_id);
  if (!workspace) return Fail(workspace.error());
  // This check runs only when a path was passed at all; ListGitChanges passes nullptr. Because it
  // comes before the repository check, an empty path is refused even outside a repository.
  if (path != nullptr && path->empty()) return Fail("path is required");
  auto repo = isGitRepo(ctx, *workspace, options);
  if (!repo) return Fail(repo.error());
  // isGitRepo answers false, not an error, when git says the folder is not a repository. That
  // false becomes the fixed text here.
  if (!*repo) return Fail(std::string(kNotARepository));
  return gitContextFor(ctx, *workspace, options);
}

// The entry a workspace-relative path names, confined to the workspace.
Result<Call> Locate(gitContext context, const std::string& given) {
  // A path that climbs out of the workspace after cleaning is refused here, before anything
  // touches the disk. For example, "x/../../a.txt" is refused. An absolute path is left to Resolve
  // to judge.
  const std::string clean = path::Clean(given);
  if (clean == "." || clean == "/") return Fail(text::Quote(given) + " is a directory");
  if (clean == ".." || clean.starts_with("../")) {
    return Fail("path " + text::Quote(given) + " is outside workspace " +
                text::Quote(context.workspace));
  }
  // The path is split at the last slash: "sub/b.txt" gives folder "sub" and name "b.txt", and
  // "b.txt" gives folder ".". Only the folder goes through the sandbox, so a link as the last
  // element stays the link itself and is never followed.
  const size_t slash = clean.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  const std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  auto resolved = tools::builtin::Resolve(context.workspace, folder);
  if (!resolved) return Fail(resolved.error());
  // A resolved folder of "/" is dropped before the slash, so folder "/" with name "x" gives "/x",
  // not "//x".
  Call call{.path = (*resolved == "/" ? "" : *resolved) + "/" + name};
  // The repository path is taken from the resolved absolute path, before `context` is moved out
  // below. For example, workspace /r/a/b under top /r turns "x.txt" into "a/b/x.txt".
  call.repo_path = context.repoRelPath(call.path);
  call.context = std::move(context);
  return call;
}

}  // namespace

Result<std::string> runGit(const ContextPtr& ctx, const std::string& folder,
                           const std::vector<std::string>& args, const GitRun& run) {
  // stdout_only keeps standard error apart from the output. A failed run can then answer git's own
  // message alone.
  tools::builtin::GitOutput out = tools::builtin::RunGit(
      ctx, folder, args,
      {.config = run.config, .limit = run.limit, .stdout_only = true, .timeout = run.timeout});
  // The deadline is checked first, and args[0] names the command in the message, as in "git
  // rev-parse timed out after 100ms".
  if (out.timed_out) {
    return Fail("git " + (args.empty() ? std::string() : args[0]) + " timed out after " +
                FormatDuration(run.timeout));
  }
  if (out.error) {
    std::string said = Trimmed(out.error_output);
    if (said.empty()) {
      // The process error's own text, without what RunGit adds of standard error.
      const Error* cause = out.error->Cause();
      return Fail(cause != nullptr ? *cause : *out.error);
    }
    // git's trimmed standard error becomes the text. For example, a held index lock yields "fatal:
    // Unable to create '…".
    return Fail(WrapText(*out.error, std::move(said)));
  }
  // Truncation is checked only after the run succeeds, and the caller supplies the wording.
  if (out.truncated) return Fail(run.over_limit);
  return std::move(out.output);
}

Result<bool> isGitRepo(const ContextPtr& ctx, const std::string& folder,
                       const GitViewOptions& options) {
  auto out = runGit(ctx, folder, {"rev-parse", "--is-inside-work-tree"},
                    {.timeout = options.timeout});
  if (!out) {
    if (out.error().Message().find(kNotARepository) != std::string::npos) return false;
    return Fail(out.error());
  }
  // Any output other than "true", once trimmed, gives false. Other failures, such as a timeout,
  // stay errors.
  return text::TrimSpace(*out) == "true";
}

Result<gitContext> gitContextFor(const ContextPtr& ctx, const std::string& workspace,
                                 const GitViewOptions& options) {
  gitContext c;
  {
    // The repository checks and its filter drivers: two runs, bounded as every run is.
    auto [bounded, cancel] = WithTimeout(ctx, options.timeout * 2);
    auto config = tools::builtin::PrepareRepository(bounded, workspace);
    cancel();
    if (!config) return Fail(config.error());
    c.config = std::move(*config);
  }
  auto top = runGit(ctx, workspace, {"rev-parse", "--show-toplevel"},
                    {.config = c.config, .timeout = options.timeout});
  if (!top) return Fail(top.error());
  // The top folder and the workspace are both resolved through RealPath. They then compare and
  // subtract as the same kind of path, even when the workspace was reached through a link.
  auto real_top = RealPath(Trimmed(*top));
  if (!real_top) return Fail(real_top.error());
  c.top = std::move(*real_top);
  auto real_workspace = RealPath(workspace);
  if (!real_workspace) return Fail(real_workspace.error());
  c.workspace = std::move(*real_workspace);
  if (!pathWithin(c.top, c.workspace)) return Fail("workspace is outside git repository");
  // For example, top /r and workspace /r/a/b give prefix "a/b", and equal paths give "".
  c.prefix = BelowRoot(c.top, c.workspace);
  return c;
}

std::string gitContext::repoRelPath(std::string_view path) const {
  return BelowRoot(top, std::string(path));
}

std::optional<std::string> gitContext::workspaceRelPath(std::string_view repo_path) const {
  // With an empty prefix, every repository path is already workspace-relative. Otherwise the path
  // needs the prefix, a slash and at least one more byte. For prefix "a/b", "a/b/x.txt" gives
  // "x.txt", while "a/bc/x.txt" and "a/b" itself give none.
  if (prefix.empty()) return std::string(repo_path);
  if (repo_path.size() > prefix.size() + 1 && repo_path.starts_with(prefix) &&
      repo_path[prefix.size()] == '/') {
    return std::string(repo_path.substr(prefix.size() + 1));
  }
  return std::nullopt;
}

std::optional<PorcelainEntry> parsePorcelainStatus(std::string_view record) {
  // A size above 3 guarantees both letters, the space and at least one byte of path. The path is
  // then taken byte for byte.
  if (record.size() <= 3 || record[2] != ' ') return std::nullopt;
  return PorcelainEntry{.status = Reduce(record.substr(0, 2)),
                        .path = std::string(record.substr(3))};
}

std::vector<PorcelainEntry> parsePorcelainOutput(std::string_view output) {
  std::vector<PorcelainEntry> entries;
  while (!output.empty()) {
    const size_t end = output.find('\0');
    const std::string_view record = output.substr(0, end);
    // Records end in NUL, and a last record without one is still taken whole.
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    // A move or copy names its old path in the next record.
    if (record.size() >= 2 && (record[0] == 'R' || record[0] == 'C' || record[1] == 'R' ||
                               record[1] == 'C')) {
      // The old name is consumed here and never parsed, so it cannot show up as an entry of its
      // own.
      const size_t old_end = output.find('\0');
      output.remove_prefix(old_end == std::string_view::npos ? output.size() : old_end + 1);
    }
    // Records that do not parse are dropped silently.
    if (auto entry = parsePorcelainStatus(record)) entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<std::string> fileChangeStatus(const ContextPtr& ctx, const gitContext& context,
                                     const std::string& repo_path,
                                     const GitViewOptions& options) {
  // The run is in the top folder with the repository path after "--", so it reports on that path
  // alone wherever the workspace sits.
  auto out = runGit(ctx, context.top,
                    {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", repo_path},
                    {.config = context.config,
                     .limit = options.status_limit,
                     .over_limit = "git status output exceeds " +
                                   std::to_string(options.status_limit) + " byte limit",
                     .timeout = options.timeout});
  if (!out) return Fail(out.error());
  for (const PorcelainEntry& entry : parsePorcelainOutput(*out)) {
    // The first matching entry wins; entries for other paths are ignored.
    if (entry.path == repo_path || entry.path == repo_path + "/") return entry.status;
  }
  // An unchanged path answers "". GetGitFileDiff still reads both sides for it.
  return std::string();
}

Result<std::string> gitShowHEAD(const ContextPtr& ctx, const gitContext& context,
                                const std::string& folder, const std::string& repo_path,
                                const GitViewOptions& options) {
  // --no-textconv makes git return the committed bytes rather than a converted form.
  auto out = runGit(ctx, folder, {"show", "--no-textconv", "HEAD:" + repo_path},
                    {.config = context.config,
                     .limit = options.show_limit,
                     .over_limit = "file exceeds " + std::to_string(options.show_limit) +
                                   " byte limit",
                     .timeout = options.timeout});
  if (!out) {
    const std::string& said = out.error().Message();
    // Each of these messages means the path has nothing at HEAD, or there is no HEAD yet. Each
    // gives an empty old side instead of an error.
    for (std::string_view absent : {"exists on disk", "does not exist", "bad revision",
                                    "invalid object name 'HEAD'"}) {
      if (said.find(absent) != std::string::npos) return std::string();
    }
    return Fail(out.error());
  }
  // The text check runs only after the size cap has passed.
  if (auto text = CheckText(*out); !text) return Fail(text.error());
  return out;
}

Result<std::string> readWorkspaceText(const std::string& root, const std::string& path) {
  // `path` is absolute, so a slash is always found: "/r/x" gives folder "/r" and name "x".
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  // The folder is opened beneath the root one component at a time with no link followed. A link
  // placed there after Locate resolved the folder fails the walk instead of leading out.
  auto dir = OpenFolderBeneath(root, BelowRoot(root, folder));
  if (!dir) {
    // A missing folder means a missing entry, so the answer is "", as for a missing file.
    if (ErrnoOf(dir.error()) == ENOENT) return std::string();
    return Fail(dir.error());
  }
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes the last element answer for itself, so a link is seen as a link.
  if (::fstatat(dir->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(PathError("lstat", path, errno));
  }
  std::string content;
  if (S_ISLNK(st.st_mode)) {
    // Git stores a link as its text.
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(dir->Get(), name.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathError("readlink", path, errno));
    target.resize(static_cast<size_t>(n));
    content = std::move(target);
  } else if (S_ISDIR(st.st_mode)) {
    return Fail(text::Quote(path) + " is a directory");
  } else {
    // Anything that is neither a link nor a folder goes here by path, a fifo included, and is
    // refused there.
    auto data = tools::builtin::ReadRegularFileLimited(path, kFileSizeLimit, root);
    if (!data) return Fail(data.error());
    content = std::move(*data);
  }
  // A link's text is checked as text too.
  if (auto text = CheckText(content); !text) return Fail(text.error());
  return content;
}

Result<std::vector<views::GitChange>> ListGitChanges(const ContextPtr& ctx,
                                                     const session::Registry& registry,
                                                     const std::string& session_id,
                                                     const GitViewOptions& options) {
  auto context = OpenRepository(ctx, registry, session_id, nullptr, options);
  if (!context) return Fail(context.error());
  // This run is in the workspace folder without a pathspec. Its porcelain paths are relative to
  // the top folder, so workspaceRelPath keeps those below the workspace. It also drops the
  // workspace itself, whose relative path would be empty.
  auto out = runGit(ctx, context->workspace,
                    {"status", "--porcelain=v1", "-z", "--untracked-files=all"},
                    {.config = context->config,
                     .limit = options.status_limit,
                     .over_limit = "git status output exceeds " +
                                   std::to_string(options.status_limit) + " byte limit",
                     .timeout = options.timeout});
  if (!out) return Fail(out.error());
  std::vector<views::GitChange> changes;
  for (PorcelainEntry& entry : parsePorcelainOutput(*out)) {
    auto rel = context->workspaceRelPath(entry.path);
    if (!rel || rel->empty()) continue;
    // A path reported twice keeps its first status.
    const bool listed = std::any_of(changes.begin(), changes.end(),
                                    [&](const views::GitChange& c) { return c.path == *rel; });
    if (!listed) changes.push_back({.path = std::move(*rel), .status = std::move(entry.status)});
  }
  return changes;
}

namespace {

// The steps the diff and the revert begin with: the session's repository, the entry the path
// names in it, and git's status of that entry.
Result<Call> LocateChange(const ContextPtr& ctx, const session::Registry& registry,
                          const std::string& session_id, const std::string& path,
                          const GitViewOptions& options) {
  auto context = OpenRepository(ctx, registry, session_id, &path, options);
  if (!context) return Fail(context.error());
  auto call = Locate(std::move(*context), path);
  if (!call) return Fail(call.error());
  // git's status is asked for the derived repository path, not the path as given.
  auto status = fileChangeStatus(ctx, call->context, call->repo_path, options);
  if (!status) return Fail(status.error());
  call->status = std::move(*status);
  return call;
}

}  // namespace

Result<views::GitFileDiff> GetGitFileDiff(const ContextPtr& ctx, const session::Registry& registry,
                                          const std::string& session_id, const std::string& path,
                                          const GitViewOptions& options) {
  auto call = LocateChange(ctx, registry, session_id, path, options);
  if (!call) return Fail(call.error());
  const std::string& status = call->status;

  // The path is echoed exactly as given, so "sub/./b.txt" comes back unchanged.
  views::GitFileDiff diff{.path = path, .status = status};
  // An untracked file has no HEAD side, so git show is not run for it.
  if (status != "??") {
    auto old_content =
        gitShowHEAD(ctx, call->context, call->context.workspace, call->repo_path, options);
    if (!old_content) return Fail(old_content.error());
    diff.old_content = std::move(*old_content);
  }
  // A deleted file has no workspace side. Every other status, including "" for no change, reads
  // both sides.
  if (status != "D") {
    auto new_content = readWorkspaceText(call->context.workspace, call->path);
    if (!new_content) return Fail(new_content.error());
    diff.new_content = std::move(*new_content);
  }
  return diff;
}

Status RevertGitChange(const ContextPtr& ctx, const session::Registry& registry,
                       const std::string& session_id, const std::string& path,
                       const GitViewOptions& options) {
  auto call = LocateChange(ctx, registry, session_id, path, options);
  if (!call) return Fail(call.error());
  const std::string& status = call->status;
  // An unchanged path is refused before anything runs.
  if (status.empty()) return Fail("file has no changes to revert");
  if (status == "??") {
    // An untracked entry is removed beneath the resolved workspace as itself. folders=false
    // refuses a folder, and missing_ok accepts an entry that is already gone.
    return removeWorkspaceEntry(call->context.workspace,
                                BelowRoot(call->context.workspace, call->path),
                                {.shown = path, .folders = false, .missing_ok = true});
  }
  // With both --staged and --worktree, restore resets the index and the work tree of that path to
  // HEAD in one run.
  auto restored = runGit(ctx, call->context.top,
                         {"restore", "--staged", "--worktree", "--", call->repo_path},
                         {.config = call->context.config, .timeout = options.timeout});
  if (!restored) return Fail(restored.error());
  return Ok();
}

}  // namespace orvello::desktop::workspace
