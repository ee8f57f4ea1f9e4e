/*
 * Exercises ShellRunner against a JSONStore in a Sandbox: a table of runs checking exit code,
 * error text, stored artifacts, truncation and ids; refused requests that must run and store
 * nothing; a time-out that must kill a shell ignoring SIGTERM together with its child; a
 * cancellation that must end the run early; a broken artifact folder; and the default time-out.
 */
#include "verify/runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "verify/store.h"
#include "verify/test_support.h"

namespace orvello::verify {
namespace {

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::Sandbox;
using testsupport::ScopedEnv;

using namespace std::chrono_literals;

// Polls cond every 10 ms for up to 10 seconds and answers whether it became true in time.
bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Gone, or a zombie nobody reaped yet.
bool ProcessGone(int pid) {
  // kill with signal 0 only probes; failure means no such process is left.
  if (::kill(pid, 0) != 0) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter sits two characters after the last ')' of /proc/<pid>/stat, since the command
  // name before it may itself hold parentheses; an unreadable or short file also counts as gone.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

struct Fixture {
  Sandbox box;
  std::shared_ptr<JSONStore> store = NewJSONStore(box.store());
  // A zero time-out makes the runner use kDefaultRunTimeout; the store doubles as the artifact
  // writer.
  ShellRunner runner{box.ws(), Duration::zero(), store};

  std::string Artifact(const std::string& id) const {
    auto text = store->ReadArtifact(Background(), id, 1 << 20);
    // A failed read yields the error text in angle brackets, so a missing artifact shows in the
    // comparison instead of aborting the case.
    return text ? *text : "<" + text.error().Message() + ">";
  }
};

TEST(ShellRunnerTest, Table) {
  struct Case {
    std::string name;
    ShellRequest req;
    std::string path;  // PATH for the run; empty keeps it
    int64_t exit_code;
    std::string error;
    std::string out;  // stdout artifact; "70000 a" stands for the 65,536 kept bytes
    bool out_truncated;
    std::string err;
  } cases[] = {
      {"success", {.command = "echo hi"}, "", 0, "", "hi\n", false, ""},
      {"long output kept to its head",
       {.command = "head -c 70000 /dev/zero | tr '\\0' a"},
       "",
       0,
       "",
       "70000 a",
       true,
       ""},
      {"exit status",
       {.command = "echo out; echo err >&2; exit 3"},
       "",
       3,
       "exit status 3",
       "out\n",
       false,
       "err\n"},
      {"time-out of the request",
       {.command = "echo begun; sleep 30", .timeout = 2s, .timeout_sec = 2},
       "",
       -1,
       "command timed out after 2s",
       "begun\n",
       false,
       ""},
      {"cwd inside the workspace",
       {.command = "pwd", .cwd = "sub"},
       "",
       0,
       "",
       "<ws>/sub\n",
       false,
       ""},
      {"no bash on the search path",
       {.command = "echo $0"},
       "<empty>",
       0,
       "",
       "/bin/sh\n",
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::filesystem::create_directories(f.box.Path("sub"));
    std::filesystem::create_directories(f.box.base() + "/empty");
    std::optional<ScopedEnv> path;
    // PATH points at an empty folder, so no bash is found and the case expects the command to run
    // under /bin/sh.
    if (c.path == "<empty>") path.emplace("PATH", f.box.base() + "/empty");
    auto r = f.runner.RunShell(Background(), c.req);
    // PATH is restored before the checks run.
    path.reset();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, std::optional<int64_t>(c.exit_code));
    EXPECT_EQ(r->error, c.error);
    std::string want_out = c.out;
    // Sentinel: the 70,000 bytes written are kept to their first kCapturedOutputLimit (65,536)
    // bytes.
    if (want_out == "70000 a") want_out = std::string(kCapturedOutputLimit, 'a');
    if (want_out.starts_with("<ws>")) want_out = f.box.ws() + want_out.substr(4);
    EXPECT_EQ(f.Artifact(r->stdout_artifact_id), want_out);
    EXPECT_EQ(f.Artifact(r->stderr_artifact_id), c.err);
    EXPECT_EQ(r->stdout_truncated, c.out_truncated);
    EXPECT_FALSE(r->stderr_truncated);
    EXPECT_TRUE(r->stdout_artifact_id.starts_with("va_") &&
                r->stdout_artifact_id.ends_with("_stdout"))
        << r->stdout_artifact_id;
    // Both artifact ids agree on their first 15 characters, so they come from the one va id of the
    // run.
    EXPECT_EQ(r->stderr_artifact_id.substr(0, 15), r->stdout_artifact_id.substr(0, 15));
    EXPECT_TRUE(r->tool_call_id.starts_with("vt_")) << r->tool_call_id;
    EXPECT_FALSE(r->started_at.After(r->finished_at));
  }
}

TEST(ShellRunnerTest, RefusedRequestsRunNothing) {
  struct Case {
    std::string name;
    ShellRequest req;
    std::string error;
  } cases[] = {
      {"blank command", {.command = " \t\n"}, "command is required"},
      {"cwd outside the workspace",
       {.command = "touch ran", .cwd = "../elsewhere"},
       "path \"../elsewhere\" is outside workspace \"<ws>\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::filesystem::create_directories(f.box.base() + "/elsewhere");
    auto r = f.runner.RunShell(Background(), c.req);
    ASSERT_FALSE(r);
    std::string want = c.error;
    if (auto at = want.find("<ws>"); at != std::string::npos) want.replace(at, 4, f.box.ws());
    EXPECT_EQ(r.error().Message(), want);
    // No artifacts folder and no file in elsewhere show the refused requests reached neither the
    // store nor the shell.
    EXPECT_FALSE(Exists(f.box.store() + "/artifacts"));
    EXPECT_FALSE(Exists(f.box.base() + "/elsewhere/ran"));
  }
}

TEST(ShellRunnerTest, TimeOutKillsTheWholeGroup) {
  // The shell ignores SIGTERM and leaves a child behind; both die at the time-out.
  Fixture f;
  const std::string pidfile = f.box.base() + "/pid";
  // The background sleep's pid goes to pidfile; wait keeps the shell alive past the 1s time-out.
  ShellRequest req{.command = "trap '' TERM; sleep 60 & echo $! > " + pidfile + "; wait",
                   .timeout = 1s};
  auto r = f.runner.RunShell(Background(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "command timed out after 1s");
  int pid = std::stoi(ReadFile(pidfile));
  // The kill must reach the sleep too; it may linger as a zombie, which ProcessGone accepts.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }));
}

TEST(ShellRunnerTest, CancellationEndsTheRunAtOnce) {
  Fixture f;
  const std::string marker = f.box.base() + "/started";
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&, cancel = cancel] {
    // Cancels only once the marker shows the shell has started, so the cancellation hits a running
    // command.
    Eventually([&] { return Exists(marker); });
    cancel();
  });
  ShellRequest req{.command = "touch " + marker + "; sleep 60", .timeout = 120s};
  auto r = f.runner.RunShell(ctx, req);
  ASSERT_TRUE(r);
  // A killed child reports -1, and the error must be the cancellation's, not a time-out message.
  EXPECT_EQ(r->exit_code, std::optional<int64_t>(-1));
  EXPECT_NE(r->error, "");
  EXPECT_FALSE(r->error.starts_with("command timed out")) << r->error;
  EXPECT_LT(r->finished_at.Sub(r->started_at), 30s);
  // The artifacts are written with the caller's context, which has ended.
  EXPECT_EQ(r->stdout_artifact_id, "");
}

TEST(ShellRunnerTest, FailedArtifactWriteLeavesTheIdEmpty) {
  Fixture f;
  std::filesystem::create_directories(f.box.store());
  // A plain file where the artifacts folder belongs makes each artifact write fail while the
  // command itself still succeeds.
  std::ofstream(f.box.store() + "/artifacts") << "not a folder";
  auto r = f.runner.RunShell(Background(), {.command = "echo hi"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, std::optional<int64_t>(0));
  EXPECT_EQ(r->stdout_artifact_id, "");
  EXPECT_EQ(r->stderr_artifact_id, "");
}

TEST(ShellRunnerTest, DefaultTimeOut) {
  EXPECT_EQ(ShellRunner("/ws", Duration::zero(), nullptr).Timeout(), 30s);
  // Negative time-outs are treated like zero.
  EXPECT_EQ(ShellRunner("/ws", -5s, nullptr).Timeout(), 30s);
  EXPECT_EQ(ShellRunner("/ws", 5s, nullptr).Timeout(), 5s);
}

}  // namespace
}  // namespace orvello::verify
