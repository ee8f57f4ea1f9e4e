/*
 * Tests drive the bash, bash_output and kill_bash tools as a caller would. A fixture points TMPDIR
 * at a folder beside the workspace, where the test can count task folders. Start launches through
 * the bash tool with run_in_background, Output reads with an optional offset, Kill stops a task,
 * and WaitDone polls until the task reports done. The task table is process-wide and shared by
 * every test, so the fixture shuts it down both before and after each test. Otherwise tasks left
 * by one test would count against the next one's limits and folder counts.
 */
#include "tools/builtin/background.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "tools/builtin/bash.h"
#include "tools/builtin/shell_test_support.h"
#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using testsupport::Args;
using testsupport::Eventually;
using testsupport::Outcome;
using testsupport::ProcessGone;
using testsupport::ReadPid;
using testsupport::RunTool;
using testsupport::ScopedEnv;
using testsupport::Workspace;

namespace fs = std::filesystem;

// Each test gets an empty task table and its own temporary folder for the task folders.
class BackgroundBashTest : public ::testing::Test {
 protected:
  // The initializers use ws_, which works only because ws_ is declared before tmp_ and bash_. An
  // empty cwd makes bash fall back to the workspace root. A zero timeout makes BashTool use its
  // default.
  BackgroundBashTest()
      : tmp_("TMPDIR", ws_.Path("../tmp")), bash_(ws_.root(), "", Duration::zero()) {
    // TMPDIR is only read when a task starts, so the folder can be created after the variable is
    // set.
    fs::create_directories(ws_.Path("../tmp"));
    // Clears tasks that earlier tests in the same process may have left in the shared table.
    ShutdownBackgroundBash(Background());
  }
  // Ends the remaining "sleep 30" tasks so they neither linger for half a minute nor fill the
  // running limit of a later test.
  ~BackgroundBashTest() override { ShutdownBackgroundBash(Background()); }

  // canonical resolves the "../tmp" step so the path matches the form used for the task folders.
  std::string TmpDir() const { return fs::canonical(ws_.Path("../tmp")).string(); }

  std::vector<std::string> TaskFolders() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(TmpDir())) names.push_back(e.path().filename());
    return names;
  }

  Outcome Start(const std::string& command, const ContextPtr& ctx = Background()) {
    return RunTool(bash_, Args({{"command", command}, {"run_in_background", true}}), ctx);
  }
  // On failure it records a test failure and returns an empty id, so later reads fail with
  // unknown_task instead of throwing on missing data.
  std::string StartId(const std::string& command) {
    auto o = Start(command);
    EXPECT_TRUE(o.ok()) << o.result.text;
    return o.ok() ? o.data()["task_id"].get<std::string>() : "";
  }
  Outcome Output(const std::string& id, std::optional<int64_t> offset = std::nullopt,
                 const ContextPtr& ctx = Background()) {
    nlohmann::json args = {{"task_id", id}};
    if (offset) args["offset"] = *offset;
    return RunTool(output_, Args(args), ctx);
  }
  Outcome Kill(const std::string& id, const ContextPtr& ctx = Background()) {
    return RunTool(kill_, Args({{"task_id", id}}), ctx);
  }
  // Returns the last data read, so callers can check output and exit fields of the finished task
  // without another read.
  nlohmann::json WaitDone(const std::string& id) {
    nlohmann::json data;
    EXPECT_TRUE(Eventually([&] {
      auto o = Output(id);
      data = o.data();
      return o.ok() && data["done"].get<bool>();
    })) << id;
    return data;
  }

  Workspace ws_;
  ScopedEnv tmp_;
  BashTool bash_;
  BashOutputTool output_;
  KillBashTool kill_;
};

