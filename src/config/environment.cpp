/*
 * Backs the Environment interface with two sources: the real process (HOME, getcwd, getenv), built
 * once as a function-local static on first use, and fixed values captured in lambdas for tests.
 * Each accessor returns a failure or nullopt when its function is left empty, so a partly filled
 * Environment can still be queried.
 */
#include "config/environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <unistd.h>

namespace orvello::config {

Result<std::string> Environment::HomeDir() const {
  if (!home_dir) return Fail("$HOME is not defined");
  return home_dir();
}

Result<std::string> Environment::CurrentDir() const {
  if (!current_dir) return Fail("getwd: current folder unknown");
  return current_dir();
}

std::optional<std::string> Environment::Getenv(std::string_view name) const {
  if (!getenv) return std::nullopt;
  return getenv(name);
}

const Environment& SystemEnvironment() {
  static const Environment env{
      .home_dir = []() -> Result<std::string> {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
        return std::string(home);
      },
      .current_dir = []() -> Result<std::string> {
        // getcwd fails with ERANGE when the buffer is too short, so the buffer doubles from 4096
        // bytes; the loop gives up only after a try with a buffer larger than 1 MiB, or on any
        // other errno.
        std::string buf(4096, '\0');
        while (::getcwd(buf.data(), buf.size()) == nullptr) {
          if (errno != ERANGE || buf.size() > (1u << 20)) {
            return Fail(std::string("getwd: ") + std::strerror(errno));
          }
          buf.resize(buf.size() * 2);
        }
        // getcwd writes a NUL-terminated path into the larger buffer, so trimming to strlen drops
        // the trailing zero bytes.
        buf.resize(std::strlen(buf.c_str()));
        return buf;
      },
      .getenv = [](std::string_view name) -> std::optional<std::string> {
        // std::getenv needs a NUL-terminated name, which a string_view does not promise, hence the
        // copy.
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
  };
  return env;
}

Environment FixedEnvironment(std::string home, std::string current_dir,
                             std::map<std::string, std::string> vars) {
  return Environment{
      .home_dir = [home = std::move(home)]() -> Result<std::string> {
        if (home.empty()) return Fail("$HOME is not defined");
        return home;
      },
      .current_dir = [cwd = std::move(current_dir)]() -> Result<std::string> {
        if (cwd.empty()) return Fail("getwd: no such file or directory");
        return cwd;
      },
      .getenv = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
  };
}

}  // namespace orvello::config
