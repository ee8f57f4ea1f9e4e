/*
 * Tests the verification manager over a real JSON store and shell runner inside a sandbox, and
 * table-tests the stop gate. Each test builds a Fixture, which hands one store to both the runner
 * and the manager, so artifacts the runner writes can be read back through the manager. Cases are
 * created for task "turn-1" with kind "shell", run with RunCase, and compared with the store's
 * copy to show that every answer was persisted. The list of attempt statuses shows the retry
 * budget: each failed run queues a "created" attempt until the budget is spent.
 */
#include "verify/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "verify/runner.h"
#include "verify/store.h"
#include "verify/test_support.h"

namespace orvello::verify {
namespace {

using testsupport::Exists;
using testsupport::Sandbox;

// Builds a ShellInput as JSON text; an empty cwd is left out, so Input("ls") gives
// {"command":"ls"}.
std::string Input(const std::string& command, const std::string& cwd = "") {
  return *json::Encode(ShellInput{.command = command, .cwd = cwd});
}

// The members are initialised in declaration order, box then store, before the constructor body
// runs, so store already exists when it is handed to the runner and the manager.
struct Fixture {
  // max_attempts goes straight to NewManager, which turns zero or less into 3; AttemptBudget
  // relies on this.
  explicit Fixture(int64_t max_attempts = 3) {
    runner = NewShellRunner(box.ws(), Duration::zero(), store);
    manager = NewManager(store, runner, box.ws(), max_attempts);
  }
  Sandbox box;
  std::shared_ptr<JSONStore> store = NewJSONStore(box.store());
  std::shared_ptr<ShellRunner> runner;
  std::shared_ptr<Manager> manager;

