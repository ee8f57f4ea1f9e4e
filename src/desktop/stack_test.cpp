/*
 * Tests the desktop runtime stack that runtimeStack::buildStack builds from a configuration file,
 * which a Fixture writes under a temporary folder. Each test passes StackOptions carrying either
 * DefaultSubsystems, whose factories answer none, or subsystems with counting or journalling
 * fakes. It then checks the built fields, the build's error messages, and later calls on the
 * stack. Those later calls swap the configuration through replaceFields and make providers, verify
 * managers, agents, the MCP manager and the WeChat channel. Table tests wrap each case in
 * SCOPED_TRACE, and most give each case a fresh Fixture, so a failure names its case.
 */
#include "desktop/stack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "memory/memory.h"
#include "desktop/test_support.h"

namespace orvello::desktop {
namespace {

using testsupport::Fixture;

// Only an explicit enabled: false turns render_ui off; an absent section reads as on.
TEST(StackTest, RenderUIIsOnUnlessTheFileSaysOtherwise) {
  struct Case {
    const char* name;
    const char* tools;
    bool want;
  };
  const Case cases[] = {
      {"not set", "", true},
      {"set off", "  render_ui:\n    enabled: false\n", false},
      {"set on", "  render_ui:\n    enabled: true\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    // The test writes its own tools section, so WriteConfig appends no second one; each case's
    // lines are indented to sit under that tools key.
    fx.WriteConfig(std::string("tools:\n  workspace_root: ") + fx.Workspace() + "\n" + c.tools);
    auto stack = runtimeStack::buildStack(fx.Options());
    ASSERT_TRUE(stack.has_value()) << stack.error().Message();
    EXPECT_EQ((*stack)->cfg()->tools.render_ui.enabled, c.want);
  }
}

// Two tapes on disk become two registry sessions during the build, although no session was ever
// created.
TEST(StackTest, BuildsEveryPartAndTheRegistryFromTheTapes) {
  Fixture fx;
  fx.WriteConfig();
  // Tape ids differ and message counts differ (3 and 5), but both must come back as one session
  // each.
  fx.WriteTape("desktop-a1", 3);
  fx.WriteTape("desktop-b2", 5);
  auto built = runtimeStack::buildStack(fx.Options());
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  runtimeStack::Fields f = (*built)->fields();
  EXPECT_EQ(f.workspace, fx.Workspace());
  EXPECT_NE(f.kernel, nullptr);
  EXPECT_NE(f.desktop, nullptr);
  // DefaultSubsystems answers none for WeChat, memory, outbox and team store, so these pointers
  // stay null.
  EXPECT_EQ(f.wechat, nullptr);
  EXPECT_EQ(f.long_memory, nullptr);  // memory is off by default
  EXPECT_EQ(f.daily_outbox, nullptr);
  EXPECT_EQ(f.team_store, nullptr);  // not part of this build
  EXPECT_TRUE(f.mcp.IsNull());       // made with the first agent
  EXPECT_EQ(f.memory->Root(), fx.Tapes() + "/memory");
  // No agent has been equipped yet, so no sub-agent manager exists.
  EXPECT_EQ((*built)->subagents(), nullptr);

  // The empty registry was rebuilt from the tapes before any agent existed.
  auto sessions = f.registry->List();
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& s : sessions) {
    // Rebuilt sessions get the fixed title "Recovered" and the workspace from the configuration,
    // not anything stored in the tape.
    EXPECT_EQ(s.title, "Recovered");
    EXPECT_EQ(s.workspace, fx.Workspace());
  }
  // Without WeChat, the only agent channel is the one set up for the desktop.
  EXPECT_EQ((*built)->agentChannels().size(), 1u);
}

// Each case breaks one build step and checks that the error message starts with that step's
// prefix, so the test shows which step stopped the build.
TEST(StackTest, BuildFailuresEndTheBuild) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    const char* want_prefix;
  };
  const Case cases[] = {
      {"config does not parse", [](Fixture& fx) { fx.WriteRawConfig("model: [unclosed\n"); },
       "load config: parse config "},
      {"skills folder unreadable",
       [](Fixture& fx) {
         fx.WriteConfig();
         // Replacing the skills folder with a plain file makes loading skills fail instead of
         // finding an empty folder.
         std::filesystem::remove(fx.dir.Path("skills"));
         std::ofstream(fx.dir.Path("skills")) << "not a folder";
       },
       "load skills: "},
      {"no tape folder",
       [](Fixture& fx) {
         // The two quote characters make tape.dir an empty YAML string once WriteConfig writes it,
         // which the registry step rejects.
         fx.tape_dir = "\"\"";
         fx.WriteConfig();
       },
       "session registry: tape dir is required"},
      {"registry cannot be written",
       [](Fixture& fx) {
         fx.WriteConfig();
         fx.WriteTape("desktop-a1");
         // A folder at the registry file's path makes writing the rebuilt registry fail; a tape is
         // written first so there is something to rebuild.
         std::filesystem::create_directories(fx.Tapes() + "/sessions.json");
       },
       "rebuild session registry: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    c.setup(fx);
    auto built = runtimeStack::buildStack(fx.Options());
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().Message().starts_with(c.want_prefix)) << built.error().Message();
  }
}

