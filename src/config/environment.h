// The parts of the process environment that configuration code reads: the home folder, the
// current folder and environment variables (XDG_CONFIG_HOME, the override variables). Passed
// explicitly so that tests never see the real home folder or the real environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvello::config {

struct Environment {
  // The user's home folder as the system reports it.
  std::function<Result<std::string>()> home_dir;
  // The process's current folder.
  std::function<Result<std::string>()> current_dir;
  // The value of a variable; nullopt when unset (an empty value is set).
  std::function<std::optional<std::string>(std::string_view)> getenv;

  Result<std::string> HomeDir() const;
  Result<std::string> CurrentDir() const;
  std::optional<std::string> Getenv(std::string_view name) const;
};

// The real process environment: $HOME, getcwd, ::getenv.
const Environment& SystemEnvironment();

// A fixed environment; an empty home or current folder reports that it cannot be found.
Environment FixedEnvironment(std::string home, std::string current_dir,
                             std::map<std::string, std::string> vars = {});

}  // namespace orvello::config
