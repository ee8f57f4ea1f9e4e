// Child processes: one description (`Command`), a blocking run (`Run`) and a detached start
// (`Start` → `Process`).
//
// Every child gets exactly the descriptors it is given (standard input, output and error; all
// others are closed in the child), default signal dispositions and an empty signal mask.
// `HideWindow` puts it in a session and process group of its own, so that a kill reaches
// everything it started: the time-out, the end of the context and `Process::Kill` signal the
// whole group while the child is alive, and once more when it has ended, so that nothing the
// child started outlives a kill. Children not prepared by `HideWindow` stay in our group and a
// kill reaches the child alone.
//
// Killing: SIGKILL at once by default; with `kill_grace` above zero SIGTERM first and SIGKILL
// when the grace period has passed.
//
// Output: a run returns once the child has ended and its output pipes are at end of file. A
// process that the child left behind may hold a pipe open; reading then stops `wait_delay`
// after the child ended, so a run always comes back.
//
// Leftovers: with `end_leftovers`, nothing the child started outlives it. Once it has ended
// (on its own or killed), its process group gets SIGKILL, and so does every descendant that
// left the group (setsid): the first such command makes this process the reaper of orphaned
// descendants (PR_SET_CHILD_SUBREAPER), and the processes of a run carry a mark in their
// environment (ORVELLO_RUN_MARK) by which the orphans of that run are told from others.
// Orphans of other origin keep running; they are reaped when they end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "process/buffer.h"

namespace orvello::process {

// Where one output stream of a child goes.
struct Output {
  enum class Kind {
    kDiscard,       // /dev/null
    kCapture,       // a pipe read into a HeadTailBuffer of the result
    kFile,          // straight into a descriptor of the caller (not closed by us)
    kSameAsStdout,  // standard error only: shares standard output's destination, so the two
                    // streams interleave in the order written
  };
  Kind kind = Kind::kDiscard;
  size_t head_max = HeadTailBuffer::kUnlimited;
  size_t tail_max = 0;
  int fd = -1;

  static Output Discard() { return {}; }
  // Keeps the whole stream unless limits are given (see HeadTailBuffer).
  static Output Capture(size_t head_max = HeadTailBuffer::kUnlimited, size_t tail_max = 0) {
    return {Kind::kCapture, head_max, tail_max, -1};
  }
  static Output File(int fd) { return {Kind::kFile, 0, 0, fd}; }
  static Output SameAsStdout() { return {Kind::kSameAsStdout, 0, 0, -1}; }
};

struct Command {
  // argv[0] names the program: a path when it holds a '/', else it is looked up on PATH.
  std::vector<std::string> argv;
  // When set, the program file to run; argv[0] is then only what the child sees.
  std::string path;
  // Working folder; empty keeps ours.
  std::string dir;
  // "KEY=value" entries; absent inherits our environment.
  std::optional<std::vector<std::string>> env;
  // Set on top of env (or of the inherited environment), replacing entries of the same key.
  std::vector<std::pair<std::string, std::string>> env_overrides;
  // Standard input; absent or empty is /dev/null.
  std::optional<std::string> stdin_data;
  Output stdout_to;
  Output stderr_to;
  // Zero: no time-out of its own (the context still applies).
  Duration timeout{0};
  // Zero: SIGKILL at once; else SIGTERM first, SIGKILL this much later.
  Duration kill_grace{0};
  // How long output is still read after the child has ended (see the file comment).
  Duration wait_delay = std::chrono::seconds(1);
  // Own session and process group; set by HideWindow.
  bool own_session = false;
  // End everything the child started once it has ended (see the file comment). REQUIRES:
  // own_session.
  bool end_leftovers = false;
};

// Prepares a command so that it runs detached from our terminal and process group (the
// child becomes the leader of a new session), which lets a kill reach all it started. Answers
// the same command; given none, answers none.
Command* HideWindow(Command* cmd);

// The shell invocation for one command text: bash as found on PATH at this call
// (`bash --noprofile --norc -c text`), else `/bin/sh -c text`. The text is one argument.
Command ShellCommand(std::string_view text);

// How a child ended, when it ran and ended (found with As<ExitError> on a run's error).
class ExitError : public ErrorDetail {
 public:
  ExitError(int exit_code, int signal) : exit_code(exit_code), signal(signal) {}
  int exit_code;  // -1 when a signal ended the child
  int signal;     // 0 when the child exited
};

struct RunResult {
  bool started = false;
  int pid = 0;
  // The exit status; -1 when a signal ended the child or it never started.
  int exit_code = -1;
  // The signal that ended the child; 0 when it exited.
  int signal = 0;
  bool timed_out = false;     // the command's own time-out fired
  bool canceled = false;      // the context ended before the run was over
  bool killed = false;        // a kill was sent (time-out, context or Process::Kill)
  Duration duration{0};       // from the start to the end of the run
  HeadTailBuffer stdout_buf;  // captured standard output (and error, when it follows stdout)
  HeadTailBuffer stderr_buf;  // captured standard error
  // Absent on success. Else: why it could not start (a missing program: Is(kExecNotFound));
  // "exit status N" or "signal: killed" (with an ExitError detail); the context's error or
  // kDeadlineExceeded when the child was killed for it but still exited 0; the context's
  // error when it had ended before the start.
  std::optional<Error> error;

  bool Success() const { return !error.has_value(); }
};

// Runs the command to its end on the calling thread. The context's end kills the child.
RunResult Run(const ContextPtr& ctx, const Command& cmd);

// A started child, reaped by a waiter thread that the object owns. Destroying it kills the
// child (with its group, under HideWindow) when it is still running, and waits for the waiter.
class Process {
 public:
  class State;
  explicit Process(std::unique_ptr<State> state);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const;
  // True once the child has been reaped and its output read.
  bool Done() const;
  // Waits for the end of the run; the context's end stops the wait (not the child) and answers
  // the context's error.
  Result<RunResult> Wait(const ContextPtr& ctx) const;
  // SIGKILL to the child (and its group, under HideWindow). A child that has already ended is
  // no failure.
  Status Kill();

 private:
  std::unique_ptr<State> state_;
};

// Starts the child and returns at once. The context's end kills the child; pass Background()
// for a child bound to none. Fails when the child cannot be started.
//
// on_end, when given, runs once on the waiter thread after the run is over (Done() is then
// true), so an owner can record the end without a thread of its own. It must not destroy the
// Process.
Result<std::unique_ptr<Process>> Start(const ContextPtr& ctx, Command cmd,
                                       std::function<void(const RunResult&)> on_end = {});

// The error of a program that is not on PATH.
inline constexpr Sentinel kExecNotFound{"executable file not found in $PATH"};

// Finds an executable program: a name with a '/' is checked as it is; any other name is
// searched in the absolute folders of PATH (empty and relative entries are skipped, so that a
// program is never picked up from whatever the current folder is). Errors:
//   exec: "name": executable file not found in $PATH   (Is(kExecNotFound))
//   exec: "./x": permission denied                      (a path that cannot be run)
Result<std::string> LookPath(std::string_view name);

}  // namespace orvello::process
