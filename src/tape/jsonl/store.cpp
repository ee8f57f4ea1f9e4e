#include "tape/jsonl/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/fd.h"
#include "base/line_reader.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/syserr.h"
#include "base/text.h"
#include "tape/jsonl/line.h"

namespace orvello::tape::jsonl {

namespace {

constexpr mode_t kTapeFileMode = 0600;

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

  Status status;
  {
    std::shared_lock lock(LockFor(*path));
    int fd = OpenRetry(*path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) return {std::move(result), Ok()};
      return {std::move(result), Fail(Wrap(PathError("open", *path, err), "open tape file"))};
    }
    UniqueFd closer(fd);
    struct stat st {};
    const int64_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
    std::tie(result, status) =
        internal::ReadTape(ctx, fd, *path, internal::PartsFor(size), internal::ReadThreads());
  }
  if (!status) return {std::move(result), std::move(status)};

  if (!result.warnings.empty()) {
    log::Warn("loaded tape with invalid lines",
              {{"path", *path}, {"invalid_lines", result.warnings.size()}});
  }
  return {std::move(result), Ok()};
}

namespace internal {

namespace {

// The lines of a tape that start in [begin, end). Warnings count lines from the part's first
// line until the part is joined to the result.
struct Part {
  int64_t begin = 0;
  int64_t end = 0;
  std::vector<Entry> values;
  std::vector<storage::RecoveryWarning> warnings;
  int64_t lines = 0;
  std::optional<Error> error;  // the part ended early with this
  std::exception_ptr thrown;   // or with this, passed on to the caller
  bool done = false;           // guarded by the reading's mutex
};

// The lowest index of a part that ended early. Later parts need not be read: their lines
// would be dropped anyway.
class FirstFailure {
 public:
  explicit FirstFailure(size_t none) : index_(none) {}
  bool Before(size_t part) const { return index_.load(std::memory_order_relaxed) < part; }
  void Report(size_t part) {
    size_t seen = index_.load(std::memory_order_relaxed);
    while (part < seen && !index_.compare_exchange_weak(seen, part, std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<size_t> index_;
};

void ReadPart(const ContextPtr& ctx, int fd, const std::string& path, size_t index, Part& part,
              FirstFailure& failure) {
  // A line starts at begin when the byte before it ends a line, so a later part reads from
  // that byte and drops what precedes the first line feed.
  const int64_t from = part.begin > 0 ? part.begin - 1 : 0;
  const auto buffer = static_cast<size_t>(
      std::clamp<int64_t>(part.end - from, 1, static_cast<int64_t>(kReadChunk)));
  LineReader reader(fd, path, {.initial_buffer = buffer, .offset = from});
  int64_t next = from;  // where the next line starts
  std::string_view line;
  auto fail = [&](Error err) {
    part.error = std::move(err);
    failure.Report(index);
  };
  if (part.begin > 0) {
    if (!reader.Next(line)) {
      if (reader.error()) fail(Wrap(*reader.error(), "read tape file"));
      return;
    }
    next += static_cast<int64_t>(line.size()) + 1;
  }
  while (next < part.end) {
    if (!reader.Next(line)) {
      if (reader.error()) fail(Wrap(*reader.error(), "read tape file"));
      return;
    }
    next += static_cast<int64_t>(line.size()) + 1;
    ++part.lines;
    std::string_view trimmed = text::TrimSpace(line);
    if (!trimmed.empty()) {
      Entry entry;
      if (DecodeEntryLine(trimmed, &entry)) {
        part.values.push_back(std::move(entry));
      } else if (Status st = json::DecodeInto(trimmed, entry); st) {
        part.values.push_back(std::move(entry));
      } else {
        part.warnings.push_back(storage::RecoveryWarning{path, part.lines, st.error().Message()});
      }
    }
    if (ctx != nullptr) {
      if (auto err = ctx->Err()) return fail(*err);
    }
    if (failure.Before(index)) return;
  }
}

}  // namespace

int PartsFor(int64_t size) {
  return static_cast<int>(std::clamp<int64_t>(size / kPartBytes, 1, kMaxParts));
}

int ReadThreads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, kMaxReadThreads));
}

std::pair<storage::RecoveryResult<Entry>, Status> ReadTape(const ContextPtr& ctx, int fd,
                                                           const std::string& path, int parts,
                                                           int threads) {
  parts = std::max(parts, 1);
  int64_t size = 0;
  if (parts > 1) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) size = st.st_size;
    // A part of fewer than two bytes could hold no line start of its own.
    parts = static_cast<int>(std::clamp<int64_t>(size / 2, 1, parts));
  }
  std::vector<Part> split(static_cast<size_t>(parts));
  for (size_t i = 0; i < split.size(); ++i) {
    split[i].begin = size * static_cast<int64_t>(i) / parts;
    // The last part reads on to the end of the file, however long it has grown meanwhile.
    split[i].end = i + 1 == split.size() ? std::numeric_limits<int64_t>::max()
                                         : size * static_cast<int64_t>(i + 1) / parts;
  }

  FirstFailure failure(split.size());
  std::atomic<size_t> next{0};
  std::mutex mu;
  CondVar part_done;
  // Reads the next part nobody has taken; false when none is left.
  auto read_next = [&] {
    const size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= split.size()) return false;
    if (!failure.Before(i)) {
      try {
        ReadPart(ctx, fd, path, i, split[i], failure);
      } catch (...) {
        split[i].thrown = std::current_exception();
        failure.Report(i);
      }
    }
    {
      std::lock_guard lock(mu);
      split[i].done = true;
    }
    part_done.notify_all();
    return true;
  };

  storage::RecoveryResult<Entry> result;
  std::optional<Error> error;
  size_t joined = 0;
  int64_t line_base = 0;
  // Joins the parts read so far to the result, in file order; with wait, every part.
  auto join = [&](bool wait) {
    while (!error && joined < split.size()) {
      Part& part = split[joined];
      {
        std::unique_lock lock(mu);
        if (!part.done && !wait) return;
        part_done.wait(lock, [&] { return part.done; });
      }
      if (part.thrown) std::rethrow_exception(part.thrown);
      if (joined == 0) {
        result.values = std::move(part.values);
        if (split.size() > 1 && part.end > 0) {
          // Room for the whole tape at the first part's rate, never more bytes than the file's.
          const double per_byte = static_cast<double>(result.values.size()) / part.end;
          const auto estimate = static_cast<size_t>(per_byte * static_cast<double>(size) * 1.1);
          result.values.reserve(std::min(estimate, static_cast<size_t>(size) / sizeof(Entry)));
        }
      } else {
        std::move(part.values.begin(), part.values.end(), std::back_inserter(result.values));
        part.values = {};
      }
      for (storage::RecoveryWarning& warning : part.warnings) {
        warning.line += line_base;
        result.warnings.push_back(std::move(warning));
      }
      line_base += part.lines;
      if (part.error) error = std::move(part.error);
      ++joined;
    }
  };

  {
    // The calling thread reads parts too, and joins those done in between.
    std::vector<std::jthread> helpers;
    const int helper_count = std::clamp(threads, 1, parts) - 1;
    helpers.reserve(static_cast<size_t>(helper_count));
    try {
      for (int t = 0; t < helper_count; ++t) {
        helpers.emplace_back([&] {
          while (read_next()) {
          }
        });
      }
    } catch (const std::system_error&) {
      // No more threads to be had: those running, this one among them, read the rest.
    }
    while (read_next()) join(false);
    join(true);
  }
  if (error) return {std::move(result), Fail(std::move(*error))};
  return {std::move(result), Ok()};
}

}  // namespace internal

}  // namespace orvello::tape::jsonl
