// Workspace files reached beneath a descriptor of the workspace root, so that a link swapped
// into the workspace after Resolve judged a path cannot lead the access outside.
//
// The folder holding an entry is opened from the root descriptor with openat2 and
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS (links that stay inside are followed, the kernel
// refuses any that leave); where the kernel has no openat2 (before Linux 5.6) or refuses it,
// one component at a time with O_NOFOLLOW | O_DIRECTORY, so no link is followed at all. The
// entry itself is then read, replaced, renamed or removed relative to that folder, never
// following a link in its place.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace orvello::tools::builtin::internal {

// What a read refused for holding more bytes than it was allowed.
inline constexpr Sentinel kFileTooLarge{"file too large"};

// How a folder is opened beneath the root: openat2 where the kernel has it, or the component
// walk (the fallback, chosen explicitly only by tests).
enum class BeneathWalk { kAuto, kComponents };

// Opens the folder `rel` beneath root_fd as an O_PATH descriptor. `rel` is relative and clean
// ("." for the root itself; no ".." component), as what is left of a path that Resolve answered
// once the root is taken off. With create, missing folders are made with mode 0700 (less the
// umask), one by one, none of them through a link. `shown` names the folder in errors: the
// file system's ("open /ws/a: not a directory"), or "open /ws/a: path leads outside the
// workspace" when a link on the way leads out.
Result<UniqueFd> OpenFolderBeneath(int root_fd, std::string_view rel, const std::string& shown,
                                   bool create, BeneathWalk walk = BeneathWalk::kAuto);

// One entry of the workspace: the folder holding it, opened beneath the root, and its name in
// that folder. Thread safety: one thread at a time.
class WorkspaceEntry {
 public:
  // dir: the folder, or none when it could not be opened for `missing` (ENOENT, ENOTDIR), in
  // which case every operation fails with that errno.
  WorkspaceEntry(UniqueFd dir, std::string name, std::string path, int missing = 0)
      : dir_(std::move(dir)), name_(std::move(name)), path_(std::move(path)), missing_(missing) {}

  // The absolute path, for messages.
  const std::string& path() const { return path_; }

  // The entry's own information, a link in its place not followed ("stat /ws/a: no such file
  // or directory").
  Result<struct stat> Stat() const;
  // Opens the entry for reading its content. Only a regular file is opened: a FIFO, socket,
  // device or link is refused at once ("open /ws/a: not a regular file"), never waited on.
  Result<UniqueFd> OpenRegular() const;
  // The whole content of the regular file; with a limit, a file holding more bytes fails with
  // kFileTooLarge, read no further than that.
  Result<std::string> ReadRegular(std::optional<int64_t> max_bytes = std::nullopt) const;
  // Replaces the entry as storage::ReplaceFileAt does: a unique temporary name, an existing
  // file's permission bits kept, `mode` for a new file.
  Status Replace(std::string_view data, mode_t mode) const;
  // Removes the entry (a file or a link, never a folder).
  Status Remove() const;
  // Gives the entry another name in the same folder, or takes it back; `name` must not exist.
  Status MoveTo(const std::string& name) const;
  Status MoveFrom(const std::string& name) const;

 private:
  UniqueFd dir_;
  std::string name_;
  std::string path_;
  int missing_;
};

// The workspace root held open. Thread safety: thread-safe (const after Open).
class WorkspaceRoot {
 public:
  // Opens the root as Resolve normalises it (an empty root is the current folder). Errors:
  // "resolve workspace root: <cause>", "open <root>: <cause>".
  static Result<WorkspaceRoot> Open(std::string_view root);

  // The absolute, link-resolved root.
  const std::string& path() const { return path_; }
  // The entry at `path` (absolute, at or below the root, as Resolve answers it). With
  // create_folders, the folders on the way that are missing are made (see OpenFolderBeneath)
  // and a failure to make them is answered here; without, a folder on the way that is missing
  // (or no folder) is reported by the entry's operations in their own words ("stat /ws/a/b.txt:
  // no such file or directory"), and only other failures (a link leading out) are answered
  // here.
  Result<WorkspaceEntry> Entry(const std::string& path, bool create_folders = false) const;

 private:
  WorkspaceRoot(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;  // O_PATH | O_DIRECTORY
};

}  // namespace orvello::tools::builtin::internal
