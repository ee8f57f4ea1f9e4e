/*
 * Tests session modes and the plan-mode gate on tool calls. The first test feeds
 * SessionModeFromEntries hand-built entry lists. The second drives SetSessionMode,
 * ToggleSessionMode and SessionModeFor through a fixture's tape store. It counts the tape's
 * entries to show which calls write and which do not, and uses the store's fail_load switch to
 * force a load error. The remaining tests run tables through planModeAllowsTool and
 * planModeAllowsBash: first with hand-picked permission classes, then with the classes the real
 * shell tool reports for its arguments.
 */
#include "agent/plan_mode.h"

#include <gtest/gtest.h>

#include "agent/test_support.h"
#include "tools/builtin/bash.h"

namespace orvello::agent {
namespace {

// Unwraps with value(), so every name and state the tables use must build a valid anchor.
tape::Entry Anchor(const std::string& name, std::optional<types::JsonMap> state) {
  return tape::NewAnchorEntry(name, std::move(state)).value();
}

TEST(SessionModeTest, LatestAnchorNamingAModeWins) {
  // State values are JSON texts, so the mode value carries its own quotes.
  const types::JsonMap plan_state{{"mode", "\"plan\""}};
  // An anchor whose payload does not parse; the table expects it to be skipped, not to reset the
  // mode.
  const tape::Entry broken{.kind = "anchor", .payload = "{not json"};
  // A message whose text names a mode; only anchors count, so it must leave the mode alone.
  const tape::Entry message = tape::NewMessageEntry(types::Message{.content = "mode/plan"}).value();
  struct Case {
    const char* name;
    std::vector<tape::Entry> entries;
    const char* mode;
  };
  // Row four expects code even though the last anchor's state says plan, because its name is
  // mode/review; names match exactly, so mode/PLAN counts for nothing. Row five expects plan from
  // the state alone on an anchor named session/start.
  const Case cases[] = {
      {"empty", {}, "code"},
      {"plan then code", {Anchor("mode/plan", plan_state), Anchor("mode/code", {})}, "code"},
      {"plan then an anchor without mode",
       {Anchor("mode/plan", {}), Anchor("handoff/x", {})},
       "plan"},
      {"mode/PLAN and mode/review ignored",
       {Anchor("mode/PLAN", {}), Anchor("mode/review", plan_state)},
       "code"},
      {"any anchor's state", {Anchor("session/start", plan_state)}, "plan"},
      {"state values other than modes",
       {Anchor("x", types::JsonMap{{"mode", "\"review\""}})},
       "code"},
      {"broken anchors and other kinds skipped",
       {Anchor("mode/plan", {}), broken, message},
       "plan"},
  };
  // Each row is traced by its name, so a failure shows which case broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionModeFromEntries(c.entries), c.mode);
  }
}

TEST(SessionModeTest, SetToggleAndReadThroughTheTape) {
  testsupport::Fixture f;
  tape::TapeStore* store = f.store.get();
  // Reads and unwraps the mode; only called while the store's loads succeed.
  auto mode = [&] { return SessionModeFor(Background(), store, "s1").value(); };
  EXPECT_EQ(mode(), "code");
  // None of these is exactly plan, so each appends a mode/code anchor, leaving three entries on
  // the tape.
  for (const char* odd : {"PLAN", "review", ""}) {
    ASSERT_TRUE(SetSessionMode(Background(), store, "s1", odd).has_value());
  }
  // The exact JSON written: the anchor name, then a state holding the mode and owner human.
  EXPECT_EQ(f.Tape().back().payload,
            R"({"name":"mode/code","state":{"mode":"code","owner":"human"}})");
  EXPECT_EQ(ToggleSessionMode(Background(), store, "s1").value(), "plan");
  EXPECT_EQ(mode(), "plan");
  EXPECT_EQ(ToggleSessionMode(Background(), store, "s1").value(), "code");
  // Five entries: three from the odd sets and one per toggle; the first toggle read code and wrote
  // plan, the second read plan and wrote code.
  EXPECT_EQ(f.Tape().size(), 5u);

  // Without a store: "code", and a toggle answers "plan" but writes nothing.
  EXPECT_EQ(SessionModeFor(Background(), nullptr, "s1").value(), "code");
  // Without a store the mode reads as code, so the toggle answers plan yet appends nothing.
  EXPECT_EQ(ToggleSessionMode(Background(), nullptr, "s1").value(), "plan");
  // An empty session id also writes nothing, though the call still reports success.
  EXPECT_TRUE(SetSessionMode(Background(), store, "", "plan").has_value());
  EXPECT_EQ(f.Tape().size(), 5u);

  // A load error comes back and a toggle writes nothing.
  f.store->fail_load = Error("disk gone");
  // fail_load makes the fixture's store fail its loads; SessionModeFor passes that error back with
  // its message unchanged.
  EXPECT_EQ(SessionModeFor(Background(), store, "s1").error().Message(), "disk gone");
  // The toggle cannot read the current mode, so it fails instead of guessing one.
  EXPECT_FALSE(ToggleSessionMode(Background(), store, "s1").has_value());
  f.store->fail_load.reset();
  // Still five entries: the failed toggle appended no anchor.
  EXPECT_EQ(f.Tape().size(), 5u);
}

TEST(PlanModeTest, ToolsByNameThenByClass) {
  struct Case {
    const char* name;
    const char* cls;
    const char* args;
    bool allowed;
  };
  // The name decides before the class: read passes with a write class and write fails with a read
  // class. Unknown names such as mcp_thing, or a differently cased Read, are refused even without
  // a class. For bash a given class decides: shell_write refuses ls and shell_read allows rm -rf
  // x. With no class, the command itself is judged.
  const Case cases[] = {
      {"read", "write_workspace", "{}", true},
      {"write", "read_workspace", "{}", false},
      {"apply_patch", "", "{}", false},
      {"ask_question", "", "{}", true},
      {"todo_write", "", "{}", true},
      {"fetch", "network", "{}", false},
      {"memory_write", "shared_state", "{}", false},
      {"bash_output", "shell_read", "{}", true},
      {"memory_search", "read_workspace", "{}", true},
      {"mcp_thing", "", "{}", false},
      {"Read", "", "{}", false},
      {"bash", "shell_write", R"({"command":"ls"})", false},
      {"bash", "shell_read", R"({"command":"rm -rf x"})", true},
      {"bash", "", R"({"command":"ls -la"})", true},
      {"bash", "", R"({"command":"git status"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.cls + " " + c.args);
    // The call is built as id, name and arguments; the assessment carries only the permission
    // class.
    EXPECT_EQ(planModeAllowsTool({"1", c.name, c.args}, {.permission_class = c.cls}), c.allowed);
  }
}

TEST(PlanModeTest, ShellCommands) {
  struct Case {
    const char* command;
    bool allowed;
  };
  // Commands are trimmed, then their first word is matched case-sensitively, so LS fails. Blocked
  // patterns are matched lower-cased anywhere, so GIT PUSH after && fails. Only the first word
  // must be allowed: cat a && echo b passes though echo alone fails. Subcommands matter: go test
  // and npm run pass, while go build, npm install, bare npm and bare git fail.
  const Case cases[] = {
      {"ls -la", true},
      {"  git status  ", true},
      {"git stash", false},
      {"git push", false},
      {"npm install", false},
      {"go build", false},
      {"go test ./...", true},
      {"echo hi", false},
      {"LS", false},
      {"sed -n 1,5p file", true},
      {"sed -i s/a/b/ file", false},
      {"sed -E -i.bak s/a/b/ file", false},
      {"cat notes.txt > copy.txt", false},
      {"find . -exec rm {} ;", false},
      {"ls && GIT PUSH", false},
      {"grep -r rm- .", true},
      {"cat a && echo b", true},
      {"npm run build", true},
      {"npm", false},
      {"git", false},
      {"rm -rf build", false},
      {"mkdir x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Wraps the command as a JSON object with a quoted command field, the shape the shell tool
    // receives.
    EXPECT_EQ(planModeAllowsBash(json::QuoteString(c.command).insert(0, "{\"command\":") + "}"),
              c.allowed);
  }
  // Arguments that are not JSON, or whose command is not a string, are refused.
  EXPECT_FALSE(planModeAllowsBash("not json"));
  EXPECT_FALSE(planModeAllowsBash(R"({"command":42})"));
  // Stderr redirection, tee and git commit are blocked patterns; git log is not.
  EXPECT_TRUE(hasPlanModeBlockedShellPattern("a 2> b"));
  EXPECT_TRUE(hasPlanModeBlockedShellPattern("echo x | tee y"));
  EXPECT_TRUE(hasPlanModeBlockedShellPattern("git commit -m x"));
  EXPECT_FALSE(hasPlanModeBlockedShellPattern("git log"));
}

// The shell tool classifies commands that change things under a reading one as writes, and
// plan mode refuses them.
TEST(PlanModeTest, RealShellClassifier) {
  // A real shell tool over a temporary folder supplies the permission classes, instead of the
  // hand-picked ones above.
  testing::TempDir ws;
  tools::builtin::BashTool bash(ws.path(), "", Duration(0));
  struct Case {
    const char* command;
    bool allowed;
  };
  // find and sed pass as plain reads, but -delete or -i makes the classifier report a write, and
  // planModeAllowsTool then refuses them.
  for (const Case& c : {Case{"find . -delete", false}, Case{"find . -name '*.go'", true},
                        Case{"ls -la", true}, Case{"sed -i s/a/b/ f", false}}) {
    SCOPED_TRACE(c.command);
    std::string args = "{\"command\":" + json::QuoteString(c.command) + "}";
    EXPECT_EQ(planModeAllowsTool({"1", "bash", args}, bash.Classify(args)), c.allowed);
  }
}

}  // namespace
}  // namespace orvello::agent
