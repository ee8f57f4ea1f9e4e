// The settings methods of App on real configuration files under a temporary home, a real
// stack with its kernel, and model peers on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "config/load.h"
#include "desktop/app.h"
#include "desktop/settings.h"
#include "desktop/test_support.h"
#include "testing/fake_anthropic.h"
#include "testing/fake_server.h"

namespace orvello::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testsupport::Fixture;

// The cancel function is discarded, so the context ends only when its 120 s run out.
ContextPtr Bounded() { return WithTimeout(Background(), 120s).first; }

// Reads the whole file as bytes; a missing file yields an empty string, which the comparisons
// below then see as a changed file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes after the inserted text, so a replacement containing the searched text cannot
// loop: ReplaceAll("aa", "a", "ab") gives "aba", searches again from 2, then gives "abab" and
// stops.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Goldens are indented JSON. To renew one after a deliberate change, run its test with
// ORVELLO_DUMP_GOLDEN=<file>, which writes the answer there.
std::string Golden(const std::string& name) {
  return ReadFile(std::string(ORVELLO_TESTDATA_DIR) + "/settings/" + name);
}

class SettingsAppTest : public ::testing::Test {
 protected:
  // Runs only when Started built an app: Shutdown first, then the window ends, then Finish waits
  // up to 10 s; its result is ignored here.
  ~SettingsAppTest() override {
    if (app_) {
      app_->Shutdown(window_);
      window_.End();
      (void)app_->Finish(10s);
    }
  }

  // Lies under the XDG_CONFIG_HOME that Env sets, so it is the file the app reads and writes.
  std::string ConfigFile() const { return fx_.dir.Path("home/.config/orvello/config.yaml"); }

  config::Environment Env() const {
    // Copies vars_ on every call, so a test that sets vars_ before building the app's options
    // changes what the app sees; XDG_CONFIG_HOME always points into the temporary folder.
    std::map<std::string, std::string> vars = vars_;
    vars["XDG_CONFIG_HOME"] = fx_.dir.Path("home/.config");
    return config::FixedEnvironment(fx_.Home(), fx_.dir.Path("cwd"), vars);
  }

  AppOptions Options(Subsystems subsystems = DefaultSubsystems()) {
    AppOptions o;
    o.stack = fx_.Options(std::move(subsystems));
    o.stack.env = Env();
    // Stopping the background shell is a no-op in these tests.
    o.stop_background_shell = [](const ContextPtr&) {};
    return o;
  }

  // An app whose start-up has finished ("ready").
  App& Started(AppOptions o) {
    app_ = std::make_unique<App>(std::move(o));
    app_->Startup(window_);
    // The phase is read right after Startup returns; EXPECT rather than ASSERT still returns the
    // app, so a failed start shows up in the later checks too.
    EXPECT_EQ(app_->StartupStatus().phase, "ready") << app_->StartupStatus().error;
    return *app_;
  }
  App& Started() { return Started(Options()); }

  views::ConfigView View(App& app) {
    Result<views::ConfigView> v = app.GetConfig(app.host());
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    // A failed GetConfig is recorded and an empty view is returned, so callers can keep going.
    return v.value_or(views::ConfigView{});
  }

  // The answer with the temporary folder and the model peer's address replaced.
  std::string Answer(App& app) {
    // The temporary folder becomes "<tmp>/" and the model peer's URL becomes "<model>", so the
    // golden files do not depend on where or how the test runs.
    std::string text = ReplaceAll(*json::Encode(View(app)), fx_.dir.Path(""), "<tmp>/");
    text = *json::Indent(ReplaceAll(text, fx_.model.BaseURL(), "<model>")) + "\n";
    if (const char* dump = std::getenv("ORVELLO_DUMP_GOLDEN")) std::ofstream(dump) << text;
    return text;
  }

  // Members are destroyed in reverse order, after the destructor body, so app_ goes first and fx_
  // with its folder and peers outlives the app.
  Fixture fx_;
  std::map<std::string, std::string> vars_;
  testing::FakeWindow window_;
  std::unique_ptr<App> app_;
};

