/*
 * Implements the storage helpers: recursive private folder creation, plain and atomic file writes,
 * descriptor-relative replacement inside other folders, and a tolerant JSON-lines scanner. Both
 * atomic writers create a temporary file exclusively through WriteNewFileAt, flush it, rename it
 * over the target, and then call SyncDir on the parent so the rename survives a crash.
 * ScanJSONLines hands each trimmed line to the caller's parse callback and turns rejections into
 * RecoveryWarnings, while read errors, cancellation and over-long lines end the scan.
 */
#include "storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/fd.h"
#include "base/ids.h"
#include "base/line_reader.h"
#include "base/log.h"
#include "base/text.h"

namespace orvello::storage {

namespace {

// Stats first, so an existing folder, or a link to one, succeeds without mkdir. Otherwise it
// recurses on the parent, skipping trailing slashes. For "/a/b/c/", end stops after "c",
// parent_end lands just after "/a/b/", and the recursion gets "/a/b". The parent_end > 1 test
// stops at the root "/" and at a relative first component.
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t parent_end = end;
  while (parent_end > 0 && path[parent_end - 1] != '/') --parent_end;
  if (parent_end > 1) {
    if (Status st = MkdirAll(path.substr(0, parent_end - 1), mode); !st) return st;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved because the lstat below may overwrite it.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, err));
  }
  return Ok();
}

// Splits the text only, at the last slash: "a" gives ".", "/a" gives "/", "/a/b" gives "/a", and
// "/a/" gives "/a".
std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The rename is only durable once the folder entry is on disk. The new content is in place
// by now either way, so a failure here is logged rather than reported as a failed write.
// dir is opened relative to dir_fd (AT_FDCWD for a path).
void SyncDir(const std::string& dir, int dir_fd = AT_FDCWD) {
  int fd;
  do {
    // With a descriptor, opening "." relative to it reopens that same folder, so the sync follows
    // the descriptor rather than the path text.
    fd = ::openat(dir_fd, dir_fd == AT_FDCWD ? dir.c_str() : ".",
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    log::Warn("storage: cannot sync folder", {{"error", PathError("open", dir, errno)}});
    return;
  }
  UniqueFd guard(fd);
  // EINVAL: the file system cannot sync folders; there is nothing more to do.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    log::Warn("storage: cannot sync folder", {{"error", PathError("sync", dir, errno)}});
  }
}

// Creates `name` in dir_fd exclusively, without following a link, writes data and flushes it
// to disk. With exact_mode the file gets `mode` itself, else mode less the umask. On failure
// nothing is left behind. `shown` names the file in errors.
Status WriteNewFileAt(int dir_fd, const std::string& name, const std::string& shown,
                      std::string_view data, mode_t mode, bool exact_mode) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", shown, errno));
  UniqueFd file(fd);
  std::optional<Error> failure;
  // open applies the umask to mode, so an exact mode needs this separate fchmod.
  if (exact_mode && ::fchmod(fd, mode) != 0) {
    failure = PathError("chmod", shown, errno);
  } else if (int err = WriteAll(fd, data); err != 0) {
    failure = PathError("write", shown, err);
  } else if (::fsync(fd) != 0) {
    failure = PathError("sync", shown, errno);
  } else if (int close_err = file.Close(); close_err != 0) {
    failure = PathError("close", shown, close_err);
  }
  if (!failure) return Ok();
  // Only a descriptor that is still open is closed here; the partial file is then unlinked, so a
  // failure leaves nothing behind.
  if (file.Get() >= 0) file.Close();
  ::unlinkat(dir_fd, name.c_str(), 0);
  return Fail(*failure);
}

Status WriteTemp(const std::string& tmp, std::string_view data, mode_t mode) {
  // A leftover from an earlier attempt, or anything planted under the name, goes first;
  // O_EXCL|O_NOFOLLOW then refuses whatever appears in its place instead of writing through it.
  int remove_err = ::unlink(tmp.c_str()) == 0 ? 0 : errno;
  Status st = WriteNewFileAt(AT_FDCWD, tmp, tmp, data, mode, false);
  // If the unlink failed for a reason other than absence and creation then hit EEXIST, the unlink
  // error explains why the name was still taken. For example, a folder at the name is reported as
  // "remove …: is a directory".
  if (!st && remove_err != 0 && remove_err != ENOENT && ErrnoOf(st.error()) == EEXIST) {
    return Fail(PathError("remove", tmp, remove_err));
  }
  return st;
}

}  // namespace

