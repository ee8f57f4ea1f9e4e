/*
 * Drives the desktop App through its bound methods, the way the page calls them, against a fake
 * window and a scripted model endpoint. Each test starts the app with a fresh fixture, calls
 * methods with JSON argument arrays, and checks the answers, the window's events, the registry and
 * the tapes on disk. ModelScript tells title requests apart from turn requests by their body,
 * counts both, and can make either kind fail or hang. TearDown always calls Stop, which joins
 * background tasks, so counts such as title requests are final after it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/sync.h"
#include "desktop/app.h"
#include "desktop/message_road.h"
#include "desktop/test_support.h"
#include "tape/jsonl/store.h"

namespace orvello::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeWindow;
using testsupport::Fixture;

// A deadline for the test's waits, so a missing event ends the test after 120 seconds instead of
// hanging it.
ContextPtr Bounded() { return WithTimeout(Background(), 120s).first; }

// The model endpoint of these tests: title requests (whole answers asking for a chat title)
// and turn requests answered apart, so the order in which a turn and its title ask does not
// matter; turns can be made to hang.
struct ModelScript {
  std::mutex mu;
  std::string title = "\"Rename settings page\"\n";  // guarded by mu
  bool title_fails = false;                          // guarded by mu
  bool turns_hang = false;                           // guarded by mu
  int title_requests = 0;                            // guarded by mu
  int turn_requests = 0;                             // guarded by mu
  OneShot<bool> turn_hanging;

  // One route answers both kinds of request: a body that asks for a chat title gets the title (or
  // a 400 error), and any other body is a turn that either hangs or answers "done" with fixed
  // usage, streamed when the request asked for streaming.
  void Install(testing::FakeOpenAIServer& model) {
    model.Server().Route("POST", "/v1/chat/completions", [this](const testing::RecordedRequest& r) {
      std::lock_guard lock(mu);
      if (r.body.find("Generate a short chat title") != std::string::npos) {
        ++title_requests;
        if (title_fails) return testing::ErrorReply(400, "no titles today");
        return testing::CompletionReply({.content = title});
      }
      ++turn_requests;
      if (turns_hang) {
        // Signals that a turn has reached the model before hanging, so a test can act while the
        // turn is still blocked.
        turn_hanging.Set(true);
        return testing::FakeReply::Hang();
      }
      testing::FakeAnswer answer{.content = "done", .usage = testing::FakeUsage{10, 2, 12}};
      if (r.body.find(R"("stream":true)") != std::string::npos) {
        return testing::StreamReply(answer);
      }
      return testing::CompletionReply(answer);
    });
  }
  int Titles() {
    std::lock_guard lock(mu);
    return title_requests;
  }
};

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.WriteConfig();
    script_.Install(fx_.model);
  }
  void TearDown() override { Stop(); }

  // Builds the app with the fixture's stack options and a no-op background shell stop, binds it
  // and starts it on the fake window; any phase other than "ready" fails the test with the startup
  // error.
  void Start() {
    AppOptions o;
    o.stack = fx_.Options();
    o.stop_background_shell = [](const ContextPtr&) {};
    app_ = std::make_unique<App>(o);
    app_->Bind(b_);
    app_->Startup(window_);
    ASSERT_EQ(app_->StartupStatus().phase, "ready") << app_->StartupError();
  }
  // Shuts the host down and joins its tasks (titles included).
  void Stop() {
    if (!app_ || stopped_) return;
    stopped_ = true;
    app_->Shutdown(window_);
    window_.End();
    EXPECT_TRUE(app_->Finish(10s));
  }

  shell::CallResult Call(std::string_view method, std::string_view args = "[]") {
    return b_.Call(method, args);
  }
  // Calls a method that must succeed and answers its result.
  json Ok(std::string_view method, std::string_view args = "[]") {
    // Fails the current test on a refused call but still answers an empty json value, so the test
    // can go on to its next checks.
    shell::CallResult r = Call(method, args);
    EXPECT_TRUE(r.ok) << method << " " << args << ": " << r.value;
    return r.ok ? json::parse(r.value) : json();
  }
  // Creates a session in the fixture's workspace and answers its id.
  std::string Create() { return Ok("CreateSession", Args(fx_.Workspace())).at("id"); }
  static std::string Args(const json& a) { return json::array({a}).dump(); }
  static std::string Args(const json& a, const json& b) { return json::array({a, b}).dump(); }
  static std::string Args(const json& a, const json& b, const json& c) {
    return json::array({a, b, c}).dump();
  }
  static std::string Args(const json& a, const json& b, const json& c, const json& d) {
    return json::array({a, b, c, d}).dump();
  }

  std::shared_ptr<runtimeStack> Stack() { return app_->host().stack; }
  std::optional<session::RegistryEntry> Entry(const std::string& id) {
    return Stack()->registry()->Get(id);
  }
  // Events of one type ("user.message", "mode.changed", ...) sent as "orvello:event".
  std::vector<json> EventsOfType(const std::string& type) {
    std::vector<json> out;
    for (const auto& [name, value] : window_.Events()) {
      if (name != "orvello:event") continue;
      json e = json::parse(value);
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }
  std::string TapePath(const std::string& id) { return fx_.Tapes() + "/" + id + ".jsonl"; }

  ModelScript script_;  // read by the model endpoint of fx_, so it outlives fx_
  Fixture fx_;
  FakeWindow window_;
  shell::Bindings b_;
  std::unique_ptr<App> app_;
  bool stopped_ = false;
};

TEST_F(SessionsTest, CreateListMoveAndDelete) {
  Start();
  EXPECT_EQ(Ok("DefaultWorkspace"), fx_.Workspace());  // nothing used yet: the configured root
  EXPECT_EQ(Ok("ListSessions"), json::array());

  // Refusals leave no entry: an empty folder, and a folder whose agent cannot be made.
  shell::CallResult empty = Call("CreateSession", R"([""])");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.value, "workspace is required");
  const std::string broken = fx_.dir.Path("broken");
  std::filesystem::create_directories(broken + "/AGENT.md");  // cannot be read as a file
  EXPECT_FALSE(Call("CreateSession", Args(broken)).ok);
  EXPECT_EQ(Ok("ListSessions"), json::array());

  json created = Ok("CreateSession", Args(fx_.Workspace()));
  const std::string id = created.at("id");
  // Ids are 16 lowercase hex digits, and last_activity is a UTC timestamp to the second.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(created.at("title"), "New chat");
  EXPECT_EQ(created.at("message_count"), 0);
  EXPECT_TRUE(std::regex_match(created.at("last_activity").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_TRUE(Stack()->kernel()->HasSession(id));
  EXPECT_EQ(Ok("ListSessions"), json::array({created}));

  // Moving it re-equips the live agent.
  const std::string other = fx_.dir.Path("other");
  std::filesystem::create_directories(other);
  Ok("SetSessionWorkspace", Args(id, other));
  EXPECT_EQ(Entry(id)->workspace, other);
  auto a = std::dynamic_pointer_cast<agent::Agent>(Stack()->kernel()->SessionAgent(id));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Equipped()->workspace, other);
  EXPECT_EQ(Ok("DefaultWorkspace"), other);

  struct Refusal {
    const char* method;
    std::string args;
    const char* want;
  };
  // Each method's answer for an empty id and for an unknown id, plus the pending-request errors
  // passed back from the desktop channel.
  const Refusal refusals[] = {
      {"SetSessionWorkspace", Args("", other), "session id is required"},
      {"SetSessionWorkspace", Args("nope", other), R"(session "nope" not found)"},
      {"DeleteSession", Args(""), "session id is required"},
      {"DeleteSession", Args("nope"), R"(session "nope" not found)"},
      {"CancelCurrentTurn", Args(""), "session id is required"},
      {"CancelCurrentTurn", Args("nope"), R"(session "nope" not found)"},
      {"SendUserMessage", Args("", "hi", "c"), "session id is required"},
      {"SendUserMessage", Args("nope", "hi", "c"), R"(session "nope" not found)"},
      {"GetContextWindowStatus", Args(""), "session id is required"},
      {"GetContextWindowStatus", Args("nope"), R"(session "nope" not found)"},
      {"TogglePlanMode", Args("nope"), R"(session "nope" not found)"},
      {"RunSlashCommand", Args("", "/help"), "session id is required"},
      {"RunSlashCommand", Args(id, "help"), "not a slash command"},
      {"RunSlashCommand", Args("nope", "/help"), R"(session "nope" not found)"},
      {"ConfirmPermission", Args("req-1", true, "once"), R"(permission request "req-1" not pending)"},
      {"RespondQuestion", Args("req-2", json{{"skipped", true}}),
       R"(question request "req-2" not pending)"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(std::string(r.method) + " " + r.args);
    shell::CallResult got = Call(r.method, r.args);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.value, r.want);
  }
  // The folder dialog's own answer comes back as it is.
  EXPECT_EQ(Call("PickDirectory").value, "no dialogs here");
  // Without a running turn, cancelling changes nothing.
  Ok("CancelCurrentTurn", Args(id));
  EXPECT_TRUE(Stack()->kernel()->HasSession(id));
  // An empty id for LoadSession answers an empty history, not an error.
  EXPECT_EQ(Ok("LoadSession", Args("")), json::array());

  Ok("DeleteSession", Args(id));
  EXPECT_EQ(Ok("ListSessions"), json::array());
  EXPECT_FALSE(Stack()->kernel()->HasSession(id));
}

// A turn still waiting for the model when its session is deleted must not write its tape back,
// or the next rebuild of the list would bring the session back as "Recovered".
TEST_F(SessionsTest, DeleteWhileATurnBlocksInTheModelLeavesNoTape) {
  script_.turns_hang = true;
  Start();
  const std::string id = Create();
  Ok("SendUserMessage", Args(id, "hi", "local-1"));
  // Waits until the turn is blocked inside the model; the user message is already on the tape by
  // then.
  ASSERT_TRUE(script_.turn_hanging.Wait(Bounded()));
  ASSERT_TRUE(std::filesystem::exists(TapePath(id)));

  Ok("DeleteSession", Args(id));
  EXPECT_FALSE(std::filesystem::exists(TapePath(id)));
  Stop();
  // Checked again after Stop, because a turn that ended during shutdown would be the one to write
  // the tape back.
  EXPECT_FALSE(std::filesystem::exists(TapePath(id)));
  auto registry = session::Registry::New(fx_.Tapes());
  ASSERT_TRUE(registry.has_value());
  auto store = tape::jsonl::NewStore(fx_.Tapes());
  // A registry rebuilt from the tape directory would list any leftover tape as a recovered
  // session; it must come back empty.
  ASSERT_TRUE((*registry)->Rebuild(*store, fx_.Workspace()).has_value());
  EXPECT_TRUE((*registry)->List().empty());
}

TEST_F(SessionsTest, TheFirstMessageIsEchoedCountedAndTitled) {
  Start();
  const std::string id = Create();
  Ok("SendUserMessage", Args(id, "Please rename the settings page", "local-1"));
  // The title arrives only after the rename, through its own event; waiting for its text makes the
  // title, the entry and the count checks below deterministic.
  ASSERT_TRUE(window_.WaitForEvent(Bounded(), "Rename settings page"));
  std::vector<std::pair<std::string, std::string>> titles;
  for (const auto& e : window_.Events()) {
    if (e.first == "orvello:session-title") titles.push_back(e);
  }
  ASSERT_EQ(titles.size(), 1u);
  EXPECT_EQ(json::parse(titles[0].second),
            (json{{"session_id", id}, {"title", "Rename settings page"}}));
  EXPECT_EQ(Entry(id)->title, "Rename settings page");
  EXPECT_EQ(Entry(id)->message_count, 1);

  auto echoes = EventsOfType("user.message");
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_NE(echoes[0].dump().find("Please rename the settings page"), std::string::npos);

  // The stored message carries the window's id and the workspace.
  ASSERT_TRUE(window_.WaitForEvent(Bounded(), "done"));
  json history = Ok("LoadSessionWithStatus", Args(id));
  ASSERT_GE(history.at("messages").size(), 1u);
  EXPECT_EQ(history["messages"][0]["role"], "user");
  EXPECT_TRUE(std::regex_match(history["messages"][0]["id"].get<std::string>(),
                               std::regex("ui-[0-9]+")));
  auto stored = tape::jsonl::NewStore(fx_.Tapes())->Load(Background(), id);
  ASSERT_TRUE(stored.has_value());
  std::string user_line;
  for (const auto& e : *stored) {
    if (e.payload.find(R"("role":"user")") != std::string::npos) user_line = e.payload;
  }
  json user = json::parse(user_line);
  EXPECT_EQ(user["client_message_id"], "local-1");
  EXPECT_EQ(user["metadata"]["workspace"], fx_.Workspace());
  EXPECT_EQ(user["channel"], "desktop");
  EXPECT_EQ(user["chat_id"], Entry(id)->chat_id);

  Stop();
  // Stop joins the title task, so this count is final: one title request for one first message.
  EXPECT_EQ(script_.Titles(), 1);
}

TEST_F(SessionsTest, AFailedTitleIsNeverTriedAgain) {
  script_.title_fails = true;
  Start();
  const std::string id = Create();
  Ok("SendUserMessage", Args(id, "first", "c1"));
  // The first message costs two requests, its turn and its failed title; the second costs only its
  // turn, so three in total.
  ASSERT_TRUE(fx_.model.Server().WaitForRequests(2, 60s));  // the turn and its title
  Ok("SendUserMessage", Args(id, "second", "c2"));
  ASSERT_TRUE(fx_.model.Server().WaitForRequests(3, 60s));
  Stop();
  EXPECT_EQ(script_.Titles(), 1);
  auto registry = session::Registry::New(fx_.Tapes());
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ((*registry)->Get(id)->title, "New chat");
  // The title stays at its default while both messages were counted, read back from a registry
  // opened fresh on the tapes.
  EXPECT_EQ((*registry)->Get(id)->message_count, 2);
}

TEST_F(SessionsTest, ConcurrentSendsToASessionWithoutAgentMakeOneAgent) {
  Start();
  // Made in the registry directly, so the session has an entry but no agent and every send must
  // register one.
  auto created = Stack()->registry()->Create(fx_.Workspace(), "New chat");
  ASSERT_TRUE(created.has_value());
  const std::string id = created->id;
  ASSERT_FALSE(Stack()->kernel()->HasSession(id));
  std::vector<shell::CallResult> results(4);
  {
    // The jthreads join at the end of this block, so all four results are set before they are
    // checked.
    std::vector<std::jthread> senders;
    for (size_t i = 0; i < results.size(); ++i) {
      senders.emplace_back([&, i] {
        results[i] = Call("SendUserMessage", Args(id, "hello " + std::to_string(i), ""));
      });
    }
  }
  for (const auto& r : results) EXPECT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(Stack()->kernel()->HasSession(id));
}

TEST_F(SessionsTest, AttachmentsAreCheckedBeforeAnythingReachesTheAgent) {
  Start();
  const std::string id = Create();
  json attachment = {{"name", "a.txt"},      {"path", "/tmp/a.txt"}, {"size", 1000},
                     {"mime_type", "text/plain"}, {"content", "hi"}, {"encoding", "utf-8"},
                     {"confirmed", false},   {"supported", true}};
  shell::CallResult refused = Call("SendUserMessageWithAttachments",
                                   Args(id, "look", "c1", json::array({attachment})).c_str());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, R"(attachment "a.txt" must be confirmed before sending)");
  EXPECT_EQ(Ok("LoadSession", Args(id)), json::array());

  attachment["confirmed"] = true;
  // Whitespace-only text with a confirmed attachment turns into the fixed attachment-only text.
  Ok("SendUserMessageWithAttachments", Args(id, "  \n", "c2", json::array({attachment})));
  ASSERT_TRUE(window_.WaitForEvent(Bounded(), "done"));
  json history = Ok("LoadSession", Args(id));
  ASSERT_GE(history.size(), 1u);
  // The stored history shows the display text: the fixed text followed by a summary line of one
  // file, a.txt, 1000 B.
  EXPECT_EQ(history[0]["content"], "请参考附件内容。\n\n附件：1 个文件，a.txt（总计 1000 B）");
  // The model got the fixed text (the display text is for the page only).
  bool asked = false;
  for (const auto& r : fx_.model.Requests()) {
    if (r.body.find("请参考附件内容。") != std::string::npos) asked = true;
    // No request body may contain the summary line, so the model sees only the fixed text.
    EXPECT_EQ(r.body.find("附件："), std::string::npos);
  }
  EXPECT_TRUE(asked);
}

TEST_F(SessionsTest, PermissionScopeIsCheckedBeforeReadiness) {
  AppOptions o;
  o.stack = fx_.Options();
  // The app is bound but never started, so every method that needs readiness is refused.
  App app(o);
  shell::Bindings b;
  app.Bind(b);
  shell::CallResult bad = b.Call("ConfirmPermission", std::string_view(R"(["r", true, "always"])"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, R"(invalid scope "always", want once or session)");
  EXPECT_EQ(b.Call("ConfirmPermission", std::string_view(R"(["r", true, "session"])")).value, "desktop is not ready");
  // Listing commands needs nothing: before start-up it offers the built-in skills.
  shell::CallResult commands = b.Call("ListSlashCommands", std::string_view("[]"));
  ASSERT_TRUE(commands.ok);
  json rows = json::parse(commands.value);
  ASSERT_FALSE(rows.empty());
  // The first row is help with its alias "?", and the third has no aliases at all, which comes out
  // as null.
  EXPECT_EQ(rows[0], (json{{"name", "help"}, {"aliases", {"?"}}, {"args", ""}, {"desc", "List commands"}}));
  EXPECT_EQ(rows[2]["aliases"], nullptr);
  bool brainstorm = false;
  for (const json& row : rows) {
    EXPECT_NE(row["name"], "plan");
    if (row["name"] == "brainstorm") brainstorm = true;
  }
  EXPECT_TRUE(brainstorm);
}

TEST_F(SessionsTest, PlanModeTogglesOnlyThroughItsOwnMethod) {
  Start();
  const std::string id = Create();
  // The first toggle answers "plan"; the mode.changed event is already in the window's list when
  // the answer arrives.
  EXPECT_EQ(Ok("TogglePlanMode", Args(id)), "plan");
  // The event is out before the answer.
  auto changes = EventsOfType("mode.changed");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_NE(changes[0].dump().find(R"("mode":"plan")"), std::string::npos);
  EXPECT_EQ(changes[0].dump().find("turn_id"), std::string::npos);

  // /plan only answers that it is disabled and leaves the mode as it was, so the next toggle gives
  // "code".
  EXPECT_EQ(Ok("RunSlashCommand", Args(id, "/plan")),
            (json{{"output", "Plan mode is disabled in the desktop app for now.\n"},
                  {"close_session", false},
                  {"submitted_message", ""}}));
  EXPECT_EQ(Ok("TogglePlanMode", Args(id)), "code");
  EXPECT_EQ(EventsOfType("mode.changed").size(), 2u);
}

TEST_F(SessionsTest, SlashCommands) {
  Start();
  const std::string id = Create();

  // Surrounding spaces and upper case still parse as /help.
  json help = Ok("RunSlashCommand", Args(id, "  /HELP  "));
  const std::string out = help.at("output");
  EXPECT_EQ(out.rfind("Available commands:\n  /help, /?", 0), 0u) << out;
  EXPECT_NE(out.find("\n  /exit, /q, /quit      Exit the REPL or close the session tab\n"),
            std::string::npos);
  EXPECT_EQ(out.find("/plan"), std::string::npos);
  EXPECT_EQ(out.back(), '\n');

  // A skill command submits the activation text; the page shows only the request, and no echo
  // comes back for it; the message is stored and counted all the same.
  json skill = Ok("RunSlashCommand", Args(id, "/brainstorm a new onboarding flow"));
  EXPECT_EQ(skill.at("submitted_message"), "a new onboarding flow");
  EXPECT_FALSE(skill.at("close_session"));
  ASSERT_TRUE(window_.WaitForEvent(Bounded(), "done"));
  EXPECT_TRUE(EventsOfType("user.message").empty());
  EXPECT_EQ(Entry(id)->message_count, 1);
  json history = Ok("LoadSession", Args(id));
  ASSERT_GE(history.size(), 1u);
  EXPECT_EQ(history[0]["content"], "a new onboarding flow");

  // quit closes the session's agent; the entry and the tape stay, and without an agent the
  // runner has no provider to compact with.
  EXPECT_EQ(Ok("RunSlashCommand", Args(id, "/quit")),
            (json{{"output", ""}, {"close_session", true}, {"submitted_message", ""}}));
  EXPECT_FALSE(Stack()->kernel()->HasSession(id));
  EXPECT_TRUE(Entry(id).has_value());
  // After /quit there is no live agent, so the runner has no provider and /compact fails with the
  // runner's own message.
  shell::CallResult compact = Call("RunSlashCommand", Args(id, "/compact"));
  EXPECT_FALSE(compact.ok);
  EXPECT_EQ(compact.value, "compact: provider is not configured");
  shell::CallResult unknown = Call("RunSlashCommand", Args(id, "/frobnicate"));
  EXPECT_EQ(unknown.value, "unknown command: /frobnicate");
}

TEST_F(SessionsTest, WindowStatusAndCompaction) {
  // The session is written to the tapes before start-up, so it exists with history but without an
  // agent until the status call registers one.
  const std::string id = fx_.StoreSession(fx_.Workspace());
  Start();
  json status = Ok("GetContextWindowStatus", Args(id));
  EXPECT_EQ(status.at("model"), "test-model");
  // The keys in their order, on the raw text.
  const std::string raw = Call("GetContextWindowStatus", Args(id)).value;
  EXPECT_TRUE(std::regex_match(
      raw, std::regex(R"(\{"model":"test-model","context_window":\d+,"used_tokens":\d+,)"
                      R"("remaining_tokens":\d+,"remaining_percent":[0-9.e-]+,)"
                      R"("usable_input_tokens":\d+,"threshold_tokens":\d+,)"
                      R"("auto_compact_enabled":(true|false),"estimated":(true|false),)"
                      R"("state":"\w+"\})")))
      << raw;

  json compacted = Ok("CompactSession", Args(id, "the API"));
  const std::string output = compacted.at("output");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(output, m,
                               std::regex(R"(History compacted: (\d+) -> (\d+) context tokens\.)")))
      << output;
  // The numbers in the output line must match the used_tokens of the before and after statuses.
  EXPECT_EQ(std::stoll(m[1]), compacted["before"]["used_tokens"].get<int64_t>());
  EXPECT_EQ(std::stoll(m[2]), compacted["after"]["used_tokens"].get<int64_t>());
  EXPECT_EQ(compacted["before"]["model"], "test-model");
}

}  // namespace
}  // namespace orvello::desktop