TEST_F(SettingsAppTest, GetConfigWithoutAFileAnswersTheDefaults) {
  App app(Options());  // no start-up: falls back to the defaults
  shell::Bindings b;
  app.Bind(b);
  // Arguments travel as a JSON array; GetConfig takes none.
  shell::CallResult r = b.Call("GetConfig", "[]");
  ASSERT_TRUE(r.ok) << r.value;
  std::string text = *json::Indent(ReplaceAll(r.value, fx_.dir.Path(""), "<tmp>/")) + "\n";
  if (const char* dump = std::getenv("ORVELLO_DUMP_GOLDEN")) std::ofstream(dump) << text;
  EXPECT_EQ(text, Golden("get_config_no_file.json"));
  // "[{}]" is one empty view; with no stack the save is refused before the view is looked at.
  EXPECT_EQ(b.Call("SaveConfig", "[{}]").value, "desktop is not ready");
}

TEST_F(SettingsAppTest, GetConfigMasksEverySecret) {
  // Two provider items, one active and one without the enabled flag, plus two memory secrets:
  // every secret must be absent from the answer.
  fx_.WriteConfig(
      "providers:\n  active_id: openai\n  items:\n"
      "    - id: openai\n      kind: openai_compatible\n      enabled: true\n"
      "      api_base: " + fx_.model.BaseURL() + "\n      api_key: sk-test\n"
      "      models:\n        - id: test-model\n          enabled: true\n"
      "    - id: deepseek\n      kind: openai_compatible\n      api_key: ds-secret\n"
      "memory:\n  ostrel_token: ostrel-secret\n  embedding_api_key: emb-secret\n");
  std::string answer = Answer(Started());
  for (const char* secret : {"sk-test", "ds-secret", "ostrel-secret", "emb-secret"}) {
    EXPECT_EQ(answer.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(answer, Golden("get_config_secrets.json"));
}

TEST_F(SettingsAppTest, ABrokenFileFailsGetConfig) {
  // An unclosed YAML list, so parsing the user's file fails.
  fx_.WriteRawConfig("model: [unclosed\n");
  App app(Options());
  Result<views::ConfigView> v = app.GetConfig(app.host());
  ASSERT_FALSE(v.has_value());
  // The parse error reaches the caller prefixed with the file's full path.
  EXPECT_TRUE(v.error().Message().starts_with("parse config " + ConfigFile() + ": "))
      << v.error().Message();
}

// Values from the environment and a trusted project file never reach the user's file unless
// the user changed them in the view.
TEST_F(SettingsAppTest, SavingKeepsEnvironmentAndProjectValuesOutOfTheFile) {
  // The environment supplies an API key, a base URL and the memory token, none of which are in the
  // user's file.
  vars_ = {{"OPENAI_API_KEY", "sk-from-env"},
           {"OPENAI_BASE_URL", "https://env-base.example/v1"},
           {"ORVELLO_OSTREL_TOKEN", "ostrel-from-env"}};
  fx_.WriteRawConfig("model:\n  provider: openai\n  model: test-model\n"
                     "trust:\n  allow_local_endpoints: true\n  trusted_projects:\n    - " +
                     fx_.dir.Path("cwd") + "\ntape:\n  dir: " + fx_.Tapes() +
                     "\nskills:\n  global_dir: " + fx_.dir.Path("skills") +
                     "\ntools:\n  workspace_root: " + fx_.Workspace() + "\n");
  // The project file sits in the working directory, which the user's file lists under
  // trusted_projects, so its values join the running tree.
  std::filesystem::create_directories(fx_.dir.Path("cwd/.orvello"));
  std::ofstream(fx_.dir.Path("cwd/.orvello/config.yaml"))
      << "agent:\n  max_steps: 77\nappearance:\n  theme: dark\n";
  App& app = Started();
  // Confirms the project file was read before checking that saving leaves it out.
  ASSERT_EQ(app.host().stack->cfg()->agent.max_steps, 77);

  views::ConfigView v = View(app);
  ASSERT_TRUE(app.SaveConfig(app.host(), v).has_value());
  const std::string first = ReadFile(ConfigFile());
  // Both the environment values and the project's 77 and dark must stay out of the user's file.
  for (const char* leaked : {"sk-from-env", "env-base.example", "ostrel-from-env", "77", "dark"}) {
    EXPECT_EQ(first.find(leaked), std::string::npos) << leaked << "\n" << first;
  }
  // The running tree still holds them (the reload loads the same sources).
  EXPECT_EQ(app.host().stack->cfg()->memory.ostrel_token, "ostrel-from-env");
  EXPECT_EQ(app.host().stack->cfg()->agent.max_steps, 77);

  // Saving an unchanged view again writes the same bytes, so a save does not pull in values from
  // other sources the second time.
  ASSERT_TRUE(app.SaveConfig(app.host(), View(app)).has_value());
  EXPECT_EQ(ReadFile(ConfigFile()), first);

  // A base typed into the active item is the user's own: it is written.
  v = View(app);
  for (views::ProviderView& p : v.providers.items) {
    // The padded base replaces the one from the environment only for the active item.
    if (p.id == v.providers.active_id) p.api_base = " https://typed.example/v1 ";
  }
  ASSERT_TRUE(app.SaveConfig(app.host(), v).has_value());
  EXPECT_NE(ReadFile(ConfigFile()).find("https://typed.example/v1"), std::string::npos);
}

TEST_F(SettingsAppTest, ARefusedSaveChangesNothing) {
  fx_.WriteConfig();
  App& app = Started();
  const std::string before = ReadFile(ConfigFile());
  const auto running = app.host().stack->cfg();

  // Each case edits a fresh view so that validation refuses it; the whole message is compared, not
  // just a prefix.
  struct Case {
    const char* name;
    std::function<void(views::ConfigView&)> edit;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"policy", [](auto& v) { v.tools.permission_policy = "ask"; },
       R"(invalid permission_policy "ask", want confirm_writes or yolo)"},
      {"style sheet", [](auto& v) { v.appearance.custom_css = "@import url(x);"; },
       "custom theme CSS cannot use @import"},
      {"memory without an endpoint", [](auto& v) { v.memory->enabled = true; },
       std::string(kErrOstrelEndpointRequired)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    views::ConfigView v = View(app);
    c.edit(v);
    Status st = app.SaveConfig(app.host(), v);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.error_prefix);
    EXPECT_EQ(ReadFile(ConfigFile()), before);
    // Pointer equality: the running tree is the same object, so no reload happened.
    EXPECT_EQ(app.host().stack->cfg(), running);
  }

  // A file that cannot be written: nothing is reloaded.
  std::filesystem::create_directories(ConfigFile() + ".tmp/blocker");
  views::ConfigView v = View(app);
  v.appearance.theme = "dark";
  Status st = app.SaveConfig(app.host(), v);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("write config " + ConfigFile())) << st.error().Message();
  EXPECT_EQ(ReadFile(ConfigFile()), before);
  // The failed write left both the file and the running object as they were.
  EXPECT_EQ(app.host().stack->cfg(), running);
}

