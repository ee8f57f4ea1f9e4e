/*
 * Tests drive Builder::Configure over a temporary folder holding two workspaces, a JSONL tape
 * store and a scripted provider that every builder's factory answers. Fake sub-agent and team
 * managers record, under a mutex, the workspace each run carries and each settings update, which
 * separates a manager that was made from one that was updated. The cases cover the order of input
 * errors, what a successful equipping publishes, the step limit default, verification off, skills,
 * shared managers under sequential and concurrent equipping, and the all-or-nothing publication. A
 * gated tape store then holds a turn mid-flight while the agent is equipped anew, showing the
 * running turn keeps its old equipment and the next turn takes the new one.
 */
#include "runtime/builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/runners.h"
#include "base/chan.h"
#include "config/config.h"
#include "memory/memory.h"
#include "tape/jsonl/store.h"
#include "testing/fake_channel.h"
#include "testing/scripted_provider.h"
#include "testing/temp_dir.h"

namespace orvello::runtime {
namespace {

using testing::ScriptedProvider;

// A tool with a fixed name that is never run.
class NamedTool final : public tools::Tool {
 public:
  // A fixed-name tool used only to occupy names in the registry; its Run is never expected to be
  // reached.
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return "test tool " + name_; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  tools::RunResult Run(const ContextPtr&, std::string_view) override { return {"ran", {}}; }

 private:
  std::string name_;
};

// The shared managers' stand-ins: they note the workspace each call carries and every update.
class FakeSubagents final : public SubagentManager {
 public:
  // Records the workspace each run carries and answers a fixed success result.
  tools::RunResult RunSubagentTool(const ContextPtr&, const std::string& workspace,
                                   const std::shared_ptr<channel::EventSink>&,
                                   const types::MessagePtr&, std::string_view,
                                   const types::ToolCall&) override {
    std::lock_guard lock(mu);
    run_workspaces.push_back(workspace);
    return {R"({"ok":true})", {}};
  }
  // Hands out a placeholder only for the known sub-agent tool names and null for any other, as a
  // manager with a fixed tool set would.
  tools::ToolPtr Tool(std::string_view name) override {
    const auto& names = agent::SubagentToolNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) return nullptr;
    return agent::NewSubagentToolPlaceholder(std::string(name), "sub", R"({"type":"object"})");
  }
  // Records the workspace of every settings update, so a test can tell which equipping updated the
  // manager.
  void UpdateConfigWithPrompt(const ManagerSettings& s) override {
    std::lock_guard lock(mu);
    updates.push_back(s.workspace);
  }
  Status Close(const ContextPtr&) override { return Ok(); }

  std::mutex mu;
  std::vector<std::string> run_workspaces;  // guarded by mu
  std::vector<std::string> updates;         // guarded by mu
};

class FakeTeams final : public TeamManager {
 public:
  tools::RunResult RunTeamTool(const ContextPtr&, const std::string& workspace,
                               const std::shared_ptr<channel::EventSink>&, const types::MessagePtr&,
                               std::string_view, const types::ToolCall&) override {
    std::lock_guard lock(mu);
    run_workspaces.push_back(workspace);
    return {R"({"ok":true})", {}};
  }
  tools::ToolPtr Tool(std::string_view name) override {
    // Offers exactly one tool, start_team_run, matching ToolNames below.
    if (name != "start_team_run") return nullptr;
    return agent::NewTeamToolPlaceholder("start_team_run", "team", R"({"type":"object"})");
  }
  std::vector<std::string> ToolNames() override { return {"start_team_run"}; }
  void UpdateConfig(const ManagerSettings& s) override {
    std::lock_guard lock(mu);
    updates.push_back(s.workspace);
  }
  Status Close(const ContextPtr&) override { return Ok(); }

  std::mutex mu;
  std::vector<std::string> run_workspaces;  // guarded by mu
  std::vector<std::string> updates;         // guarded by mu
};

class BuilderTest : public ::testing::Test {
 protected:
  BuilderTest() {
    // Both workspaces must exist before any builder points at them.
    std::filesystem::create_directories(WS("a"));
    std::filesystem::create_directories(WS("b"));
    auto c = config::Default();
    c.skills.global_dir = dir_.Path("skills");  // never the real home folder
    // Verification is off in the shared configuration; tests that need it set a factory on the
    // builder.
    c.verify.enabled = false;
    cfg_ = std::make_shared<const config::Config>(c);
  }

