/*
 * Exercises the process-running API end to end against real shells, covering exit codes and
 * signals, stdin feeding, environment and working folder, output routing and caps, time-outs with
 * kill grace, context cancellation, start failures, cleanup of leftover processes, descriptor
 * leaks, HideWindow, ShellCommand, LookPath and the Start/Wait/Kill handle. Most tests build
 * commands through Shell, which applies HideWindow, so each child leads its own process group and
 * its pid doubles as the group id. GroupAlive and GroupGoneWithin scan /proc to confirm that a
 * killed group has really ended. CountOpenFds compares /proc/self/fd before and after to catch
 * descriptors left open by runs.
 */
#include "process/command.h"

#include "base/chan.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvello::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns a unique directory made by mkdtemp under the system temp path and removes the whole tree
// when it goes out of scope; the path is empty if mkdtemp fails.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "process-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in tmpl's own buffer, so on success tmpl holds the name that was
    // actually created.
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if the directory is already gone
    // or was never made.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  // The temporary ofstream is flushed and closed at the end of its statement, before chmod runs.
  // chmod sets the exact mode regardless of umask, which lets tests make one file non-executable
  // (0644) and another runnable (0755).
  std::string Write(const std::string& name, const std::string& text, int mode) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
    return p;
  }

 private:
  std::string path_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Remembers any earlier value so the destructor can put it back; the 1 passed to setenv
  // overwrites an existing value.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller passes a string
  // literal.
  const char* name_;
  // Empty when the variable was unset beforehand, so the destructor unsets it rather than
  // restoring an empty value.
  std::optional<std::string> old_;
};

// Both streams are captured by default, so tests can read stdout_buf and stderr_buf without
// setting them up.
Command Shell(std::string_view text, Output out = Output::Capture(),
              Output err = Output::Capture()) {
  Command cmd = ShellCommand(text);
  // Puts the child in its own session and group (see HideWindowGivesOwnSessionAndGroup), which is
  // why tests can treat r.pid as a process group id.
  HideWindow(&cmd);
  cmd.stdout_to = out;
  cmd.stderr_to = err;
  return cmd;
}

// True while a process of the group is alive (zombies waiting for their reaper do not count).
bool GroupAlive(int pgid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool alive = false;
  while (dirent* e = ::readdir(proc)) {
    // Only numeric entries of /proc are processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // Processes come and go during the scan: a stat file that cannot be read is skipped.
    int fd = ::open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char raw[1024];
    ssize_t n = ::read(fd, raw, sizeof raw);
    ::close(fd);
    if (n <= 0) continue;
    std::string stat(raw, static_cast<size_t>(n));
    // The command name in parentheses may contain spaces or ')', so parsing starts after the last
    // ')'. For "123 (sleep) S 100 123 ..." the fields read are state S, ppid 100 and pgrp 123.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    int ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    // The scan does not stop at the first match; it goes on to the end and returns the flag only
    // after closing the directory.
    if (pgrp == pgid && state != "Z" && state != "X") alive = true;
  }
  ::closedir(proc);
  return alive;
}

// Polls every 10 ms and returns true as soon as no live member remains, including on the first
// check; it returns false once the limit has passed with the group still alive.
bool GroupGoneWithin(int pgid, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (GroupAlive(pgid)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

int CountOpenFds() {
  int n = 0;
  // The iterator's own descriptor on /proc/self/fd shows up in the listing, but it does so in
  // every count, so before/after comparisons still hold.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A normal exit reports its status with signal 0. A death by signal reports exit_code -1 and the
// signal number. Any failure carries an ExitError whose message and fields match.
TEST(CommandTest, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int exit_code;
    int signal;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"exit 0", 0, 0, nullptr},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult r = process::Run(Background(), Shell(c.script));
    EXPECT_TRUE(r.started);
    EXPECT_GT(r.pid, 0);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.killed);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.Success());
      continue;
    }
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->Message(), c.error);
    const ExitError* detail = As<ExitError>(*r.error);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->exit_code, c.exit_code);
    EXPECT_EQ(detail->signal, c.signal);
  }
}

