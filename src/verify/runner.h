// The runner of case commands: each command runs under the same shell invocation as the bash
// tool, in a folder of the workspace, with a time-out, and its two output streams are kept up
// to 64 KiB each and handed to an artifact writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/duration.h"
#include "verify/verify.h"

namespace orvello::verify {

// Bytes kept of each output stream (the first ones; the rest is dropped as it arrives).
inline constexpr size_t kCapturedOutputLimit = 65536;
inline constexpr Duration kDefaultRunTimeout = std::chrono::seconds(30);

// Thread-safe: each RunShell runs its own child.
class ShellRunner final : public Runner {
 public:
  // A time-out of zero or less means kDefaultRunTimeout. artifacts may be null (nothing is
  // stored); ids null means the random generator.
  ShellRunner(std::string workspace, Duration timeout, std::shared_ptr<ArtifactWriter> artifacts,
              std::shared_ptr<IDGenerator> ids = nullptr);

  // Runs the command in Resolve(workspace, cwd or ".") under the request's time-out (the
  // runner's when the request has none). The child's whole process group is killed at the
  // time-out or when ctx ends, and RunShell returns at once. Errors, without a result:
  // "command is required" (blank command) and the resolve error. Everything else is a result:
  // exit code 0 on success, the exit status, -1 for a killed child, 1 when it could not start;
  // error "command timed out after 2s", the run's error ("exit status 3"), or empty.
  // Each stream's kept bytes are stored as artifacts "<va id>_stdout" and "<va id>_stderr"
  // (with ctx, not the time-out); a failed write leaves that id empty.
  Result<RawResult> RunShell(const ContextPtr& ctx, const ShellRequest& req) override;

  const std::string& Workspace() const { return workspace_; }
  Duration Timeout() const { return timeout_; }

 private:
  // Constant after construction.
  const std::string workspace_;
  const Duration timeout_;
  const std::shared_ptr<ArtifactWriter> artifacts_;
  const std::shared_ptr<IDGenerator> ids_;
};

std::shared_ptr<ShellRunner> NewShellRunner(std::string workspace, Duration timeout,
                                            std::shared_ptr<ArtifactWriter> artifacts);

}  // namespace orvello::verify