// WeChat needs wechat.enabled, wechat.auto_start and channels.wechat.enabled all true; the cases
// turn each switch off in turn.
TEST(StackTest, WeChatRunsOnlyWhenEverySwitchIsOn) {
  struct Case {
    const char* name;
    const char* yaml;
    bool want;
  };
  const char* all_on =
      "wechat:\n  enabled: true\n  auto_start: true\nchannels:\n  wechat:\n    enabled: true\n";
  const Case cases[] = {
      {"all on", all_on, true},
      {"channel off",
       "wechat:\n  enabled: true\n  auto_start: true\nchannels:\n  wechat:\n    enabled: false\n",
       false},
      {"no auto start",
       "wechat:\n  enabled: true\n  auto_start: false\nchannels:\n  wechat:\n    enabled: true\n",
       false},
      {"wechat off",
       "wechat:\n  enabled: false\n  auto_start: true\nchannels:\n  wechat:\n    enabled: true\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.WriteConfig(c.yaml);
    // made counts factory calls; it must be 1 only in the all-on case and 0 otherwise.
    int made = 0;
    std::string workspace;
    Subsystems subsystems = DefaultSubsystems();
    subsystems.new_wechat_channel =
        [&](const WeChatChannelParams& p) -> Result<channel::ChannelPtr> {
      made++;
      workspace = p.workspace;
      // The stack must hand the factory a cancel callback, not an empty function.
      EXPECT_TRUE(p.cancel);
      EXPECT_FALSE(p.cancel("nobody"));  // no such session: nothing to cancel
      return std::make_shared<testsupport::FakeWeChat>(fx.journal);
    };
    auto built = runtimeStack::buildStack(fx.Options(subsystems));
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    runtimeStack::Fields f = (*built)->fields();
    EXPECT_EQ(made, c.want ? 1 : 0);
    EXPECT_EQ(f.wechat != nullptr, c.want);
    EXPECT_EQ(f.kernel->HasAgent("default"), c.want);  // the "wechat-agent"
    // The channel is registered for agents under the name "wechat" only when it was made.
    EXPECT_EQ((*built)->agentChannels().contains("wechat"), c.want);
    if (c.want) {
      // The factory receives the resolved workspace, here the fixture's tools.workspace_root.
      EXPECT_EQ(workspace, fx.Workspace());
    }
  }
}

// With all switches on but the default factory answering none, the build still succeeds: the
// channel and the "default" agent are skipped and exactly one warning is logged.
TEST(StackTest, WeChatWithoutAChannelOfThisBuildWarnsAndGoesOn) {
  Fixture fx;
  fx.WriteConfig(
      "wechat:\n  enabled: true\n  auto_start: true\n  default_workspace: " +
      fx.dir.Path("wx") + "\nchannels:\n  wechat:\n    enabled: true\n");
  log::CaptureForTest logs;
  auto built = runtimeStack::buildStack(fx.Options());
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  EXPECT_EQ((*built)->fields().wechat, nullptr);
  EXPECT_FALSE((*built)->kernel()->HasAgent("default"));
  EXPECT_EQ(logs.WithMessage("wechat is switched on but this build has no wechat channel").size(),
            1u);
}

TEST(StackTest, SyncWeChatFollowsTheSettings) {
  Fixture fx;
  fx.WriteConfig(
      "wechat:\n  enabled: true\n  auto_start: true\nchannels:\n  wechat:\n    enabled: true\n");
  // Every channel the factory makes is kept, so the test can compare the stack's current channel
  // with a given one and make one stop running.
  std::vector<std::shared_ptr<testsupport::FakeWeChat>> made;
  Subsystems subsystems = DefaultSubsystems();
  subsystems.new_wechat_channel = [&](const WeChatChannelParams&) -> Result<channel::ChannelPtr> {
    made.push_back(std::make_shared<testsupport::FakeWeChat>(fx.journal));
    return made.back();
  };
  auto built = runtimeStack::buildStack(fx.Options(subsystems));
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  auto stack = *built;
  ASSERT_EQ(made.size(), 1u);

  // Running and unchanged: nothing happens.
  ASSERT_TRUE(stack->syncWeChatChannel().has_value());
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(stack->fields().wechat, made[0]);

  // A channel whose poll stopped is replaced; the "default" agent stays.
  made[0]->running = false;
  ASSERT_TRUE(stack->syncWeChatChannel().has_value());
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(stack->fields().wechat, made[1]);
  EXPECT_TRUE(stack->kernel()->HasAgent("default"));

  // Restart replaces a running one too.
  ASSERT_TRUE(stack->restartWeChatChannel().has_value());
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(stack->fields().wechat, made[2]);

  // Switched off: the channel goes, the agent stays.
  stack->replaceFields([](runtimeStack::Fields& f) {
    auto c = *f.cfg;
    c.wechat.enabled = false;
    f.cfg = std::make_shared<const config::Config>(c);
  });
  ASSERT_TRUE(stack->syncWeChatChannel().has_value());
  EXPECT_EQ(stack->fields().wechat, nullptr);
  EXPECT_TRUE(stack->kernel()->HasAgent("default"));
}

TEST(StackTest, MemoryOffMeansNoServiceAndNoOutbox) {
  Fixture fx;
  Subsystems subsystems = fx.FakeSubsystems();
  int asked = 0;
  // The fake memory factory is wrapped to count calls while still returning the fake service.
  auto inner = subsystems.new_long_memory;
  subsystems.new_long_memory = [&](const config::Config& c) {
    asked++;
    return inner(c);
  };
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    fx.WriteConfig(enabled ? "memory:\n  enabled: true\n" : "memory:\n  enabled: false\n");
    auto built = runtimeStack::buildStack(fx.Options(subsystems));
    ASSERT_TRUE(built.has_value()) << built.error().Message();
    // With memory off no service is made, and so no outbox worker either.
    EXPECT_EQ((*built)->fields().long_memory != nullptr, enabled);
    EXPECT_EQ((*built)->dailyOutbox() != nullptr, enabled);
  }
  // Only the enabled pass asks the memory factory; the disabled pass never calls it.
  EXPECT_EQ(asked, 1);
  // Called with no configuration, the function answers none without an error.
  auto none = newLongMemoryService(nullptr, subsystems);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
}

