/*
 * Opens the lock file and takes flock locks on it for FileLock. Acquire and TryAcquire both go
 * through OpenLockFile, which creates the root directory for exclusive use and then opens or
 * creates the file without following a symlink.
 */
#include "longmemory/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/path.h"
#include "base/syserr.h"
#include "longmemory/atomic_file.h"

namespace orvello::longmemory::internal {
namespace {

// The open lock file; an invalid descriptor for a shared lock on a missing root.
Result<UniqueFd> OpenLockFile(const std::string& root, std::string_view name, bool exclusive) {
  // Only an exclusive lock creates the root; a shared lock on a missing root gets no descriptor
  // instead.
  if (exclusive) {
    if (Status s = MakePrivateDirs(root); !s) return Fail(s.error());
  }
  const std::string p = path::Join(root, name);
  UniqueFd fd(OpenRetry(p, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd.Valid()) {
    // A missing root or file under a shared lock yields an invalid UniqueFd, which Acquire turns
    // into a FileLock holding nothing.
    if (!exclusive && errno == ENOENT) return UniqueFd();
    return Fail(PathError("open", p, errno));
  }
  struct stat st {};
  // Resets a mode that differs from kFileMode; a failing fstat or fchmod is ignored, since flock
  // does not depend on the mode.
  if (::fstat(fd.Get(), &st) == 0 && (st.st_mode & 07777) != kFileMode) {
    (void)::fchmod(fd.Get(), kFileMode);  // a lock file made under another umask
  }
  return fd;
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& root, std::string_view name, bool exclusive) {
  Result<UniqueFd> fd = OpenLockFile(root, name, exclusive);
  if (!fd) return Fail(fd.error());
  if (!fd->Valid()) return FileLock(UniqueFd());
  // Retries when a signal interrupts the wait; any other error fails.
  while (::flock(fd->Get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) return Fail(PathError("flock", path::Join(root, name), errno));
  }
  return FileLock(std::move(*fd));
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::string& root,
                                                     std::string_view name) {
  Result<UniqueFd> fd = OpenLockFile(root, name, true);
  if (!fd) return Fail(fd.error());
  while (::flock(fd->Get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another holder has the lock, reported as nullopt rather than an error.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return Fail(PathError("flock", path::Join(root, name), errno));
  }
  return std::optional<FileLock>(FileLock(std::move(*fd)));
}

}  // namespace orvello::longmemory::internal
