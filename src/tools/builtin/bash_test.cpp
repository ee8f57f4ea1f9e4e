/*
 * Exercises BashTool end to end through the testsupport helpers. Each test builds a tool over a
 * temporary Workspace, runs it with RunTool on JSON arguments, and checks the result envelope's
 * code, message, summary and data fields. The tests cover the fixed description, schema and
 * metadata, how Classify rates commands, refused arguments and folders, and the order in which the
 * cwd argument, the configured folder and the root are chosen. They also cover exit status, output
 * trimming, and how time-outs, caller deadlines and cancellations end the shell and the processes
 * it started. Zero passed as the constructor's time-out makes the tool use its default.
 */
#include "tools/builtin/bash.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/text.h"
#include "testing/time_scale.h"
#include "tools/builtin/shell_test_support.h"
#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using testsupport::Args;
using testsupport::ProcessGone;
using testsupport::ReadPid;
using testsupport::RunTool;
using testsupport::ScopedEnv;
using testsupport::Workspace;

// The output of `seq 1 N`, cut to n bytes.
std::string SeqBytes(size_t n) {
  // Rebuilds the exact bytes the tests' commands produce with `seq 1 100000 | head -c n`, so
  // trimmed output can be compared byte for byte.
  std::string out;
  // Appends whole lines until at least n bytes are held, so the last line may overshoot: n = 3
  // stops at "1\n2\n", which is 4 bytes.
  for (int i = 1; out.size() < n; ++i) out += std::to_string(i) + "\n";
  // Cuts the overshoot, so n = 3 yields "1\n2", just as head -c would.
  out.resize(n);
  return out;
}