Status EnsurePrivateDir(const std::string& dir) {
  if (dir.empty()) return Fail(kEmptyPath);
  return MkdirAll(dir, kPrivateDirMode);
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  if (path.empty()) return Fail(kEmptyPath);
  int fd = OpenRetry(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  UniqueFd file(fd);
  // The descriptor is closed even after a failed write, and a write error is reported ahead of a
  // close error.
  int write_err = WriteAll(fd, data);
  int close_err = file.Close();
  if (write_err != 0) return Fail(PathError("write", path, write_err));
  if (close_err != 0) return Fail(PathError("close", path, close_err));
  return Ok();
}

Status WriteFilePrivate(const std::string& path, std::string_view data) {
  return WriteFile(path, data, kPrivateFileMode);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (path.empty()) return Fail(kEmptyPath);
  const std::string tmp = path + ".tmp";
  if (Status st = WriteTemp(tmp, data, mode); !st) {
    return Fail(Wrap(st.error(), "storage: write tmp " + path));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap(LinkError("rename", tmp, path, err), "storage: rename " + path));
  }
  // Reached only after a successful rename; SyncDir logs its failures rather than returning them.
  SyncDir(ParentDir(path));
  return Ok();
}

Status WriteFileAtomicPrivate(const std::string& path, std::string_view data) {
  return WriteFileAtomic(path, data, kPrivateFileMode);
}

std::string UniqueTempName(std::string_view name, std::string_view extension) {
  constexpr size_t kMaxName = 255;
  Result<std::string> random = RandomHex(6);
  // When RandomHex fails, NewRandomID supplies the random part instead.
  std::string suffix = "." + (random ? *random : NewRandomID()) + std::string(extension);
  // The name is cut so that the whole result fits in 255 bytes. With 12 hex digits and ".tmp", the
  // suffix is 17 bytes, so at most 237 bytes of the name are kept and the result is exactly 255.
  std::string_view kept = name.substr(0, std::min(name.size(), kMaxName - 1 - suffix.size()));
  return "." + std::string(kept) + suffix;
}

Status ReplaceFileAt(int dir_fd, const std::string& name, std::string_view data, mode_t mode,
                     const std::string& shown) {
  if (name.empty() || shown.empty()) return Fail(kEmptyPath);
  struct stat st {};
  // An existing regular file, checked without following a link, lends its permission bits.
  // keep_mode then has WriteNewFileAt apply them exactly, bypassing the umask.
  const bool keep_mode =
      ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  if (keep_mode) mode = st.st_mode & 0777;
  const std::string dir = ParentDir(shown);
  std::string tmp;
  std::string tmp_shown;
  Status written;
  // Up to 8 random names are tried; only EEXIST, a name collision, leads to another attempt.
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = UniqueTempName(name);
    // tmp_shown only names the file in errors. For shown "/f", dir is "/", and the result is
    // "/.f.<random>.tmp" without a doubled slash.
    tmp_shown = (dir == "/" ? "" : dir) + "/" + tmp;
    written = WriteNewFileAt(dir_fd, tmp, tmp_shown, data, mode, keep_mode);
    if (written || ErrnoOf(written.error()) != EEXIST) break;
  }
  if (!written) return Fail(Wrap(written.error(), "storage: write tmp " + shown));
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return Fail(Wrap(LinkError("rename", tmp_shown, shown, err), "storage: rename " + shown));
  }
  SyncDir(dir, dir_fd);
  return Ok();
}

void WriteJson(json::Writer& w, const RecoveryWarning& v) {
  w.BeginObject();
  w.Field("path", v.path);
  // A line of 0 counts as empty and is left out of the output.
  w.FieldOmitEmpty("line", v.line);
  w.Field("message", v.message);
  w.EndObject();
}

void ReadJson(json::ObjectReader& r, RecoveryWarning& out) {
  r.Get("path", out.path);
  r.Get("line", out.line);
  r.Get("message", out.message);
}

namespace internal {

namespace {
constexpr size_t kReadChunk = 64 * 1024;
// A line with its line feed must fit in this many bytes.
constexpr size_t kMaxLine = 4 * 1024 * 1024;
}  // namespace

// A missing file is success with nothing read. The context is checked only after a line has been
// read, so an empty file under a cancelled context still succeeds. line_no counts blank lines too,
// so warnings carry the file's real line numbers.
Status ScanJSONLines(const ContextPtr& ctx, const std::string& path,
                     const std::function<Status(std::string_view line)>& parse,
                     std::vector<RecoveryWarning>& warnings) {
  if (path.empty()) return Fail(kEmptyPath);
  int fd = OpenRetry(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return Ok();
    return Fail(PathError("open", path, err));
  }
  UniqueFd file(fd);

  LineReader reader(fd, path, {.initial_buffer = kReadChunk, .max_line = kMaxLine});
  int64_t line_no = 0;
  std::string_view line;
  for (;;) {
    if (!reader.Next(line)) {
      if (!reader.error()) return Ok();
      // The reader's own too-long error is reported as this package's kLineTooLong.
      if (Is(*reader.error(), orvello::kLineTooLong)) return Fail(kLineTooLong);
      return Fail(*reader.error());
    }
    if (ctx != nullptr) {
      if (auto err = ctx->Err()) return Fail(*err);
    }
    ++line_no;
    std::string_view trimmed = text::TrimSpace(line);
    if (trimmed.empty()) continue;
    if (Status st = parse(trimmed); !st) {
      warnings.push_back(RecoveryWarning{path, line_no, st.error().Message()});
    }
  }
}

}  // namespace internal

}  // namespace orvello::storage