TEST_F(SettingsAppTest, ReloadEquipsSessionAgentsAgain) {
  fx_.WriteConfig();
  const std::string id = fx_.StoreSession(fx_.Workspace());
  App& app = Started();
  auto stack = app.host().stack;
  // An agent the kernel holds for a session the registry does not know.
  const std::string ghost_ws = fx_.dir.Path("ghost");
  std::filesystem::create_directories(ghost_ws);
  auto ghost = stack->newAgent(ghost_ws);
  ASSERT_TRUE(ghost.has_value());
  ASSERT_TRUE(stack->kernel()->RegisterSession("ghost", *ghost).has_value());
  // The equipment pointer is kept to tell whether the reload swapped it.
  auto ghost_before = (*ghost)->Equipped();

  views::ConfigView v = View(app);
  v.appearance.theme = "dark";
  ASSERT_TRUE(app.SaveConfig(app.host(), v).has_value());
  EXPECT_EQ(stack->cfg()->appearance.theme, "dark");
  // New equipment, but the ghost keeps its own workspace, as does the stored session below.
  EXPECT_NE((*ghost)->Equipped(), ghost_before);
  EXPECT_EQ((*ghost)->Equipped()->workspace, ghost_ws);
  auto session = std::dynamic_pointer_cast<agent::Agent>(stack->kernel()->SessionAgent(id));
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Equipped()->workspace, fx_.Workspace());
}