  // Every case gets task "turn-1", revision "rev-1" and target {"a.go"}; on a refusal the failure
  // is recorded and an empty record is answered, so the test goes on.
  CaseRecord Create(const std::string& input, bool required = true) {
    auto c =
        manager->CreateCase(Background(), "turn-1", "shell", input, required, "rev-1", {"a.go"});
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : CaseRecord{};
  }
};

// Statuses of the attempts, oldest first, for showing how the queue grows run by run.
std::vector<std::string> Statuses(const CaseRecord& c) {
  std::vector<std::string> out;
  for (const Attempt& a : c.attempts) out.push_back(a.status);
  return out;
}

// A new case has exactly one attempt, numbered 1 and "created", its two timestamps are equal, and
// the store holds an identical record.
TEST(ManagerTest, CreateCase) {
  Fixture f;
  CaseRecord c = f.Create(Input("make test"));
  EXPECT_TRUE(c.id.starts_with("vc_")) << c.id;
  EXPECT_EQ(c.task_id, "turn-1");
  EXPECT_EQ(c.kind, "shell");
  EXPECT_EQ(c.status, "created");
  EXPECT_TRUE(c.required);
  EXPECT_EQ(c.max_attempts, 3);
  EXPECT_EQ(c.workspace_revision, "rev-1");
  EXPECT_EQ(c.target_files, std::vector<std::string>{"a.go"});
  ASSERT_EQ(c.attempts.size(), 1u);
  EXPECT_EQ(c.attempts[0],
            (Attempt{.attempt = 1, .input = Input("make test"), .status = "created"}));
  EXPECT_EQ(c.created_at, c.updated_at);
  EXPECT_EQ(*f.store->GetCase(Background(), c.id), c);

  // Without a revision the workspace's own is taken.
  auto own = f.manager->CreateCase(Background(), "turn-1", "shell", Input("ls"), false, "", {});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->workspace_revision, f.manager->CurrentRevision(Background()));
}

// Each refusal runs on a fresh Fixture, and the Exists check shows that a refused create leaves
// the store folder unmade. The blank-command and time-out messages come from the shell kind's own
// check of its input.
TEST(ManagerTest, CreateCaseRefusals) {
  struct Case {
    std::string name;
    std::string task;
    std::string kind;
    std::string input;
    std::string error;
  } cases[] = {
      {"unknown kind", "t", "browser", Input("ls"), "unknown verify kind \"browser\""},
      {"blank command", "t", "shell", Input("  "), "command is required"},
      {"negative time-out", "t", "shell", R"({"command":"ls","timeout_sec":-1})",
       "timeout_sec must be non-negative"},
      {"empty task", "", "shell", Input("ls"), "task_id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto got = f.manager->CreateCase(Background(), c.task, c.kind, c.input, true, "r", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_FALSE(Exists(f.box.store()));
  }
  // Only an empty task id is refused; a single space passes.
  Fixture f;
  EXPECT_TRUE(f.manager->CreateCase(Background(), " ", "shell", Input("ls"), true, "r", {}));

  // With no store and no runner the "shell" kind is still registered, so the answer is the
  // not-configured error, not an unknown-kind error.
  auto bare = NewManager(nullptr, nullptr, "/ws", 3);
  EXPECT_EQ(
      bare->CreateCase(Background(), "t", "shell", Input("ls"), true, "r", {}).error().Message(),
      "verify manager is not configured");
}

// Budget 3 and a command exiting 4. Run 1 fails attempt 1 and queues 2; run 2 fails 2 and queues
// 3; run 3 fails attempt 3, which equals the budget, so the case becomes "failed_final" with
// nothing queued; run 4 finds a final case and answers it as it is.
TEST(ManagerTest, FailingCommandUsesTheAttemptBudget) {
  Fixture f;
  CaseRecord c = f.Create(Input("echo no >&2; exit 4"));
  struct Step {
    std::string status;
    std::vector<std::string> attempts;
  } steps[] = {
      {"failed", {"failed", "created"}},
      {"failed", {"failed", "failed", "created"}},
      {"failed_final", {"failed", "failed", "failed"}},
      {"failed_final", {"failed", "failed", "failed"}},  // final: nothing runs
  };
  CaseRecord last;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    auto ran = f.manager->RunCase(Background(), c.id);
    ASSERT_TRUE(ran) << ran.error().Message();
    EXPECT_EQ(ran->status, steps[i].status);
    EXPECT_EQ(Statuses(*ran), steps[i].attempts);
    // The answer always equals the stored case, so RunCase writes before it answers.
    EXPECT_EQ(*f.store->GetCase(Background(), c.id), *ran);
    // The fourth run (i == 3) must match the third run's record exactly, timestamps included.
    if (i == 3) {
      EXPECT_EQ(*ran, last);
    }
    last = *ran;
  }
  // The first attempt keeps its own details after later attempts are added: exit code 4, error
  // text, a "vt_" run id and the stderr text "no\n", read back through the manager with max_bytes
  // 0.
  const Attempt& first = last.attempts[0];
  EXPECT_EQ(first.attempt, 1);
  EXPECT_EQ(last.attempts[2].attempt, 3);
  EXPECT_EQ(first.exit_code, std::optional<int64_t>(4));
  EXPECT_EQ(first.error, "exit status 4");
  EXPECT_TRUE(first.tool_call_id.starts_with("vt_"));
  ASSERT_TRUE(first.finished_at);
  EXPECT_EQ(*f.manager->ReadArtifact(Background(), first.artifacts.at("stderr"), 0), "no\n");
  // The attempt's output is a ShellOutput whose summary and stderr id match the attempt's own
  // error and artifact.
  auto out = json::Decode<ShellOutput>(first.output);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->summary, "exit status 4");
  EXPECT_EQ(out->stderr_artifact_id, first.artifacts.at("stderr"));
}

