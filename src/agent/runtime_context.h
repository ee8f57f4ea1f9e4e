// The runtime-context block: a short note on the workspace, the date, the git state and the
// operating system that every model request of a turn carries at the end of its system
// prompt. It is computed once per turn, at the turn's first model request, by a
// "before_provider_request" handler (source "runtime.context"):
//
//   Runtime context:
//   - Workspace: /home/me/repo
//   - Date: 2025-03-09
//   - Git branch: main
//   - Git status: dirty; first changed files: M src/a.cpp; ?? notes.txt
//   - OS: linux
//
// git never fails a request: when it is missing, the folder is no repository, git fails or
// the shared deadline passes, the status line says why ("unavailable (branch: ...; status:
// ...)").
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/hooks/hooks.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace orvello::agent {

struct RuntimeContextOptions {
  // Shared by the two git commands of one block.
  Duration git_deadline = std::chrono::seconds(5);
};

// Registers the runtime-context handler on the bus, with a turn cache of its own, for that
// workspace. Does nothing for a null bus.
void InstallRuntimeContextHook(const hooks::HooksPtr& bus, std::string workspace,
                               RuntimeContextOptions options = {});

// The six lines of the block (no line break after the last). The workspace is made absolute
// against the current folder; the date is today's local date.
std::string buildRuntimeContextBlock(const ContextPtr& ctx, std::string_view workspace,
                                     const RuntimeContextOptions& options = {});

// Branch and status summary of the workspace: "clean", "dirty; first changed files: " and at
// most ten entries joined by "; ", or "unavailable (<failures>)"; the branch is empty when the
// branch command failed. A blank workspace runs nothing.
std::pair<std::string, std::string> gitRuntimeContext(const ContextPtr& ctx,
                                                      std::string_view workspace,
                                                      const RuntimeContextOptions& options = {});

// `git -C dir args...` in a process group of its own, bound to ctx, with the repository's
// command hooks off, no prompts and the C locale; standard output and error together,
// trimmed (at most 64 KiB is kept). On failure the error reads "<run error>: <output>".
struct GitRun {
  std::string output;
  std::optional<Error> err;
};
GitRun runGit(const ContextPtr& ctx, const std::string& dir, const std::vector<std::string>& args);

// The non-blank lines of a text, trimmed, in order.
std::vector<std::string> nonEmptyLines(std::string_view text);
// The fallback when the value is blank, else the value unchanged.
std::string emptyDefault(std::string_view value, std::string_view fallback);

// The handler's turn cache: one block per turn id ("_" for a blank one), built outside the
// lock. Thread safety: thread-safe.
class runtimeContextHookState {
 public:
  explicit runtimeContextHookState(RuntimeContextOptions options) : options_(options) {}

  std::string block(const ContextPtr& ctx, std::string_view turn_id, std::string_view workspace);

 private:
  const RuntimeContextOptions options_;
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> turns_;  // guarded by mu_
};

// The handler over a state and the workspace captured at installation.
hooks::BeforeProviderRequestHandler runtimeContextHook(
    std::shared_ptr<runtimeContextHookState> state, std::string workspace);

}  // namespace orvello::agent
