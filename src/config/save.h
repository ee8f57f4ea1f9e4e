// Saving the configuration to the user's file, under a cross-process lock.
//
// The file is replaced as a whole: the YAML goes to "<file>.tmp" in the same folder (mode
// 0600), is flushed to disk and renamed over the file, all while the lock is held, so a
// concurrent Load reads either the old or the new version, never a partial one. A config.yaml
// that is a symbolic link is resolved and its target replaced. The folder is created 0700.
//
// The lock: flock(LOCK_EX) on "<file>.lock" beside the file, taken with waiting; the lock file
// holds no data and stays on disk. Each call opens its own handle, so two saves in one process
// exclude each other as two processes do. Load does not take the lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/environment.h"

namespace orvello::config {

// <XDG_CONFIG_HOME>/orvello/config.yaml when XDG_CONFIG_HOME is set and not empty, else
// <home>/.config/orvello/config.yaml; no existence check.
Result<std::string> DefaultGlobalConfigPath(const Environment& env = SystemEnvironment());

// The user file's path when that file exists, else DefaultGlobalConfigPath. The fallback file
// is never a target.
Result<std::string> PreferredGlobalConfigPath(const Environment& env = SystemEnvironment());

// Normalises `config` in place (the catalogue, the projected model section and the other
// sections; the caller's tree keeps them even when a later step fails), checks the custom
// style sheet and writes the tree over the file at `path` (expanded first). Values the tree
// still holds from the project file or the environment (Config::provenance) are written as the
// user's file had them. Errors: "save config: nil config", the expansion's error,
// "create config dir: <cause>", "open config lock: <cause>", "acquire config lock: <cause>",
// the style sheet's error, "write config <path>: <cause>".
Status Save(std::string_view path, Config* config, const Environment& env = SystemEnvironment());

// Runs `callback` while holding the save lock of `path` (expanded first) and answers its
// error, or the lock's: "save lock: nil callback", "create config dir: <cause>",
// "open config lock: <cause>", "acquire config lock: <cause>".
Status WithSaveLock(std::string_view path, const std::function<Status()>& callback,
                    const Environment& env = SystemEnvironment());

// Refuses a custom theme style sheet that imports ("custom theme CSS cannot use @import") or
// loads a remote resource ("custom theme CSS cannot load remote url() resources"); letter case
// does not matter.
Status ValidateCustomCSS(std::string_view css);

}  // namespace orvello::config