  std::string WS(const std::string& name) const { return dir_.Path("ws-" + name); }

  // A builder over the fixture's tapes and a provider factory answering model_.
  Builder Make(std::string workspace) {
    Builder b;
    b.config = cfg_;
    b.workspace = std::move(workspace);
    b.store = tapes_;
    // Every call answers the same scripted provider, so tests can compare the published provider
    // against model_ by pointer.
    b.new_provider = [this] { return std::static_pointer_cast<provider::Provider>(model_); };
    return b;
  }

  // Edits a copy of the fixture's configuration, so one case's change never leaks into cfg_ or
  // another case.
  Builder WithConfig(std::string workspace, const std::function<void(config::Config&)>& edit) {
    Builder b = Make(std::move(workspace));
    auto c = *cfg_;
    edit(c);
    b.config = std::make_shared<const config::Config>(c);
    return b;
  }

  std::map<std::string, channel::ChannelPtr> Channels() const { return {{"desktop", desktop_}}; }

  agent::AgentPtr NewAgent() { return agent::Agent::New("desktop-agent", outbox_); }

  testing::TempDir dir_{"orvello-runtime"};
  std::shared_ptr<const config::Config> cfg_;
  std::shared_ptr<tape::TapeStore> tapes_ = tape::jsonl::NewStore(dir_.Path("tapes"));
  std::shared_ptr<ScriptedProvider> model_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<types::MessageQueue> outbox_ = std::make_shared<types::MessageQueue>(16);
  // A desktop channel accepting everything, offered to each agent under the name "desktop".
  std::shared_ptr<testing::FakeChannel> desktop_ =
      testing::FakeChannel::New("desktop", testing::FakeChannel::kAll);
};

TEST_F(BuilderTest, RequiredInputsAreCheckedInOrder) {
  struct Case {
    const char* name;
    std::function<void(Builder&)> edit;
    bool no_agent = false;
    const char* want;
  };
  const Case cases[] = {
      {"no config", [](Builder& b) { b = Builder{}; }, false, "runtime: config is required"},
      {"no store", [](Builder& b) { b.store = nullptr; }, false, "runtime: tape store is required"},
      {"no provider factory", [](Builder& b) { b.new_provider = nullptr; }, false,
       "runtime: NewProvider is required"},
      {"no agent", [](Builder&) {}, true, "runtime: agent is required"},
      {"skills unreadable",
       [this](Builder& b) {
         auto c = *cfg_;
         c.skills.enabled = true;
         c.skills.global_dir = dir_.Path("not-a-folder");
         std::ofstream(c.skills.global_dir) << "x";
         b.config = std::make_shared<const config::Config>(c);
       },
       false, "runtime: load skills: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b = Make(WS("a"));
    c.edit(b);
    auto agent = NewAgent();
    auto before = agent->Equipped();
    auto got = b.Configure(Background(), c.no_agent ? nullptr : agent, Channels());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
    // The published equipment pointer is unchanged, so a failed Configure published nothing.
    EXPECT_EQ(agent->Equipped(), before);  // nothing was published
  }
}

TEST_F(BuilderTest, EquipsTheWholeAgent) {
  auto agent = NewAgent();
  Builder b = Make(WS("a"));
  b.memory = std::make_shared<memory::Store>(dir_.Path("tapes/memory"));
  auto got = b.Configure(Background(), agent, Channels());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto eq = agent->Equipped();
  EXPECT_EQ(eq->workspace, WS("a"));
  // The provider is the very object the factory returned.
  EXPECT_EQ(eq->provider, model_);
  EXPECT_EQ(eq->store, tapes_);
  EXPECT_EQ(eq->memory, b.memory);
  EXPECT_EQ(eq->cfg, cfg_);
  EXPECT_EQ(eq->channels.size(), 1u);
  EXPECT_EQ(eq->truncate_keep_recent, cfg_->agent.truncate_keep_recent);
  // A non-null bus shows the configured hooks were installed after publication.
  EXPECT_NE(eq->hooks, nullptr);  // the configured hooks are installed
  EXPECT_FALSE(eq->prompt.empty());
  auto names = eq->tools.Names();
  for (const char* want : {"ask_question", "todo_write", "read", "ls", "bash"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  EXPECT_EQ(got->agent, agent);
  // No verification factory: no verification tools and no runner.
  EXPECT_EQ(eq->verify, nullptr);
  EXPECT_EQ(std::find(names.begin(), names.end(), "verify"), names.end());
}

TEST_F(BuilderTest, MaxStepsZeroMeansTwenty) {
  // Pairs of configured and expected limits: 0 becomes 20, while 96, 5 and even -1 pass through
  // unchanged.
  const std::pair<int64_t, int64_t> cases[] = {{0, 20}, {96, 96}, {5, 5}, {-1, -1}};
  for (auto [setting, want] : cases) {
    SCOPED_TRACE(setting);
    auto agent = NewAgent();
    Builder b = WithConfig(WS("a"), [&](config::Config& c) { c.agent.max_steps = setting; });
    ASSERT_TRUE(b.Configure(Background(), agent, Channels()).has_value());
    EXPECT_EQ(agent->Equipped()->max_steps, want);
  }
}

TEST_F(BuilderTest, VerificationOffStillOffersTheSixToolsWhichFail) {
  auto agent = NewAgent();
  Builder b = Make(WS("a"));
  // The factory succeeds but answers no manager, the shape of verification being off.
  b.new_verify_manager = [](const std::string&) -> Result<std::shared_ptr<verify::Manager>> {
    return std::shared_ptr<verify::Manager>();
  };
  auto got = b.Configure(Background(), agent, Channels());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The bundle reports no manager while the agent still gets a runner, the stateless one.
  EXPECT_EQ(got->verify, nullptr);
  auto eq = agent->Equipped();
  for (const std::string& name : verify::ToolNames()) {
    EXPECT_NE(eq->tools.Get(name), nullptr) << name;
  }
  ASSERT_NE(eq->verify, nullptr);
  // Null sink and message are enough here, because the unconfigured runner fails before using
  // them.
  auto r = eq->verify->RunVerifyTool(Background(), nullptr, nullptr, "turn-1",
                                     {.id = "c1", .name = "verify", .args = "{}"});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Message(), "verify manager is not configured");

  // A factory's error ends the equipping.
  b.new_verify_manager = [](const std::string&) -> Result<std::shared_ptr<verify::Manager>> {
    return Fail("verify store is broken");
  };
  auto failed = b.Configure(Background(), NewAgent(), Channels());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "verify store is broken");
}

TEST_F(BuilderTest, SkillsGiveTheirToolsAndTheCatalogue) {
  struct Case {
    const char* name;
    bool enabled;
    bool want_tools;
  };
  // With skills on, the skill tools and a non-empty catalogue appear; with skills off, the
  // registry is empty and neither tool is registered.
  for (Case c : {Case{"skills on", true, true}, Case{"skills off", false, false}}) {
    SCOPED_TRACE(c.name);
    auto agent = NewAgent();
    Builder b = WithConfig(WS("a"), [&](config::Config& cfg) { cfg.skills.enabled = c.enabled; });
    auto got = b.Configure(Background(), agent, Channels());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    auto eq = agent->Equipped();
    EXPECT_EQ(eq->tools.Get("activate_skill") != nullptr, c.want_tools);
    EXPECT_EQ(eq->tools.Get("read_skill_resource") != nullptr, c.want_tools);
    EXPECT_EQ(got->skills.Empty(), !c.want_tools);
    const std::string catalogue = got->skills.CatalogPrompt();
    if (c.want_tools) {
      ASSERT_FALSE(catalogue.empty());
      // The catalogue is appended after the loaded system prompt, so the published prompt ends
      // with it.
      EXPECT_TRUE(eq->prompt.ends_with(catalogue));
    } else {
      EXPECT_TRUE(catalogue.empty());
    }
  }
}

TEST_F(BuilderTest, AGivenSkillRegistryIsUsedAsItIs) {
  // Loading would fail here (the global skill folder is a file); the given registry is used.
  Builder b = WithConfig(WS("a"), [this](config::Config& c) {
    c.skills.enabled = true;
    c.skills.global_dir = dir_.Path("not-a-folder");
    std::ofstream(c.skills.global_dir) << "x";
  });
  auto builtin = agent::skills::NewBuiltinSkillRegistry();
  ASSERT_TRUE(builtin.has_value());
  // The given registry bypasses loading, so Configure succeeds despite the unreadable folder.
  b.skills = *builtin;
  auto agent = NewAgent();
  auto got = b.Configure(Background(), agent, Channels());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->skills.List().size(), builtin->List().size());
  EXPECT_NE(agent->Equipped()->tools.Get("activate_skill"), nullptr);
}

TEST_F(BuilderTest, ManagersAreSharedAndEachAgentKeepsItsOwnWorkspace) {
  auto subagents = std::make_shared<FakeSubagents>();
  auto teams = std::make_shared<FakeTeams>();
  std::atomic<int> made{0};
  // Each factory counts its calls and always answers the same fake, so repeated lookups can be
  // counted.
  auto shared = std::make_shared<SharedManagers>(
      [&](const ManagerDeps&, const ManagerSettings&) -> Result<std::shared_ptr<SubagentManager>> {
        made++;
        return std::static_pointer_cast<SubagentManager>(subagents);
      },
      [&](const ManagerDeps&, const ManagerSettings&) -> Result<std::shared_ptr<TeamManager>> {
        made++;
        return std::static_pointer_cast<TeamManager>(teams);
      });

  auto a = NewAgent();
  auto b = NewAgent();
  Builder ba = Make(WS("a"));
  ba.managers = shared;
  Builder bb = Make(WS("b"));
  bb.managers = shared;
  auto got_a = ba.Configure(Background(), a, Channels());
  auto got_b = bb.Configure(Background(), b, Channels());
  ASSERT_TRUE(got_a.has_value() && got_b.has_value());
  // Two equippings made exactly one sub-agent manager and one team manager.
  EXPECT_EQ(made.load(), 2);  // one of each
  EXPECT_EQ(got_a->subagents, got_b->subagents);
  EXPECT_EQ(got_a->teams, got_b->teams);
  // The second equipping updated the managers it found; the first made them.
  EXPECT_EQ(subagents->updates, std::vector<std::string>{WS("b")});
  EXPECT_EQ(teams->updates, std::vector<std::string>{WS("b")});

  // The tools are offered, and every call carries the calling agent's workspace although the
  // managers were last updated for b.
  for (const auto& agent : {a, b}) {
    auto eq = agent->Equipped();
    EXPECT_NE(eq->tools.Get("spawn_subagent"), nullptr);
    EXPECT_NE(eq->tools.Get("start_team_run"), nullptr);
    (void)eq->subagents->RunSubagentTool(Background(), nullptr, nullptr, "t", {});
    (void)eq->teams->RunTeamTool(Background(), nullptr, nullptr, "t", {});
  }
  // The order a then b follows the loop over the agents, each run carrying its own agent's
  // workspace.
  EXPECT_EQ(subagents->run_workspaces, (std::vector<std::string>{WS("a"), WS("b")}));
  EXPECT_EQ(teams->run_workspaces, (std::vector<std::string>{WS("a"), WS("b")}));
}

// Six equippings released together must still make the sub-agent manager only once.
TEST_F(BuilderTest, ConcurrentEquippingsMakeOneManager) {
  std::atomic<int> made{0};
  auto shared = std::make_shared<SharedManagers>(
      [&](const ManagerDeps&, const ManagerSettings&) -> Result<std::shared_ptr<SubagentManager>> {
        made++;
        // Widens the window in which a second equipping could slip past.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::static_pointer_cast<SubagentManager>(std::make_shared<FakeSubagents>());
      },
      nullptr);
  constexpr int kThreads = 6;
  // The latch releases all threads together, so their manager lookups overlap.
  std::latch go(kThreads);
  std::vector<std::shared_ptr<SubagentManager>> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Alternate threads use workspaces a and b, so the single manager is shared across
        // workspaces too.
        Builder b = Make(WS(i % 2 ? "a" : "b"));
        b.managers = shared;
        go.arrive_and_wait();
        auto bundle = b.Configure(Background(), NewAgent(), Channels());
        // A failed equipping leaves its slot null, which the later comparison with the shared
        // manager would catch.
        if (bundle) got[i] = bundle->subagents;
      });
    }
  }
  EXPECT_EQ(made.load(), 1);
  for (const auto& m : got) EXPECT_EQ(m, shared->Subagents());
  EXPECT_NE(shared->Subagents(), nullptr);
  // A null team factory yields no team manager at all.
  EXPECT_EQ(shared->Teams(), nullptr);  // a factory that is not there makes nothing
}