TEST_F(SettingsAppTest, ReloadFollowsTheMemorySwitch) {
  // Memory starts enabled with an endpoint, so start-up builds the outbox, whose start and stop
  // the fake subsystems record in the journal.
  fx_.WriteConfig("memory:\n  enabled: true\n  ostrel_endpoint: https://ostrel.example\n");
  App& app = Started(Options(fx_.FakeSubsystems()));
  auto stack = app.host().stack;
  ASSERT_NE(stack->dailyOutbox(), nullptr);

  views::ConfigView v = View(app);
  v.memory->enabled = false;
  ASSERT_TRUE(app.SaveConfig(app.host(), v).has_value());
  // Turning memory off drops both the long memory and the outbox; the journal shows the outbox
  // stopped once after its single start.
  EXPECT_EQ(stack->fields().long_memory, nullptr);
  EXPECT_EQ(stack->dailyOutbox(), nullptr);
  EXPECT_EQ(fx_.journal->Lines(), (std::vector<std::string>{"outbox.start", "outbox.stop"}));

  // Turning it back on builds both again from the same view.
  v.memory->enabled = true;
  ASSERT_TRUE(app.SaveConfig(app.host(), v).has_value());
  EXPECT_NE(stack->fields().long_memory, nullptr);
  EXPECT_NE(stack->dailyOutbox(), nullptr);
}

TEST_F(SettingsAppTest, AFailedEquippingKeepsTheAgentsOldEquipmentWhole) {
  fx_.WriteConfig();
  const std::string id = fx_.StoreSession(fx_.Workspace());
  App& app = Started();
  auto stack = app.host().stack;
  auto session = std::dynamic_pointer_cast<agent::Agent>(stack->kernel()->SessionAgent(id));
  ASSERT_NE(session, nullptr);
  auto before = session->Equipped();

  // The new file names a prompt file that does not exist, so equipping agents fails during the
  // reload.
  fx_.WriteConfig("agent:\n  system_prompt_file: " + fx_.dir.Path("missing.md") + "\n");
  Status st = stack->reloadFromDisk();
  ASSERT_FALSE(st.has_value());
  // The error names the session whose agent could not be equipped.
  EXPECT_TRUE(st.error().Message().starts_with("reload session " + id + ": "))
      << st.error().Message();
  // The config itself was still replaced even though equipping failed.
  EXPECT_EQ(stack->cfg()->agent.system_prompt_file, fx_.dir.Path("missing.md"));
  // The pointer comparison shows the agent's provider and tools were not swapped one by one.
  EXPECT_EQ(session->Equipped(), before);  // old provider and old tools, together
}

TEST_F(SettingsAppTest, ARefusedAPIBaseReloadsAndTellsAtTheNextTurn) {
  fx_.WriteConfig();
  const std::string id = fx_.StoreSession(fx_.Workspace());
  App& app = Started();
  views::ConfigView v = View(app);
  for (views::ProviderView& p : v.providers.items) {
    // The save accepts an ftp base; it is refused only when a turn needs the provider.
    if (p.id == v.providers.active_id) p.api_base = "ftp://files.example/v1";
  }
  ASSERT_TRUE(app.SaveConfig(app.host(), v).has_value());
  auto msg = std::make_shared<types::Message>();
  msg->session_id = id;
  msg->channel = "desktop";
  msg->role = "user";
  msg->content = "hi";
  // A user message starts a turn; the window must receive an event naming the refused base, and
  // the model peer gets no request.
  ASSERT_TRUE(app.host().stack->desktop()->Enqueue(Bounded(), msg).has_value());
  EXPECT_TRUE(window_.WaitForEvent(Bounded(), "ftp://files.example/v1"));
  EXPECT_EQ(fx_.model.RequestCount(), 0u);
}

TEST_F(SettingsAppTest, ConcurrentSavesLeaveOneWholeView) {
  fx_.WriteConfig();
  App& app = Started();
  views::ConfigView dark = View(app);
  dark.appearance.theme = "dark";
  dark.wechat.allowed_users = {"dark-user"};
  views::ConfigView custom = View(app);
  custom.appearance.theme = "custom";
  custom.wechat.allowed_users = {"custom-user"};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Odd indexes save the dark view, even ones the custom view, so two of each run at once.
    threads.emplace_back([&, i] { EXPECT_TRUE(app.SaveConfig(app.host(), i % 2 ? dark : custom)); });
  }
  for (auto& t : threads) t.join();
  Result<config::Config> on_disk = config::Load(Env());
  ASSERT_TRUE(on_disk.has_value());
  const config::Config& running = *app.host().stack->cfg();
  // Disk and running tree agree, and the user list matches the theme, so one save's view won whole
  // with no fields mixed from the other.
  EXPECT_EQ(on_disk->appearance, running.appearance);
  EXPECT_EQ(on_disk->wechat, running.wechat);
  const bool is_dark = running.appearance.theme == "dark";
  EXPECT_EQ(running.wechat.allowed_users,
            std::vector<std::string>{is_dark ? "dark-user" : "custom-user"});
}