TEST(CommandTest, StdinDataReachesTheChild) {
  // Larger than any pipe buffer both ways: writing stdin and reading stdout must interleave.
  std::string data;
  // The loop stops at the first size of at least 3 << 20 = 3145728 bytes.
  for (int i = 0; data.size() < (3 << 20); ++i) data += "line " + std::to_string(i) + "\n";
  Command cmd = Shell("cat; echo done >&2");
  cmd.stdin_data = data;
  RunResult r = process::Run(Background(), cmd);
  ASSERT_TRUE(r.Success()) << r.error->Message();
  EXPECT_EQ(r.stdout_buf.Head().size(), data.size());
  // EXPECT_TRUE is used on the comparison so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(r.stdout_buf.Head() == data);
  EXPECT_EQ(r.stderr_buf.Head(), "done\n");

  // A child that stops reading early neither fails the run nor kills us.
  cmd = Shell("head -c 5");
  cmd.stdin_data = data;
  r = process::Run(Background(), cmd);
  ASSERT_TRUE(r.Success()) << r.error->Message();
  EXPECT_EQ(r.stdout_buf.Head(), "line ");

  // Without data, standard input is at its end at once.
  r = process::Run(Background(), Shell("cat; echo end"));
  EXPECT_EQ(r.stdout_buf.Head(), "end\n");
}

TEST(CommandTest, EnvironmentAndWorkingFolder) {
  TempDir dir;
  ScopedEnv inherited("ORVELLO_PROCESS_TEST", "from-parent");
  // ${VAR-unset} prints "unset" only when the variable is absent from the child's environment, not
  // when it is set but empty.
  const char* script =
      R"sh(printf '%s|%s|%s|%s' "$A" "$B" "${ORVELLO_PROCESS_TEST-unset}" "$(pwd)")sh";

  Command cmd = Shell(script);
  cmd.dir = dir.Path();
  // env replaces the inherited environment entirely, so ORVELLO_PROCESS_TEST prints "unset". The
  // overrides are then applied on top, turning B=old into B=new.
  cmd.env = std::vector<std::string>{"A=1", "B=old", "PATH=/usr/bin:/bin"};
  cmd.env_overrides = {{"B", "new"}};
  RunResult r = process::Run(Background(), cmd);
  ASSERT_TRUE(r.Success());
  EXPECT_EQ(r.stdout_buf.Head(), "1|new|unset|" + dir.Path());

  cmd = Shell(script);
  // With no env, the child inherits this process's environment plus the overrides; without dir, it
  // runs in the test's current folder.
  cmd.env_overrides = {{"A", "x"}, {"ORVELLO_PROCESS_TEST", "overridden"}};
  r = process::Run(Background(), cmd);
  ASSERT_TRUE(r.Success());
  EXPECT_EQ(r.stdout_buf.Head(), "x||overridden|" + std::filesystem::current_path().string());

  cmd = Shell(script);
  r = process::Run(Background(), cmd);
  // A and B are expected to be unset or empty in the parent, while the inherited variable is
  // expected to pass through untouched.
  EXPECT_TRUE(r.stdout_buf.Head().starts_with("||from-parent|"));
}

TEST(CommandTest, OutputRoutes) {
  const char* script = "echo a; echo b >&2; echo c; echo d >&2";
  RunResult r =
      process::Run(Background(), Shell(script, Output::Capture(), Output::SameAsStdout()));
  EXPECT_EQ(r.stdout_buf.Head(), "a\nb\nc\nd\n");
  EXPECT_EQ(r.stderr_buf.Head(), "");

  r = process::Run(Background(), Shell(script));
  EXPECT_EQ(r.stdout_buf.Head(), "a\nc\n");
  EXPECT_EQ(r.stderr_buf.Head(), "b\nd\n");

  r = process::Run(Background(), Shell(script, Output::Discard(), Output::Capture()));
  EXPECT_EQ(r.stdout_buf.Head(), "");
  EXPECT_EQ(r.stderr_buf.Head(), "b\nd\n");

  RunResult bad =
      process::Run(Background(), Shell("true", Output::SameAsStdout(), Output::Discard()));
  EXPECT_FALSE(bad.started);
  EXPECT_TRUE(bad.error.has_value());
}

