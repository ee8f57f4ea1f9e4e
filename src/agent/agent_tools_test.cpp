/*
 * Tests the two agent tools through Turn's handlers and through the registry, and tests
 * contentOrErr. A Fixture supplies an agent, a fake channel whose abilities each test chooses, and
 * a tape store. Each handler result is parsed into an Outcome so that envelope fields can be
 * compared. The validation tables check that every rejected call gives a recoverable failure
 * envelope with the expected code and details, and leaves the channel's questions or the tape
 * untouched. The success tests check the exact request sent, the envelope text and the tape
 * payload byte for byte.
 */
#include "agent/agent_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/test_support.h"
#include "agent/turn.h"

namespace orvello::agent {
namespace {

using testing::FakeChannel;
using testsupport::Fixture;

// Pairs the raw run result with its text parsed as JSON; parsing is done without exceptions, so
// text that is not JSON becomes a discarded value instead of throwing.
struct Outcome {
  tools::RunResult run;
  nlohmann::json envelope;

  // value() with a default returns the empty string when the error object lacks the key.
  std::string code() const { return envelope["error"].value("code", ""); }
  std::string message() const { return envelope["error"].value("message", ""); }
};

Outcome Parse(tools::RunResult run) {
  Outcome o{std::move(run), nullptr};
  o.envelope = nlohmann::json::parse(o.run.text, nullptr, false);
  return o;
}

// Each case builds a fresh Fixture, so no case can leave questions behind; the channel name set on
// the message drives the channel lookup.
TEST(AskQuestionToolTest, ValidationTable) {
  const char* two = R"([{"label":"A"},{"label":"B"}])";
  struct Case {
    const char* name;
    std::string args;
    unsigned abilities;
    const char* channel;
    const char* code;
    const char* message;
    nlohmann::json details;
  };
  // A null message leaves the decoder's own wording unpinned; only its agreement with the run's
  // error is checked.
  const Case cases[] = {
      {"not an object", "42", FakeChannel::kQuestioner, "desktop", "tool.invalid_args", nullptr,
       nullptr},
      {"blank question", std::string(R"({"question":"   ","options":)") + two + "}",
       FakeChannel::kQuestioner, "desktop", "ask_question.empty_question", "question is required",
       nullptr},
      {"one option", R"({"question":"Q","options":[{"label":"A"}]})", FakeChannel::kQuestioner,
       "desktop", "ask_question.too_few_options", "at least two options are required", nullptr},
      {"six unlabelled options", R"({"question":"Q","options":[{},{},{},{},{},{}]})",
       FakeChannel::kQuestioner, "desktop", "ask_question.too_many_options",
       "at most five options are allowed", nullptr},
      {"blank second label", R"({"question":"Q","options":[{"label":"A"},{"label":"  "}]})",
       FakeChannel::kQuestioner, "desktop", "ask_question.empty_option_label",
       "option label is required", nlohmann::json{{"index", 1}}},
      {"unknown channel", std::string(R"({"question":"Q","options":)") + two + "}",
       FakeChannel::kQuestioner, "wechat", "ask_question.channel_not_found",
       "channel not found: wechat", nullptr},
      {"channel without questions", std::string(R"({"question":"Q","options":)") + two + "}",
       FakeChannel::kEvents, "desktop", "ask_question.unsupported_channel",
       "channel does not support ask_question", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.abilities);
    auto msg = f.UserMessage("hi");
    msg->channel = c.channel;
    Turn turn(*f.agent, f.agent->Equipped(), msg, "t1");
    // The ToolCall is built as id, tool name and raw argument text.
    Outcome o = Parse(turn.runAskQuestionTool(Background(), {"q1", "ask_question", c.args}));
    ASSERT_TRUE(o.run.failed());
    EXPECT_EQ(o.envelope["ok"], false);
    EXPECT_EQ(o.envelope["summary"], "ask_question failed");
    EXPECT_EQ(o.code(), c.code);
    EXPECT_EQ(o.envelope["error"]["recoverable"], true);
    // The run's error must match the envelope message for every failure, including decode errors
    // whose error is the decoder's own.
    EXPECT_EQ(o.run.error->Message(), o.message());
    if (c.message != nullptr) {
      EXPECT_EQ(o.message(), c.message);
    }
    EXPECT_EQ(o.envelope["error"].value("details", nlohmann::json()), c.details);
    // No case may reach the channel: every validation and lookup failure stops before AskQuestion.
    EXPECT_TRUE(f.channel->Questions().empty());
  }
}

// Covers trimming of the question and of each option's id, label and description, tolerance of
// unknown keys, and the exact indented envelope text.
TEST(AskQuestionToolTest, AsksTheChannelWithTrimmedTextsAndAnswersItsChoice) {
  Fixture f(FakeChannel::kQuestioner);
  f.channel->SetQuestionAnswer(
      channel::AskQuestionResponse{.selected_option_id = "b", .selected_label = "Beta"});
  Turn turn(*f.agent, f.agent->Equipped(), f.UserMessage("hi"), "t1");
  Outcome o = Parse(turn.runAskQuestionTool(
      Background(), {"q1", "ask_question",
                     R"({"question":" Which? ","allow_free_text":true,"extra":1,"options":[
            {"id":" a ","label":" Alpha ","description":" first ","recommended":true},
            {"id":"b","label":"Beta"}]})"}));
  ASSERT_FALSE(o.run.failed());
  // skipped is written even when false, after the selected id and label.
  EXPECT_EQ(o.run.text,
            "{\n  \"ok\": true,\n  \"summary\": \"user answered question\",\n  \"data\": {\n"
            "    \"selected_option_id\": \"b\",\n    \"selected_label\": \"Beta\",\n"
            "    \"skipped\": false\n  },\n  \"truncated\": false\n}");
  auto asked = f.channel->Questions();
  ASSERT_EQ(asked.size(), 1u);
  // The second option had no description or recommended flag, so they arrive as empty and false.
  EXPECT_EQ(asked[0], (channel::AskQuestionRequest{
                          .session_id = "s1",
                          .turn_id = "t1",
                          .question = "Which?",
                          .options = {{"a", "Alpha", "first", true}, {"b", "Beta", "", false}},
                          .allow_free_text = true}));

  // A skipped question is an answer like any other; a channel error is the failure.
  f.channel->SetQuestionAnswer(channel::AskQuestionResponse{.skipped = true});
  const char* args = R"({"question":"Q","options":[{"label":"A"},{"label":"B"}]})";
  o = Parse(turn.runAskQuestionTool(Background(), {"q2", "ask_question", args}));
  ASSERT_FALSE(o.run.failed());
  // Here data holds only skipped, so the empty selected id and label are left out of the encoding
  // while skipped is always written.
  EXPECT_EQ(o.envelope["data"], (nlohmann::json{{"skipped", true}}));
  f.channel->SetQuestionAnswer(Fail("window closed"));
  o = Parse(turn.runAskQuestionTool(Background(), {"q3", "ask_question", args}));
  EXPECT_EQ(o.code(), "ask_question.request_failed");
  EXPECT_EQ(o.message(), "window closed");
}

// Each case gets a fresh Fixture, and the tape must stay empty whatever the failure.
TEST(TodoWriteToolTest, ValidationTable) {
  struct Case {
    const char* name;
    const char* args;
    const char* code;
    nlohmann::json details;
  };
  const Case cases[] = {
      {"not JSON", "{", "tool.invalid_args", nullptr},
      {"no items", "{}", "todo.empty_items", nullptr},
      {"empty items", R"({"items":[]})", "todo.empty_items", nullptr},
      {"blank id", R"({"items":[{"id":"a","content":"x","status":"pending"},{"id":" "}]})",
       "todo.missing_id", nlohmann::json{{"index", 1}}},
      {"ids compare trimmed",
       R"({"items":[{"id":" a ","content":"x","status":"pending"},{"id":"a","content":"y","status":"pending"}]})",
       "todo.duplicate_id", nlohmann::json{{"id", "a"}}},
      {"blank content", R"({"items":[{"id":"a","content":" ","status":"pending"}]})",
       "todo.missing_content", nlohmann::json{{"id", "a"}}},
      {"unknown status", R"({"items":[{"id":"a","content":"x","status":"done"}]})",
       "todo.invalid_status", nlohmann::json{{"id", "a"}, {"status", "done"}}},
      {"status in capitals", R"({"items":[{"id":"a","content":"x","status":"IN_PROGRESS"}]})",
       "todo.invalid_status", nlohmann::json{{"id", "a"}, {"status", "IN_PROGRESS"}}},
      {"two in progress",
       R"({"items":[{"id":"a","content":"x","status":"in_progress"},{"id":"b","content":"y","status":"in_progress"}]})",
       "todo.multiple_in_progress", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Turn turn(*f.agent, f.agent->Equipped(), f.UserMessage("hi"), "t1");
    Outcome o = Parse(turn.runTodoWriteTool(Background(), {"c", "todo_write", c.args}));
    ASSERT_TRUE(o.run.failed());
    EXPECT_EQ(o.envelope["summary"], "todo update failed");
    EXPECT_EQ(o.code(), c.code);
    EXPECT_EQ(o.envelope["error"].value("details", nlohmann::json()), c.details);
    EXPECT_TRUE(f.Tape().empty());
  }
}

// Trimming applies to both the echoed items and the tape copy, and the tape payload's keys are
// sorted at every level, so it can be compared as one exact string.
TEST(TodoWriteToolTest, RecordsTheChecklistOnTheTape) {
  Fixture f;
  Turn turn(*f.agent, f.agent->Equipped(), f.UserMessage("hi"), "t1");
  Outcome o = Parse(turn.runTodoWriteTool(
      Background(), {"c", "todo_write",
                     R"({"items":[{"id":" a ","content":" Write tests ","status":"in_progress"},
                                   {"id":"b","content":"Ship","status":"pending"}]})"}));
  ASSERT_FALSE(o.run.failed()) << o.run.text;
  EXPECT_EQ(o.envelope["summary"], "updated todo list");
  EXPECT_EQ(o.envelope["data"]["items"][0],
            (nlohmann::json{{"id", "a"}, {"content", "Write tests"}, {"status", "in_progress"}}));
  auto tape = f.Tape();
  ASSERT_EQ(tape.size(), 1u);
  EXPECT_EQ(tape[0].kind, "event");
  EXPECT_EQ(
      tape[0].payload,
      R"({"name":"todo.updated","data":{"items":[{"content":"Write tests","id":"a","status":"in_progress"},{"content":"Ship","id":"b","status":"pending"}],"turn_id":"t1"}})");
  // Recording a checklist sends no event to the channel.
  EXPECT_TRUE(f.channel->Events().empty());

  // Without a tape store nothing is recorded; a failing store is reported.
  ASSERT_TRUE(f.agent
                  ->Equip([](Equipment& e) -> Status {
                    e.store = nullptr;
                    return Ok();
                  })
                  .has_value());
  const char* args = R"({"items":[{"id":"a","content":"x","status":"completed"}]})";
  Turn bare(*f.agent, f.agent->Equipped(), f.UserMessage("hi"), "t2");
  o = Parse(bare.runTodoWriteTool(Background(), {"c", "todo_write", args}));
  EXPECT_EQ(o.code(), "todo.store_missing");
  EXPECT_EQ(o.message(), "tape store is not configured");
  // fail_append makes the fake store's Append return this error; the tape still holds one entry,
  // so the failed append added nothing.
  f.store->fail_append = [](const tape::Entry&) {
    return std::optional<Error>(Error("disk full"));
  };
  o = Parse(turn.runTodoWriteTool(Background(), {"c", "todo_write", args}));
  EXPECT_EQ(o.code(), "todo.store_failed");
  EXPECT_EQ(o.run.error->Message(), "disk full");
  EXPECT_EQ(f.Tape().size(), 1u);
}

// Registers both tools, checks the duplicate-registration error, and checks that the registered
// objects only describe themselves.
TEST(AgentToolsTest, RegisteredDescriptionsButNoRunOfTheirOwn) {
  auto registry = tools::NewRegistry();
  ASSERT_TRUE(RegisterAskQuestionTool(registry).has_value());
  ASSERT_TRUE(RegisterTodoWriteTool(registry).has_value());
  // The registry rejects a second tool under a taken name and names it in the message.
  Status again = RegisterTodoWriteTool(registry);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "register tool \"todo_write\": already registered");

  auto ask = registry.Get("ask_question");
  tools::RunResult run = ask->Run(Background(), "{}");
  EXPECT_EQ(run.error->Message(), "ask_question must be handled by the active channel");
  run = registry.Get("todo_write")->Run(Background(), "{}");
  EXPECT_EQ(run.error->Message(), "todo_write must be handled by the active runtime");
  // Neither needs approval on account of a class.
  EXPECT_EQ(registry.Assess("ask_question", "{}").value(),
            (tools::PermissionAssessment{.summary = "ask_question"}));
  EXPECT_EQ(registry.Assess("todo_write", "{}").value(),
            (tools::PermissionAssessment{.summary = "update todo list"}));
  EXPECT_FALSE(registry.RequiresConfirmation("todo_write"));

  // Schemas: two-space indentation, properties in their fixed order.
  std::string schema = ask->Schema();
  EXPECT_TRUE(
      schema.starts_with("{\n  \"type\": \"object\",\n  \"properties\": {\n    \"question\""))
      << schema;
  // Finds a property by its key followed by ": {", the form only object-valued properties take in
  // the indented text.
  auto pos = [&](const char* key) { return schema.find(std::string("\"") + key + "\": {"); };
  EXPECT_LT(pos("question"), pos("options"));
  EXPECT_LT(pos("options"), pos("id"));
  EXPECT_LT(pos("label"), pos("description"));
  EXPECT_LT(pos("recommended"), pos("allow_free_text"));
  auto parsed = nlohmann::json::parse(schema);
  EXPECT_EQ(parsed["properties"]["options"]["minItems"], 2);
  EXPECT_EQ(parsed["properties"]["options"]["items"]["required"], nlohmann::json({"label"}));
  EXPECT_EQ(parsed["additionalProperties"], false);
  auto todo = nlohmann::json::parse(registry.Get("todo_write")->Schema());
  EXPECT_EQ(todo["properties"]["items"]["items"]["properties"]["status"]["enum"],
            nlohmann::json({"pending", "in_progress", "completed"}));
  EXPECT_EQ(todo["required"], nlohmann::json({"items"}));
}

// contentOrErr keeps the text as it is when there is no error, or when the text is a JSON object
// whose ok is a boolean, whatever its value. Otherwise non-blank text gets the error appended
// after a newline, and blank text gives only the error.
TEST(ContentOrErrTest, Table) {
  struct Case {
    const char* text;
    std::optional<Error> err;
    const char* want;
  };
  const Case cases[] = {
      {"out", std::nullopt, "out"},
      {R"({"ok":false,"summary":"x"})", Error("e"), R"({"ok":false,"summary":"x"})"},
      {R"({"ok":true})", Error("e"), R"({"ok":true})"},
      {"plain", Error("e"), "plain\ne"},
      {R"({"ok": null})", Error("e"), "{\"ok\": null}\ne"},
      {R"({"ok":"yes"})", Error("e"), "{\"ok\":\"yes\"}\ne"},
      {"[true]", Error("e"), "[true]\ne"},
      {"  ", Error("e"), "e"},
      {"", Error("e"), "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(contentOrErr(c.text, c.err), c.want);
  }
}

}  // namespace
}  // namespace orvello::agent
