// The files of a session's workspace as the window's file tree sees them: list a folder, read
// a text file, delete an entry. Every path is confined to the session's workspace folder by
// the workspace sandbox (tools::builtin::Resolve: links followed, the result inside), and what
// is opened is reached beneath a descriptor of the workspace root, so a link swapped in after
// the check cannot lead outside. Only regular files are read: a FIFO, socket or device is
// refused at once, never waited on.
//
// Error texts (%q: the value in double quotes, escaped as text::Quote does):
//   "session id is required", "session %q not found", "path is required",
//   "%q is not a directory", "%q is a directory", "file exceeds 10485760 byte limit",
//   "file is not valid UTF-8 text", "file appears to be binary",
//   "path must be relative to the workspace", "workspace root cannot be deleted",
//   "path %q is outside workspace %q", and the sandbox's and file system's own.
//
// Thread safety: thread-safe (no state of their own; the registry guards itself).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/views/workspace_files.h"
#include "session/registry.h"

namespace orvello::desktop::workspace {

// The largest workspace file or attachment that is read (a file of exactly this size is).
inline constexpr int64_t kFileSizeLimit = 10485760;

// sessionWorkspace: the session's workspace folder from the registry.
Result<std::string> sessionWorkspace(const session::Registry& registry,
                                     const std::string& session_id);

// The entries of `folder` (relative to the workspace, "\" read as "/"; "" and "." are the
// workspace itself): folders first, then files, each group by name in byte order. Hidden
// entries (a path component beginning with ".") are left out, so a hidden folder lists as
// empty. Entries are described without following them: a link, dangling or not, is listed as
// itself and never as a folder; an entry that vanishes while the folder is read is skipped.
// Tests: `names_read` is called once the folder's names are read, before the entries are
// described.
Result<std::vector<views::FileInfo>> ListWorkspaceFiles(
    const session::Registry& registry, const std::string& session_id, const std::string& folder,
    const std::function<void()>& names_read = {});

// The text of a workspace file of at most kFileSizeLimit bytes, valid UTF-8 without a NUL.
Result<std::string> ReadWorkspaceFile(const session::Registry& registry,
                                      const std::string& session_id, const std::string& path);

// Deletes a workspace entry: a link alone (never its target), a folder with everything below
// it, else the file (see removeWorkspaceEntry). The workspace root itself and anything outside
// are refused.
Status DeleteWorkspaceEntry(const session::Registry& registry, const std::string& session_id,
                            const std::string& path);

// pathWithin: whether target lies at or below root, judged on the lexical relative path.
bool pathWithin(std::string_view root, std::string_view target);

// "file is not valid UTF-8 text" or "file appears to be binary" for content that is not text.
Status CheckText(std::string_view content);

struct RemoveOptions {
  // The path as the caller gave it, for "%q is a directory".
  std::string shown;
  // False: a folder is refused with "%q is a directory" instead of removed.
  bool folders = true;
  // True: an entry that is already gone counts as removed.
  bool missing_ok = false;
  // Tests: called after the parent folder was resolved and before it is opened.
  std::function<void()> seam;
};

// removeWorkspaceEntry: removes the entry `rel` of the workspace `root` (absolute, links
// resolved; `rel` relative and clean, neither "." nor leading ".."). Its parent folder is
// resolved with the sandbox (links followed, the result inside), then reached from the root
// one component at a time without following links, and the entry itself is judged without
// following it: a link is unlinked alone, a folder removed by descriptor (see beneath.h), any
// other entry unlinked. A parent swapped for a link after it was resolved fails the walk, and
// nothing outside is touched. Errors: the sandbox's, "lstat <path>: <cause>" for an entry that
// cannot be described (a missing one among them), "%q is a directory", the removal's.
Status removeWorkspaceEntry(const std::string& root, const std::string& rel,
                            const RemoveOptions& options = {});

}  // namespace orvello::desktop::workspace