TEST(BashToolTest, DescriptionSchemaMetadata) {
  BashTool tool("/w", "", Duration::zero());
  EXPECT_EQ(tool.Name(), "bash");
  EXPECT_EQ(tool.Description(),
            "Run a shell command for repository operations such as tests, builds, formatters, "
            "package scripts, and git. Prefer dedicated tools for reading, searching, editing, and "
            "writing files; keep commands focused and report failures precisely.");
  // Compacting must leave the schema unchanged, so Schema returns JSON with no extra whitespace.
  EXPECT_EQ(*json::Compact(tool.Schema()), tool.Schema());
  auto schema = nlohmann::json::parse(tool.Schema());
  EXPECT_EQ(schema["required"], nlohmann::json({"command"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  // The schema sets a minimum of 1 for timeout_ms; Run's own handling of 0 and negatives is shown
  // in EffectiveTimeOutIsCappedAndDefaulted.
  EXPECT_EQ(schema["properties"]["timeout_ms"]["minimum"], 1);
  // The text keeps the declared order.
  EXPECT_LT(tool.Schema().find("\"command\""), tool.Schema().find("\"cwd\""));
  EXPECT_LT(tool.Schema().find("\"timeout_ms\""), tool.Schema().find("\"run_in_background\""));
  EXPECT_EQ(tool.Metadata(), (ToolMetadata{.name = "bash",
                                           .description = tool.Description(),
                                           .permission_class = "shell_write",
                                           .requires_workspace = true}));
}

TEST(BashToolTest, ClassifyAsksTheShellTrustCheck) {
  BashTool tool("/w", "", Duration::zero());
  // Keys are matched without regard to case, as "COMMAND" and "Cwd" show. A cwd adds " (cwd: ...)"
  // to the summary and "in cwd ..." to the reason.
  struct Case {
    std::string args;
    std::string klass;
    bool confirm;
    std::string summary;
    std::string reason;
  } cases[] = {
      {R"({"command":"ls -la"})", "shell_read", false, "ls -la",
       "run shell command; environment is inherited"},
      {R"({"command":"git push origin main"})", "shared_state", true, "git push origin main",
       "run shell command; environment is inherited"},
      {R"({"COMMAND":"rm -rf build","Cwd":"src"})", "destructive", true, "rm -rf build (cwd: src)",
       "run shell command in cwd src; environment is inherited"},
      {R"({"command":"cat a | wc -l"})", "shell_write", true, "cat a | wc -l",
       "run shell command; shell syntax requires confirmation; environment is inherited"},
      // A field of the wrong type stays empty; the other still counts.
      {R"({"command":5,"cwd":"src"})", "shell_read", false, " (cwd: src)",
       "run shell command in cwd src; environment is inherited"},
      {"not json", "shell_read", false, "", "run shell command; environment is inherited"},
  };
  // Unparseable arguments still yield an assessment rather than an error: an empty summary and the
  // shell_read class.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    PermissionAssessment a = tool.Classify(c.args);
    EXPECT_EQ(a.permission_class, c.klass);
    EXPECT_EQ(a.confirm, c.confirm);
    EXPECT_EQ(a.summary, c.summary);
    EXPECT_EQ(a.reason, c.reason);
    // No case names any affected path, however much the command could change.
    EXPECT_TRUE(a.affected_paths.empty());
  }
}

TEST(BashToolTest, RefusesBadArgumentsAndFolders) {
  Workspace ws;
  BashTool tool(ws.root(), "", Duration::zero());
  // Messages are compared as exact strings; only the cwd case carries details, and those name the
  // rejected argument as written.
  struct Case {
    std::string args;
    std::string code;
    std::string message;
    nlohmann::json details;
  } cases[] = {
      {"", "tool.invalid_args", "unexpected end of JSON input", nullptr},
      {R"({"command":"echo","timeout_ms":1.5})", "tool.invalid_args",
       "json: cannot unmarshal number 1.5 into field timeout_ms of type int64", nullptr},
      {R"({"command":" \t\n "})", "bash.empty_command", "command must not be empty", nullptr},
      {R"({"command":"pwd","cwd":"../outside"})",
       "path.resolve_failed",
       "path \"../outside\" is outside workspace \"" + ws.root() + "\"",
       {{"cwd", "../outside"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto o = RunTool(tool, c.args);
    EXPECT_FALSE(o.ok());
    // Every refusal shares the summary "bash failed" and is marked recoverable, whatever its code.
    EXPECT_EQ(o.envelope["summary"], "bash failed");
    EXPECT_EQ(o.code(), c.code);
    EXPECT_EQ(o.message(), c.message);
    EXPECT_TRUE(o.envelope["error"]["recoverable"].get<bool>());
    // When a case expects no details, the key must be absent, not null.
    if (c.details.is_null()) {
      EXPECT_FALSE(o.envelope["error"].contains("details"));
    } else {
      EXPECT_EQ(o.envelope["error"]["details"], c.details);
    }
  }
}

TEST(BashToolTest, WorkingFolderIsArgumentThenSettingThenRoot) {
  Workspace ws;
  ws.Write("conf/x", "");
  ws.Write("arg/x", "");
  // Both tools share the root; only `configured` has a working folder, "conf".
  BashTool plain(ws.root(), "", Duration::zero());
  BashTool configured(ws.root(), "conf", Duration::zero());

  // With neither an argument nor a setting, the shell runs in the root, and data.cwd reports the
  // absolute folder.
  auto o = RunTool(plain, Args({{"command", "pwd"}}));
  EXPECT_EQ(o.data()["cwd"], ws.root());
  EXPECT_EQ(o.data()["stdout"], ws.root() + "\n");
  o = RunTool(configured, Args({{"command", "pwd"}}));
  EXPECT_EQ(o.data()["cwd"], ws.Path("conf"));
  EXPECT_EQ(o.data()["stdout"], ws.Path("conf") + "\n");
  // The cwd argument wins over the configured folder.
  o = RunTool(configured, Args({{"command", "pwd"}, {"cwd", "arg"}}));
  EXPECT_EQ(o.data()["cwd"], ws.Path("arg"));

  // The configured folder passes the sandbox too.
  BashTool escaping(ws.root(), ws.outside(), Duration::zero());
  // A configured folder outside the root fails with the same code an argument would, and
  // details.cwd names the folder as it was configured.
  o = RunTool(escaping, Args({{"command", "pwd"}}));
  EXPECT_EQ(o.code(), "path.resolve_failed");
  EXPECT_EQ(o.envelope["error"]["details"]["cwd"], ws.outside());
}

TEST(BashToolTest, SuccessAndExitStatus) {
  Workspace ws;
  BashTool tool(ws.root(), "", Duration::zero());

  // Surrounding spaces stay in the command and in the summary; only a command that is wholly blank
  // is refused.
  auto ok = RunTool(tool, Args({{"command", "  echo hi  "}}));
  ASSERT_TRUE(ok.ok()) << ok.result.text;
  EXPECT_EQ(ok.envelope["summary"], "command succeeded:   echo hi  ");
  const auto& d = ok.data();
  // The 13 fields are command, cwd, exit_code, stdout, stderr, duration_ms, timed_out, three
  // truncation flags and three omitted-byte counts.
  EXPECT_EQ(d.size(), 13u) << d.dump();
  EXPECT_EQ(d["command"], "  echo hi  ");
  EXPECT_EQ(d["exit_code"], 0);
  EXPECT_EQ(d["stdout"], "hi\n");
  EXPECT_EQ(d["stderr"], "");
  EXPECT_GE(d["duration_ms"].get<int64_t>(), 0);
  for (const char* key : {"timed_out", "stdout_truncated", "stderr_truncated", "truncated"}) {
    EXPECT_EQ(d[key], false) << key;
  }
  for (const char* key : {"stdout_omitted_bytes", "stderr_omitted_bytes", "omitted_bytes"}) {
    EXPECT_EQ(d[key], 0) << key;
  }
  EXPECT_EQ(ok.envelope["truncated"], false);

  // A nonzero exit is an error envelope that still carries full data, with stdout and stderr
  // captured separately.
  auto failed = RunTool(tool, Args({{"command", "echo out; echo err >&2; exit 2"}}));
  EXPECT_EQ(failed.code(), "bash.exit_nonzero");
  EXPECT_EQ(failed.message(), "exit status 2");
  EXPECT_EQ(failed.envelope["summary"], "command failed: echo out; echo err >&2; exit 2");
  EXPECT_TRUE(failed.envelope["error"]["recoverable"].get<bool>());
  EXPECT_EQ(failed.data()["exit_code"], 2);
  EXPECT_EQ(failed.data()["stdout"], "out\n");
  EXPECT_EQ(failed.data()["stderr"], "err\n");
  EXPECT_EQ(failed.data()["timed_out"], false);

  // Standard input is empty, not ours.
  auto in = RunTool(tool, Args({{"command", "wc -c"}}));
  // The output is trimmed because only the count matters, not how wc pads it.
  EXPECT_EQ(text::TrimSpace(in.data()["stdout"].get<std::string>()), "0");
}

TEST(BashToolTest, OutputKeepsHeadAndTailOfEachStream) {
  Workspace ws;
  BashTool tool(ws.root(), "", Duration::zero());
  struct Case {
    size_t out_bytes;
    size_t err_bytes;
  } cases[] = {{65536, 0}, {100000, 0}, {65537, 200000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.out_bytes) + "/" + std::to_string(c.err_bytes));
    // head -c cuts the seq output mid-line at the exact byte count, which SeqBytes reproduces.
    std::string cmd = "seq 1 100000 | head -c " + std::to_string(c.out_bytes) +
                      "; seq 1 100000 | head -c " + std::to_string(c.err_bytes) + " >&2";
    auto o = RunTool(tool, Args({{"command", cmd}}));
    ASSERT_TRUE(o.ok()) << o.message();
    const auto& d = o.data();
    auto expect_stream = [&](const std::string& name, size_t n) {
      std::string full = SeqBytes(n);
      // A stream of up to 65536 bytes comes back whole, unflagged.
      if (n <= 65536) {
        EXPECT_EQ(d[name], full);
        EXPECT_EQ(d[name + "_truncated"], false);
        EXPECT_EQ(d[name + "_omitted_bytes"], 0);
        return;
      }
      // Over the limit, the first 8192 and the last 57344 bytes are kept around a marker (8192 +
      // 57344 = 65536). For 100000 bytes, 34464 are omitted, and the tail starts at byte 42656.
      int64_t omitted = static_cast<int64_t>(n) - 65536;
      EXPECT_EQ(d[name], full.substr(0, 8192) + "\n[... " + std::to_string(omitted) +
                             " bytes omitted ...]\n" + full.substr(n - 57344));
      EXPECT_EQ(d[name + "_truncated"], true);
      EXPECT_EQ(d[name + "_omitted_bytes"], omitted);
    };
    expect_stream("stdout", c.out_bytes);
    expect_stream("stderr", c.err_bytes);
    // Each stream's excess counts on its own. For the 65537/200000 case, that is 1 + 134464 =
    // 134465 omitted in all.
    int64_t total = (c.out_bytes > 65536 ? c.out_bytes - 65536 : 0) +
                    (c.err_bytes > 65536 ? c.err_bytes - 65536 : 0);
    EXPECT_EQ(d["omitted_bytes"], total);
    // The flag is set when either stream goes over, and the envelope repeats it.
    bool truncated = c.out_bytes > 65536 || c.err_bytes > 65536;
    EXPECT_EQ(d["truncated"], truncated);
    EXPECT_EQ(o.envelope["truncated"], truncated);
  }

  // 100,000 bytes: the marker counts 34464.
  auto o = RunTool(tool, Args({{"command", "seq 1 100000 | head -c 100000"}}));
  EXPECT_NE(o.data()["stdout"].get<std::string>().find("\n[... 34464 bytes omitted ...]\n"),
            std::string::npos);

  // A character cut at the head's end comes out as U+FFFD.
  auto cut = RunTool(tool, Args({{"command",
                                  "head -c 8191 /dev/zero | tr '\\0' a; printf '\\303\\251'; "
                                  "head -c 100000 /dev/zero | tr '\\0' b"}}));
  // The 8192nd byte is the first byte of a two-byte character, so the kept head ends
  // mid-character. 8191 'a's plus the three-byte replacement make 8194 bytes.
  std::string head = cut.data()["stdout"].get<std::string>().substr(0, 8194);
  EXPECT_EQ(head, std::string(8191, 'a') + "\xEF\xBF\xBD");
}

TEST(BashToolTest, TimeOutKillsTheShellAndWhatItStarted) {
  Workspace ws;
  BashTool tool(ws.root(), "", Duration::zero());
  auto started = std::chrono::steady_clock::now();
  // The shell must start and write its lines before the limit.
  const int timeout_ms = 300 * testing::kTimeScale;
  // The background sleep records its pid so the test can check it died with the shell. The final
  // sleep 30 keeps the shell running past the limit.
  auto o = RunTool(tool, Args({{"command", "echo before; sleep 30 & echo $! > child.pid; sleep 30"},
                               {"timeout_ms", timeout_ms}}));
  // Ending far under 30 s shows the shell was killed, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(o.code(), "bash.timed_out");
  // 300 ms reads "300ms"; a stretched limit (slow builds) reads "3s".
  EXPECT_EQ(o.message(),
            "command timed out after " + FormatDuration(std::chrono::milliseconds(timeout_ms)));
  EXPECT_EQ(o.envelope["summary"],
            "command timed out: echo before; sleep 30 & echo $! > child.pid; sleep 30");
  EXPECT_EQ(o.data()["timed_out"], true);
  // A timed-out call reports exit_code -1, yet keeps the output written before the kill.
  EXPECT_EQ(o.data()["exit_code"], -1);
  EXPECT_EQ(o.data()["stdout"], "before\n");

  int child = ReadPid(ws.Path("child.pid"));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testsupport::Eventually([&] { return ProcessGone(child); }))
      << "the command's own child outlived the time-out";
}

// Nothing a foreground call started keeps running once it returns: not what the shell left in
// the background, not what left its process group, whether the shell ended or timed out.
TEST(BashToolTest, ForegroundCallsLeaveNothingBehind) {
  Workspace ws;
  BashTool tool(ws.root(), "", Duration::zero());
  struct Case {
    std::string command;
    int64_t timeout_ms;
  };
  // The first command leaves a plain background child. The second moves its child into a new
  // session with setsid, out of the shell's process group. The third does the same and is then
  // ended by a 300 ms time-out.
  const std::vector<Case> cases = {
      {"sleep 1002 & echo $! > child.pid", 0},
      {"setsid sleep 1003 & echo $! > child.pid", 0},
      {"setsid sleep 1004 & echo $! > child.pid; sleep 30", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    nlohmann::json args = {{"command", c.command}};
    // With 0, no timeout_ms is sent, so the default applies and the shell ends on its own.
    if (c.timeout_ms > 0) args["timeout_ms"] = c.timeout_ms;
    auto o = RunTool(tool, Args(args));
    EXPECT_EQ(o.data()["timed_out"], c.timeout_ms > 0);
    int child = ReadPid(ws.Path("child.pid"));
    ASSERT_GT(child, 0);
    // Checked once, at once: the call must not return while anything it started is still alive.
    EXPECT_TRUE(ProcessGone(child)) << "still running after the call returned";
  }
}

TEST(BashToolTest, EffectiveTimeOutIsCappedAndDefaulted) {
  Workspace ws;
  // `tool` is configured for 45 s; `unset` falls back to the 30 s default.
  BashTool tool(ws.root(), "", std::chrono::seconds(45));
  BashTool unset(ws.root(), "", Duration::zero());
  // Requests above 600000 ms are held to the 10-minute cap, and 1500 shows as "1.5s". Zero,
  // negative or absent values take the tool's own time-out, so -5 shows "45s".
  struct Case {
    BashTool* tool;
    nlohmann::json timeout_ms;
    std::string shown;
  } cases[] = {
      {&tool, 1000000, "10m0s"}, {&tool, 600001, "10m0s"}, {&tool, 1500, "1.5s"},
      {&tool, 0, "45s"},         {&tool, -5, "45s"},       {&tool, nullptr, "45s"},
      {&unset, nullptr, "30s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout_ms.dump());
    // The call's own deadline ends the run early; the message names the effective time-out.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(150));
    nlohmann::json args = {{"command", "sleep 5"}};
    if (!c.timeout_ms.is_null()) args["timeout_ms"] = c.timeout_ms;
    auto o = RunTool(*c.tool, Args(args), ctx);
    cancel();
    EXPECT_EQ(o.code(), "bash.timed_out");
    EXPECT_EQ(o.message(), "command timed out after " + c.shown);
  }
}

TEST(BashToolTest, EndedCallsAndUnusableFolders) {
  Workspace ws;
  ws.Write("file.txt", "");
  BashTool tool(ws.root(), "", Duration::zero());

  // A context that is already cancelled stops the call before the shell runs: `ran` is never
  // created, exit_code is 1 and the message is "context canceled".
  auto o = RunTool(tool, Args({{"command", "touch ran"}}), testsupport::Cancelled());
  EXPECT_EQ(o.code(), "bash.exit_nonzero");
  EXPECT_EQ(o.message(), "context canceled");
  EXPECT_EQ(o.data()["exit_code"], 1);
  EXPECT_FALSE(ws.Exists("ran"));

  // A 1 ns deadline, surely past after the 5 ms sleep, is reported as a time-out instead, with
  // exit_code -1.
  auto [expired, cancel] = WithTimeout(Background(), std::chrono::nanoseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  o = RunTool(tool, Args({{"command", "touch ran"}}), expired);
  cancel();
  EXPECT_EQ(o.code(), "bash.timed_out");
  EXPECT_EQ(o.data()["exit_code"], -1);
  EXPECT_FALSE(ws.Exists("ran"));

  // A cancellation (not a time-out) kills the shell and reports its end.
  auto [ctx, stop] = WithCancel(Background());
  // std::jthread joins when it leaves scope, so the canceller cannot outlive the test body.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop();
  });
  o = RunTool(tool, Args({{"command", "sleep 30"}}), ctx);
  EXPECT_EQ(o.code(), "bash.exit_nonzero");
  // A cancellation during the run reports the killed shell's signal, and timed_out stays false,
  // unlike the deadline case above.
  EXPECT_EQ(o.message(), "signal: killed");
  EXPECT_EQ(o.data()["timed_out"], false);

  // A cwd that is missing, or is a file, passes the workspace check but fails at chdir. The result
  // has exit_code 1, and data.cwd still names the folder.
  struct Case {
    std::string cwd;
    std::string message;
  } cases[] = {
      {"missing", "chdir " + ws.Path("missing") + ": no such file or directory"},
      {"file.txt", "chdir " + ws.Path("file.txt") + ": not a directory"},
  };
  for (const auto& c : cases) {
    o = RunTool(tool, Args({{"command", "pwd"}, {"cwd", c.cwd}}));
    EXPECT_EQ(o.code(), "bash.exit_nonzero");
    EXPECT_EQ(o.message(), c.message);
    EXPECT_EQ(o.data()["exit_code"], 1);
    EXPECT_EQ(o.data()["cwd"], ws.Path(c.cwd));
  }
}

TEST(BashToolTest, FallsBackToShWithoutBashOnPath) {
  Workspace ws;
  BashTool tool(ws.root(), "", Duration::zero());
  // ${BASH_VERSION:+bash} prints "bash" only when bash is the shell that runs the command.
  auto with_bash = RunTool(tool, Args({{"command", "echo ${BASH_VERSION:+bash}"}}));
  EXPECT_EQ(with_bash.data()["stdout"], "bash\n");
  // With PATH set to the outside folder, bash is not found, and the command runs under sh, where
  // BASH_VERSION is unset.
  ScopedEnv path("PATH", ws.outside());
  auto without = RunTool(tool, Args({{"command", "echo ${BASH_VERSION:-sh}"}}));
  EXPECT_EQ(without.data()["stdout"], "sh\n");
}

}  // namespace
}  // namespace orvello::tools::builtin
