#include "tape/jsonl/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

#include "base/fd.h"
#include "base/line_reader.h"
#include "base/json.h"
#include "base/log.h"
#include "base/syserr.h"
#include "base/text.h"
#include "tape/jsonl/line.h"

namespace orvello::tape::jsonl {

namespace {

constexpr mode_t kTapeFileMode = 0600;
constexpr size_t kReadChunk = 64 * 1024;

// True when the file is not empty and its last byte is not a line feed: an earlier write
// broke off inside its line. Should the check itself fail, the append goes on as usual.
bool EndsInsideLine(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 && last != '\n';
}

}  // namespace

namespace internal {

namespace {
void Check(int rc, const char* what) {
  if (rc != 0) {
    std::fprintf(stderr, "tape file lock: %s failed: %s\n", what, std::strerror(rc));
    std::abort();
  }
}
}  // namespace

FileLock::FileLock() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr), "init attributes");
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "prefer writers");
  Check(pthread_rwlock_init(&lock_, &attr), "init");
  pthread_rwlockattr_destroy(&attr);
}

FileLock::~FileLock() { pthread_rwlock_destroy(&lock_); }
void FileLock::lock() { Check(pthread_rwlock_wrlock(&lock_), "lock"); }
void FileLock::unlock() { Check(pthread_rwlock_unlock(&lock_), "unlock"); }
void FileLock::lock_shared() { Check(pthread_rwlock_rdlock(&lock_), "lock shared"); }
void FileLock::unlock_shared() { Check(pthread_rwlock_unlock(&lock_), "unlock"); }

}  // namespace internal

Store::Store(std::string dir) : dir_(std::move(dir)) {}

std::shared_ptr<Store> NewStore(std::string dir) { return std::make_shared<Store>(std::move(dir)); }

Result<std::string> Store::PathFor(const std::string& session_id) const {
  if (session_id.empty()) return Fail("session id is required");
  // A NUL would cut the name short at the system call.
  if (session_id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return Fail("invalid session id " + text::Quote(session_id));
  }
  std::string name = session_id + ".jsonl";
  if (dir_.empty()) return name;
  return dir_.ends_with('/') ? dir_ + name : dir_ + "/" + name;
}

internal::FileLock& Store::LockFor(const std::string& path) {
  std::lock_guard guard(mu_);
  return locks_.try_emplace(path).first->second;
}

Status Store::Append(const ContextPtr& ctx, const std::string& session_id, const Entry* entry) {
  if (ctx != nullptr) {
    if (auto err = ctx->Err()) return Fail(*err);
  }
  Result<std::string> path = PathFor(session_id);
  if (!path) return Fail(path.error());
  if (entry == nullptr) return Fail("append tape entry: nil entry");

  std::unique_lock lock(LockFor(*path));
  if (Status st = storage::EnsurePrivateDir(dir_); !st) {
    return Fail(Wrap(st.error(), "create tape dir"));
  }
  // Read access as well, to look at the last byte before appending.
  int fd = OpenRetry(*path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kTapeFileMode);
  if (fd < 0) return Fail(Wrap(PathError("open", *path, errno), "open tape file"));
  UniqueFd closer(fd);

  Result<std::string> text = json::Encode(*entry);
  if (!text) return Fail(Wrap(text.error(), "marshal tape entry"));
  std::string line;
  line.reserve(text->size() + 2);
  if (EndsInsideLine(fd)) line.push_back('\n');
  // A line break inside the record would split it into two damaged lines.
  assert(text->find('\n') == std::string::npos);
  line += *text;
  line.push_back('\n');
  if (int err = WriteAll(fd, line); err != 0) {
    return Fail(Wrap(PathError("write", *path, err), "write tape entry"));
  }
  if (::fsync(fd) != 0) return Fail(Wrap(PathError("sync", *path, errno), "sync tape file"));
  return Ok();
}

Result<std::vector<Entry>> Store::Load(const ContextPtr& ctx, const std::string& session_id) {
  auto [result, status] = LoadWithRecovery(ctx, session_id);
  if (!status) return Fail(status.error());
  return std::move(result.values);
}

std::pair<storage::RecoveryResult<Entry>, Status> Store::LoadWithRecovery(
    const ContextPtr& ctx, const std::string& session_id) {
  storage::RecoveryResult<Entry> result;
  if (ctx != nullptr) {
    if (auto err = ctx->Err()) return {std::move(result), Fail(*err)};
  }
  Result<std::string> path = PathFor(session_id);
  if (!path) return {std::move(result), Fail(path.error())};

  {
    std::shared_lock lock(LockFor(*path));
    int fd = OpenRetry(*path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) return {std::move(result), Ok()};
      return {std::move(result), Fail(Wrap(PathError("open", *path, err), "open tape file"))};
    }
    UniqueFd closer(fd);

    LineReader reader(fd, *path, {.initial_buffer = kReadChunk});
    int64_t line_no = 0;
    std::string_view line;
    for (;;) {
      if (!reader.Next(line)) {
        if (reader.error()) {
          return {std::move(result), Fail(Wrap(*reader.error(), "read tape file"))};
        }
        break;
      }
      ++line_no;
      std::string_view trimmed = text::TrimSpace(line);
      if (!trimmed.empty()) {
        Entry entry;
        if (internal::DecodeEntryLine(trimmed, &entry)) {
          result.values.push_back(std::move(entry));
        } else if (Status st = json::DecodeInto(trimmed, entry); st) {
          result.values.push_back(std::move(entry));
        } else {
          result.warnings.push_back(storage::RecoveryWarning{*path, line_no, st.error().Message()});
        }
      }
      if (ctx != nullptr) {
        if (auto err = ctx->Err()) return {std::move(result), Fail(*err)};
      }
    }
  }

  if (!result.warnings.empty()) {
    log::Warn("loaded tape with invalid lines",
              {{"path", *path}, {"invalid_lines", result.warnings.size()}});
  }
  return {std::move(result), Ok()};
}

}  // namespace orvello::tape::jsonl
