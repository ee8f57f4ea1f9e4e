/*
 * Checks the family registration helpers and the placeholders. FakeRunner plays every family here:
 * its names set decides which names yield a tool, asked records every name it was queried for, and
 * team_names is what it answers as the team tool names. Each row starts from empty Equipment and a
 * fresh registry, then compares the returned error text and the sorted registered names.
 */
#include "agent/runners.h"

#include <gtest/gtest.h>

#include "agent/test_support.h"

#include <set>
#include <string>
#include <vector>

namespace orvello::agent {
namespace {

using testsupport::FakeRunner;

// Comma-joined with no spaces. The registry's names come back sorted, as the expected strings
// show.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(RegisterRunnerToolsTest, Table) {
  struct Case {
    const char* name;
    std::function<Status(Equipment&, tools::Registry&)> act;
    // The empty string stands for a successful Status.
    const char* error;       // "" for none
    const char* registered;  // registry names, sorted
  };
  auto subagents = [](std::set<std::string> names) {
    auto r = std::make_shared<FakeRunner>();
    r->names = std::move(names);
    return r;
  };
  const Case cases[] = {
      {"no sub-agent runner",
       [](Equipment& e, tools::Registry& r) { return RegisterSubagentTools(e, r); }, "", ""},
      {"no team runner", [](Equipment& e, tools::Registry& r) { return RegisterTeamTools(e, r); },
       "", ""},
      {"no verification runner",
       [](Equipment& e, tools::Registry& r) { return RegisterVerifyTools(e, r); }, "", ""},
      {"known names only",
       [&](Equipment& e, tools::Registry& r) {
         // "unrelated" is not a sub-agent tool name, so it is never asked for. Only the two family
         // names that the runner knows get registered.
         e.subagents = subagents({"spawn_subagent", "agent", "unrelated"});
         return RegisterSubagentTools(e, r);
       },
       "", "agent,spawn_subagent"},
      {"a clash stops, earlier names stay",
       [&](Equipment& e, tools::Registry& r) {
         // list_subagents is taken beforehand. agent and spawn_subagent come earlier in the family
         // order and stay registered, while wait_subagent comes later and is never reached.
         e.subagents = subagents({"agent", "spawn_subagent", "list_subagents", "wait_subagent"});
         (void)r.Register(NewSubagentToolPlaceholder("list_subagents", "mine", "{}"));
         return RegisterSubagentTools(e, r);
       },
       "register tool \"list_subagents\": already registered",
       "agent,list_subagents,spawn_subagent"},
      {"team names come from the runner",
       [](Equipment& e, tools::Registry& r) {
         auto teams = std::make_shared<FakeRunner>();
         teams->names = {"start_team_run", "get_team_status"};
         // The names come from the runner's ToolNames, not from names. cancel_team_run yields no
         // tool and is skipped.
         teams->team_names = {"get_team_status", "start_team_run", "cancel_team_run"};
         e.teams = teams;
         return RegisterTeamTools(e, r);
       },
       "", "get_team_status,start_team_run"},
      {"team runner without names",
       [](Equipment& e, tools::Registry& r) {
         // With no team names, the runner is asked for nothing, even though it could give
         // start_team_run.
         auto teams = std::make_shared<FakeRunner>();
         teams->names = {"start_team_run"};
         e.teams = teams;
         return RegisterTeamTools(e, r);
       },
       "", ""},
      {"verify already taken",
       [](Equipment& e, tools::Registry& r) {
         // "verify" is first in the verification order, so the clash comes at once. Nothing from
         // the runner is registered, and only the earlier placeholder remains.
         auto v = std::make_shared<FakeRunner>();
         for (const auto& n : verify::ToolNames()) v->names.insert(n);
         e.verify = v;
         (void)r.Register(NewTeamToolPlaceholder("verify", "mine", "{}"));
         return RegisterVerifyTools(e, r);
       },
       "register tool \"verify\": already registered", "verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Equipment eq;
    tools::Registry registry = tools::NewRegistry();
    Status st = c.act(eq, registry);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    EXPECT_EQ(Joined(registry.Names()), c.registered);
  }
}

// Runners with no names give no tools but still record each query. This proves that every family
// name is asked in order even when none yields a tool.
TEST(RegisterRunnerToolsTest, FamiliesAreAskedInTheirOrder) {
  Equipment eq;
  auto subs = std::make_shared<FakeRunner>();
  auto ver = std::make_shared<FakeRunner>();
  eq.subagents = subs;
  eq.verify = ver;
  ASSERT_TRUE(RegisterSubagentTools(eq, tools::NewRegistry()).has_value());
  ASSERT_TRUE(RegisterVerifyTools(eq, tools::NewRegistry()).has_value());
  EXPECT_EQ(Joined(subs->asked),
            "agent,spawn_subagent,list_subagents,get_subagent_status,wait_subagent,"
            "read_subagent_result,cancel_subagent");
  EXPECT_EQ(Joined(ver->asked),
            "verify,create_verify_case,run_verify_case,list_verify_cases,read_verify_case,"
            "read_verify_artifact_excerpt");
}

// A placeholder reports exactly what it was given, but its Run fails with its family's refusal.
TEST(PlaceholderTest, DescribesButRefusesToRun) {
  auto sub = NewSubagentToolPlaceholder("spawn_subagent", "Spawn one.", R"({"type":"object"})");
  EXPECT_EQ(sub->Name(), "spawn_subagent");
  EXPECT_EQ(sub->Description(), "Spawn one.");
  EXPECT_EQ(sub->Schema(), R"({"type":"object"})");
  tools::RunResult run = sub->Run(Background(), "{}");
  ASSERT_TRUE(run.failed());
  EXPECT_EQ(run.error->Message(), "subagent tools must be handled by the active runtime");
  run = NewTeamToolPlaceholder("start_team_run", "", "{}")->Run(Background(), "{}");
  ASSERT_TRUE(run.failed());
  EXPECT_EQ(run.error->Message(), "team tools must be handled by the active runtime");
}

}  // namespace
}  // namespace orvello::agent
