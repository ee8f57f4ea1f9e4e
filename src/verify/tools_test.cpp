/*
 * Exercises the verification tools end to end through a real shell runner and JSON store in a
 * sandbox, then the placeholders, the shell classifier, the command summary and the permission
 * assessment of single calls. Fixture wires store, runner and manager over the sandbox and uses a
 * fake channel as the event sink; Call goes through Manager::RunVerifyTool with the turn as task
 * id. Envelope parses each answer and checks that its ok flag, error message and recoverability
 * agree with the RunResult. Each case builds a new Fixture, so the store and the recorded events
 * start empty.
 */
#include "verify/tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "channel/channel.h"
#include "testing/fake_channel.h"
#include "tools/registry.h"
#include "verify/runner.h"
#include "verify/store.h"
#include "verify/test_support.h"

namespace orvello::verify {
namespace {

using testing::FakeChannel;
using testsupport::Exists;
using testsupport::Sandbox;

struct Fixture {
  Fixture() {
    // Done in the constructor body because the runner needs the store and the manager needs the
    // runner; all members are initialized, in declaration order, before this body runs.
    runner = NewShellRunner(box.ws(), Duration::zero(), store);
    manager = NewManager(store, runner, box.ws(), 3);
  }
  Sandbox box;
  // This initializer reads box, which works only because box is declared above store.
  std::shared_ptr<JSONStore> store = NewJSONStore(box.store());
  std::shared_ptr<ShellRunner> runner;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<FakeChannel> channel = FakeChannel::New("desktop", FakeChannel::kEvents);
  // The same channel seen as an EventSink, so Events() reads back what the tools sent to sink; a
  // test may swap sink for another object.
  std::shared_ptr<channel::EventSink> sink = std::dynamic_pointer_cast<channel::EventSink>(channel);

  tools::RunResult Call(const std::string& name, const nlohmann::json& args,
                        const std::string& turn = "turn-1") {
    // Args go in as dumped JSON text, which the tools decode themselves; the turn doubles as task
    // id and the call id is fixed.
    return manager->RunVerifyTool(Background(), sink, nullptr, turn,
                                  {.id = "call-1", .name = name, .args = args.dump()});
  }

  // Each event as {type, parent_id, payload}.
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : channel->Events()) {
      // Both the parsed payload and the raw text are kept: raw lets a test pin exact member order
      // and the absence of members, which a parsed comparison would not catch.
      out.push_back({{"type", e.type},
                     {"id", e.id},
                     {"parent_id", e.parent_id},
                     {"payload", nlohmann::json::parse(e.payload)},
                     {"raw", e.payload}});
    }
    return out;
  }
};

nlohmann::json Envelope(const tools::RunResult& r) {
  // Parsing without exceptions yields a discarded value on bad text, which the next check reports
  // along with the text instead of throwing.
  nlohmann::json env = nlohmann::json::parse(r.text, nullptr, false);
  EXPECT_FALSE(env.is_discarded()) << r.text;
  // A missing ok member counts as false, so an answer without it must be a failure.
  EXPECT_EQ(r.failed(), !env.value("ok", false)) << r.text;
  // Only failures with an error member are checked further: its message must equal the RunResult's
  // error and it must be marked recoverable.
  if (r.failed() && env.contains("error")) {
    EXPECT_EQ(r.error->Message(), env["error"]["message"]);
    EXPECT_TRUE(env["error"]["recoverable"].get<bool>());
  }
  return env;
}

