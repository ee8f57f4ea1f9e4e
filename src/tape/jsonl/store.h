// Session tapes as JSON-lines files: <folder>/<session id>.jsonl, one entry per line.
//
// Within one store, appends to a file exclude each other and loads of that file; loads of one
// file run side by side. Nothing guards a tape against another process.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/storage.h"
#include "tape/tape.h"

namespace orvello::tape::jsonl {

namespace internal {

// Reading a tape: the file is cut into parts of about kPartBytes (at most kMaxParts), which
// up to kMaxReadThreads threads read side by side; a tape below two parts is read on the
// calling thread alone.
inline constexpr size_t kReadChunk = 64 * 1024;
inline constexpr int64_t kPartBytes = 2 * 1024 * 1024;
inline constexpr int64_t kMaxParts = 4096;
inline constexpr unsigned kMaxReadThreads = 8;

// The number of parts a tape of `size` bytes is read in.
int PartsFor(int64_t size);
// The number of threads a tape is read with, the calling one included.
int ReadThreads();

// The entries of the tape open at fd, read in `parts` parts by `threads` threads (the
// calling one among them), with one warning per line that does not parse; path names the
// file in warnings and errors. A line belongs to the part its first byte lies in; the last
// part reads to the end of the file. The result is the one a single reader going from the
// first line to the last gives: on a read error or a cancelled context, the entries and
// warnings of the lines before come with the error.
std::pair<storage::RecoveryResult<Entry>, Status> ReadTape(const ContextPtr& ctx, int fd,
                                                           const std::string& path, int parts,
                                                           int threads);

// A reader/writer lock under which a waiting writer holds off new readers, so a steady
// stream of loads never starves an append (the default lock of the C library lets readers
// overtake waiting writers). Not recursive.
class FileLock {
 public:
  FileLock();
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};
}  // namespace internal

class Store final : public TapeStore, public RecoveryLoader {
 public:
  // The folder is kept as given; it is created (owner-only) by the first append.
  explicit Store(std::string dir);

  using TapeStore::Append;
  // Writes the entry and its line feed with one write and flushes the file to disk. A last
  // line left without its line feed by an earlier failed write is terminated first, so only
  // that damaged line is lost.
  Status Append(const ContextPtr& ctx, const std::string& session_id, const Entry* entry) override;

  // LoadWithRecovery without the warnings (they are logged); on failure no entries.
  Result<std::vector<Entry>> Load(const ContextPtr& ctx, const std::string& session_id) override;

  // Lines that do not parse are skipped, each with a warning, and logged in sum as
  // "loaded tape with invalid lines". A missing file is an empty result.
  std::pair<storage::RecoveryResult<Entry>, Status> LoadWithRecovery(
      const ContextPtr& ctx, const std::string& session_id) override;

 private:
  Result<std::string> PathFor(const std::string& session_id) const;
  // Made on first use and never removed, so the reference stays valid.
  internal::FileLock& LockFor(const std::string& path);

  const std::string dir_;
  std::mutex mu_;
  std::map<std::string, internal::FileLock, std::less<>> locks_;  // guarded by mu_
};

std::shared_ptr<Store> NewStore(std::string dir);

}  // namespace orvello::tape::jsonl