TEST_F(BackgroundBashTest, ToolsDescribeThemselves) {
  EXPECT_EQ(output_.Name(), "bash_output");
  EXPECT_EQ(output_.Description(),
            "Read output from a background bash task started with run_in_background. Use offset "
            "from the previous response to continue reading without repeating output.");
  EXPECT_EQ(output_.Metadata(), (ToolMetadata{.name = "bash_output",
                                              .description = output_.Description(),
                                              .permission_class = "shell_read",
                                              .requires_workspace = true}));
  EXPECT_EQ(
      output_.Schema(),
      R"({"type":"object","properties":{"task_id":{"type":"string","description":"Task ID returned by bash when run_in_background was true."},"offset":{"type":"integer","minimum":0,"description":"Byte offset to start reading from. Defaults to 0; use next_offset from the previous bash_output response to continue."}},"required":["task_id"],"additionalProperties":false})");
  EXPECT_EQ(kill_.Name(), "kill_bash");
  EXPECT_EQ(kill_.Description(),
            "Terminate a running background bash task. Use this for servers, watchers, or hung "
            "background commands started with run_in_background.");
  EXPECT_EQ(kill_.Metadata(), (ToolMetadata{.name = "kill_bash",
                                            .description = kill_.Description(),
                                            .permission_class = "shell_write",
                                            .requires_workspace = true}));
  EXPECT_EQ(
      kill_.Schema(),
      R"({"type":"object","properties":{"task_id":{"type":"string","description":"Task ID returned by bash when run_in_background was true."}},"required":["task_id"],"additionalProperties":false})");
}

