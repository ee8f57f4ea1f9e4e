#include "longmemory/daily_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "longmemory/atomic_file.h"
#include "longmemory/store.h"

namespace orvello::longmemory::internal {
namespace {

constexpr size_t kTailBytes = 64;

Status ReadRange(int fd, const std::string& path, off_t offset, size_t n, std::string& out) {
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out.data() + done, n - done, offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  out.resize(done);
  return Ok();
}

void Reset(DailyFile& file) {
  const uint64_t version = file.content_version + 1;
  file = DailyFile{};
  file.content_version = version;
}

// Adds the lines of data (the file's bytes from where the last read ended).
void Parse(const std::string& path, std::string_view ns, std::string_view data, DailyFile& file) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    const bool has_feed = end != std::string_view::npos;
    if (!has_feed) end = data.size();
    const std::string_view raw = data.substr(pos, end - pos);
    pos = end + 1;
    ++file.lines;
    file.terminated = has_feed;
    if (raw.size() + 1 > kMaxDailyLine) {
      file.error =
          WrapText(Error(kDailyLineTooLong),
                   "read " + path + ": line " + std::to_string(file.lines) +
                       " is too long (more than " + std::to_string(kMaxDailyLine) + " bytes)");
      return;
    }
    const std::string_view line = text::TrimSpace(raw);
    if (line.empty()) continue;
    Entry e;
    if (Status st = json::DecodeInto(line, e); !st) {
      file.kept.push_back(
          {file.entries.size(), file.lines, std::string(raw), st.error().Message()});
      continue;
    }
    if (e.namespace_.empty()) e.namespace_ = std::string(ns);
    if (e.namespace_ != ns) {
      file.kept.push_back({file.entries.size(), file.lines, std::string(raw), {}});
      continue;
    }
    file.entries.push_back(std::move(e));
  }
}

}  // namespace

std::vector<std::string> DailyFile::Warnings() const {
  std::vector<std::string> out;
  for (const KeptLine& k : kept) {
    if (!k.cause.empty()) out.push_back("line " + std::to_string(k.line) + ": " + k.cause);
  }
  return out;
}

Result<FileIdentity> IdentityOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  return FileIdentity{st.st_dev, st.st_ino, st.st_size,
                      int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

void Refresh(const std::string& path, std::string_view ns, DailyFile& file) {
  UniqueFd fd(OpenRetry(path, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    const int err = errno;
    if (file.valid && !file.present && err == ENOENT) return;
    Reset(file);
    file.valid = true;
    if (err != ENOENT) {
      file.valid = false;
      file.error = PathError("open", path, err);
    }
    return;
  }
  Result<FileIdentity> id = IdentityOf(fd.Get(), path);
  if (!id) {
    Reset(file);
    file.error = id.error();
    return;
  }
  if (file.valid && file.present && file.identity == *id) return;

  // A file that only grew since the last read: read the new bytes, once the bytes before them
  // are seen to be the ones read last time.
  off_t from = 0;
  if (file.valid && file.present && !file.error && file.terminated &&
      file.identity.device == id->device && file.identity.inode == id->inode &&
      id->size > file.identity.size) {
    std::string seen;
    const off_t at = file.identity.size - static_cast<off_t>(file.tail.size());
    if (ReadRange(fd.Get(), path, at, file.tail.size(), seen) && seen == file.tail) {
      from = file.identity.size;
    }
  }
  if (from == 0) Reset(file);

  std::string data;
  if (Status st = ReadRange(fd.Get(), path, from, static_cast<size_t>(id->size - from), data);
      !st) {
    Reset(file);
    file.error = st.error();
    return;
  }
  file.valid = true;
  file.present = true;
  file.identity = *id;
  file.identity.size = from + static_cast<off_t>(data.size());
  if (data.size() >= kTailBytes || from == 0) {
    file.tail = data.substr(data.size() - std::min(data.size(), kTailBytes));
  } else {
    file.tail = (file.tail + data)
                    .substr(file.tail.size() + data.size() -
                            std::min(file.tail.size() + data.size(), kTailBytes));
  }
  Parse(path, ns, data, file);
}

Result<std::string> EncodeLine(const Entry& e, size_t limit) {
  Result<std::string> line = json::Encode(e);
  if (!line) return line;
  if (line->size() + 1 > limit) return Fail(std::string(kErrTextTooLong));
  return line;
}

Result<Rendered> Render(const DailyFile& file, size_t original, const std::vector<Entry>& entries) {
  Rendered out;
  out.kept_lines.reserve(file.kept.size());
  size_t k = 0;
  auto put_kept = [&](size_t before) {
    while (k < file.kept.size() && file.kept[k].before <= before) {
      out.text.append(file.kept[k].raw).push_back('\n');
      out.kept_lines.push_back(++out.lines);
      ++k;
    }
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i <= original) put_kept(i);
    Result<std::string> line = EncodeLine(entries[i], kMaxDailyLine);
    if (!line) return Fail(line.error());
    out.text.append(*line).push_back('\n');
    ++out.lines;
  }
  put_kept(SIZE_MAX);
  return out;
}

Result<FileLock> FileLock::Acquire(const std::string& root, bool exclusive) {
  if (exclusive) {
    if (Status s = MakePrivateDirs(root); !s) return Fail(s.error());
  }
  const std::string p = path::Join(root, kLockFileName);
  UniqueFd fd(OpenRetry(p, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd.Valid()) {
    if (!exclusive && errno == ENOENT) return FileLock(UniqueFd());
    return Fail(PathError("open", p, errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && (st.st_mode & 07777) != kFileMode) {
    (void)::fchmod(fd.Get(), kFileMode);  // a lock file made under another umask
  }
  while (::flock(fd.Get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) return Fail(PathError("flock", p, errno));
  }
  return FileLock(std::move(fd));
}

}  // namespace orvello::longmemory::internal
