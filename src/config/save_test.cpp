/*
 * Tests Save and WithSaveLock against a throwaway home from TempHome. They cover the normalised
 * tree and file modes, link handling, error messages and the style sheet filter. They also check
 * that values from the environment or the project file stay out of the user's file, that
 * concurrent saves from separate processes never leave a torn file, and that Save waits for a lock
 * holder.
 */
#include "config/save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/load.h"
#include "config/provenance.h"
#include "config/providers.h"
#include "config/test_fixture.h"

namespace orvello::config {
namespace {

using testfixture::ModeOf;
using testfixture::ReadText;
using testfixture::TempHome;
using testfixture::WriteText;
using Strings = std::vector<std::string>;

// Records a failed load as a test failure but returns a default Config, so the test can keep
// going.
Config MustLoad(const Environment& env) {
  Result<Config> c = Load(env);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : Config{};
}

TEST(SaveTest, WritesNormalisedTreeOwnerOnly) {
  TempHome h;
  // Nothing exists yet and no XDG_CONFIG_HOME is set, so the preferred path is the default under
  // the temporary home.
  Result<std::string> path = PreferredGlobalConfigPath(h.Env());
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, h.UserFile());

  Config tree = Default();
  // The empty policy and false confirm_writes are values normalisation is expected to replace. The
  // trust and hooks fields are runtime-only values that must not reach the file.
  tree.tools.permission_policy = {};
  tree.tools.confirm_writes = false;
  tree.model.provider = "anthropic";
  tree.model.api_key = "sk-a";
  tree.trust.allow_local_endpoints = false;
  tree.hooks.project_config_trusted = true;
  tree.hooks.blocked_project_reasons = {"reason"};
  tree.hooks.blocked_project_events = {{"turn_done", {{.command = "blocked-cmd"}}}};
  ASSERT_TRUE(Save(*path, &tree, h.Env()));

  // The caller's tree now holds the normalised sections and the projection.
  EXPECT_EQ(tree.tools.permission_policy, kPermissionConfirmWrites);
  EXPECT_TRUE(tree.tools.confirm_writes);
  EXPECT_EQ(tree.providers.active_id, "anthropic");
  EXPECT_EQ(tree.model, ActiveModelFromProviders(tree.providers, tree.model));
  EXPECT_EQ(tree.model.api_base, "https://api.anthropic.com/v1/");

  const std::string dir = h.home() + "/.config/orvello";
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(*path), 0600u);
  EXPECT_TRUE(std::filesystem::exists(*path + ".lock"));
  EXPECT_FALSE(std::filesystem::exists(*path + ".tmp"));
  const std::string text = ReadText(*path);
  // Each of these runtime-only names, as a key or a value, has to be absent from the saved text.
  for (const char* runtime : {"allow_local_endpoints", "project_config_trusted", "blocked",
                              "reason", "AllowLocalEndpoints"}) {
    EXPECT_EQ(text.find(runtime), std::string::npos) << runtime;
  }
  EXPECT_NE(text.find("permission_policy: confirm_writes\n"), std::string::npos);
  // The file now exists, so the preferred path is the existing file and no longer just the
  // default.
  EXPECT_EQ(PreferredGlobalConfigPath(h.Env()), *path);

  Config back = MustLoad(h.Env());
  EXPECT_EQ(back.model, tree.model);
  EXPECT_EQ(back.providers, tree.providers);
}

TEST(SaveTest, ReplacesFileAndFollowsLinks) {
  TempHome h;
  const std::string path = h.UserFile();
  WriteText(path, "agent: {max_steps: 1}\n");
  ::chmod(path.c_str(), 0644);
  Config tree = MustLoad(h.Env());
  tree.agent.max_steps = 2;
  ASSERT_TRUE(Save(path, &tree, h.Env()));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(MustLoad(h.Env()).agent.max_steps, 2);

  // A linked config.yaml: the link stays and its target gets the new content.
  const std::string target = h.root() + "/dotfiles/orvello.yaml";
  WriteText(target, "agent: {max_steps: 3}\n");
  std::filesystem::remove(path);
  // The link sits in root/home/.config/orvello, so "../../../" climbs back to root and the link
  // points at root/dotfiles/orvello.yaml.
  std::filesystem::create_symlink("../../../dotfiles/orvello.yaml", path);
  tree = MustLoad(h.Env());
  EXPECT_EQ(tree.agent.max_steps, 3);
  tree.agent.max_steps = 4;
  ASSERT_TRUE(Save(path, &tree, h.Env()));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(MustLoad(h.Env()).agent.max_steps, 4);
  EXPECT_NE(ReadText(target).find("max_steps: 4"), std::string::npos);

  // A dangling link: its target is created.
  std::filesystem::remove(target);
  tree.agent.max_steps = 5;
  ASSERT_TRUE(Save(path, &tree, h.Env()));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_NE(ReadText(target).find("max_steps: 5"), std::string::npos);

  // "~" paths are expanded.
  Config other = Default();
  ASSERT_TRUE(Save("~/elsewhere/config.yaml", &other, h.Env()));
  EXPECT_TRUE(std::filesystem::exists(h.home() + "/elsewhere/config.yaml"));
}