TEST_F(BackgroundBashTest, StartReadByOffsetAndFinish) {
  // The command prints "one", then blocks until the test creates the file "go", so the running
  // state can be checked without a timing race. Only then does it write "two" to standard error.
  auto started = Start("printf one; while [ ! -e go ]; do sleep 0.01; done; printf two >&2");
  ASSERT_TRUE(started.ok()) << started.result.text;
  EXPECT_EQ(started.envelope["summary"], "started background bash task");
  EXPECT_EQ(started.envelope["truncated"], false);
  const auto& s = started.data();
  const std::string id = s["task_id"];
  // "bash-<unix nanoseconds>-<counter>"
  ASSERT_TRUE(id.starts_with("bash-")) << id;
  // rfind finds the dash before the counter. A position above 5 proves that a nanoseconds part
  // lies between "bash-" and that dash.
  const size_t dash = id.rfind('-');
  ASSERT_GT(dash, 5u) << id;
  const std::string nanos = id.substr(5, dash - 5), counter = id.substr(dash + 1);
  ASSERT_TRUE(!nanos.empty() && nanos.find_first_not_of("0123456789") == std::string::npos);
  ASSERT_TRUE(!counter.empty() && counter.find_first_not_of("0123456789") == std::string::npos);
  EXPECT_EQ(s["command"], "printf one; while [ ! -e go ]; do sleep 0.01; done; printf two >&2");
  EXPECT_EQ(s["cwd"], ws_.root());
  EXPECT_EQ(s["running"], true);
  EXPECT_TRUE(ParseRFC3339(s["started_at"].get<std::string>()).has_value());
  EXPECT_EQ(s["output_hint"],
            "Use bash_output with this task_id to read output; pass next_offset to continue.");
  // Exactly six keys: task_id, command, cwd, running, started_at and output_hint.
  EXPECT_EQ(s.size(), 6u);

  // The task's folder: owner-only, with an owner-only log.
  auto folders = TaskFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(folders[0].starts_with("orvello-" + id + "-")) << folders[0];
  struct stat st {};
  ASSERT_EQ(::stat((TmpDir() + "/" + folders[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((TmpDir() + "/" + folders[0] + "/output.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Ids count up by one.
  std::string next = StartId("true");
  // The next start gets the following counter value, e.g. counter 41 gives an id ending in "-42".
  EXPECT_TRUE(next.ends_with("-" + std::to_string(std::stoull(counter) + 1))) << next;

  // next_offset equals the bytes in the log so far, so 3 means "one" has been copied in.
  ASSERT_TRUE(Eventually([&] { return Output(id).data()["next_offset"] == 3; }));
  auto running = Output(id);
  EXPECT_EQ(running.envelope["summary"], "read background bash output");
  EXPECT_EQ(running.data()["output"], "one");
  EXPECT_EQ(running.data()["running"], true);
  EXPECT_EQ(running.data()["done"], false);
  EXPECT_EQ(running.data()["killed"], false);
  // A running task reports exit_code -1 and has no ended_at or duration_ms yet.
  EXPECT_EQ(running.data()["exit_code"], -1);
  EXPECT_FALSE(running.data().contains("ended_at"));
  EXPECT_FALSE(running.data().contains("duration_ms"));
  EXPECT_FALSE(running.data().contains("error"));

  ws_.Write("go", "");
  auto done = WaitDone(id);
  EXPECT_EQ(done["output"], "onetwo");  // standard error goes into the same log
  EXPECT_EQ(done["running"], false);
  EXPECT_EQ(done["exit_code"], 0);
  EXPECT_TRUE(ParseRFC3339(done["ended_at"].get<std::string>()).has_value());
  EXPECT_GE(done["duration_ms"].get<int64_t>(), 0);
  EXPECT_FALSE(done.contains("error"));

  // Each case traces the offset clamp on the 6-byte log "onetwo". An absent offset or -4 reads
  // from 0. Offset 3 reads "two". Offset 6 or 99 is clamped to the end and reads nothing.
  // next_offset stays 6 in every case.
  struct Case {
    std::optional<int64_t> offset;
    int64_t used;
    std::string output;
  } cases[] = {
      {std::nullopt, 0, "onetwo"}, {-4, 0, "onetwo"}, {3, 3, "two"}, {6, 6, ""}, {99, 6, ""}};
  for (const auto& c : cases) {
    auto o = Output(id, c.offset);
    EXPECT_EQ(o.data()["offset"], c.used);
    EXPECT_EQ(o.data()["next_offset"], 6);
    EXPECT_EQ(o.data()["output"], c.output);
    EXPECT_EQ(o.data()["truncated"], false);
    EXPECT_EQ(o.data()["omitted_bytes"], 0);
  }
}

TEST_F(BackgroundBashTest, ExitStatusIsRecorded) {
  std::string id = StartId("echo bye; exit 3");
  auto d = WaitDone(id);
  EXPECT_EQ(d["exit_code"], 3);
  EXPECT_EQ(d["error"], "exit status 3");
  EXPECT_EQ(d["output"], "bye\n");
  EXPECT_TRUE(d.contains("ended_at"));
  EXPECT_TRUE(d.contains("duration_ms"));
}

TEST_F(BackgroundBashTest, LargeLogIsReadBoundedAndOnwards) {
  // Writes exactly 204800 bytes (200 KiB) of numbered lines, then waits for "go" before adding 4
  // more bytes.
  std::string id =
      StartId("seq 1 100000 | head -c 204800; while [ ! -e go ]; do sleep 0.01; done; printf more");
  ASSERT_TRUE(Eventually([&] { return Output(id).data()["next_offset"] == 204800; }));
  auto first = Output(id);
  std::string full;
  // Rebuilds the same bytes the command wrote: "1\n2\n..." cut to 204800 bytes.
  for (int i = 1; full.size() < 204800; ++i) full += std::to_string(i) + "\n";
  full.resize(204800);
  // One read keeps the first 8192 and the last 57344 bytes. The gap is 204800 - 8192 - 57344 =
  // 139264 bytes, which is reported in the marker and in omitted_bytes.
  EXPECT_EQ(first.data()["output"], full.substr(0, 8192) + "\n[... 139264 bytes omitted ...]\n" +
                                        full.substr(204800 - 57344));
  EXPECT_EQ(first.data()["truncated"], true);
  EXPECT_EQ(first.data()["omitted_bytes"], 139264);
  EXPECT_EQ(first.envelope["truncated"], true);

  ws_.Write("go", "");
  WaitDone(id);
  // Reading onwards from the old end returns only the 4 new bytes, without truncation, and
  // next_offset 204804.
  auto rest = Output(id, 204800);
  EXPECT_EQ(rest.data()["output"], "more");
  EXPECT_EQ(rest.data()["next_offset"], 204804);
  EXPECT_EQ(rest.envelope["truncated"], false);
}

TEST_F(BackgroundBashTest, KillEndsTheWholeProcessGroup) {
  // The backgrounded sleep writes its pid to server.pid and stays in the task's process group. The
  // foreground sleep keeps the task running.
  std::string id = StartId("sleep 30 & echo $! > server.pid; sleep 30");
  int server = ReadPid(ws_.Path("server.pid"));
  ASSERT_GT(server, 0);

  auto killed = Kill(id);
  ASSERT_TRUE(killed.ok()) << killed.result.text;
  EXPECT_EQ(killed.envelope["summary"], "killed background bash task");
  EXPECT_EQ(killed.envelope["truncated"], false);
  const auto& k = killed.data();
  EXPECT_EQ(k["task_id"], id);
  EXPECT_EQ(k["killed"], true);
  EXPECT_EQ(k["command"], "sleep 30 & echo $! > server.pid; sleep 30");
  EXPECT_EQ(k["cwd"], ws_.root());
  for (const char* key : {"running", "done", "exit_code"}) EXPECT_TRUE(k.contains(key)) << key;
  // Seven keys: task_id, killed, command and cwd, plus running, done and exit_code.
  EXPECT_EQ(k.size(), 7u);

  auto d = WaitDone(id);
  EXPECT_EQ(d["killed"], true);
  // A killed task has no exit status, so exit_code stays -1 and the error names the signal.
  EXPECT_EQ(d["exit_code"], -1);
  EXPECT_EQ(d["error"], "signal: killed");
  EXPECT_TRUE(Eventually([&] { return ProcessGone(server); }))
      << "a process the command started outlived kill_bash";

  // A finished task is left alone.
  std::string quick = StartId("true");
  WaitDone(quick);
  auto again = Kill(quick);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.data()["killed"], false);
  EXPECT_EQ(again.data()["done"], true);
  EXPECT_EQ(again.data()["running"], false);
  EXPECT_EQ(again.data()["exit_code"], 0);
}

TEST_F(BackgroundBashTest, UnknownIdsBadArgumentsAndEndedCalls) {
  auto out = Output("nope");
  EXPECT_EQ(out.code(), "bash_output.unknown_task");
  EXPECT_EQ(out.message(), "unknown background task \"nope\"");
  EXPECT_EQ(out.envelope["summary"], "bash_output failed");
  EXPECT_EQ(out.envelope["error"]["details"], nlohmann::json({{"task_id", "nope"}}));
  // The message escapes the quote inside the id, while details carry the raw id. Unlike
  // bash_output, kill_bash reports an unknown id with its general failure code.
  auto kill = Kill("no\"pe");
  EXPECT_EQ(kill.code(), "kill_bash.failed");
  EXPECT_EQ(kill.message(), "unknown background task \"no\\\"pe\"");
  EXPECT_EQ(kill.envelope["summary"], "kill_bash failed");
  EXPECT_EQ(kill.envelope["error"]["details"], nlohmann::json({{"task_id", "no\"pe"}}));

  for (Tool* tool : std::initializer_list<Tool*>{&output_, &kill_}) {
    // An empty argument string is not valid JSON, so both tools reject it before looking up any
    // task.
    auto o = RunTool(*tool, "");
    EXPECT_EQ(o.code(), "tool.invalid_args");
    EXPECT_EQ(o.message(), "unexpected end of JSON input");
  }

  std::string id = StartId("true");
  // A cancelled call fails even for a known task, and the task itself is left untouched.
  auto read = Output(id, std::nullopt, testsupport::Cancelled());
  EXPECT_EQ(read.code(), "bash_output.read_failed");
  EXPECT_EQ(read.message(), "context canceled");
  auto stop = Kill(id, testsupport::Cancelled());
  EXPECT_EQ(stop.code(), "kill_bash.failed");
  EXPECT_EQ(stop.message(), "context canceled");
}

TEST_F(BackgroundBashTest, AtMostEightRunAtOnce) {
  std::vector<std::string> ids;
  // Eight running tasks reach kBackgroundMaxRunningTasks; the ninth start is refused before any
  // folder is made.
  for (int i = 0; i < 8; ++i) ids.push_back(StartId("sleep 30"));
  auto refused = Start("sleep 30");
  EXPECT_EQ(refused.code(), "bash.background_limit");
  EXPECT_EQ(refused.message(), "too many background bash tasks running: 8");
  EXPECT_EQ(refused.envelope["summary"], "bash failed");
  EXPECT_EQ(refused.envelope["error"]["details"],
            nlohmann::json({{"running_tasks", 8}, {"limit", 8}}));
  EXPECT_EQ(TaskFolders().size(), 8u);  // a refused start leaves nothing behind

  // The limit counts only running tasks: once the killed task is done, a new start fits again.
  ASSERT_TRUE(Kill(ids[0]).ok());
  WaitDone(ids[0]);
  EXPECT_TRUE(Start("sleep 30").ok());
}

TEST_F(BackgroundBashTest, PruningKeepsThe32NewestFinishedTasks) {
  // Shows that running tasks are never pruned: this one starts before all the finished ones and
  // survives.
  std::string oldest_running = StartId("sleep 30");
  std::vector<std::string> finished;
  for (int i = 0; i < 35; ++i) {
    finished.push_back(StartId("echo " + std::to_string(i)));
    WaitDone(finished.back());
  }
  // This registration sees 35 finished tasks.
  std::string last = StartId("sleep 30");

  // The start above saw 35 finished tasks, so the 35 - 32 = 3 oldest were dropped and the newest
  // 32 kept.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Output(finished[i]).code(), "bash_output.unknown_task") << i;
  }
  for (int i = 3; i < 35; ++i) {
    EXPECT_EQ(Output(finished[i]).data()["output"], std::to_string(i) + "\n") << i;
  }
  EXPECT_EQ(Output(oldest_running).data()["running"], true);
  EXPECT_EQ(Output(last).data()["running"], true);
  // Only the pruned tasks' folders are gone.
  EXPECT_EQ(TaskFolders().size(), 34u);
  // 34 folders remain: the 32 kept finished tasks plus the 2 running ones.
  for (const auto& name : TaskFolders()) {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(name.starts_with("orvello-" + finished[i] + "-"));
  }
}

TEST_F(BackgroundBashTest, ShutdownKillsAndCleansUp) {
  // One finished and one running task, so shutdown is checked for both kinds.
  std::string finished = StartId("echo done");
  WaitDone(finished);
  std::string running = StartId("sleep 30 & echo $! > server.pid; sleep 30");
  int server = ReadPid(ws_.Path("server.pid"));
  ASSERT_GT(server, 0);
  EXPECT_EQ(TaskFolders().size(), 2u);

  ShutdownBackgroundBash(testsupport::Cancelled());  // the context plays no part

  // Shutdown empties the table, so both ids become unknown.
  EXPECT_EQ(Output(finished).code(), "bash_output.unknown_task");
  EXPECT_EQ(Output(running).code(), "bash_output.unknown_task");
  EXPECT_TRUE(TaskFolders().empty());
  EXPECT_TRUE(Eventually([&] { return ProcessGone(server); }));

  // The table stays usable.
  std::string after = StartId("echo again");
  EXPECT_EQ(WaitDone(after)["output"], "again\n");
}

TEST_F(BackgroundBashTest, TasksOutliveTheCallThatStartedThem) {
  // The starting call's context is cancelled after the start. The 200 ms pause gives a wrongly
  // tied task time to be stopped.
  auto [ctx, cancel] = WithCancel(Background());
  auto started = Start("sleep 30", ctx);
  ASSERT_TRUE(started.ok());
  cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto o = Output(started.data()["task_id"]);
  EXPECT_EQ(o.data()["running"], true);
  EXPECT_EQ(o.data()["exit_code"], -1);
}

TEST_F(BackgroundBashTest, OutputFileIsCapped) {
  // 70 MB of output: the log stops at the cap with a line saying so, the task runs to its end.
  std::string id = StartId("head -c 70000000 /dev/zero; echo finished");
  auto d = WaitDone(id);
  EXPECT_EQ(d["exit_code"], 0);
  // next_offset is the final log size: the cap plus the notice line, which is under 200 bytes.
  const int64_t size = d["next_offset"];
  EXPECT_GT(size, kBackgroundOutputCap);
  EXPECT_LT(size, kBackgroundOutputCap + 200);
  // Reading from 2 bytes before the cap shows the last two zero bytes followed directly by the
  // notice. The later "finished" line was discarded even though the task exited 0.
  auto tail = Output(id, kBackgroundOutputCap - 2);
  EXPECT_EQ(tail.data()["output"],
            std::string(2, '\0') +
                "\n[output.log reached its limit of 64 MiB; further output of this task is "
                "discarded]\n");
}

}  // namespace
}  // namespace orvello::tools::builtin