// One passing and one failing command both go through create then run; the failing one still
// returns the full case data, with status failed.
TEST(VerifyToolTest, CreatesRunsAndReportsTheCase) {
  struct Case {
    std::string command;
    std::string summary;
    std::string status;
  } cases[] = {
      {"echo fine", "verification passed", "passed"},
      {"echo broken >&2; exit 1", "verification failed", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Fixture f;
    auto r =
        f.Call("verify", {{"kind", "shell"}, {"command", c.command}, {"target_files", {"a.go"}}});
    nlohmann::json env = Envelope(r);
    EXPECT_EQ(env["summary"], c.summary);
    EXPECT_FALSE(env["truncated"].get<bool>());
    const nlohmann::json& data = env["data"];
    const std::string id = data["id"];
    EXPECT_EQ(data["task_id"], "turn-1");
    EXPECT_EQ(data["status"], c.status);
    EXPECT_TRUE(data["required"].get<bool>());
    EXPECT_EQ(data["target_files"], nlohmann::json({"a.go"}));
    // The case records the manager's current revision at creation.
    EXPECT_EQ(data["workspace_revision"], f.manager->CurrentRevision(Background()));
    // The first attempt's input holds only command and target_files, not kind.
    EXPECT_EQ(data["attempts"][0]["input"],
              nlohmann::json({{"command", c.command}, {"target_files", {"a.go"}}}));
    // The data is the stored record, member for member.
    EXPECT_EQ(data, nlohmann::json::parse(*EncodeCaseFile(*f.store->GetCase(Background(), id))));

    auto events = f.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["type"], "verify.case.created");
    EXPECT_EQ(events[1]["type"], "verify.case.run");
    // The created event reports status created even when the run ends failed, and its raw text
    // shows members sorted by name and no error member.
    EXPECT_EQ(events[0]["raw"],
              R"({"case_id":")" + id + R"(","status":"created","task_id":"turn-1"})");
    EXPECT_EQ(events[1]["payload"],
              nlohmann::json({{"case_id", id}, {"status", c.status}, {"task_id", "turn-1"}}));
    for (const auto& e : events) {
      // Events carry no id of their own.
      EXPECT_EQ(e["id"], "");
      EXPECT_EQ(e["parent_id"], "turn-1");
    }
  }
}

