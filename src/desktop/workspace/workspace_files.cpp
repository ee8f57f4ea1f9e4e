/*
 * Workspace file operations for a session. Each public function first maps the session id to its
 * workspace through the registry and resolves paths with tools::builtin::Resolve. It then works
 * through folder descriptors from OpenFolderBeneath, stat'ing and unlinking names relative to them
 * without following links. ListWorkspaceFiles lists one folder with folders first, and
 * ReadWorkspaceFile returns a size-limited file only when it is UTF-8 without NUL bytes.
 * DeleteWorkspaceEntry checks the path lexically before removeWorkspaceEntry removes a file, link
 * or folder.
 */
#include "desktop/workspace/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "desktop/workspace/beneath.h"
#include "tools/builtin/sandbox.h"

namespace orvello::desktop::workspace {

namespace {

constexpr std::string_view kSessionIdRequired = "session id is required";

std::string Quoted(std::string_view s) { return text::Quote(s); }

// Lets a requested folder use backslash separators; error messages still quote the original
// string.
std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

Result<std::string> sessionWorkspace(const session::Registry& registry,
                                     const std::string& session_id) {
  if (session_id.empty()) return Fail(std::string(kSessionIdRequired));
  auto entry = registry.Get(session_id);
  if (!entry) return Fail("session " + Quoted(session_id) + " not found");
  return entry->workspace;
}

Status CheckText(std::string_view content) {
  // UTF-8 is checked first, so invalid bytes are reported as not UTF-8. A NUL is valid UTF-8,
  // which is why it is looked for separately.
  if (!text::ValidUTF8(content)) return Fail("file is not valid UTF-8 text");
  if (content.find('\0') != std::string_view::npos) return Fail("file appears to be binary");
  return Ok();
}

bool pathWithin(std::string_view root, std::string_view target) {
  const std::string r = path::Clean(root);
  const std::string t = path::Clean(target);
  // A relative path between an absolute and a relative one cannot be formed.
  if (r.starts_with('/') != t.starts_with('/')) return false;
  if (r == t) return true;
  // A root of "." contains every relative path that does not climb out through "..", such as
  // "a/b", but not "../a".
  if (r == ".") return t != ".." && !t.starts_with("../");
  if (r == "/") return true;
  // The byte after the prefix must be a separator, so "/ws" contains "/ws/a" but not "/wsx".
  return t.size() > r.size() && t.starts_with(r) && t[r.size()] == '/';
}

Result<std::vector<views::FileInfo>> ListWorkspaceFiles(const session::Registry& registry,
                                                        const std::string& session_id,
                                                        const std::string& folder,
                                                        const std::function<void()>& names_read) {
  auto workspace = sessionWorkspace(registry, session_id);
  if (!workspace) return Fail(workspace.error());
  const std::string given = Slashed(folder);
  auto root = tools::builtin::Resolve(*workspace, "");
  if (!root) return Fail(root.error());
  auto resolved = tools::builtin::Resolve(*workspace, given);
  if (!resolved) return Fail(resolved.error());

  struct stat st {};
  // lstat does not follow a final link, so a link to a folder is reported as not a directory.
  if (::lstat(resolved->c_str(), &st) != 0) return Fail(PathError("lstat", *resolved, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Quoted(folder) + " is not a directory");
  auto dir = OpenFolderBeneath(*root, BelowRoot(*root, *resolved));
  if (!dir) return Fail(dir.error());
  auto names = ReadFolderNames(dir->Get(), *resolved);
  if (!names) return Fail(names.error());
  // Runs after the names are read and before any of them is stat'ed, so a caller can change the
  // folder in between; entries removed then are skipped below.
  if (names_read) names_read();

  // Listing the root as "." gives bare names, while any other folder prefixes rel_path: "src" and
  // "a.go" give "src/a.go".
  const std::string prefix = given == "." ? "" : given;
  std::vector<views::FileInfo> files;
  for (const std::string& name : *names) {
    std::string rel = prefix.empty() ? name : path::Join(prefix, name);
    // IsHidden is given the path relative to the workspace, not just the name.
    if (tools::builtin::IsHidden(rel)) continue;
    // Stats each name through the open folder descriptor without following links, so a link is
    // listed with its own type and size.
    if (::fstatat(dir->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The agent's shell may be deleting in this folder meanwhile.
      if (errno == ENOENT) continue;
      return Fail(PathError("lstat", *resolved + "/" + name, errno));
    }
    files.push_back({.name = name,
                     .rel_path = std::move(rel),
                     .is_dir = S_ISDIR(st.st_mode),
                     .size = static_cast<int64_t>(st.st_size)});
  }
  // Folders sort before files, and within each group names compare bytewise, so "B" comes before
  // "a".
  std::sort(files.begin(), files.end(), [](const views::FileInfo& a, const views::FileInfo& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  return files;
}

Result<std::string> ReadWorkspaceFile(const session::Registry& registry,
                                      const std::string& session_id, const std::string& path) {
  if (session_id.empty()) return Fail(std::string(kSessionIdRequired));
  if (path.empty()) return Fail("path is required");
  auto workspace = sessionWorkspace(registry, session_id);
  if (!workspace) return Fail(workspace.error());
  auto resolved = tools::builtin::Resolve(*workspace, path);
  if (!resolved) return Fail(resolved.error());
  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0) return Fail(PathError("lstat", *resolved, errno));
  // A folder is refused here under the caller's path; any other kind of entry goes on to
  // ReadRegularFileLimited.
  if (S_ISDIR(st.st_mode)) return Fail(Quoted(path) + " is a directory");
  auto data = tools::builtin::ReadRegularFileLimited(*resolved, kFileSizeLimit, *workspace);
  if (!data) return Fail(data.error());
  if (auto text = CheckText(*data); !text) return Fail(text.error());
  return data;
}

Status DeleteWorkspaceEntry(const session::Registry& registry, const std::string& session_id,
                            const std::string& path) {
  if (session_id.empty()) return Fail(std::string(kSessionIdRequired));
  // Absolute paths are rejected before cleaning.
  if (path.starts_with('/')) return Fail("path must be relative to the workspace");
  const std::string clean = path::Clean(path);
  // A path that cleans to the root must not remove the workspace itself.
  if (clean == ".") return Fail("workspace root cannot be deleted");
  auto workspace = sessionWorkspace(registry, session_id);
  if (!workspace) return Fail(workspace.error());
  auto root = tools::builtin::Resolve(*workspace, ".");
  if (!root) return Fail(root.error());
  // A lexical check: a cleaned path that still climbs out, such as "../x", joins to a path outside
  // root and is refused before anything is opened.
  if (!pathWithin(*root, path::Join(*root, clean))) {
    return Fail("path " + Quoted(path) + " is outside workspace " + Quoted(*root));
  }
  // The caller's own path is passed as shown, so a directory error names what was asked for.
  return removeWorkspaceEntry(*root, clean, {.shown = path});
}

Status removeWorkspaceEntry(const std::string& root, const std::string& rel,
                            const RemoveOptions& options) {
  // Splits at the last slash: "a/b/c" gives parent "a/b" and name "c", while "c" alone gives
  // parent ".".
  const size_t slash = rel.rfind('/');
  const std::string parent_rel = slash == std::string::npos ? "." : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  auto parent = tools::builtin::Resolve(root, parent_rel);
  if (!parent) return Fail(parent.error());
  const std::string shown = *parent + "/" + name;
  // The seam runs after the parent is resolved and before it is opened, so a caller can change the
  // tree in that gap.
  if (options.seam) options.seam();

  auto dir = OpenFolderBeneath(root, BelowRoot(root, *parent));
  if (!dir) return Fail(dir.error());
  struct stat st {};
  // Stats the name itself through the parent descriptor; with missing_ok, an entry that is already
  // gone counts as removed.
  if (::fstatat(dir->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && options.missing_ok) return Ok();
    return Fail(PathError("lstat", shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    if (!options.folders) return Fail(Quoted(options.shown) + " is a directory");
    // A folder is removed only when options.folders allows it; otherwise the error names
    // options.shown.
    return RemoveFolderAt(dir->Get(), name, shown);
  }
  // A link is removed as itself, whatever it points to.
  if (::unlinkat(dir->Get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT && options.missing_ok) return Ok();
    return Fail(PathError("remove", shown, errno));
  }
  return Ok();
}

}  // namespace orvello::desktop::workspace
