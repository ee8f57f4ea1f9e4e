// Advisory file locks (flock) on a lock file inside a folder: they order the work of several
// store objects over one folder, in this process and in others, and the kernel drops them when
// their holder dies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace orvello::longmemory::internal {

// A flock on <root>/<name>, held while the object lives. Two objects conflict even within one
// process (each opens the file anew). An exclusive lock creates the root and the lock file
// (0600); a shared lock over a root that does not exist is no lock (there is nothing to read).
// Thread safety: one thread at a time.
class FileLock {
 public:
  // Waits until the lock is granted; other holders keep it only for short file work.
  static Result<FileLock> Acquire(const std::string& root, std::string_view name, bool exclusive);
  // The exclusive lock when it is free at once; nullopt while another holder has it.
  static Result<std::optional<FileLock>> TryAcquire(const std::string& root, std::string_view name);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace orvello::longmemory::internal
