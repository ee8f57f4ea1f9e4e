/*
 * Implements whole-file replacement plus whole-file reads and removal for long memory files.
 * AtomicWriteFile creates private parent folders, writes a hidden temporary file with a random
 * suffix, flushes it, renames it over the target and then syncs the folder. The read and remove
 * helpers treat a missing file as empty or as no error. A process-wide hook, run after each step
 * that changes the file system, lets crash tests stop at an exact point.
 */
#include "longmemory/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "base/fd.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/path.h"
#include "base/syserr.h"

namespace orvello::longmemory {
namespace {

// The hook is stored with release and loaded with acquire, so a hook set on one thread is seen by
// writers on other threads.
std::atomic<internal::FileStepHook> file_step_hook{nullptr};

void FileStep() {
  if (internal::FileStepHook hook = file_step_hook.load(std::memory_order_acquire)) hook();
}

// Examples: "a/b" gives "a", "/a" gives "/" and "a" gives ".". Only "/" and "." map to themselves,
// which ends the recursion in MakePrivateDirs.
std::string Parent(const std::string& p) {
  const size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string BaseName(const std::string& p) {
  const size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The rename lasts only once the folder entry is on disk; the new content is in place by then
// either way, so a failure here is logged rather than reported as a failed write.
void SyncFolder(const std::string& dir) {
  UniqueFd fd(OpenRetry(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid()) {
    log::Warn("long memory: cannot sync folder", {{"error", PathError("open", dir, errno)}});
    return;
  }
  // EINVAL: the file system cannot sync folders.
  if (::fsync(fd.Get()) != 0 && errno != EINVAL) {
    // EINVAL is skipped because it means the file system cannot sync folders.
    log::Warn("long memory: cannot sync folder", {{"error", PathError("sync", dir, errno)}});
  }
}

}  // namespace

Status MakePrivateDirs(const std::string& p) {
  const std::string dir = path::Clean(p);
  struct stat st {};
  // A folder that already exists keeps its own mode; an existing non-folder is reported as
  // ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  // Parents are created first, from the top down. For "a/b/c" this recurses through "a/b" and "a"
  // and stops at ".".
  if (const std::string parent = Parent(dir); parent != dir) {
    if (Status s = MakePrivateDirs(parent); !s) return s;
  }
  // mkdir applies the umask, so the chmod below sets 0700 explicitly.
  if (::mkdir(dir.c_str(), kFolderMode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir, err));
  }
  // Only folders created by this call are chmodded.
  if (::chmod(dir.c_str(), kFolderMode) != 0) return Fail(PathError("chmod", dir, errno));
  return Ok();
}

Status AtomicWriteFile(const std::string& target, std::string_view data, mode_t mode) {
  const std::string dir = Parent(target);
  if (Status s = MakePrivateDirs(dir); !s) return s;
  // Eight random bytes become 16 hex digits, the form the tests match.
  Result<std::string> suffix = RandomHex(8);
  if (!suffix) return Fail(suffix.error());
  // For "index.json" the temporary name is ".index.json.tmp-<hex>"; for "d/x" it is
  // "d/.x.tmp-<hex>". Because the name is hidden and sits in the same folder, the rename stays
  // within one file system.
  const std::string tmp =
      (dir == "." && target.find('/') == std::string::npos ? std::string() : dir + "/") + "." +
      BaseName(target) + ".tmp-" + *suffix;

  // O_EXCL and O_NOFOLLOW make the open fail, rather than reuse the name, if a file or link
  // already exists there.
  UniqueFd file(OpenRetry(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.Valid()) return Fail(PathError("open", tmp, errno));
  FileStep();
  std::optional<Error> failure;
  // fchmod is needed because the mode given to open is reduced by the umask.
  if (::fchmod(file.Get(), mode) != 0) {
    failure = PathError("chmod", tmp, errno);
  } else if (int err = WriteAll(file.Get(), data); err != 0) {
    failure = PathError("write", tmp, err);
  } else if (::fsync(file.Get()) != 0) {
    failure = PathError("sync", tmp, errno);
  } else if (int err = file.Close(); err != 0) {
    failure = PathError("close", tmp, err);
  } else if (FileStep(); ::rename(tmp.c_str(), target.c_str()) != 0) {
    failure = LinkError("rename", tmp, target, errno);
  }
  // On any failure the temporary file is removed and the target is never renamed over.
  if (failure) {
    file.Close();
    ::unlink(tmp.c_str());
    return Fail(*failure);
  }
  FileStep();
  SyncFolder(dir);
  return Ok();
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  UniqueFd fd(OpenRetry(path, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    // A missing file is a successful nullopt; any other open error is returned.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(PathError("open", path, errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof(buf));
    if (n < 0) {
      // An interrupted read is retried; a read of 0 bytes ends the loop at end of file.
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Result<std::string> ReadFileOrEmpty(const std::string& path) {
  Result<std::optional<std::string>> data = ReadFileIfExists(path);
  if (!data) return Fail(data.error());
  return std::move(*data).value_or(std::string());
}

Status RemoveFileIfExists(const std::string& path) {
  // The hook runs even when the file was already missing.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  FileStep();
  return Ok();
}

void internal::SetFileStepHook(FileStepHook hook) {
  file_step_hook.store(hook, std::memory_order_release);
}

}  // namespace orvello::longmemory