// The budget table: 0 and -5 both become 3, so one failure leaves the case "failed"; with a budget
// of 1 the first failure is already final; with 2 one more attempt is queued.
TEST(ManagerTest, AttemptBudget) {
  struct Case {
    int64_t given;
    int64_t budget;
    std::string after_first_failure;
  } cases[] = {{0, 3, "failed"}, {-5, 3, "failed"}, {1, 1, "failed_final"}, {2, 2, "failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Fixture f(c.given);
    EXPECT_EQ(f.manager->MaxAttempts(), c.budget);
    CaseRecord created = f.Create(Input("false"));
    EXPECT_EQ(created.max_attempts, c.budget);
    auto ran = f.manager->RunCase(Background(), created.id);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->status, c.after_first_failure);
  }
}

// A passing run adds no queued attempt. Its exit code is present and 0, not absent, and its stdout
// artifact holds "ok\n".
TEST(ManagerTest, PassingCommand) {
  Fixture f;
  CaseRecord c = f.Create(Input("echo ok"));
  auto ran = f.manager->RunCase(Background(), c.id);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, "passed");
  ASSERT_EQ(ran->attempts.size(), 1u);
  EXPECT_EQ(ran->attempts[0].status, "passed");
  EXPECT_EQ(ran->attempts[0].exit_code, std::optional<int64_t>(0));
  EXPECT_EQ(ran->attempts[0].error, "");
  EXPECT_EQ(*f.manager->ReadArtifact(Background(), ran->attempts[0].artifacts.at("stdout"), 0),
            "ok\n");
}

// The cwd "../elsewhere" leaves the workspace, so the command never runs. The attempt is "blocked"
// with no exit code and no output, but finished_at is still set.
TEST(ManagerTest, CommandOutsideTheWorkspaceIsBlocked) {
  Fixture f;
  CaseRecord c = f.Create(Input("touch ran", "../elsewhere"));
  auto ran = f.manager->RunCase(Background(), c.id);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->status, "blocked");
  ASSERT_EQ(ran->attempts.size(), 1u);
  const Attempt& a = ran->attempts[0];
  EXPECT_EQ(a.status, "blocked");
  EXPECT_EQ(a.error, "path \"../elsewhere\" is outside workspace \"" + f.box.ws() + "\"");
  EXPECT_EQ(a.exit_code, std::nullopt);
  EXPECT_TRUE(a.finished_at);
  EXPECT_TRUE(a.output.empty());
  // With a required blocked case, an empty current revision and a changed workspace, the gate
  // answers "allow_with_risk".
  EXPECT_EQ(DecideGate({*ran}, "", true).decision, "allow_with_risk");
}