// Decoding failures (tool.invalid_args) and verify's unsupported kind send no event, while failed
// create and run steps send their event with only an error. Each case gives details as null when
// the error has none, and events as type plus raw payload.
TEST(VerifyToolTest, Failures) {
  struct Case {
    std::string name;
    std::string tool;
    nlohmann::json args;
    std::string summary;
    std::string code;
    std::string message;
    nlohmann::json details;
    std::vector<std::string> events;  // type and payload
  } cases[] = {
      {"verify: unsupported kind",
       "verify",
       {{"kind", "browser"}, {"command", "ls"}},
       "verification failed",
       "verify.unsupported_kind",
       "unsupported verify kind \"browser\"",
       {{"kind", "browser"}},
       {}},
      {"verify: blank command",
       "verify",
       {{"kind", "shell"}, {"command", "  "}},
       "verification failed",
       "verify.create_failed",
       "command is required",
       nullptr,
       {R"(verify.case.created {"error":"command is required"})"}},
      {"verify: bad arguments",
       "verify",
       {{"kind", "shell"}, {"command", 5}},
       "verification failed",
       "tool.invalid_args",
       "json: cannot unmarshal number into field command of type string",
       nullptr,
       {}},
      {"run: blank id",
       "run_verify_case",
       {{"case_id", "  "}},
       "run verification case failed",
       "tool.invalid_args",
       "case_id is required",
       nullptr,
       {}},
      {"run: unknown id",
       "run_verify_case",
       {{"case_id", "vc_none"}},
       "run verification case failed",
       "verify.run_failed",
       "read verify case: open <store>/cases/vc_none.json: no such file or directory",
       {{"case_id", "vc_none"}},
       {R"(verify.case.run {"error":"read verify case: open <store>/cases/vc_none.json: no such file or directory"})"}},
      {"run: bad id",
       "run_verify_case",
       {{"case_id", "../x"}},
       "run verification case failed",
       "verify.run_failed",
       "invalid id \"../x\"",
       {{"case_id", "../x"}},
       {R"(verify.case.run {"error":"invalid id \"../x\""})"}},
      {"read: unknown id",
       "read_verify_case",
       {{"case_id", "vc_none"}},
       "read verification case failed",
       "verify.read_failed",
       "read verify case: open <store>/cases/vc_none.json: no such file or directory",
       {{"case_id", "vc_none"}},
       {}},
      {"read: missing id",
       "read_verify_case",
       nlohmann::json::object(),
       "read verification case failed",
       "tool.invalid_args",
       "case_id is required",
       nullptr,
       {}},
      {"create: unknown kind",
       "create_verify_case",
       {{"task_id", "t"}, {"kind", "browser"}, {"input", {{"command", "ls"}}}},
       "create verification case failed",
       "verify.create_failed",
       "unknown verify kind \"browser\"",
       nullptr,
       {R"(verify.case.created {"error":"unknown verify kind \"browser\""})"}},
      {"excerpt: unknown artifact",
       "read_verify_artifact_excerpt",
       {{"artifact_id", "va_none"}},
       "read verification artifact failed",
       "verify.artifact_read_failed",
       "open <store>/artifacts/va_none.txt: no such file or directory",
       {{"artifact_id", "va_none"}},
       {}},
      {"list: bad task id",
       "list_verify_cases",
       {{"task_id", 1}},
       "list verification cases failed",
       "tool.invalid_args",
       "json: cannot unmarshal number into field task_id of type string",
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Replaces every <store> with the sandbox store path; the loop searches again after each
    // replacement until none is left.
    auto fill = [&](std::string s) {
      for (size_t at; (at = s.find("<store>")) != std::string::npos;)
        s.replace(at, 7, f.box.store());
      return s;
    };
    nlohmann::json env = Envelope(f.Call(c.tool, c.args));
    EXPECT_FALSE(env["ok"].get<bool>());
    EXPECT_EQ(env["summary"], c.summary);
    EXPECT_EQ(env["error"]["code"], c.code);
    EXPECT_EQ(env["error"]["message"], fill(c.message));
    // An absent details member is read as null so it compares equal to the cases' nullptr.
    EXPECT_EQ(env["error"].contains("details") ? env["error"]["details"] : nlohmann::json(nullptr),
              c.details);
    std::vector<std::string> events;
    for (const auto& e : f.Events())
      events.push_back(e["type"].get<std::string>() + " " + e["raw"].get<std::string>());
    std::vector<std::string> want;
    for (const std::string& e : c.events) want.push_back(fill(e));
    EXPECT_EQ(events, want);
    // Failed verify and create calls must leave the store without a cases directory, showing
    // nothing was written.
    if (c.tool == "verify" || c.tool == "create_verify_case") {
      EXPECT_FALSE(Exists(f.box.store() + "/cases"));
    }
  }
}

// These answers carry empty text and only an error: create arguments that are not a JSON object,
// an unknown tool name and an absent manager; the last row shows the manager check comes before
// the name check.
TEST(VerifyToolTest, AnswersWithoutEnvelope) {
  Fixture f;
  struct Case {
    std::string name;
    Manager* manager;
    std::string tool;
    std::string args;
    std::string error;
  } cases[] = {
      {"create: arguments not an object", f.manager.get(), "create_verify_case", "[1]",
       "json: cannot unmarshal array into value of type object"},
      {"create: not JSON", f.manager.get(), "create_verify_case", "{",
       "unexpected end of JSON input"},
      {"unknown tool", f.manager.get(), "bash", "{}", "unknown verify tool \"bash\""},
      {"absent manager", nullptr, "verify", R"({"kind":"shell","command":"ls"})",
       "verify manager is not configured"},
      {"absent manager, unknown tool", nullptr, "bash", "{}", "verify manager is not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The free function is called directly so a null manager can be passed.
    auto r = RunVerifyTool(c.manager, Background(), f.sink, "turn-1",
                           {.id = "1", .name = c.tool, .args = c.args});
    EXPECT_EQ(r.text, "");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Message(), c.error);
  }
  // None of these answers sends an event.
  EXPECT_TRUE(f.channel->Events().empty());
}

// Creates a case for task-9 during turn-1, then lists, runs twice, reads it and reads its stdout
// artifact, the step-by-step path the model can take instead of verify.
TEST(VerifyToolTest, ManageCasesByHand) {
  Fixture f;
  // Created for another task, not run; required defaults to true.
  nlohmann::json created = Envelope(f.Call(
      "create_verify_case",
      {{"task_id", "task-9"}, {"kind", "shell"}, {"input", {{"command", "printf 0123456789"}}}}));
  EXPECT_EQ(created["summary"], "created verification case");
  const std::string id = created["data"]["id"];
  EXPECT_EQ(created["data"]["task_id"], "task-9");
  EXPECT_EQ(created["data"]["status"], "created");
  EXPECT_TRUE(created["data"]["required"].get<bool>());

  nlohmann::json listed = Envelope(f.Call("list_verify_cases", {{"task_id", "task-9"}}));
  EXPECT_EQ(listed["summary"], "listed verification cases");
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["id"], id);
  // An empty task id lists an empty array rather than failing.
  EXPECT_EQ(Envelope(f.Call("list_verify_cases", {{"task_id", ""}}))["data"],
            nlohmann::json::array());

  nlohmann::json ran = Envelope(f.Call("run_verify_case", {{"case_id", id}}));
  EXPECT_EQ(ran["summary"], "verification passed");
  // A final case comes back unchanged and the event still goes out.
  nlohmann::json again = Envelope(f.Call("run_verify_case", {{"case_id", id}}));
  EXPECT_EQ(again["summary"], "verification passed");
  EXPECT_EQ(again["data"], ran["data"]);

  // The upper-case key is still read as case_id, so argument keys match without regard to letter
  // case.
  nlohmann::json read = Envelope(f.Call("read_verify_case", {{"CASE_ID", id}}));
  EXPECT_EQ(read["summary"], "read verification case");
  EXPECT_EQ(read["data"], ran["data"]);

  const std::string artifact = ran["data"]["attempts"][0]["artifacts"]["stdout"];
  // printf wrote ten bytes; max_bytes 4 keeps 0123, appends a truncation marker line and sets
  // truncated, while leaving max_bytes out returns all ten bytes untruncated.
  nlohmann::json excerpt = Envelope(
      f.Call("read_verify_artifact_excerpt", {{"artifact_id", artifact}, {"max_bytes", 4}}));
  EXPECT_EQ(excerpt["summary"], "read verification artifact");
  EXPECT_EQ(excerpt["data"],
            nlohmann::json({{"artifact_id", artifact}, {"text", "0123\n[artifact truncated]"}}));
  EXPECT_TRUE(excerpt["truncated"].get<bool>());
  nlohmann::json whole =
      Envelope(f.Call("read_verify_artifact_excerpt", {{"artifact_id", artifact}}));
  EXPECT_EQ(whole["data"]["text"], "0123456789");
  EXPECT_FALSE(whole["truncated"].get<bool>());

  std::vector<std::string> types;
  // Events carry the case's task id, task-9, while parent_id stays the turn id.
  for (const auto& e : f.Events()) {
    types.push_back(e["type"]);
    EXPECT_EQ(e["parent_id"], "turn-1");
    EXPECT_EQ(e["payload"]["task_id"], "task-9");
  }
  EXPECT_EQ(types, (std::vector<std::string>{"verify.case.created", "verify.case.run",
                                             "verify.case.run"}));
}