TEST(CommandTest, OutputCapsKeepHeadAndTail) {
  // Exactly at the limit: whole.
  RunResult r = process::Run(
      Background(), Shell("head -c 65536 /dev/zero | tr '\\0' x", Output::Capture(8192, 57344)));
  EXPECT_FALSE(r.stdout_buf.Truncated());
  EXPECT_EQ(r.stdout_buf.Head(), std::string(65536, 'x'));

  // Past the limit: first 8 KiB, last 56 KiB, the middle counted.
  std::string expected;
  // expected matches seq's output of 168894 bytes: 18 for 1-9, 270 for 10-99, 3600 for 100-999,
  // 45000 for 1000-9999 and 120006 for 10000-30000. Omitted is therefore 168894 - 65536 = 103358.
  for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\n";
  r = process::Run(Background(), Shell("seq 1 30000", Output::Capture(8192, 57344)));
  ASSERT_TRUE(r.Success());
  EXPECT_TRUE(r.stdout_buf.Truncated());
  EXPECT_EQ(r.stdout_buf.Head(), expected.substr(0, 8192));
  EXPECT_EQ(r.stdout_buf.Tail(), expected.substr(expected.size() - 57344));
  EXPECT_EQ(r.stdout_buf.OmittedBytes(), static_cast<int64_t>(expected.size() - 65536));

  // A plain cap on standard error, independent of standard output.
  r = process::Run(Background(),
                   Shell("seq 1 30000 >&2; echo out", Output::Capture(), Output::Capture(100)));
  EXPECT_EQ(r.stdout_buf.Head(), "out\n");
  EXPECT_EQ(r.stderr_buf.Head(), expected.substr(0, 100));
  EXPECT_EQ(r.stderr_buf.OmittedBytes(), static_cast<int64_t>(expected.size() - 100));
}

TEST(CommandTest, FloodingChildEndsAtItsTimeOutWithBoundedOutput) {
  // yes writes without end on stdout. The test checks that the time-out still stops it, that the
  // capture keeps exactly head plus tail (65536 bytes), and that Seen counts everything written.
  Command cmd = Shell("yes", Output::Capture(8192, 57344), Output::Capture(8192, 57344));
  cmd.timeout = 300ms;
  auto begin = Clock::now();
  RunResult r = process::Run(Background(), cmd);
  EXPECT_LT(Clock::now() - begin, 5s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(r.stdout_buf.Truncated());
  EXPECT_GT(r.stdout_buf.Seen(), 65536);
  EXPECT_TRUE(r.stdout_buf.Head().starts_with("y\ny\n"));
  EXPECT_EQ(r.stdout_buf.Head().size() + r.stdout_buf.Tail().size(), 65536u);
}

TEST(CommandTest, TimeOutKillsTheWholeGroup) {
  // The background sleep is in the shell's group and holds the run open through wait. The time-out
  // has to kill the whole group, not only the shell, for GroupGoneWithin to pass.
  Command cmd = Shell("sleep 100 & echo $!; wait");
  cmd.timeout = 300ms;
  auto begin = Clock::now();
  RunResult r = process::Run(Background(), cmd);
  auto took = Clock::now() - begin;
  // The run cannot end before the time-out, because nothing else makes the shell exit.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.killed);
  EXPECT_FALSE(r.canceled);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.signal, SIGKILL);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Message(), "signal: killed");
  EXPECT_FALSE(r.stdout_buf.Head().empty());  // the grandchild's pid, printed before the kill
  EXPECT_TRUE(GroupGoneWithin(r.pid, 2000ms));
}

