/*
 * Implements the UniqueFd move and close logic and the loops that repeat open and write while they
 * are interrupted by a signal.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvello {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then take over the -1 that Close
  // left behind.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int UniqueFd::Close() {
  // fd_ is cleared before close, so a later Close or the destructor never closes this descriptor
  // again, even when close fails.
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

int OpenRetry(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write advances past the bytes written, and the loop sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace orvello