TEST_F(SettingsAppTest, ShutdownWaitsForASaveAndLaterSavesAreRefused) {
  fx_.WriteConfig();
  // building shows the save is inside the reload, building long memory; release holds it there
  // until shutdown has been started.
  OneShot<bool> building;
  OneShot<bool> release;
  Subsystems s = fx_.FakeSubsystems();
  s.new_long_memory = [&](const config::Config&)
      -> Result<std::shared_ptr<runtime::LongMemoryService>> {
    building.Set(true);
    (void)release.Wait(Bounded());
    return std::make_shared<testsupport::FakeMemory>();
  };
  App& app = Started(Options(s));
  views::ConfigView v = View(app);
  v.memory->enabled = true;
  v.memory->ostrel_endpoint = "https://ostrel.example";
  std::thread save([&] { EXPECT_TRUE(app.SaveConfig(app.host(), v).has_value()); });
  ASSERT_TRUE(building.Wait(Bounded()));
  // Shutdown starts while the save is still blocked inside its reload.
  std::thread shutdown([&] { app.Shutdown(window_); });
  release.Set(true);
  save.join();
  shutdown.join();
  // The reload's worker was in place before shutdown stopped the outbox.
  auto lines = fx_.journal->Lines();
  // The outbox the reload built was stopped by shutdown.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "outbox.stop"), lines.end());
  // After shutdown, a save is refused with the not-ready message.
  Status later = app.SaveConfig(app.host(), v);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().Message(), "desktop is not ready");
}

// ---------------------------------------------------------------------------------------
// Provider checks

TEST_F(SettingsAppTest, ValidateProviderKeyChoice) {
  testing::FakeAnthropicServer anthropic;
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool started;
    views::ModelView view;
    // Expectations: an empty error means success; an empty auth or key means that peer must get no
    // request.
    std::string want_error;       // "" for success
    std::string want_openai_auth;  // the OpenAI peer's Authorization, when it is asked
    std::string want_anthropic_key;
  };
  const std::string openai_base = fx_.model.BaseURL();
  const std::string anthropic_base = anthropic.BaseURL();
  // Typed key; masked key with a padded, capitalised provider name that still resolves to the
  // stored openai key; another provider with and without its environment key; and two cases
  // without start-up, where no running tree allows the local peer.
  const Case cases[] = {
      {"entered", {}, true, {.provider = "openai", .model = "m", .api_base = openai_base,
                            .api_key = "sk-typed"}, "", "Bearer sk-typed", ""},
      {"masked, stored key of the same provider", {}, true,
       {.provider = " OpenAI ", .model = "m", .api_base = openai_base, .api_key = "***"}, "",
       "Bearer sk-test", ""},
      {"masked, stored key of another provider, env key", {{"ANTHROPIC_API_KEY", "ak-env"}}, true,
       {.provider = "anthropic", .model = "claude", .api_base = anthropic_base, .api_key = "***"},
       "", "", "ak-env"},
      {"masked, stored key of another provider, no env key", {}, true,
       {.provider = "anthropic", .model = "claude", .api_base = anthropic_base, .api_key = "***"},
       "model API key is required", "", ""},
      {"no stack, environment key", {{"OPENAI_API_KEY", "sk-env"}}, false,
       {.provider = "openai", .model = "m", .api_base = openai_base},
       "model API base is not trusted: ", "", ""},
      {"no stack, no key", {}, false, {.provider = "openai", .model = "m", .api_base = openai_base},
       "model API key is required", "", ""},
  };
  // One config file for all cases; each case builds its own app and window, started or not.
  fx_.WriteConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vars_ = c.vars;
    testing::FakeWindow window;
    App app(Options());
    if (c.started) {
      app.Startup(window);
      ASSERT_EQ(app.StartupStatus().phase, "ready");
    }
    const size_t openai_before = fx_.model.RequestCount();
    const size_t anthropic_before = anthropic.RequestCount();
    // A reply is queued only where a request is expected, and counts taken before the call show
    // whether a peer was asked.
    if (!c.want_openai_auth.empty()) fx_.model.Push({.content = "pong"});
    if (!c.want_anthropic_key.empty()) anthropic.Push({.content = {testing::AnthropicText("pong")}});
    Status st = app.ValidateProvider(app.host(), c.view);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Message().starts_with(c.want_error)) << st.error().Message();
    }
    if (!c.want_openai_auth.empty()) {
      ASSERT_EQ(fx_.model.RequestCount(), openai_before + 1);
      EXPECT_EQ(fx_.model.Requests().back().Header("Authorization"), c.want_openai_auth);
    } else {
      EXPECT_EQ(fx_.model.RequestCount(), openai_before);
    }
    if (!c.want_anthropic_key.empty()) {
      ASSERT_EQ(anthropic.RequestCount(), anthropic_before + 1);
      EXPECT_EQ(anthropic.Requests().back().Header("x-api-key"), c.want_anthropic_key);
    } else {
      EXPECT_EQ(anthropic.RequestCount(), anthropic_before);
    }
    // Only a started app is shut down; every app is finished.
    if (c.started) app.Shutdown(window);
    window.End();
    EXPECT_TRUE(app.Finish(10s));
  }
}