TEST(CommandTest, KillGraceSendsTermThenKill) {
  struct Case {
    const char* name;
    const char* script;
    int exit_code;
    int signal;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      // Ends on SIGTERM by itself, well before the grace period is over.
      {"honours TERM", "trap 'exit 7' TERM; sleep 100 & wait", 7, 0, 200ms},
      // Ignores SIGTERM (and so do its children): SIGKILL after the grace period.
      {"ignores TERM", "trap '' TERM; while :; do sleep 0.05; done", -1, SIGKILL, 600ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = Shell(c.script);
    cmd.timeout = 200ms;
    // The TERM-honouring case gets a 10 s grace, so a SIGKILL there would show up as a signal
    // instead of exit 7. The ignoring case gets 400 ms, so it is expected to take at least 200 +
    // 400 = 600 ms.
    cmd.kill_grace = std::string_view(c.name) == "honours TERM" ? 10s : 400ms;
    auto begin = Clock::now();
    RunResult r = process::Run(Background(), cmd);
    auto took = Clock::now() - begin;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_TRUE(GroupGoneWithin(r.pid, 2000ms));
  }
}

TEST(CommandTest, ContextEndsTheRun) {
  // Cancelled while running.
  auto [ctx, cancel] = WithCancel(Background());
  // The canceller thread fires 100 ms into the run; as a jthread it is joined when the test scope
  // ends.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto begin = Clock::now();
  RunResult r = process::Run(ctx, Shell("sleep 100 & wait"));
  EXPECT_LT(Clock::now() - begin, 5s);
  // Cancellation is reported as canceled, not timed_out, and ends the group with SIGKILL like a
  // time-out does.
  EXPECT_TRUE(r.canceled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.error->Message(), "signal: killed");
  EXPECT_TRUE(GroupGoneWithin(r.pid, 2000ms));

  // The context's own deadline.
  auto [short_ctx, release] = WithTimeout(Background(), 150ms);
  r = process::Run(short_ctx, Shell("sleep 100"));
  EXPECT_TRUE(r.canceled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  // release is called only after the run, so the context's own deadline, not a release, is what
  // ends the run.
  release();

  // Ended before the start: nothing runs.
  auto [done_ctx, cancel_now] = WithCancel(Background());
  // The context is done before Run, so nothing may start. The error is kCanceled, and the marker
  // file proves the shell never ran; Start must refuse as well.
  cancel_now();
  TempDir dir;
  std::string marker = dir.Path() + "/ran";
  r = process::Run(done_ctx, Shell("touch " + marker));
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.canceled);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(Is(*r.error, kCanceled));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(Start(done_ctx, Shell("true")).has_value());
}

TEST(CommandTest, StartFailuresAreClear) {
  TempDir dir;
  std::string plain_file = dir.Write("plain.txt", "not a program", 0644);
  struct Case {
    const char* name;
    Command cmd;
    std::string error;
  };
  Command missing;
  // A name without a slash is searched in PATH, which gives "not found in $PATH". A path with a
  // slash is used as given, which gives the operating system's error instead.
  missing.argv = {"orvello-no-such-program"};
  Command missing_path;
  missing_path.argv = {dir.Path() + "/absent"};
  Command not_executable;
  not_executable.argv = {plain_file};
  Command bad_dir = ShellCommand("true");
  bad_dir.dir = dir.Path() + "/no-such-dir";
  Command file_dir = ShellCommand("true");
  file_dir.dir = plain_file;
  // A default Command has empty argv, which is reported as "exec: no command".
  Command empty;
  const Case cases[] = {
      {"missing program", missing,
       R"(exec: "orvello-no-such-program": executable file not found in $PATH)"},
      {"missing path", missing_path,
       "exec: \"" + dir.Path() + "/absent\": no such file or directory"},
      {"not executable", not_executable, "exec: \"" + plain_file + "\": permission denied"},
      {"missing folder", bad_dir,
       "chdir " + dir.Path() + "/no-such-dir: no such file or directory"},
      {"folder is a file", file_dir, "chdir " + plain_file + ": not a directory"},
      {"no argv", empty, "exec: no command"},
  };
  // Each case fails twice, through Run and through Start. The descriptor count afterwards must
  // match the count before, so failed starts leave no pipes open.
  int fds_before = CountOpenFds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = process::Run(Background(), c.cmd);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.exit_code, -1);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->Message(), c.error);
    auto p = Start(Background(), c.cmd);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.error);
  }
  EXPECT_EQ(CountOpenFds(), fds_before);
  RunResult r = process::Run(Background(), missing);
  EXPECT_TRUE(Is(*r.error, kExecNotFound));
}