TEST_F(BuilderTest, AFailedEquippingKeepsTheOldEquipmentWhole) {
  auto subagents = std::make_shared<FakeSubagents>();
  auto shared = std::make_shared<SharedManagers>(
      [&](const ManagerDeps&, const ManagerSettings&) -> Result<std::shared_ptr<SubagentManager>> {
        return std::static_pointer_cast<SubagentManager>(subagents);
      },
      nullptr);
  auto agent = NewAgent();
  // The hook captures this list by reference, so later edits change what the same builder
  // registers on its next Configure.
  std::vector<std::string> mcp_tools = {"mcp_docs_search", "mcp_docs_fetch"};
  Builder b = Make(WS("a"));
  b.managers = shared;
  b.extra_tools = [&](const ContextPtr&, tools::Registry reg) -> Status {
    for (const auto& name : mcp_tools) {
      if (Status st = reg.Register(std::make_shared<NamedTool>(name)); !st) return st;
    }
    return Ok();
  };
  ASSERT_TRUE(b.Configure(Background(), agent, Channels()).has_value());
  auto before = agent->Equipped();
  EXPECT_NE(before->tools.Get("mcp_docs_search"), nullptr);

  // A later step fails: provider, workspace, tools, prompt, hooks and the managers' settings
  // all stay as they were.
  auto other_model = std::make_shared<ScriptedProvider>();
  Builder failing = Make(WS("b"));
  failing.managers = shared;
  failing.new_provider = [&] { return std::static_pointer_cast<provider::Provider>(other_model); };
  failing.extra_tools = [](const ContextPtr&, tools::Registry) -> Status {
    return Fail("mcp registry is broken");
  };
  auto got = failing.Configure(Background(), agent, Channels());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "mcp registry is broken");
  EXPECT_EQ(agent->Equipped(), before);
  // No update reached the shared manager: the first Configure made it, and the failing one stopped
  // before the update step.
  EXPECT_TRUE(subagents->updates.empty());

  // A registry error (a duplicate name) is answered unchanged.
  mcp_tools = {"read"};
  got = b.Configure(Background(), agent, Channels());
  ASSERT_FALSE(got.has_value());
  // The registry's message comes back without any runtime prefix.
  EXPECT_EQ(got.error().Message(), "register tool \"read\": already registered");
  EXPECT_EQ(agent->Equipped(), before);

  // Equipping again after a server went away drops its tools; the new bus is a new one.
  mcp_tools = {"mcp_docs_search"};
  ASSERT_TRUE(b.Configure(Background(), agent, Channels()).has_value());
  auto after = agent->Equipped();
  EXPECT_NE(after->tools.Get("mcp_docs_search"), nullptr);
  EXPECT_EQ(after->tools.Get("mcp_docs_fetch"), nullptr);
  // A new hook bus is installed with every successful equipping.
  EXPECT_NE(after->hooks, before->hooks);
}