TEST(SaveTest, Errors) {
  TempHome h;
  EXPECT_EQ(Save(h.UserFile(), nullptr, h.Env()).error().Message(), "save config: nil config");
  EXPECT_EQ(WithSaveLock(h.UserFile(), nullptr, h.Env()).error().Message(),
            "save lock: nil callback");

  Config tree = Default();
  // An empty home makes the "~" expansion fail before any lock is taken.
  EXPECT_EQ(Save("~/x.yaml", &tree, FixedEnvironment("", "/")).error().Message(),
            "$HOME is not defined");

  // A regular file in the middle of the path makes the folder creation fail under "file".
  WriteText(h.root() + "/file", "");
  Status s = Save(h.root() + "/file/sub/config.yaml", &tree, h.Env());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("create config dir: mkdir " + h.root() + "/file"))
      << s.error().Message();

  // A refused style sheet: nothing written, the tree already normalised.
  tree.appearance.theme = "custom";
  tree.appearance.custom_css = "@IMPORT url(x);";
  // The providers are emptied so that a non-empty list after the failed save proves normalisation
  // ran before the style sheet check.
  tree.providers = {};
  s = Save(h.UserFile(), &tree, h.Env());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "custom theme CSS cannot use @import");
  EXPECT_FALSE(std::filesystem::exists(h.UserFile()));
  EXPECT_FALSE(tree.providers.items.empty());

  // The target cannot be written: the lock is released all the same.
  std::filesystem::create_directories(h.UserFile());
  tree.appearance.custom_css = "";
  s = Save(h.UserFile(), &tree, h.Env());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("write config " + h.UserFile() + ": "))
      << s.error().Message();
  bool ran = false;
  ASSERT_TRUE(WithSaveLock(
      h.UserFile(),
      [&]() -> Status {
        ran = true;
        return Ok();
      },
      h.Env()));
  EXPECT_TRUE(ran);
  // The callback's error comes back as it is.
  EXPECT_EQ(WithSaveLock(
                h.UserFile(), [] { return Status(Fail("boom")); }, h.Env())
                .error()
                .Message(),
            "boom");
}

// Each case pairs a style sheet with the expected message, where an empty message means the sheet
// is accepted.
TEST(SaveTest, CustomCSS) {
  struct Case {
    std::string css;
    std::string want;  // "" for no error
  };
  const std::string kImport = "custom theme CSS cannot use @import";
  const std::string kRemote = "custom theme CSS cannot load remote url() resources";
  const std::vector<Case> cases = {
      {"", ""},
      {"body { color: red; }", ""},
      {"a { background: url(data:image/png;base64,xx) }", ""},
      {"a { background: url(/local.png) }", ""},
      {"@IMPORT url(x);", kImport},
      {"a { background: URL('HTTPS://x') }", kRemote},
      {"a { background: url(http://x) }", kRemote},
      {"a { background: url(\"https://x\") }", kRemote},
      {"a { background: url( https://x) }", ""},  // only the forms the check names
  };
  for (const Case& c : cases) {
    Status s = ValidateCustomCSS(c.css);
    EXPECT_EQ(s ? "" : s.error().Message(), c.want) << c.css;
  }
}

