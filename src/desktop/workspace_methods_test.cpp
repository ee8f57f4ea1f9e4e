/*
 * Checks that the workspace, attachment and git methods are bound on the app's shell bindings and
 * answer with JSON text. Before Startup each call fails with "desktop is not ready"; after Startup
 * each answers with its real result or error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/app.h"
#include "desktop/test_support.h"

namespace orvello::desktop {
namespace {

using testing::FakeWindow;
using testsupport::Fixture;

TEST(WorkspaceMethodsTest, BoundWithTheirReadiness) {
  Fixture fx;
  fx.WriteConfig();
  const std::string id = fx.StoreSession(fx.Workspace());
  std::filesystem::create_directories(fx.Workspace() + "/dir");
  std::ofstream(fx.Workspace() + "/dir/b.txt") << "hi";
  std::ofstream(fx.Workspace() + "/a.txt") << "hello";
  FakeWindow window;
  AppOptions options;
  options.stack = fx.Options();
  options.stop_background_shell = [](const ContextPtr&) {};
  App app(options);
  shell::Bindings b;
  app.Bind(b);

  // The opening of a JSON argument array; each case appends its remaining arguments and the
  // closing bracket.
  const std::string session = "[\"" + id + "\"";
  struct Case {
    std::string method;
    std::string args;
    bool ok;
    std::string value;  // once ready
  };
  // The workspace is not a git repository and FakeWindow opens no dialogs, so those four calls
  // fail. A successful delete answers "null".
  const Case cases[] = {
      {"ListWorkspaceFiles", session + ",\"dir\"]", true,
       R"([{"name":"b.txt","rel_path":"dir/b.txt","is_dir":false,"size":2}])"},
      {"ReadWorkspaceFile", session + ",\"a.txt\"]", true, R"("hello")"},
      {"DeleteWorkspaceEntry", session + ",\"dir\"]", true, "null"},
      {"SelectLocalFileAttachment", "[]", false, "no dialogs here"},
      {"ListGitChanges", session + "]", false, "not a git repository"},
      {"GetGitFileDiff", session + ",\"a.txt\"]", false, "not a git repository"},
      {"RevertGitChange", session + ",\"a.txt\"]", false, "not a git repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // These early calls all fail, the delete included, so "dir" still exists when the ready pass
    // deletes it.
    auto early = b.Call(c.method, c.args);
    EXPECT_FALSE(early.ok);
    EXPECT_EQ(early.value, "desktop is not ready");
  }

  app.Startup(window);
  ASSERT_EQ(app.StartupStatus().phase, "ready");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto got = b.Call(c.method, c.args);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.value, c.value);
  }
  EXPECT_FALSE(std::filesystem::exists(fx.Workspace() + "/dir"));
  // Shutdown comes first, then the window ends, then Finish must return within five seconds.
  app.Shutdown(window);
  window.End();
  EXPECT_TRUE(app.Finish(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace orvello::desktop