TEST_F(BuilderTest, EquippingAgainKeepsTheUserPersistedCallback) {
  auto agent = NewAgent();
  int calls = 0;
  ASSERT_TRUE(agent
                  ->Equip([&](agent::Equipment& e) -> Status {
                    e.on_user_persisted = [&](const ContextPtr&, const types::Message&) {
                      calls++;
                    };
                    return Ok();
                  })
                  .has_value());
  ASSERT_TRUE(Make(WS("a")).Configure(Background(), agent, Channels()).has_value());
  ASSERT_TRUE(Make(WS("b")).Configure(Background(), agent, Channels()).has_value());
  auto eq = agent->Equipped();
  // The second equipping took effect, yet the callback set before the first survived both.
  EXPECT_EQ(eq->workspace, WS("b"));
  ASSERT_TRUE(eq->on_user_persisted);
  eq->on_user_persisted(Background(), types::Message{});
  EXPECT_EQ(calls, 1);
}

// A tape store whose first Load waits at a gate: it holds a turn after it took its equipment
// and before its model step.
class GatedStore final : public tape::TapeStore {
 public:
  explicit GatedStore(std::shared_ptr<tape::TapeStore> inner) : inner_(std::move(inner)) {}
  using TapeStore::Append;
  Status Append(const ContextPtr& ctx, const std::string& session_id,
                const tape::Entry* entry) override {
    return inner_->Append(ctx, session_id, entry);
  }
  Result<std::vector<tape::Entry>> Load(const ContextPtr& ctx,
                                        const std::string& session_id) override {
    // The exchange lets only the first Load ever wait at the gate; every later call goes straight
    // to the inner store.
    if (!first_.exchange(true)) {
      reached.Set(true);
      // A cancelled or expired context while waiting fails the Load instead of hanging the turn.
      if (auto st = gate.Wait(ctx); !st) return Fail(st.error());
    }
    return inner_->Load(ctx, session_id);
  }
  OneShot<bool> reached;
  OneShot<bool> gate;

