// Background shell tasks: commands started by `bash` with run_in_background, read with
// `bash_output` and ended with `kill_bash`.
//
// One process-wide table holds the tasks: at most kMaxRunningBackgroundTasks may run when a new
// one starts, and the oldest finished tasks beyond kMaxFinishedBackgroundTasks are dropped
// (with their folders) when a new task is registered. Each task has an owner-only folder
// "orvello-<id>-<random>" in the system temporary folder holding output.log (0600), into which
// its standard output and standard error go, interleaved in the order written. Tasks are
// independent of turns: cancelling a call does not stop them and they have no time-out.
//
// Output cap: the child writes into a pipe that a copier thread of the task drains into
// output.log. Once the file holds kBackgroundOutputCap bytes the copier appends one line
// saying so and discards the rest, still draining the pipe, so a chatty task keeps running,
// is never blocked on its output and cannot fill the disk. (A size limit of the process
// itself would fail every other large file the command writes.)
//
// Killing (kill_bash, shutdown) ends the task's whole process group: a server the command
// started goes with it.
//
// Lock order: the table lock may be held while a task lock is taken, never the reverse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace orvello::tools::builtin {

inline constexpr int kMaxRunningBackgroundTasks = 8;
inline constexpr int kMaxFinishedBackgroundTasks = 32;
inline constexpr int64_t kBackgroundOutputCap = int64_t{64} << 20;

// Starts command in the resolved folder cwd as a background task and answers the envelope of
// the bash call ("started background bash task" with the task's id, or a "bash.background_*"
// failure).
RunResult StartBackgroundBash(std::string_view command, const std::string& cwd);

// Kills what still runs and deletes every task's folder; the table is empty afterwards and
// stays usable. Called by the host as the last step of its shutdown. The context is not
// consulted.
void ShutdownBackgroundBash(const ContextPtr& ctx);

class BashOutputTool : public Tool, public MetadataTool {
 public:
  std::string Description() const override;
  std::string Name() const override;
  RunResult Run(const ContextPtr& ctx, std::string_view args) override;
  std::string Schema() const override;
  ToolMetadata Metadata() const override;
};

class KillBashTool : public Tool, public MetadataTool {
 public:
  std::string Description() const override;
  std::string Name() const override;
  RunResult Run(const ContextPtr& ctx, std::string_view args) override;
  std::string Schema() const override;
  ToolMetadata Metadata() const override;
};

}  // namespace orvello::tools::builtin