TEST(CommandTest, LeftBehindProcessDoesNotHoldTheRun) {
  Command cmd = Shell("sleep 30 & echo started");
  // The background sleep keeps a copy of the shell's stdout. The test expects the run to return
  // within a few seconds of the shell's exit, with wait_delay as the set bound, instead of waiting
  // out the sleep.
  cmd.wait_delay = 200ms;
  auto begin = Clock::now();
  RunResult r = process::Run(Background(), cmd);
  EXPECT_LT(Clock::now() - begin, 3s);
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.stdout_buf.Head(), "started\n");
  EXPECT_FALSE(r.killed);
  // An ordinary end leaves what the child started alone.
  EXPECT_TRUE(GroupAlive(r.pid));
  ::kill(-r.pid, SIGKILL);
  EXPECT_TRUE(GroupGoneWithin(r.pid, 2000ms));
}

// Whether a process with this pid still exists (a zombie included).
bool ProcessExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// What a run asked to end its leftovers leaves behind: nothing, whether the leftover stayed in
// the group, left it with setsid, or was started by one that left it; and whether the child
// ended on its own or by a time-out.
TEST(CommandTest, EndLeftoversEndsEverythingTheChildStarted) {
  // The folder name includes the test process's pid so that concurrent test processes do not share
  // the pid file.
  const std::string dir =
      std::filesystem::temp_directory_path() / ("orvello-leftovers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/inner.pid";
  struct Case {
    std::string name;
    std::string script;  // prints the pids that must be gone
    Duration timeout{0};
  };
  // Each script prints on stdout the pids that must be gone after the run. In the third case, an
  // inner session writes its own background pid to the file, and the outer shell waits until the
  // file is non-empty before printing it.
  const std::vector<Case> cases = {
      {"in the group", "sleep 1001 & echo $!"},
      {"own session", "setsid sleep 1002 & echo $!"},
      {"started from an own session", "setsid sh -c 'sleep 1003 & echo $! > " + file +
                                          "; wait' & echo $!; "
                                          "while [ ! -s " +
                                          file + " ]; do sleep 0.01; done; cat " + file},
      {"own session, then a time-out", "setsid sleep 1004 & echo $!; sleep 100", 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file from the last case keeps the -s loop from reading a stale pid.
    std::filesystem::remove(file);
    Command cmd = Shell(c.script);
    cmd.end_leftovers = true;
    cmd.timeout = c.timeout;
    auto begin = Clock::now();
    RunResult r = process::Run(Background(), cmd);
    EXPECT_LT(Clock::now() - begin, 5s);
    // Only the case with a nonzero timeout is expected to time out; in the others the shell exits
    // by itself.
    EXPECT_EQ(r.timed_out, c.timeout > 0ms);
    std::istringstream pids(std::string(r.stdout_buf.Head()));
    int count = 0;
    for (pid_t pid; pids >> pid; ++count) EXPECT_FALSE(ProcessExists(pid)) << pid;
    // Requiring at least one pid keeps an empty stdout from passing the loop above vacuously.
    EXPECT_GT(count, 0) << r.stdout_buf.Head();
  }
  std::filesystem::remove_all(dir);
}

// Orphans that are not of the run keep running.
TEST(CommandTest, EndLeftoversSparesOtherRuns) {
  // This first run does not set end_leftovers, so its session-leading sleep keeps running and must
  // survive the second run's cleanup.
  Command other = Shell("setsid sleep 30 & echo $!");
  RunResult first = process::Run(Background(), other);
  // atoi stops at the newline after the pid.
  pid_t stray = std::atoi(std::string(first.stdout_buf.Head()).c_str());
  ASSERT_GT(stray, 0);
  Command cmd = Shell("setsid sleep 1005 & echo $!");
  cmd.end_leftovers = true;
  RunResult r = process::Run(Background(), cmd);
  EXPECT_FALSE(ProcessExists(std::atoi(std::string(r.stdout_buf.Head()).c_str())));
  EXPECT_TRUE(ProcessExists(stray));
  ::kill(stray, SIGKILL);
  ::waitpid(stray, nullptr, 0);  // ours by now, or not ours to reap: either is fine
}

TEST(CommandTest, ChildGetsOnlyStdioAndNothingLeaks) {
  int fds_before = CountOpenFds();
  // $$ is the shell, not ls, so ls's own directory descriptor is not listed; exactly 0 1 2 means
  // nothing else was inherited.
  RunResult r = process::Run(Background(), Shell("ls /proc/$$/fd | tr '\\n' ' '"));
  EXPECT_EQ(r.stdout_buf.Head(), "0 1 2 ");

  // A timed-out run, a run fed 1 MiB of stdin, and a started handle destroyed at the closing brace
  // each have to release their descriptors.
  Command slow = Shell("sleep 100 & wait");
  slow.timeout = 50ms;
  process::Run(Background(), slow);
  Command fed = Shell("cat");
  fed.stdin_data = std::string(1 << 20, 'z');
  process::Run(Background(), fed);
  {
    auto p = Start(Background(), Shell("sleep 100"));
    ASSERT_TRUE(p.has_value());
  }
  EXPECT_EQ(CountOpenFds(), fds_before);
}

TEST(CommandTest, HideWindowGivesOwnSessionAndGroup) {
  // A null command passes straight through as null.
  EXPECT_EQ(HideWindow(nullptr), nullptr);
  // read splits the stat line on whitespace into pid, comm, state, ppid, pgrp and session; the
  // underscores discard fields. This works because the shell's name contains no spaces.
  Command cmd = ShellCommand("read -r _ _ _ _ pgrp sid _ < /proc/$$/stat; echo $pgrp $sid");
  cmd.stdout_to = Output::Capture();
  cmd.dir = "/";
  cmd.timeout = 5s;
  // Without HideWindow, the child shares the test process's group and session.
  RunResult plain = process::Run(Background(), cmd);
  EXPECT_EQ(plain.stdout_buf.Head(),
            std::to_string(::getpgrp()) + " " + std::to_string(::getsid(0)) + "\n");

  Command* same = HideWindow(&cmd);
  EXPECT_EQ(same, &cmd);
  EXPECT_TRUE(cmd.own_session);
  EXPECT_EQ(cmd.dir, "/");  // other settings kept
  EXPECT_EQ(cmd.timeout, 5s);
  RunResult hidden = process::Run(Background(), cmd);
  // With own_session, the child leads both a new session and a new group, so both ids equal its
  // pid.
  EXPECT_EQ(hidden.stdout_buf.Head(),
            std::to_string(hidden.pid) + " " + std::to_string(hidden.pid) + "\n");
}

TEST(CommandTest, ShellCommandPicksBashElseSh) {
  // The text mixes quoted spacing, ';' and arithmetic so that bash and sh must both produce "a  b;
  // 3".
  const std::string text = R"sh(printf '%s' "a  b"; echo ';' $((1+2)))sh";
  Command with_bash = ShellCommand(text);
  auto bash = LookPath("bash");
  ASSERT_TRUE(bash.has_value());
  EXPECT_EQ(with_bash.argv, (std::vector<std::string>{*bash, "--noprofile", "--norc", "-c", text}));
  with_bash.stdout_to = Output::Capture();
  EXPECT_EQ(process::Run(Background(), with_bash).stdout_buf.Head(), "a  b; 3\n");

  TempDir empty;
  Command with_sh;
  {
    // PATH points at an empty folder, so bash cannot be found and ShellCommand falls back to
    // /bin/sh; the old PATH returns at the closing brace.
    ScopedEnv path("PATH", empty.Path());
    with_sh = ShellCommand(text);
  }
  EXPECT_EQ(with_sh.argv, (std::vector<std::string>{"/bin/sh", "-c", text}));
  with_sh.stdout_to = Output::Capture();
  EXPECT_EQ(process::Run(Background(), with_sh).stdout_buf.Head(), "a  b; 3\n");
}

TEST(CommandTest, LookPathSearchesAbsoluteFoldersOnly) {
  TempDir first, second;
  first.Write("orvello-tool", "#!/bin/sh\n", 0644);  // present but not executable
  std::string runnable = second.Write("orvello-tool", "#!/bin/sh\necho second\n", 0755);
  {
    // The relative entry and the empty entry are skipped, and the first folder's copy is skipped
    // because it is not executable. The trailing slash on the second folder must not show up in
    // the result, which has to equal runnable exactly.
    ScopedEnv path("PATH", "relative/dir::" + first.Path() + ":" + second.Path() + "/");
    auto found = LookPath("orvello-tool");
    ASSERT_TRUE(found.has_value()) << found.error().Message();
    EXPECT_EQ(*found, runnable);

    Command cmd;
    cmd.argv = {"orvello-tool"};
    cmd.stdout_to = Output::Capture();
    // A bare argv[0] resolves through the same PATH search.
    EXPECT_EQ(process::Run(Background(), cmd).stdout_buf.Head(), "second\n");
  }
  {
    ScopedEnv path("PATH", first.Path());
    auto missing = LookPath("orvello-tool");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(Is(missing.error(), kExecNotFound));
  }
  // A path containing a slash is returned unchanged when it is executable; an empty name and a
  // folder are rejected.
  EXPECT_EQ(LookPath(runnable).value_or(""), runnable);
  EXPECT_FALSE(LookPath("").has_value());
  EXPECT_FALSE(LookPath(first.Path()).has_value());  // a folder is no program
}

TEST(ProcessTest, DetachedStartWritesToFileAndIsReaped) {
  TempDir dir;
  std::string log = dir.Path() + "/output.log";
  // O_APPEND keeps the stdout writes and the merged stderr writes in order within one file.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Chan<int> ended(2);
  // Room for two values in the channel lets TryRecv detect a second callback.
  auto p = Start(Background(),
                 Shell("echo out; echo err >&2; exit 3", Output::File(fd), Output::SameAsStdout()),
                 [&ended](const RunResult& r) { ended.TrySend(r.exit_code); });
  ::close(fd);  // the child has its own copy
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_GT((*p)->Pid(), 0);
  auto r = (*p)->Wait(Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*p)->Done());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->error->Message(), "exit status 3");
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "out\nerr\n");
  auto [ctx, release] = WithTimeout(Background(), 5s);
  // Receiving is bounded by a 5 s context; value_or supplies a value that cannot equal 3 if
  // nothing arrives.
  EXPECT_EQ(ended.Recv(ctx).value_or(-100), 3);
  EXPECT_FALSE(ended.TryRecv().has_value());  // once
  // Kill after the process has ended returns success instead of an error.
  EXPECT_TRUE((*p)->Kill().has_value());      // after the end: no failure
}