// S5: values from the environment or the project file stay out of the user's file unless the
// user changed them.
TEST(SaveTest, KeepsEnvironmentAndProjectValuesOutOfUserFile) {
  TempHome h;
  // The user's file sets max_steps 50; the project file below overrides it with 7 and adds a hook
  // and an MCP server. The variables add an API key and the remote memory token and endpoint.
  WriteText(h.UserFile(), R"(agent: {max_steps: 50}
memory: {ostrel_endpoint: 'https://user.example'}
trust: {trusted_projects: ['~/work/proj']}
)");
  WriteText(h.ProjectFile(), R"(agent: {max_steps: 7}
hooks:
  events:
    pre_tool_use: [{command: project-hook}]
tools:
  mcp:
    servers:
      proj: {url: 'https://proj.example/mcp'}
)");
  h.vars()["OPENAI_API_KEY"] = "env-openai-key";
  h.vars()["ORVELLO_OSTREL_TOKEN"] = "env-ostrel-token";
  h.vars()["ORVELLO_OSTREL_ENDPOINT"] = "https://env.example";

  Config loaded = MustLoad(h.Env());
  EXPECT_EQ(loaded.model.api_key, "env-openai-key");
  EXPECT_EQ(loaded.agent.max_steps, 7);
  ASSERT_FALSE(loaded.provenance.Empty());
  Strings keys = ProvenanceKeys(*loaded.provenance.data);
  // Each of these keys must be marked as coming from the environment or the project file, because
  // that is what lets Save write the user's value back in its place.
  for (const char* k : {"model.api_key", "providers.items.openai.api_key", "agent.max_steps",
                        "memory.ostrel_endpoint", "memory.ostrel_token", "tools.mcp.servers.proj",
                        "hooks.events.pre_tool_use"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
  }

  // The settings view changes something else.
  Config edited = loaded;
  edited.appearance.theme = "dark";
  // Only the theme changes, so every value marked as coming from elsewhere must come out as the
  // user's file had it.
  ASSERT_TRUE(Save(h.UserFile(), &edited, h.Env()));
  std::string text = ReadText(h.UserFile());
  for (const char* leaked : {"env-openai-key", "env-ostrel-token", "env.example", "project-hook",
                             "proj.example", "max_steps: 7"}) {
    EXPECT_EQ(text.find(leaked), std::string::npos) << leaked;
  }
  EXPECT_NE(text.find("max_steps: 50"), std::string::npos);
  EXPECT_NE(text.find("ostrel_endpoint: https://user.example"), std::string::npos);
  EXPECT_NE(text.find("theme: dark"), std::string::npos);
  // The running tree keeps what it loaded.
  EXPECT_EQ(edited.memory.ostrel_token, "env-ostrel-token");

  // Reloading gives the same tree as before, apart from the change.
  Config reloaded = MustLoad(h.Env());
  EXPECT_EQ(reloaded.agent.max_steps, 7);
  EXPECT_EQ(reloaded.memory.ostrel_token, "env-ostrel-token");
  EXPECT_EQ(reloaded.appearance.theme, "dark");
  EXPECT_EQ(reloaded.hooks.events.at("pre_tool_use").front().command, "project-hook");

  // Values the user changes are theirs, wherever the loaded value came from.
  reloaded.memory.ostrel_token = "typed-token";
  reloaded.agent.max_steps = 11;
  reloaded.hooks.events["pre_tool_use"] = {{.matcher = "*", .command = "user-hook"}};
  ASSERT_TRUE(Save(h.UserFile(), &reloaded, h.Env()));
  text = ReadText(h.UserFile());
  EXPECT_NE(text.find("ostrel_token: typed-token"), std::string::npos);
  EXPECT_NE(text.find("max_steps: 11"), std::string::npos);
  EXPECT_NE(text.find("user-hook"), std::string::npos);
  EXPECT_EQ(text.find("env-openai-key"), std::string::npos);
  EXPECT_EQ(text.find("proj.example"), std::string::npos);

  // Without the environment and outside the project, the file stands on its own.
  h.vars().clear();
  h.set_cwd(h.root() + "/elsewhere");
  Config alone = MustLoad(h.Env());
  EXPECT_EQ(alone.model.api_key, "");
  EXPECT_EQ(alone.memory.ostrel_token, "typed-token");
  EXPECT_EQ(alone.agent.max_steps, 11);
  EXPECT_FALSE(alone.tools.mcp.servers.contains("proj"));
}

// A value the user's file had and the project file cleared comes back in its place.
TEST(SaveTest, RestoresValuesTheOverlayRemoved) {
  TempHome h;
  WriteText(h.UserFile(),
            "model:\n  context_windows: {gpt-4o: 1000}\n"
            "trust: {trusted_projects: ['~/work/proj']}\n");
  // The project file's empty map clears the user's entry in the loaded tree.
  WriteText(h.ProjectFile(), "model:\n  context_windows: {}\n");
  Config loaded = MustLoad(h.Env());
  EXPECT_TRUE(loaded.model.context_windows.empty());
  ASSERT_TRUE(Save(h.UserFile(), &loaded, h.Env()));
  // Moving to root leaves the project, so the reload reads the user's file alone.
  h.set_cwd(h.root());
  Config alone = MustLoad(h.Env());
  EXPECT_EQ(alone.model.context_windows, (std::map<std::string, int64_t>{{"gpt-4o", 1000}}));
  // Written where the writer puts it: after context_window's place, before auto_compact.
  const std::string text = ReadText(h.UserFile());
  EXPECT_LT(text.find("max_tokens:"), text.find("context_windows:"));
  EXPECT_LT(text.find("context_windows:"), text.find("auto_compact:"));
}

// The CSS text of version n: large, so that a torn write would show.
std::string CssOf(int64_t n) {
  std::string css;
  for (int i = 0; i < 4000; ++i) css += "/* " + std::to_string(n) + " */\n";
  return css;
}

// Two forked children each save 25 versions, with max_steps set to 1000 to 1024 and 2000 to 2024.
// The parent keeps loading until it has reaped both children, so some loads overlap the writes.
TEST(SaveTest, ConcurrentSavesAcrossProcesses) {
  TempHome h;
  const std::string path = h.UserFile();
  const Environment env = h.Env();
  Config first = Default();
  first.agent.max_steps = 1;
  first.appearance.custom_css = CssOf(1);
  ASSERT_TRUE(Save(path, &first, env));

  constexpr int kSaves = 25;
  std::vector<pid_t> children;
  for (int child = 1; child <= 2; ++child) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kSaves && ok; ++i) {
        Config c = Default();
        c.agent.max_steps = child * 1000 + i;
        c.appearance.custom_css = CssOf(c.agent.max_steps);
        ok = Save(path, &c, env).has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }

  // Meanwhile every load sees one whole version.
  int loads = 0;
  std::vector<int> statuses;
  while (statuses.size() < children.size()) {
    Result<Config> c = Load(env);
    ASSERT_TRUE(c) << c.error().Message();
    // A partial or mixed file would pair a style sheet with the wrong max_steps.
    ASSERT_EQ(c->appearance.custom_css, CssOf(c->agent.max_steps));
    ++loads;
    int status = 0;
    if (::waitpid(-1, &status, WNOHANG) > 0) statuses.push_back(status);
  }
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(loads, 0);
  Config last = MustLoad(env);
  // Whichever child saved last wrote its final version, so max_steps is either 1024 or 2024.
  EXPECT_TRUE(last.agent.max_steps == 1000 + kSaves - 1 ||
              last.agent.max_steps == 2000 + kSaves - 1)
      << last.agent.max_steps;
  EXPECT_EQ(last.appearance.custom_css, CssOf(last.agent.max_steps));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// The parent holds the lock through WithSaveLock while a forked child calls Save. The pipe only
// tells the parent that the child is about to call Save. After 300 ms the child must still be
// running and the file must be unchanged; once the callback returns, the child's save of 77 goes
// through.
TEST(SaveTest, SaveWaitsForTheLockHolder) {
  TempHome h;
  const std::string path = h.UserFile();
  const Environment env = h.Env();
  Config first = Default();
  ASSERT_TRUE(Save(path, &first, env));
  const std::string before = ReadText(path);

  pid_t child = -1;
  Status held = WithSaveLock(
      path,
      [&]() -> Status {
        int ready[2];
        if (::pipe(ready) != 0) return Fail("pipe");
        child = ::fork();
        if (child < 0) return Fail("fork");
        if (child == 0) {
          ::close(ready[0]);
          char byte = 1;
          (void)!::write(ready[1], &byte, 1);
          Config c = Default();
          c.agent.max_steps = 77;
          ::_exit(Save(path, &c, env) ? 0 : 1);
        }
        ::close(ready[1]);
        char byte = 0;
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        // The child is now in Save, waiting for the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // A result of 0 from WNOHANG means the child has not exited, so it is still blocked on the
        // lock.
        EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);
        EXPECT_EQ(ReadText(path), before);
        return Ok();
      },
      env);
  ASSERT_TRUE(held);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(MustLoad(env).agent.max_steps, 77);
}

}  // namespace
}  // namespace orvello::config
