// File descriptors: an owning handle and the retry loops every caller of open/write needs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

namespace orvello {

// Owns one file descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Close(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes now; answers the errno of close, or 0 (also when nothing was open).
  int Close();

 private:
  int fd_ = -1;
};

// open(2), repeated while it is interrupted by a signal; -1 with errno set on failure.
int OpenRetry(const std::string& path, int flags, mode_t mode = 0);

// Writes all of data, repeating short and interrupted writes; answers the errno of the
// failed write, or 0.
int WriteAll(int fd, std::string_view data);

}  // namespace orvello
