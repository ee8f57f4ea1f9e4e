/*
 * Opens workspace folders from a held root descriptor and runs file operations relative to them,
 * so a link swapped into a path cannot lead outside the root. WorkspaceRoot::Open resolves the
 * root's links and keeps an O_PATH descriptor. Entry takes an absolute path under the root, opens
 * its parent folder through OpenFolderBeneath, and returns a WorkspaceEntry holding that
 * descriptor and the final name. Each WorkspaceEntry operation then acts on the name with *at
 * calls that never follow a link there. OpenFolderBeneath tries openat2 first and walks components
 * otherwise; the first ENOSYS or EPERM from openat2 turns it off for the whole process.
 */
#include "tools/builtin/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/syserr.h"
#include "base/text.h"
#include "storage/storage.h"
#include "tools/builtin/internal.h"

namespace orvello::tools::builtin::internal {

namespace {

// Owner-only mode for folders made by create; the umask can only remove bits from it.
constexpr mode_t kFolderMode = 0700;
// The descriptors only anchor later *at calls; O_DIRECTORY refuses anything that is not a folder.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Whether openat2 may be used; cleared for good once the kernel (or a filter in front of it)
// refuses the call itself.
std::atomic<bool> g_openat2 = true;

// Repeats a call that a signal interrupted (EINTR) until it succeeds or fails for another reason.
int Retry(auto call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

Error LeadsOutside(const std::string& shown) {
  return Error("open " + shown + ": path leads outside the workspace");
}

// openat2 beneath dir_fd; -1 with errno set, or -2 when the call is not to be had here.
int OpenAt2(int dir_fd, const std::string& rel, uint64_t flags) {
  // Relaxed ordering is enough: the flag guards no other data, and a thread that still sees true
  // only makes one more refused call before storing false itself.
  if (!g_openat2.load(std::memory_order_relaxed)) return -2;
  open_how how{};
  how.flags = flags;
  // RESOLVE_BENEATH makes the kernel refuse with EXDEV any step that leaves dir_fd, whether a ".."
  // or a link, absolute links included. RESOLVE_NO_MAGICLINKS refuses /proc-style links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = Retry([&] {
    return static_cast<int>(::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how));
  });
  // Either errno is taken to mean the call itself is unavailable: the flag drops for every later
  // call, and this one returns -2 so the caller walks instead.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    g_openat2.store(false, std::memory_order_relaxed);
    return -2;
  }
  return fd;
}