// A surface that refuses every event.
class ClosedSink final : public channel::EventSink {
 public:
  std::string Name() const override { return "closed"; }
  Status Send(const ContextPtr&, const types::Message&) override { return Ok(); }
  Status Start(const ContextPtr&, std::shared_ptr<types::MessageQueue>) override { return Ok(); }
  Status Stop(const ContextPtr&) override { return Ok(); }
  Status AgentEvent(const ContextPtr&, const agent::event::AgentEvent&) override {
    ++refused;
    return Fail(kClosed);
  }
  int refused = 0;
};

TEST(VerifyToolTest, SinkFailureDoesNotStopTheCall) {
  Fixture f;
  auto closed = std::make_shared<ClosedSink>();
  f.sink = closed;
  nlohmann::json env =
      Envelope(f.Call("verify", {{"kind", "shell"}, {"command", "true"}, {"required", false}}));
  EXPECT_EQ(env["summary"], "verification passed");
  EXPECT_FALSE(env["data"]["required"].get<bool>());
  // Two refusals show the run event was still attempted after the created event failed, and the
  // call answered as if delivery had worked.
  EXPECT_EQ(closed->refused, 2);

  // Without a sink nothing is emitted, and the call still runs.
  auto r =
      f.manager->RunVerifyTool(Background(), nullptr, nullptr, "turn-1",
                               {.name = "verify", .args = R"({"kind":"shell","command":"true"})"});
  EXPECT_FALSE(r.failed()) << r.text;
}