TEST_F(SettingsAppTest, FetchProviderModelsUsesTheStoredKeyOnlyWhileItIsSet) {
  testing::FakeServer server;
  // Three IDs, one padded and one repeated, to show how the list is cleaned.
  server.Reply("GET", "/v1/models",
               FakeReply::Json(200, R"({"data":[{"id":"m1"},{"id":" m2 "},{"id":"m1"}]})"));
  fx_.WriteConfig();
  App& app = Started();
  shell::Bindings b;
  app.Bind(b);
  views::ProviderView v{.id = "openai", .kind = "openai_compatible",
                        .api_base = server.URL("/v1"), .api_key_set = true};
  auto args = [](const views::ProviderView& p) { return "[" + *json::Encode(p) + "]"; };
  shell::CallResult r = b.Call("FetchProviderModels", args(v));
  ASSERT_TRUE(r.ok) << r.value;
  // The repeat is dropped and the padding trimmed; only the first model is enabled.
  EXPECT_EQ(r.value,
            R"([{"id":"m1","enabled":true,"context_window":0,"max_tokens":0,"supports_tools":true,)"
            R"("supports_reasoning":false},{"id":"m2","enabled":false,"context_window":0,)"
            R"("max_tokens":0,"supports_tools":true,"supports_reasoning":false}])");
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer sk-test");

  struct Case {
    std::function<void(views::ProviderView&)> edit;
    const char* want;
  };
  // Missing stored key, blank base and unsupported kind are each refused before any request, so
  // the server count stays 1.
  const Case cases[] = {
      {[](auto& p) { p.api_key_set = false; }, "API key is required before fetching models"},
      {[](auto& p) { p.api_base = " "; }, "API base URL is required before fetching models"},
      {[](auto& p) { p.kind = "Anthropic"; },
       R"(model fetch is not available for provider kind "Anthropic")"},
  };
  for (const Case& c : cases) {
    views::ProviderView p = v;
    c.edit(p);
    shell::CallResult refused = b.Call("FetchProviderModels", args(p));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, c.want);
  }
  EXPECT_EQ(server.RequestCount(), 1u);

  // The model check runs before the key check, and without a stored key the check stops before any
  // request.
  Status st = app.ValidateProviderModel(app.host(), v, " ");
  EXPECT_EQ(st.error().Message(), "model is required before testing provider");
  v.api_key_set = false;
  st = app.ValidateProviderModel(app.host(), v, "m1");
  EXPECT_EQ(st.error().Message(), "API key is required before testing provider");
}

TEST_F(SettingsAppTest, HookStatusFallsBack) {
  App app(Options());
  shell::Bindings b;
  app.Bind(b);
  // No start-up and no file: the default hook status.
  EXPECT_EQ(b.Call("GetHookStatus", "[]").value,
            R"({"enabled":true,"project_config_trusted":false,"events":[]})");
  fx_.WriteRawConfig("hooks: [broken\n");
  shell::CallResult r = b.Call("GetHookStatus", "[]");
  // The broken file does not fail the call: without a stack the defaults are answered.
  EXPECT_TRUE(r.ok);  // never fails: the defaults without a stack
}