// The components of a clean relative path.
std::vector<std::string_view> Components(std::string_view rel) {
  // Empty and "." components are dropped, so "a//./b/" gives {a, b} and "." gives none. ".." is
  // kept for the caller to refuse.
  std::vector<std::string_view> parts;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

Result<UniqueFd> OpenFolderBeneath(int root_fd, std::string_view rel, const std::string& shown,
                                   bool create, BeneathWalk walk) {
  // A NUL would end the name early once it reaches the C calls, so it is refused as EINVAL before
  // anything opens.
  if (rel.find('\0') != std::string_view::npos) return Fail(PathError("open", shown, EINVAL));
  const std::vector<std::string_view> parts = Components(rel);
  for (std::string_view part : parts) {
    // Any ".." is refused for both walks before anything is opened, even where, as in "a/b/..", it
    // would stay inside.
    if (part == "..") return Fail(LeadsOutside(shown));
  }
  // openat2 serves only plain opens of a nonempty path. Creation, a forced walk and the root
  // itself go through the walk below.
  if (!create && walk == BeneathWalk::kAuto && !parts.empty()) {
    int fd = OpenAt2(root_fd, std::string(rel), kFolderFlags);
    if (fd >= 0) return UniqueFd(fd);
    // -2 falls through to the walk, and -1 is a real answer: EXDEV means a step led out, and any
    // other errno is the file system's own.
    if (fd == -1) {
      if (errno == EXDEV) return Fail(LeadsOutside(shown));
      return Fail(PathError("open", shown, errno));
    }
  }
  // One component at a time, none of them a link.
  int fd = Retry([&] { return ::openat(root_fd, ".", kFolderFlags); });
  if (fd < 0) return Fail(PathError("open", shown, errno));
  UniqueFd current(fd);
  for (std::string_view part : parts) {
    const std::string name(part);
    // EEXIST lets an existing entry stand; the O_DIRECTORY open below then confirms it is a
    // folder.
    if (create && ::mkdirat(current.Get(), name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return Fail(PathError("mkdir", shown, errno));
    }
    // O_NOFOLLOW fails on a link at any step, even one that stays inside (reported as not a
    // directory), unlike the openat2 path.
    fd = Retry([&] { return ::openat(current.Get(), name.c_str(), kFolderFlags | O_NOFOLLOW); });
    if (fd < 0) return Fail(PathError("open", shown, errno));
    // Assigning closes the previous folder's descriptor.
    current = UniqueFd(fd);
  }
  return current;
}

// ---------------------------------------------------------------------------------------
// WorkspaceRoot

Result<WorkspaceRoot> WorkspaceRoot::Open(std::string_view root) {
  std::string base(root);
  // An empty root means the process's current folder.
  if (base.empty()) {
    auto wd = Getwd();
    if (!wd) return Fail(wd.error());
    base = std::move(*wd);
  }
  auto abs = Abs(base);
  if (!abs) return Fail(abs.error());
  // Links in the root itself are resolved once here, so path_ is the real folder that Entry
  // compares paths against.
  auto resolved = EvalSymlinks(*abs);
  if (!resolved) return Fail(Wrap(resolved.error(), "resolve workspace root"));
  int fd = Retry([&] { return ::open(resolved->c_str(), kFolderFlags); });
  if (fd < 0) return Fail(PathError("open", *resolved, errno));
  return WorkspaceRoot(std::move(*resolved), UniqueFd(fd));
}

Result<WorkspaceEntry> WorkspaceRoot::Entry(const std::string& path, bool create_folders) const {
  // A plain comparison of path strings; `path` is expected already normalised, as Resolve answers
  // it.
  if (!Within(path_, path)) {
    return Fail("path " + text::Quote(path) + " is outside workspace " + text::Quote(path_));
  }
  // The root itself is addressed as "." in the root folder; any other path splits into its parent
  // and its last name.
  std::string folder = path == path_ ? path_ : Dir(path);
  std::string name = path == path_ ? "." : Base(path);
  std::string_view rel;
  // rel is what follows the root and its slash: root "/ws" and folder "/ws/a/b" give "a/b", while
  // for root "/" only the leading slash is dropped. A parent equal to the root leaves rel empty,
  // which is passed as ".".
  if (folder.size() > path_.size())
    rel = std::string_view(folder).substr(path_ == "/" ? 1 : path_.size() + 1);
  auto dir = OpenFolderBeneath(fd_.Get(), rel.empty() ? "." : rel, folder, create_folders);
  if (!dir) {
    // A folder that is missing or no folder is reported by the entry's own operations, in
    // their words ("stat /ws/a/b: no such file or directory").
    const int err = ErrnoOf(dir.error());
    // With create_folders, every failure is final. Without it, only ENOENT and ENOTDIR are
    // deferred into an entry with no folder, keeping the errno for its operations.
    if (create_folders || (err != ENOENT && err != ENOTDIR)) return Fail(dir.error());
    return WorkspaceEntry(UniqueFd(), std::move(name), path, err);
  }
  return WorkspaceEntry(std::move(*dir), std::move(name), path);
}

// ---------------------------------------------------------------------------------------
// WorkspaceEntry

Result<struct stat> WorkspaceEntry::Stat() const {
  // An entry without a folder answers with the errno its folder failed with.
  if (!dir_.Valid()) return Fail(PathError("stat", path_, missing_));
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports a link in the name's place as the link itself.
  if (::fstatat(dir_.Get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(PathError("stat", path_, errno));
  }
  return st;
}

Result<UniqueFd> WorkspaceEntry::OpenRegular() const {
  if (!dir_.Valid()) return Fail(PathError("open", path_, missing_));
  // Judged before opening: opening a FIFO waits for a writer, opening some devices has effects
  // of its own, and a link is never followed.
  struct stat st {};
  if (::fstatat(dir_.Get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(PathError("open", path_, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + path_ + ": not a regular file"));
  int fd = Retry([&] {
    // O_NONBLOCK keeps the open from waiting should a FIFO be swapped in after the check, and
    // O_NOFOLLOW refuses a link swapped in.
    return ::openat(dir_.Get(), name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  });
  if (fd < 0) return Fail(PathError("open", path_, errno));
  UniqueFd file(fd);
  // The entry may have been swapped between the check and the open.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return Fail(PathError("stat", path_, errno));
  // Matching device and inode show that the file opened is the one that was judged.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return Fail(Error("open " + path_ + ": not a regular file"));
  }
  return file;
}

Result<std::string> WorkspaceEntry::ReadRegular(std::optional<int64_t> max_bytes) const {
  auto file = OpenRegular();
  if (!file) return Fail(file.error());
  struct stat st {};
  if (::fstat(file->Get(), &st) != 0) return Fail(PathError("stat", path_, errno));
  // A file already known to be too big is refused without reading any of it.
  if (max_bytes && st.st_size > *max_bytes) return Fail(kFileTooLarge);
  std::string data;
  // st_size may be 0 while content follows, so the loop below reads to end of file regardless of
  // this reservation.
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char chunk[64 * 1024];
  for (;;) {
    // A file that grows while it is read stops at one byte past the limit.
    size_t want = sizeof chunk;
    if (max_bytes) {
      // Asks for at most limit + 1 - held bytes: with a limit of 10 and nothing held, up to 11 are
      // read, and an 11th byte proves the file too large.
      want = std::min<size_t>(want, static_cast<size_t>(*max_bytes) + 1 - data.size());
    }
    ssize_t n = ::read(file->Get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path_, errno));
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
    if (max_bytes && data.size() > static_cast<size_t>(*max_bytes)) return Fail(kFileTooLarge);
  }
  return data;
}

Status WorkspaceEntry::Replace(std::string_view data, mode_t mode) const {
  if (!dir_.Valid()) {
    // Wrapped the way a failed temporary write is, so a missing folder reads the same as other
    // write failures.
    return Fail(Wrap(PathError("open", path_, missing_), "storage: write tmp " + path_));
  }
  // The folder descriptor lets ReplaceFileAt make its temporary name and rename it within the same
  // folder.
  return storage::ReplaceFileAt(dir_.Get(), name_, data, mode, path_);
}

Status WorkspaceEntry::Remove() const {
  if (!dir_.Valid()) return Fail(PathError("remove", path_, missing_));
  // Flag 0 removes only non-folders; a folder fails with unlinkat's errno.
  if (::unlinkat(dir_.Get(), name_.c_str(), 0) != 0) return Fail(PathError("remove", path_, errno));
  return Ok();
}

Status WorkspaceEntry::MoveTo(const std::string& name) const {
  if (!dir_.Valid()) return Fail(PathError("rename", path_, missing_));
  // RENAME_NOREPLACE fails with EEXIST rather than overwrite something already at `name`.
  int rc = ::renameat2(dir_.Get(), name_.c_str(), dir_.Get(), name.c_str(), RENAME_NOREPLACE);
  // File systems without the flag; the name is one of our own unique ones.
  if (rc != 0 && errno == EINVAL)
    rc = ::renameat(dir_.Get(), name_.c_str(), dir_.Get(), name.c_str());
  // The error names both the entry's path and the new name in the same folder.
  if (rc != 0) return Fail(LinkError("rename", path_, Dir(path_) + "/" + name, errno));
  return Ok();
}

Status WorkspaceEntry::MoveFrom(const std::string& name) const {
  if (!dir_.Valid()) return Fail(PathError("rename", path_, missing_));
  // Plain renameat replaces whatever now holds the entry's own name.
  if (::renameat(dir_.Get(), name.c_str(), dir_.Get(), name_.c_str()) != 0) {
    return Fail(LinkError("rename", Dir(path_) + "/" + name, path_, errno));
  }
  return Ok();
}

}  // namespace orvello::tools::builtin::internal