// The marker file makes the two runs behave differently. The first run creates the marker and
// sleeps 60 s. The second run finds the marker and exits 1 at once.
TEST(ManagerTest, CancellationEndsTheRunAtOnce) {
  Fixture f;
  const std::string marker = f.box.base() + "/started";
  // The first run waits to be cancelled; a second one fails at once.
  CaseRecord c = f.Create(Input("[ -e " + marker + " ] && exit 1; touch " + marker + "; sleep 60"));
  auto [ctx, cancel] = WithCancel(Background());
  // Polls every 5 ms until the command has created the marker, so the cancel lands while the
  // command is sleeping. The jthread joins at the end of the scope.
  std::jthread canceller([&, cancel = cancel] {
    while (!Exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  // Cancellation comes back as a kCanceled error, not as a judgement of the case.
  auto ran = f.manager->RunCase(ctx, c.id);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(Is(ran.error(), kCanceled)) << ran.error().Message();
  // The last write could not be made: the case stays "running" and a later run repeats the
  // attempt.
  auto stored = f.store->GetCase(Background(), c.id);
  EXPECT_EQ(stored->status, "running");
  // A fresh context repeats attempt 1 instead of adding one: there are only two statuses, and the
  // marker now makes the command fail.
  auto again = f.manager->RunCase(Background(), c.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(Statuses(*again), (std::vector<std::string>{"failed", "created"}));
}

// The store's lookup error is passed on with the "read verify case: " prefix.
TEST(ManagerTest, RunCaseErrors) {
  Fixture f;
  auto missing = f.manager->RunCase(Background(), "vc_none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("read verify case: "));

  // The kind is changed, and later the attempts are cleared, straight through store->UpdateCase,
  // so RunCase meets records that CreateCase would never make.
  CaseRecord odd = f.Create(Input("ls"));
  odd.kind = "browser";
  ASSERT_TRUE(f.store->UpdateCase(Background(), odd));
  EXPECT_EQ(f.manager->RunCase(Background(), odd.id).error().Message(),
            "unknown verify kind \"browser\"");

  CaseRecord empty = f.Create(Input("ls"));
  empty.attempts.clear();
  ASSERT_TRUE(f.store->UpdateCase(Background(), empty));
  EXPECT_EQ(f.manager->RunCase(Background(), empty.id).error().Message(),
            "verify case " + empty.id + " has no attempts");
}

TEST(DecideGateTest, Table) {
  // make sets only id, status, required and revision; DecideGate reads nothing else from a case.
  auto make = [](std::string id, bool required, std::string status, std::string revision = "") {
    return CaseRecord{.id = std::move(id),
                      .status = std::move(status),
                      .required = required,
                      .workspace_revision = std::move(revision)};
  };
  // Rows to note: an unchanged workspace allows even a failed required case. Optional cases are
  // skipped entirely. A stale passed case "a" decides before case "b"'s failure. An empty revision
  // on either side is never stale. A status is matched exactly, so "Passed" is an unknown status
  // and blocks.
  struct Case {
    std::string name;
    std::vector<CaseRecord> cases;
    std::string revision;
    bool changed;
    GateResult want;
  } cases[] = {
      {"unchanged workspace",
       {make("a", true, "failed")},
       "r",
       false,
       {"allow", "verification not required", {}}},
      {"no cases",
       {},
       "r",
       true,
       {"run_verify", "workspace changed but no required verification case exists", {}}},
      {"only optional cases",
       {make("a", false, "failed")},
       "r",
       true,
       {"run_verify", "workspace changed but no required verification case exists", {}}},
      {"optional failed, required passed",
       {make("a", false, "failed"), make("b", true, "passed")},
       "r",
       true,
       {"allow", "required verification passed", {}}},
      {"stale before status",
       {make("a", true, "passed", "old"), make("b", true, "failed")},
       "new",
       true,
       {"run_verify", "verification is stale after latest workspace changes", {"a"}}},
      {"no revision recorded is never stale",
       {make("a", true, "passed", "")},
       "new",
       true,
       {"allow", "required verification passed", {}}},
      {"no current revision is never stale",
       {make("a", true, "passed", "old")},
       "",
       true,
       {"allow", "required verification passed", {}}},
      {"blocked first decides",
       {make("a", true, "blocked"), make("b", true, "failed")},
       "",
       true,
       {"allow_with_risk", "required verification is blocked", {"a"}}},
      {"failed",
       {make("a", true, "failed")},
       "",
       true,
       {"run_verify", "required verification has not passed", {"a"}}},
      {"created",
       {make("a", true, "created")},
       "",
       true,
       {"run_verify", "required verification has not passed", {"a"}}},
      {"running",
       {make("a", true, "passed"), make("b", true, "running")},
       "",
       true,
       {"run_verify", "required verification has not passed", {"b"}}},
      {"failed_final",
       {make("a", true, "failed_final")},
       "",
       true,
       {"allow_with_risk", "required verification failed after maximum attempts", {"a"}}},
      {"status in other letter case",
       {make("a", true, "Passed")},
       "",
       true,
       {"blocked", "required verification has unknown status", {"a"}}},
  };
  // Each row is compared as a whole GateResult, so reason and case_ids must match exactly; the ids
  // are empty unless one case decided.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecideGate(c.cases, c.revision, c.changed), c.want);
  }
}

}  // namespace
}  // namespace orvello::verify
