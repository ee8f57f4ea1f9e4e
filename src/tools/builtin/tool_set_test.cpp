/*
 * Checks the built-in tool set: the registration order of all fifteen tools, which tools each
 * switch removes, that an all-off config gives an empty registry while every tool is still built,
 * the default bash timeout, and how workspaceRoot turns a setting into a root.
 */
#include "tools/builtin/tool_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/builtin/bash.h"
#include "tools/builtin/test_support.h"

namespace orvello::tools::builtin {
namespace {

using testsupport::Workspace;

// Sets both enabled and set for tools whose switch is a ToolEnabled.
config::ToolEnabled On() { return {.enabled = true, .set = true}; }

// bash, fetch and web_search have their own settings types, so only their enabled field is set.
config::ToolsConfig AllOn(std::string root) {
  return {.workspace_root = std::move(root),
          .bash = {.enabled = true},
          .read = On(),
          .write = On(),
          .edit = On(),
          .apply_patch = On(),
          .ls = On(),
          .find = On(),
          .grep = On(),
          .git = On(),
          .render_ui = On(),
          .fetch = {.enabled = true},
          .web_search = {.enabled = true}};
}

// The names of the enabled tools, in registration order.
std::vector<std::string> Order(const config::ToolsConfig& cfg) {
  std::vector<std::string> names;
  for (const BuiltinTool& t : BuildTools(cfg, "/ws")) {
    if (t.enabled) names.push_back(t.tool->Name());
  }
  return names;
}

TEST(ToolSetTest, RegistrationOrderAndSwitches) {
  Workspace ws;
  config::ToolsConfig all = AllOn(ws.root());
  EXPECT_EQ(Order(all),
            (std::vector<std::string>{"bash", "bash_output", "kill_bash", "read", "write", "edit",
                                      "apply_patch", "ls", "find", "grep", "git_status", "git_diff",
                                      "render_ui", "fetch", "web_search"}));
  auto registry = NewRegistry(all);
  ASSERT_TRUE(registry) << registry.error().Message();
  EXPECT_EQ(registry->Names().size(), 15u);

  // Each case changes a copy of the all-on config and lists the names that must disappear. The
  // expected list is the full order with those names taken out, so the order of the remaining
  // tools is checked as well.
  struct Case {
    std::string name;
    std::function<void(config::ToolsConfig&)> change;
    std::vector<std::string> absent;
  } cases[] = {
      {"bash off", [](auto& c) { c.bash.enabled = false; }, {"bash", "bash_output", "kill_bash"}},
      {"git off", [](auto& c) { c.git.enabled = false; }, {"git_status", "git_diff"}},
      {"apply_patch needs write or edit",
       [](auto& c) {
         // With both write and edit off, apply_patch goes too, even though its own switch stays
         // on.
         c.write.enabled = false;
         c.edit.enabled = false;
       },
       {"write", "edit", "apply_patch"}},
      {"edit alone keeps apply_patch", [](auto& c) { c.write.enabled = false; }, {"write"}},
      {"render_ui off", [](auto& c) { c.render_ui.enabled = false; }, {"render_ui"}},
      {"network tools off",
       [](auto& c) {
         c.fetch.enabled = false;
         c.web_search.enabled = false;
       },
       {"fetch", "web_search"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ToolsConfig cfg = all;
    c.change(cfg);
    std::vector<std::string> want;
    for (const std::string& n : Order(all)) {
      if (std::find(c.absent.begin(), c.absent.end(), n) == c.absent.end()) want.push_back(n);
    }
    EXPECT_EQ(Order(cfg), want);
  }
}

TEST(ToolSetTest, AllOffGivesAnEmptyRegistryButBuildsEveryTool) {
  Workspace ws;
  // A default ToolsConfig leaves every tool switched off.
  config::ToolsConfig none{.workspace_root = ws.root()};
  auto registry = NewRegistry(none);
  ASSERT_TRUE(registry) << registry.error().Message();
  // The registry still exists even though it holds no tools.
  EXPECT_FALSE(registry->IsNull());
  EXPECT_TRUE(registry->Names().empty());
  std::vector<BuiltinTool> built = BuildTools(none, ws.root());
  EXPECT_EQ(built.size(), 15u);
  for (const BuiltinTool& t : built) {
    EXPECT_FALSE(t.enabled) << t.tool->Name();
    EXPECT_NE(t.tool, nullptr);
  }
}

TEST(ToolSetTest, BashTimeOut) {
  struct Case {
    // A configured timeout of zero or below falls back to 30 seconds; a positive one, such as 90
    // seconds, is kept.
    Duration configured;
    Duration want;
  } cases[] = {{Duration::zero(), std::chrono::seconds(30)},
               {-std::chrono::seconds(1), std::chrono::seconds(30)},
               {std::chrono::seconds(90), std::chrono::seconds(90)}};
  for (const Case& c : cases) {
    config::ToolsConfig cfg{.bash = {.enabled = true, .timeout = c.configured}};
    // bash comes first in the build order, so front() is the BashTool.
    auto bash = std::dynamic_pointer_cast<BashTool>(BuildTools(cfg, "/ws").front().tool);
    ASSERT_NE(bash, nullptr);
    EXPECT_EQ(bash->Timeout(), c.want);
  }
}

TEST(ToolSetTest, WorkspaceRoot) {
  Workspace ws;
  std::filesystem::create_directories(ws.root() + "/sub");
  ws.Symlink(ws.root() + "/sub", "link");
  // Saves the current folder and moves into the root, so that relative settings resolve against
  // it; the saved folder is restored at the end.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(ws.root().c_str()), 0);
  struct Case {
    std::string setting;
    std::string want;
  } cases[] = {
      {"", ws.root()},
      {"sub", ws.root() + "/sub"},
      {"./sub/../link", ws.root() + "/sub"},
      {ws.root() + "//sub/./", ws.root() + "/sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    auto root = workspaceRoot(c.setting);
    ASSERT_TRUE(root) << root.error().Message();
    EXPECT_EQ(*root, c.want);
  }
  ASSERT_EQ(::chdir(old), 0);
}

}  // namespace
}  // namespace orvello::tools::builtin
