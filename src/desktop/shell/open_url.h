// Opening an address in the user's own programs: the system browser for web links, the file
// manager for a folder. The opener (xdg-open) gets the address as one argument, never through a
// shell, and runs detached: it is not our child and outlives us.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvello::desktop::shell {

// The address as it is handed to the opener, when it may be opened: http or https with a host,
// or a file: address (no host, or "localhost") of a folder that exists. Errors:
//   "open url: only http, https and folder addresses can be opened"
//   "open url: not an existing folder"
Result<std::string> CheckOpenTarget(std::string_view url);

// CheckOpenTarget, then `opener <address>` started detached.
Status OpenExternal(std::string_view url, const std::string& opener = "xdg-open");

// Starts argv[0] (looked up on PATH) detached: in a session of its own, with standard streams on
// /dev/null, no other descriptor of ours, an empty signal mask, and reparented away from us.
// Answers once the program has been executed, or why it could not be.
// REQUIRES: argv is not empty.
Status SpawnDetached(const std::vector<std::string>& argv);

}  // namespace orvello::desktop::shell
