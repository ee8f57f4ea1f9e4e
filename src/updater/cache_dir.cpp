/*
 * Derives the update cache folder from the environment and readies a folder so only the current
 * user owns and can enter it. UpdateCacheDir takes the environment reader as a parameter, so tests
 * can supply their own values. The helper runs PreparePrivateDir on the result before it writes
 * anything there.
 */
#include "updater/cache_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"

namespace orvello::updater {

std::string ProcessGetenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string UpdateCacheDir(const Getenv& getenv) {
  const std::string configured(text::TrimSpace(getenv("ORVELLO_UPDATE_CACHE_DIR")));
  if (!configured.empty()) return configured;

  std::string user_cache = getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is dropped, so a value such as "relative" falls through to
  // $HOME/.cache.
  if (!user_cache.empty() && user_cache.front() != '/') user_cache.clear();
  if (user_cache.empty()) {
    const std::string home = getenv("HOME");
    if (!home.empty()) user_cache = path::Join(home, ".cache");
  }
  if (!user_cache.empty()) return path::Join(path::Join(user_cache, "orvello"), "updates");

  std::string tmp = getenv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return path::Join(path::Join(tmp, "orvello-" + std::to_string(::getuid())), "updates");
}

Status PreparePrivateDir(const std::string& dir) {
  if (dir.empty()) return Fail("update cache folder is empty");
  // Parents first, each created 0700 when missing; existing ones are left as they are.
  const std::string clean = path::Clean(dir);
  // Calls mkdir on each prefix that ends before a slash, then on the whole path. For "/a/b" it
  // tries "/a" and then "/a/b". Starting at 1 skips the empty prefix of an absolute path.
  for (size_t pos = 1; pos <= clean.size(); pos++) {
    if (pos != clean.size() && clean[pos] != '/') continue;
    const std::string part = clean.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(PathError("mkdir", part, errno));
    }
  }
  struct stat st {};
  if (::lstat(clean.c_str(), &st) != 0) return Fail(PathError("lstat", clean, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("update cache folder " + dir + " is not a folder");
  if (st.st_uid != ::getuid()) {
    return Fail("update cache folder " + dir + " is not owned by the current user");
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(clean.c_str(), 0700) != 0) {
    return Fail(PathError("chmod", clean, errno));
  }
  return Ok();
}

}  // namespace orvello::updater
