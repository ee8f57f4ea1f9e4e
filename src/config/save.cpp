/*
 * Saves the configuration by normalising the tree, turning it into YAML, putting back the user's
 * own values where provenance marks loaded ones, and atomically replacing the file. Every write
 * goes through withPlatformSaveLock, which takes an exclusive flock on "<path>.lock" and runs a
 * callback while holding it. HeldLock releases that lock on every exit path. WriteTarget makes
 * sure a symbolic link is kept and the file it points to is replaced instead. Save and
 * WithSaveLock expand the path first, then share the same lock routine.
 */
#include "config/save.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/syserr.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/load.h"
#include "config/normalize.h"
#include "config/provenance.h"
#include "config/providers.h"
#include "config/yaml.h"
#include "storage/storage.h"

namespace orvello::config {
namespace {

// The parent folder of `path`: "a/b" gives "a", "/a" gives "/", and a bare name gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Holds the lock until it goes out of scope, however the callback ends.
class HeldLock {
 public:
  // Takes ownership of an fd that already holds the flock; copying is deleted so the unlock and
  // close happen exactly once.
  explicit HeldLock(int fd) : fd_(fd) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_;
};

// Creates the folder before the lock file, because open with O_CREAT fails when the folder is
// missing. Open and flock are both retried on EINTR, so a signal does not end the wait early.
Status withPlatformSaveLock(const std::string& path, const std::function<Status()>& callback) {
  if (path.empty()) return Fail(Wrap(Error(storage::kEmptyPath), "open config lock"));
  if (Status s = storage::EnsurePrivateDir(DirOf(path)); !s) {
    return Fail(Wrap(s.error(), "create config dir"));
  }
  const std::string lock_path = path + ".lock";
  int fd;
  do {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, storage::kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Wrap(PathError("open", lock_path, errno), "open config lock"));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  // HeldLock does not exist yet at this point, so the fd has to be closed by hand on this failure
  // path.
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Wrap(PathError("flock", lock_path, err), "acquire config lock"));
  }
  // From here the lock is released when the callback returns, whether it succeeds or fails.
  HeldLock held(fd);
  return callback();
}

// The file a write to `path` should replace: the final target when `path` is a symbolic link
// (also a dangling one), else `path` itself.
Result<std::string> WriteTarget(const std::string& path) {
  struct stat st {};
  // Anything that is not a link, including a path that does not exist yet, is written as given.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  // realpath only succeeds when the whole chain resolves; a dangling link falls through to the
  // manual walk below.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::unique_ptr<char, decltype(&std::free)> owned(real, &std::free);
    return std::string(real);
  }
  std::string current = path;
  // Follows one link per pass, resolving a relative target against the link's own folder, until
  // readlink fails on a non-link or missing name, which is then the target. After 40 hops it
  // reports ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), buf, sizeof buf);
    if (n < 0) return current;
    std::string target(buf, static_cast<size_t>(n));
    current = target.starts_with('/') ? CleanPath(target) : JoinPath(DirOf(current), target);
  }
  return Fail(PathError("open", path, ELOOP));
}

// The order matters here: the providers are normalised against the model, and the model is then
// projected back from the active provider. All of these steps change the caller's tree before the
// style sheet check, so a refused save still leaves the tree normalised.
Status SaveLocked(const std::string& path, Config& c, const Environment& env) {
  NormalizeModelConfig(c.model);
  NormalizeProvidersConfig(c.providers, c.model);
  c.model = ActiveModelFromProviders(c.providers, c.model);
  NormalizeSkillsConfig(c.skills);
  NormalizeToolsConfig(c.tools);
  NormalizeMCPConfig(c.tools.mcp);
  NormalizeAppearanceConfig(c.appearance);
  ApplyTrustRuntimePolicy(c, env);

  if (Status s = ValidateCustomCSS(c.appearance.custom_css); !s) return s;

  YamlNode doc = configToYaml(c);
  // Where a value came from the environment or the project file, the value the user's file had is
  // written instead.
  if (c.provenance.data) RestoreUserValues(*c.provenance.data, doc);
  const std::string yaml = WriteYaml(doc);

  if (Status s = storage::EnsurePrivateDir(DirOf(path)); !s) {
    return Fail(Wrap(s.error(), "create config dir"));
  }
  Result<std::string> target = WriteTarget(path);
  // A failure to resolve the link is reported through the same "write config" wrapper as a failed
  // write.
  Status written = target ? storage::WriteFileAtomicPrivate(*target, yaml) : Fail(target.error());
  if (!written) return Fail(Wrap(written.error(), "write config " + path));
  return Ok();
}

}  // namespace

// For example, XDG_CONFIG_HOME=/x gives "/x/orvello/config.yaml", and an empty value is treated as
// unset.
Result<std::string> DefaultGlobalConfigPath(const Environment& env) {
  std::optional<std::string> xdg = env.Getenv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) return JoinPath(*xdg, "orvello/config.yaml");
  Result<std::string> home = env.HomeDir();
  if (!home) return Fail(home.error());
  return JoinPath(*home, ".config/orvello/config.yaml");
}

Result<std::string> PreferredGlobalConfigPath(const Environment& env) {
  // An empty result means that no user file exists, so the default path is used; an error is
  // passed on unchanged.
  Result<std::string> existing = globalConfigPath(env);
  if (!existing) return existing;
  if (!existing->empty()) return existing;
  return DefaultGlobalConfigPath(env);
}

Status WithSaveLock(std::string_view path, const std::function<Status()>& callback,
                    const Environment& env) {
  // The callback is checked before the path is expanded, so a nil callback fails even when the
  // path is bad.
  if (!callback) return Fail("save lock: nil callback");
  Result<std::string> expanded = ExpandPath(path, env);
  if (!expanded) return Fail(expanded.error());
  return withPlatformSaveLock(*expanded, callback);
}

Status Save(std::string_view path, Config* config, const Environment& env) {
  if (config == nullptr) return Fail("save config: nil config");
  Result<std::string> expanded = ExpandPath(path, env);
  if (!expanded) return Fail(expanded.error());
  // The lambda captures by reference and writes to the same expanded path that was locked.
  return withPlatformSaveLock(*expanded, [&]() { return SaveLocked(*expanded, *config, env); });
}

Status ValidateCustomCSS(std::string_view css) {
  const std::string lower = text::ToLower(css);
  if (lower.find("@import") != std::string::npos) {
    return Fail("custom theme CSS cannot use @import");
  }
  for (std::string_view prefix : {"url(", "url('", "url(\""}) {
    for (std::string_view scheme : {"http://", "https://"}) {
      std::string needle = std::string(prefix) + std::string(scheme);
      if (lower.find(needle) != std::string::npos) {
        return Fail("custom theme CSS cannot load remote url() resources");
      }
    }
  }
  return Ok();
}

}  // namespace orvello::config