// Placeholders made with no manager still register and report name, description, permission class
// and schema; create_verify_case has an empty class. Each schema lists its required members and
// forbids extra ones, and each Run fails with the same error.
TEST(VerifyPlaceholderTest, Metadata) {
  struct Case {
    std::string name;
    std::string permission_class;
    std::vector<std::string> required;
  } cases[] = {
      {"verify", "shell_write", {"kind", "command"}},
      {"create_verify_case", "", {"task_id", "kind", "input"}},
      {"run_verify_case", "shell_write", {"case_id"}},
      {"list_verify_cases", "read_workspace", {"task_id"}},
      {"read_verify_case", "read_workspace", {"case_id"}},
      {"read_verify_artifact_excerpt", "read_workspace", {"artifact_id"}},
  };
  // An absent manager hands out the placeholders too.
  std::shared_ptr<Manager> none;
  tools::Registry registry = tools::NewRegistry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools::ToolPtr tool = NewPlaceholder(c.name, none);
    ASSERT_NE(tool, nullptr);
    ASSERT_TRUE(registry.Register(tool));
    EXPECT_EQ(tool->Name(), c.name);
    // The registry's default class for the name must equal the class in the tool's metadata.
    EXPECT_EQ(tools::DefaultPermissionClassForName(c.name), c.permission_class);
    auto* meta = dynamic_cast<tools::MetadataTool*>(tool.get());
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->Metadata(), (tools::ToolMetadata{.name = c.name,
                                                     .description = tool->Description(),
                                                     .permission_class = c.permission_class}));
    nlohmann::json schema = nlohmann::json::parse(tool->Schema());
    EXPECT_EQ(schema["required"], nlohmann::json(c.required));
    EXPECT_FALSE(schema["additionalProperties"].get<bool>());
    auto run = tool->Run(Background(), "{}");
    EXPECT_EQ(run.text, "");
    EXPECT_EQ(run.error->Message(), "verify tools must be handled by the active runtime");
  }
  EXPECT_EQ(NewPlaceholder("bash", none), nullptr);
  // Assessing a list call through the registry gives the fixed read_workspace class and the bare
  // tool name as summary.
  auto list = registry.Assess("list_verify_cases", "{}");
  EXPECT_EQ(*list, (tools::PermissionAssessment{.permission_class = "read_workspace",
                                                .summary = "list_verify_cases"}));
}