TEST(StackTest, ResolveWorkspace) {
  // Home is /home/me and the working folder /work/here, so every case has a fixed expected path.
  auto env = config::FixedEnvironment("/home/me", "/work/here");
  struct Case {
    const char* root;
    const char* want;
  };
  const Case cases[] = {
      {"", "/work/here"},
      {"~/code", "/home/me/code"},
      {"/srv/repo/../repo2/", "/srv/repo2"},
      {"rel", "/work/here/rel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto got = resolveWorkspace(c.root, env);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

// newProvider hands back the same provider until a change in the model settings makes it build a
// new one.
TEST(StackTest, ProvidersAreSharedUntilTheModelSettingsChange) {
  Fixture fx;
  fx.WriteConfig();
  auto stack = *runtimeStack::buildStack(fx.Options());
  auto first = stack->newProvider();
  EXPECT_EQ(stack->newProvider(), first);
  // Changing only the model name is enough to get a different provider.
  stack->replaceFields([](runtimeStack::Fields& f) {
    auto c = *f.cfg;
    c.model.model = "other-model";
    f.cfg = std::make_shared<const config::Config>(c);
  });
  EXPECT_NE(stack->newProvider(), first);
}

// A provider kind that no adapter serves still lets the stack build; the error appears on the
// first Complete or Stream call, with the same message from both.
TEST(StackTest, AnUnsupportedProviderFailsAtTheFirstCallNotAtStartUp) {
  Fixture fx;
  fx.WriteConfig(testsupport::kMysteryProvider);
  auto built = runtimeStack::buildStack(fx.Options());
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  auto p = (*built)->newProvider();
  ASSERT_NE(p, nullptr);
  auto done = p->Complete(Background(), {});
  ASSERT_TRUE(done.err.has_value());
  EXPECT_EQ(done.err->Message(), "unsupported provider \"mystery\"");
  auto stream = p->Stream(Background(), {});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().Message(), "unsupported provider \"mystery\"");
}

TEST(StackTest, VerifyManagerFollowsTheSettings) {
  struct Case {
    const char* name;
    std::string yaml;
    bool want;
  };
  Fixture fx;
  const Case cases[] = {
      {"off", "verify:\n  enabled: false\n", false},
      {"on", "verify:\n  enabled: true\n", true},
      {"on with a folder", "verify:\n  enabled: true\n  store_dir: " + fx.dir.Path("vs") + "\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.WriteConfig(c.yaml);
    // One Fixture serves all three cases; WriteConfig overwrites the file before each build.
    auto stack = *runtimeStack::buildStack(fx.Options());
    auto m = stack->newVerifyManager(fx.Workspace());
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    // Verify turned off answers none without error rather than failing.
    EXPECT_EQ(*m != nullptr, c.want);
    if (*m) {
      EXPECT_EQ((*m)->Workspace(), fx.Workspace());
    }
  }
}

TEST(StackTest, AgentsAreEquippedAndTheMCPManagerIsMadeOnce) {
  Fixture fx;
  // Memory and one MCP server are on and verify is off, so the agent still gets a verify tool but
  // no manager behind it.
  fx.WriteConfig("verify:\n  enabled: false\nmemory:\n  enabled: true\ntools:\n  workspace_root: " + fx.Workspace() +
                 "\n  mcp:\n    enabled: true\n    servers:\n      docs:\n        enabled: true\n"
                 "        transport: streamable_http\n        url: http://127.0.0.1:1/mcp\n");
  // FakeSubsystems supplies memory and the managers, so the agent gets long memory and a sub-agent
  // manager.
  auto stack = *runtimeStack::buildStack(fx.Options(fx.FakeSubsystems()));
  auto a = stack->newAgent(fx.Workspace());
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ((*a)->Name(), "desktop-agent");
  auto eq = (*a)->Equipped();
  EXPECT_EQ(eq->workspace, fx.Workspace());
  EXPECT_EQ(eq->provider, stack->newProvider());
  EXPECT_NE(eq->tools.Get("verify"), nullptr);  // offered, failing without a manager
  EXPECT_EQ(eq->max_steps, 96);
  EXPECT_TRUE(eq->channels.contains("desktop"));
  EXPECT_NE(eq->long_memory, nullptr);

  // The first equipping made the MCP manager without connecting, and the shared managers.
  auto docs = [&] {
    for (const auto& row : stack->fields().mcp.Statuses()) {
      if (row.id == "docs") return row.status;
    }
    return std::string("missing");
  };
  // Equipping the first agent made the MCP manager but did not connect, so the server reads as
  // disconnected.
  EXPECT_EQ(docs(), "disconnected");
  auto subagents = stack->subagents();
  ASSERT_NE(subagents, nullptr);
  auto b = stack->newAgent(fx.Workspace());
  ASSERT_TRUE(b.has_value());
  // A second agent reuses the sub-agent manager made for the first.
  EXPECT_EQ(stack->subagents(), subagents);

  // Refreshing with connect makes a manager that tries every enabled server.
  ASSERT_TRUE(stack->refreshMCPManagerWithoutConnect().has_value());
  EXPECT_EQ(docs(), "disconnected");
  ASSERT_TRUE(stack->refreshMCPManager().has_value());
  // Only refreshMCPManager tries to connect; the given server cannot be reached, so its status
  // becomes "error".
  EXPECT_EQ(docs(), "error");

  EXPECT_EQ(stack->configureAgent(nullptr, fx.Workspace()).error().Message(), "agent is nil");
}

// Agents equipped with one SharedSkills load each workspace's skills once and share them; a
// configuration change empties the cache.
TEST(StackTest, AgentsEquippedTogetherShareTheirWorkspacesSkills) {
  Fixture fx;
  fx.WriteConfig();
  auto stack = *runtimeStack::buildStack(fx.Options());
  const std::string other = fx.dir.Path("other");
  // Only the second workspace gets a workspace skill, so the two cached registries can be told
  // apart.
  std::filesystem::create_directories(other + "/.orvello/skills/notes");
  std::ofstream(other + "/.orvello/skills/notes/SKILL.md")
      << "---\nname: notes\ndescription: Keep notes\n---\nWrite notes.\n";
  SharedSkills shared;
  // Four calls over two workspaces must leave exactly two cached entries, because the repeated
  // workspaces reuse them.
  for (const std::string& ws : {fx.Workspace(), other, fx.Workspace(), other}) {
    auto a = stack->newAgent(ws, kSessionAgentName, &shared);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ((*a)->Equipped()->tools.Get("activate_skill") != nullptr, true);
  }
  ASSERT_EQ(shared.by_workspace.size(), 2u);
  EXPECT_TRUE(shared.by_workspace.at(other).Get("notes").has_value());
  EXPECT_FALSE(shared.by_workspace.at(fx.Workspace()).Get("notes").has_value());
  // The cache records which configuration it was filled under.
  EXPECT_EQ(shared.cfg, stack->cfg());

  // New settings: what was shared is dropped.
  stack->replaceFields([](runtimeStack::Fields& f) {
    auto c = *f.cfg;
    c.skills.enabled = false;
    f.cfg = std::make_shared<const config::Config>(c);
  });
  auto a = stack->newAgent(other, kSessionAgentName, &shared);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->Equipped()->tools.Get("activate_skill"), nullptr);
  // After skills are turned off, the stale entries are dropped and only the workspace just
  // equipped is cached again.
  EXPECT_EQ(shared.by_workspace.size(), 1u);
}

}  // namespace
}  // namespace orvello::desktop
