// The workspace revision: a text that changes whenever the workspace's tracked content, or the
// set of its untracked files, changes. Cases record it when they are made, and the stop gate
// compares it with the current one to tell a stale verification.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

namespace orvello::verify {

// "gitworkspace:" and the SHA-256 of what `git diff --binary HEAD` and then
// `git status --short --untracked-files=all` print (standard output and error of both, in the
// order written), when both succeed; else (no repository, no commit yet, no git) "workspace:"
// and the SHA-256 of the trimmed root, which never changes. Empty for an empty root.
//
// git runs without its command hooks (fsmonitor, hooks, filters, external diff, text
// conversion), without prompts and in the C locale, so a workspace's repository configuration
// cannot make this run anything. The output streams through a pipe into the digest as git
// writes it, so a large binary diff never sits in memory. Blocks for the git runs; ctx ends
// them at once (the answer is then the fallback). Never fails.
std::string CurrentRevision(const ContextPtr& ctx, std::string_view workspace_root);

}  // namespace orvello::verify
