// The update cache folder, shared by the desktop program's update client and the update
// helper: both derive it by the same rule, and nothing else passes between them but the
// helper's command line.
//
//   1. ORVELLO_UPDATE_CACHE_DIR, trimmed, when not empty, used as it is;
//   2. else the user's cache folder ($XDG_CACHE_HOME when absolute, else ~/.cache) joined
//      with "orvello/updates";
//   3. else "orvello-<uid>/updates" in the temporary folder ($TMPDIR, else /tmp). The uid keeps
//      users of one machine apart: the folder is never shared.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace orvello::updater {

// Reads an environment variable; "" when unset. Tests pass their own.
using Getenv = std::function<std::string(const char* name)>;
std::string ProcessGetenv(const char* name);

std::string UpdateCacheDir(const Getenv& getenv = ProcessGetenv);

// Creates dir (and its missing parents) with mode 0700 and checks it: it must be a folder
// (not a link to one) owned by this user; its mode is tightened to 0700. Errors:
//   "update cache folder <dir> is not a folder"
//   "update cache folder <dir> is not owned by the current user"
// or the file system's error.
Status PreparePrivateDir(const std::string& dir);

}  // namespace orvello::updater