// ---------------------------------------------------------------------------------------
// The page's normalised views (testdata/config-view/*.out.json) are what it sends back. The
// host saves such a view and answers it again unchanged: the page and the host apply one set
// of rules to the catalogue and the model section. Host-owned parts differ by design and are
// set aside: the file path and onboarding flag, MCP servers the view does not mention (kept),
// and the memory followers a switched-on memory section derives.
void SetHostOwnedAside(views::ConfigView& v) {
  // Clears the parts the host fills on its own, so only view content is compared.
  v.needs_onboarding = false;
  v.config_path.clear();
  v.tools.mcp.servers.clear();
  if (v.memory && v.memory->enabled) {
    views::MemoryView& m = *v.memory;
    m.dir.clear();
    // These derived memory fields are cleared only when memory is on; with memory off they are
    // compared as sent.
    m.auto_recall = m.auto_write = m.recent_context = m.relationship_index = false;
    m.retrieval_backend.clear();
    m.embedding_provider.clear();
    m.ostrel_endpoint.clear();
  }
}

// What the host answers for a view it saved: entered keys are stored and go back hidden, and
// a view without any model gets the built-in default model when the file is read again.
views::ConfigView HostAnswerFor(views::ConfigView v) {
  // Entered keys come back masked: the model key as "***", provider keys as only a set flag.
  if (!v.model.api_key.empty()) v.model.api_key = "***";
  for (views::ProviderView& p : v.providers.items) {
    if (p.api_key.empty()) continue;
    p.api_key.clear();
    p.api_key_set = true;
  }
  // A view with no model name and no model list gets the built-in default, which the host adds
  // when it reads the file again.
  if (v.model.model.empty() && v.model.models.empty()) {
    v.model.model = std::string(config::kDefaultModel);
    v.model.models = {v.model.model};
  }
  return v;
}

TEST_F(SettingsAppTest, ThePagesNormalisedViewsComeBackUnchanged) {
  fx_.WriteConfig();
  App& app = Started(Options(fx_.FakeSubsystems()));
  auto stack = app.host().stack;
  // Each ".out.json" file in the folder is a normalised view from the page; other files are
  // skipped.
  const std::string dir = std::string(ORVELLO_TESTDATA_DIR) + "/config-view";
  int pairs_seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".out.json")) continue;
    ++pairs_seen;
    SCOPED_TRACE(name);
    Result<views::ConfigView> view = json::Decode<views::ConfigView>(ReadFile(entry.path()));
    ASSERT_TRUE(view.has_value()) << view.error().Message();

    // The running tree holds the secrets the view says are stored.
    config::Config seeded = *stack->cfg();
    // The running tree is seeded with a secret wherever the view says one is stored, so masked
    // values resolve during the save.
    seeded.model.api_key = view->model.api_key == "***" ? "sk-seeded" : "";
    seeded.providers.items.clear();
    for (const views::ProviderView& p : view->providers.items) {
      seeded.providers.items.push_back(
          {.id = p.id, .kind = p.kind, .api_key = p.api_key_set ? "k-" + p.id : ""});
    }
    if (view->memory) {
      seeded.memory.ostrel_token = view->memory->ostrel_token_set ? "t" : "";
      seeded.memory.embedding_api_key = view->memory->embedding_api_key_set ? "e" : "";
      // A switched-on memory section needs its endpoint (kept when the view sends none).
      seeded.memory.ostrel_endpoint = view->memory->enabled ? "https://ostrel.example" : "";
    }
    // The seeded config replaces the running one directly, without touching the file.
    stack->replaceFields([&](runtimeStack::Fields& f) {
      f.cfg = std::make_shared<const config::Config>(seeded);
    });

    Status st = app.SaveConfig(app.host(), *view);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    views::ConfigView got = View(app);
    views::ConfigView want = HostAnswerFor(*view);
    SetHostOwnedAside(got);
    SetHostOwnedAside(want);
    // Indented JSON is compared so a mismatch shows the differing field on its own line.
    EXPECT_EQ(*json::Indent(*json::Encode(got)), *json::Indent(*json::Encode(want)));
  }
  // Exactly four views must be found, so an added or missing file fails the test.
  EXPECT_EQ(pairs_seen, 4);
}

}  // namespace
}  // namespace orvello::desktop
