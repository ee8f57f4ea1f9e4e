/*
 * Implements the stat and lstat wrappers and the failure-envelope helper declared in internal.h.
 */
#include "tools/builtin/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/syserr.h"

namespace orvello::tools::builtin::internal {

namespace {

// A std::string can hold a NUL byte, and c_str() would silently cut the path there, so such paths
// are refused before the system call.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (HasNul(path)) return Fail(PathError("stat", path, EINVAL));
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return st;
}

// Unlike Stat, this reports on a final symlink itself rather than on its target.
Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (HasNul(path)) return Fail(PathError("lstat", path, EINVAL));
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return st;
}

RunResult ToolFailure(std::string_view summary, std::string_view code, const Error& err,
                      const nlohmann::json& details) {
  // The error is returned next to the envelope, so callers keep more than its message text.
  return {Failure(summary, code, err.Message(), true, details), err};
}

}  // namespace orvello::tools::builtin::internal