TEST(ProcessTest, KillWaitAndDestroy) {
  // Kill reaches the whole group.
  auto p = Start(Background(), Shell("sleep 100 & wait"));
  ASSERT_TRUE(p.has_value());
  int pid = (*p)->Pid();
  auto [short_ctx, release] = WithTimeout(Background(), 100ms);
  // The wait is bounded by the context, not the child: it ends with kDeadlineExceeded while the
  // child keeps running, so Done stays false.
  auto waited = (*p)->Wait(short_ctx);  // the wait ends, the child does not
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), kDeadlineExceeded));
  EXPECT_FALSE((*p)->Done());
  EXPECT_TRUE((*p)->Kill().has_value());
  auto r = (*p)->Wait(Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_TRUE(GroupGoneWithin(pid, 2000ms));

  // Destroying a running process kills it.
  auto q = Start(Background(), Shell("sleep 100 & wait"));
  ASSERT_TRUE(q.has_value());
  pid = (*q)->Pid();
  // reset destroys the only Process handle, which is expected to kill the running group.
  q->reset();
  EXPECT_TRUE(GroupGoneWithin(pid, 2000ms));

  // The start context's end kills it.
  auto [ctx, cancel] = WithCancel(Background());
  auto bound = Start(ctx, Shell("sleep 100 & wait"));
  ASSERT_TRUE(bound.has_value());
  // Cancelling the context given to Start ends the process even though this Wait uses Background;
  // the result reports canceled.
  cancel();
  r = (*bound)->Wait(Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->canceled);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_TRUE(GroupGoneWithin((*bound)->Pid(), 2000ms));
}

}  // namespace
}  // namespace orvello::process
