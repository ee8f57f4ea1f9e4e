#include "tools/builtin/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/syserr.h"

namespace orvello::tools::builtin::internal {

namespace {

bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (HasNul(path)) return Fail(PathError("stat", path, EINVAL));
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (HasNul(path)) return Fail(PathError("lstat", path, EINVAL));
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return st;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> OpenRegularFile(const std::string& path) {
  if (HasNul(path)) return Fail(PathError("open", path, EINVAL));
  // Judge the entry before opening it: opening a FIFO waits for a writer, and opening some
  // devices has effects of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + path + ": not a regular file"));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  File file(fd);
  // The entry may have been swapped between the check and the open.
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + path + ": not a regular file"));
  return file;
}

Result<std::string> ReadRegularFile(const std::string& path) {
  auto file = OpenRegularFile(path);
  if (!file) return std::unexpected(file.error());
  std::string data;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file->fd(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

LineReader::LineReader(int fd, std::string path, std::size_t initial, std::size_t max)
    : fd_(fd), path_(std::move(path)), max_(max), buf_(std::min(initial, max), '\0') {}

bool LineReader::Fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= max_) {
      error_ = Error("read " + path_ + ": line exceeds " + std::to_string(max_) + " bytes");
      return false;
    }
    buf_.resize(std::min(buf_.size() * 2, max_));
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = PathError("read", path_, errno);
      return false;
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
    return true;
  }
}

bool LineReader::Next(std::string_view& line) {
  if (error_) return false;
  for (;;) {
    std::string_view pending(buf_.data() + begin_, end_ - begin_);
    size_t nl = pending.find('\n', scanned_);
    if (nl != std::string_view::npos) {
      line = pending.substr(0, nl);
      begin_ += nl + 1;
      scanned_ = 0;
      if (line.ends_with('\r')) line.remove_suffix(1);
      return true;
    }
    scanned_ = pending.size();
    if (eof_) {
      if (pending.empty()) return false;
      line = pending;
      begin_ = end_;
      scanned_ = 0;
      if (line.ends_with('\r')) line.remove_suffix(1);
      return true;
    }
    if (!Fill()) return false;
  }
}

RunResult ToolFailure(std::string_view summary, std::string_view code, const Error& err,
                      const nlohmann::json& details) {
  return {Failure(summary, code, err.Message(), true, details), err};
}

}  // namespace orvello::tools::builtin::internal