// Upper-case GIT LOG still counts as reading, so words are compared without regard to case; a bare
// git with no subcommand is shell_write, as are reading commands that chain, pipe, substitute or
// take options that delete, execute or write.
TEST(VerifyPlaceholderTest, ClassifyVerifyShell) {
  struct Case {
    std::string command;
    std::string want;
  } cases[] = {
      {"", "shell_read"},
      {"git status", "shell_read"},
      {"GIT LOG -5", "shell_read"},
      {"git", "shell_write"},
      {"git commit -m x", "shell_write"},
      {"rm -rf build", "destructive"},
      {"gh pr view", "shared_state"},
      {"cat a.txt > b.txt", "shell_write"},
      {"sed -i s/a/b/ f", "shell_write"},
      {"go test ./...", "shell_write"},
      {"ls -la", "shell_read"},
      // What the first word alone would call reading, but chains, pipes, substitutions or
      // options that write or run things.
      {"ls; rm -rf ~", "shell_write"},
      {"cat x | sh", "shell_write"},
      {"grep x $(id)", "shell_write"},
      {"find . -delete", "shell_write"},
      {"find . -exec touch x {} +", "shell_write"},
      {"ls && curl example.com", "shell_write"},
      {"git diff --output=x", "shell_write"},
      {"rg --pre=sh x", "shell_write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(classifyVerifyShell(c.command), c.want);
  }
}

// Whitespace only gives shell; 80 bytes are kept whole, while 100 become 77 bytes plus three dots,
// 80 bytes in all.
TEST(VerifyPlaceholderTest, SummarizeCommand) {
  EXPECT_EQ(summarizeCommand("  \t"), "shell");
  EXPECT_EQ(summarizeCommand(" make test "), "make test");
  EXPECT_EQ(summarizeCommand(std::string(80, 'a')), std::string(80, 'a'));
  EXPECT_EQ(summarizeCommand(std::string(100, 'a')), std::string(77, 'a') + "...");
  // A character across byte 77 is left out whole.
  std::string wide = std::string(76, 'a') + "é" + std::string(20, 'b');
  EXPECT_EQ(summarizeCommand(wide), std::string(76, 'a') + "...");
}

TEST(VerifyPlaceholderTest, ClassifyCalls) {
  Fixture f;
  // Stores a shell case for task t straight through the manager without running it and returns its
  // id, so run_verify_case calls have a stored command to read.
  auto stored = [&](const std::string& command) {
    return f.manager
        ->CreateCase(Background(), "t", "shell", *json::Encode(ShellInput{.command = command}),
                     true, "r", {})
        ->id;
  };
  const std::string rm_id = stored("rm -rf build");
  const std::string test_id = stored("go test ./...");
  std::shared_ptr<Manager> none;
  // shell_write and destructive assessments ask for confirmation, shell_read does not. verify
  // classifies the command in its own arguments and lists target_files as affected paths;
  // undecodable args leave an empty command, hence shell_read and summary shell. run_verify_case
  // classifies the stored command; when the case cannot be read or there is no manager it falls
  // back to shell_write with name and id as summary, and a blank id leaves only the name.
  struct Case {
    std::string name;
    tools::ToolPtr tool;
    std::string args;
    tools::PermissionAssessment want;
  } cases[] = {
      {"verify",
       f.manager->Tool("verify"),
       R"({"kind":"shell","command":"cat x | sh","target_files":["a.go"]})",
       {.permission_class = "shell_write",
        .reason = "run verification command",
        .affected_paths = {"a.go"},
        .confirm = true,
        .summary = "verify: cat x | sh"}},
      {"verify, reading command",
       f.manager->Tool("verify"),
       R"({"command":"git status"})",
       {.permission_class = "shell_read",
        .reason = "run verification command",
        .summary = "verify: git status"}},
      {"verify, undecodable",
       f.manager->Tool("verify"),
       "{",
       {.permission_class = "shell_read",
        .reason = "run verification command",
        .summary = "verify: shell"}},
      {"run: the stored command is shown",
       f.manager->Tool("run_verify_case"),
       R"({"case_id":")" + test_id + R"("})",
       {.permission_class = "shell_write",
        .reason = "run verification command",
        .confirm = true,
        .summary = "run_verify_case: go test ./..."}},
      {"run: a destructive stored command",
       f.manager->Tool("run_verify_case"),
       R"({"case_id":")" + rm_id + R"("})",
       {.permission_class = "destructive",
        .reason = "run verification command",
        .confirm = true,
        .summary = "run_verify_case: rm -rf build"}},
      {"run: no such case",
       f.manager->Tool("run_verify_case"),
       R"({"case_id":"vc_none"})",
       {.permission_class = "shell_write",
        .reason = "run verification command",
        .confirm = true,
        .summary = "run_verify_case vc_none"}},
      {"run: blank id",
       f.manager->Tool("run_verify_case"),
       R"({"case_id":" "})",
       {.permission_class = "shell_write",
        .reason = "run verification command",
        .confirm = true,
        .summary = "run_verify_case"}},
      {"run: no manager",
       NewPlaceholder("run_verify_case", none),
       R"({"case_id":")" + test_id + R"("})",
       {.permission_class = "shell_write",
        .reason = "run verification command",
        .confirm = true,
        .summary = "run_verify_case " + test_id}},
      {"read: fixed class",
       f.manager->Tool("read_verify_case"),
       R"({"case_id":"x"})",
       {.permission_class = "read_workspace", .summary = "read_verify_case"}},
      {"create: no class",
       f.manager->Tool("create_verify_case"),
       "{}",
       {.summary = "create_verify_case"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every tool here, whether made by the manager or a bare placeholder, must classify calls
    // itself.
    auto* classifier = dynamic_cast<tools::PermissionClassifier*>(c.tool.get());
    ASSERT_NE(classifier, nullptr);
    EXPECT_EQ(classifier->Classify(c.args), c.want);
  }
}

}  // namespace
}  // namespace orvello::verify
