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
    ssize_t n = ::read(file->Get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

RunResult ToolFailure(std::string_view summary, std::string_view code, const Error& err,
                      const nlohmann::json& details) {
  return {Failure(summary, code, err.Message(), true, details), err};
}

}  // namespace orvello::tools::builtin::internal
