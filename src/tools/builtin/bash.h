// The bash tool: one shell command in a workspace folder, in the foreground under a time-out or
// handed to the background tasks (background.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "tools/tool.h"

namespace orvello::tools::builtin {

inline constexpr Duration kBashDefaultTimeout = std::chrono::seconds(30);
// The most a call's timeout_ms may ask for.
inline constexpr Duration kBashMaxTimeout = std::chrono::seconds(600);

// A time-out or a cancellation of the call kills the shell together with everything it
// started (its process group), so no build or server outlives a call that was given up on.
class BashTool : public Tool, public MetadataTool, public PermissionClassifier {
 public:
  // root: the normalised workspace root. cwd: the configured working folder as written (may
  // be empty). timeout: the configured time-out; zero or less means kBashDefaultTimeout.
  BashTool(std::string root, std::string cwd, Duration timeout);

  std::string Description() const override;
  std::string Name() const override;
  RunResult Run(const ContextPtr& ctx, std::string_view args) override;
  std::string Schema() const override;
  ToolMetadata Metadata() const override;
  // The shell trust check of the command and its cwd argument.
  PermissionAssessment Classify(std::string_view args) const override;

  // The time-out of a call that asks for none.
  Duration Timeout() const { return timeout_; }

 private:
  std::string root_;
  std::string cwd_;
  Duration timeout_;
};

}  // namespace orvello::tools::builtin