 private:
  std::shared_ptr<tape::TapeStore> inner_;
  std::atomic<bool> first_{false};
};

TEST_F(BuilderTest, ARunningTurnKeepsItsEquipmentAcrossARefit) {
  // A bound only so that a fault fails the test instead of hanging it.
  auto [bound, stop_bound] = WithTimeout(Background(), std::chrono::seconds(60));
  auto gated = std::make_shared<GatedStore>(tapes_);
  auto agent = NewAgent();
  Builder first = Make(WS("a"));
  first.store = gated;
  ASSERT_TRUE(first.Configure(Background(), agent, Channels()).has_value());
  // Two steps: a tool round, then the answer; both must come from the model the turn began with.
  model_->Push(
      ScriptedProvider::ToolCalls({{.id = "call-1", .name = "ls", .args = R"({"path":"."})"}}));
  model_->Push(ScriptedProvider::Text("first answer"));

  auto [ctx, cancel] = WithCancel(Background());
  // The agent's loop runs on its own thread with a cancellable context, so the test can block on
  // the gate and still stop it at the end.
  std::jthread run([&, c = ctx] { agent->Run(c); });
  auto msg = std::make_shared<types::Message>();
  msg->session_id = "s1";
  msg->channel = "desktop";
  msg->role = "user";
  msg->content = "hello";
  ASSERT_TRUE(agent->Inbox()->Send(Background(), msg).has_value());
  // Reaching the gate means the turn has taken its equipment and not yet asked the model.
  ASSERT_TRUE(gated->reached.Wait(bound).has_value());

  // The turn has its equipment; the agent is equipped anew with another model meanwhile.
  auto next_model = std::make_shared<ScriptedProvider>();
  next_model->Push(ScriptedProvider::Text("second answer"));
  // The refit changes workspace, step limit and provider, all while the first turn is held.
  Builder refit = WithConfig(WS("b"), [](config::Config& c) { c.agent.max_steps = 7; });
  refit.store = gated;
  refit.new_provider = [&] { return std::static_pointer_cast<provider::Provider>(next_model); };
  ASSERT_TRUE(refit.Configure(Background(), agent, Channels()).has_value());
  // The new provider is published while the held turn still runs on the old one.
  EXPECT_EQ(agent->Equipped()->provider, next_model);
  gated->gate.Set(true);

  auto answer = outbox_->Recv(bound);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)->content, "first answer");
  // Both steps of the held turn went to the original model and none to the new one.
  EXPECT_EQ(model_->RequestCount(), 2u);
  EXPECT_EQ(next_model->RequestCount(), 0u);

  // The next turn takes the new equipment.
  auto msg2 = std::make_shared<types::Message>(*msg);
  // The id is cleared so the copy is sent as a fresh message rather than a repeat of the first.
  msg2->id.clear();
  msg2->content = "again";
  ASSERT_TRUE(agent->Inbox()->Send(Background(), msg2).has_value());
  answer = outbox_->Recv(bound);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)->content, "second answer");
  // The second turn used the new equipment: one request to the new model.
  EXPECT_EQ(next_model->RequestCount(), 1u);
  // Cancelling stops the agent loop, so the run thread can be joined when it leaves scope.
  cancel();
  stop_bound();
}

}  // namespace
}  // namespace orvello::runtime
