/*
 * Golden tests for the JSON form of event payloads and envelopes, plus tests for DecodePayload.
 * Each golden holds a deferred encode call and the exact text it must produce. The goldens fix
 * which fields an empty record still writes, which optional fields appear only when set, how args
 * that are or are not JSON are embedded, and how raw maps are ordered. The envelope tests install
 * a fake clock to check the timestamp, then encode, decode and decode the payload again.
 */
#include "agent/event/event.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace orvello::agent::event {
namespace {

template <class T>
std::string Enc(const T& v) {
  // A failed encode is reported here, and the golden then fails on an empty string instead of
  // throwing from value().
  auto text = json::Encode(v);
  EXPECT_TRUE(text) << text.error().Message();
  return text.value_or("");
}

struct Golden {
  std::string name;
  // Encoding is deferred so that each case runs inside CheckGoldens, where a mismatch is reported
  // under its name.
  std::function<std::string()> encode;
  std::string want;
};

void CheckGoldens(const std::vector<Golden>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

TEST(EventPayloadTest, MessageDeltaAndModeGoldens) {
  CheckGoldens({
      {"empty message keeps content", [] { return Enc(MessagePayload{}); }, R"({"content":""})"},
      {"message with zero usage",
       [] { return Enc(MessagePayload{.role = "assistant", .usage = types::Usage{}}); },
       R"({"role":"assistant","content":"","usage":{}})"},
      {"full message",
       [] {
         return Enc(
             MessagePayload{"s", "t", "c", "user", "hi <b>", types::Usage{.total_tokens = 3}});
       },
       R"({"session_id":"s","turn_id":"t","client_message_id":"c","role":"user",)"
       R"("content":"hi \u003cb\u003e","usage":{"total_tokens":3}})"},
      {"empty delta keeps delta", [] { return Enc(AssistantDeltaPayload{}); }, R"({"delta":""})"},
      {"delta",
       [] {
         return Enc(AssistantDeltaPayload{"s", "t", "Hel"});
       },
       R"({"session_id":"s","turn_id":"t","delta":"Hel"})"},
      {"empty mode", [] { return Enc(ModePayload{}); }, R"({"mode":""})"},
      {"mode", [] { return Enc(ModePayload{.session_id = "s", .mode = "plan"}); },
       R"({"session_id":"s","mode":"plan"})"},
  });
}

TEST(EventPayloadTest, ToolGoldens) {
  // Required fields are written even when empty: tool_call_id, name and status for calls, plus
  // result for results.
  CheckGoldens({
      {"empty tool call", [] { return Enc(ToolCallPayload{}); },
       R"({"tool_call_id":"","name":"","status":""})"},
      {"tool call",
       [] {
         // Args that parse as JSON are embedded as a value with their white space removed, so "{
         // \"path\": \"a.go\" }" becomes {"path":"a.go"}.
         return Enc(ToolCallPayload{"s",
                                    "t",
                                    "call_1",
                                    "edit",
                                    "{ \"path\": \"a.go\" }",
                                    "pending",
                                    "write_workspace",
                                    "writes files",
                                    {"a.go"}});
       },
       R"({"session_id":"s","turn_id":"t","tool_call_id":"call_1","name":"edit",)"
       R"("args":{"path":"a.go"},"status":"pending","permission_class":"write_workspace",)"
       R"("permission_reason":"writes files","affected_paths":["a.go"]})"},
      {"tool call with args that are not JSON",
       [] {
         // Args that do not parse, such as this cut-off command, are written as a quoted string
         // instead.
         return Enc(ToolCallPayload{.tool_call_id = "c",
                                    .name = "bash",
                                    .args = "{\"command\": \"ls",
                                    .status = "running"});
       },
       R"({"tool_call_id":"c","name":"bash","args":"{\"command\": \"ls","status":"running"})"},
      {"tool result without duration or exit code",
       [] { return Enc(ToolResultPayload{.tool_call_id = "c", .status = "success"}); },
       R"({"tool_call_id":"c","status":"success","result":""})"},
      {"tool result with zero exit code and duration",
       [] {
         // duration_ms and exit_code are written when set, zero included, and left out when unset,
         // as the case above shows.
         return Enc(ToolResultPayload{
             .tool_call_id = "c", .status = "success", .duration_ms = 0, .exit_code = 0});
       },
       R"({"tool_call_id":"c","status":"success","result":"","duration_ms":0,"exit_code":0})"},
      {"full tool result",
       [] {
         return Enc(ToolResultPayload{"s",
                                      "t",
                                      "c",
                                      "error",
                                      "{\"ok\":false}",
                                      diagnostic::Diagnostic{.code = "bash.timed_out"},
                                      "shell_read",
                                      {"x"},
                                      true,
                                      1500,
                                      124});
       },
       R"({"session_id":"s","turn_id":"t","tool_call_id":"c","status":"error",)"
       R"("result":"{\"ok\":false}","diagnostic":{"code":"bash.timed_out"},)"
       R"("permission_class":"shell_read","affected_paths":["x"],"truncated":true,)"
       R"("duration_ms":1500,"exit_code":124})"},
  });
}

TEST(EventPayloadTest, PromptGoldens) {
  // Permission args follow the same rule as tool call args. An empty team context that is present
  // is still written as {}.
  CheckGoldens({
      {"empty permission", [] { return Enc(PermissionPayload{}); },
       R"({"request_id":"","tool_name":""})"},
      {"full permission",
       [] {
         return Enc(PermissionPayload{"r1",
                                      "s",
                                      "t",
                                      "bash",
                                      R"({"command":"rm -rf build"})",
                                      "destructive",
                                      true,
                                      "deletes",
                                      {"build"},
                                      "rm -rf build",
                                      TeamContextPayload{.team_id = "tm", .agent_name = "Rev"}});
       },
       R"({"request_id":"r1","session_id":"s","turn_id":"t","tool_name":"bash",)"
       R"("args":{"command":"rm -rf build"},"permission_class":"destructive",)"
       R"("allow_session":true,"reason":"deletes","affected_paths":["build"],)"
       R"("summary":"rm -rf build","team_context":{"team_id":"tm","agent_name":"Rev"}})"},
      {"permission with args that are not JSON",
       [] { return Enc(PermissionPayload{.request_id = "r", .tool_name = "x", .args = "oops"}); },
       R"({"request_id":"r","tool_name":"x","args":"oops"})"},
      {"permission with an empty team context",
       [] {
         return Enc(PermissionPayload{.request_id = "r", .team_context = TeamContextPayload{}});
       },
       R"({"request_id":"r","tool_name":"","team_context":{}})"},
      {"question without options", [] { return Enc(QuestionPayload{}); },
       R"({"request_id":"","question":"","options":[]})"},
      {"full question",
       [] {
         // Question options are always written, as [] when there are none. In an option, only the
         // set fields appear: {"label":"B"}.
         return Enc(QuestionPayload{"q1",
                                    "s",
                                    "t",
                                    "Which?",
                                    {{"a", "A", "first", true}, {.label = "B"}},
                                    true,
                                    TeamContextPayload{"1", "2", "3", "4", "5", "6", "7"}});
       },
       R"({"request_id":"q1","session_id":"s","turn_id":"t","question":"Which?",)"
       R"("options":[{"id":"a","label":"A","description":"first","recommended":true},)"
       R"({"label":"B"}],"allow_free_text":true,"team_context":{"team_id":"1",)"
       R"("team_run_id":"2","agent_id":"3","agent_name":"4","agent_role":"5","phase":"6",)"
       R"("task_id":"7"}})"},
  });
}

TEST(EventPayloadTest, ErrorGoldens) {
  CheckGoldens({
      {"empty error", [] { return Enc(ErrorPayload{}); }, R"({"message":""})"},
      {"full error",
       [] {
         // context values are raw JSON texts written in ascending key order, so attempt comes
         // before model, and "2" becomes the number 2. A zero diagnostic that is present is
         // written as {}.
         return Enc(ErrorPayload{"s", "t", "c", "Rate limited", "provider.rate_limited",
                                 "provider/openai", "warning", "429", true,
                                 types::JsonMap{{"model", R"("gpt")"}, {"attempt", "2"}},
                                 "HTTP 429", diagnostic::Diagnostic{}});
       },
       R"({"session_id":"s","turn_id":"t","client_message_id":"c","message":"Rate limited",)"
       R"("code":"provider.rate_limited","source":"provider/openai","severity":"warning",)"
       R"("detail":"429","recoverable":true,"context":{"attempt":2,"model":"gpt"},)"
       R"("cause":"HTTP 429","diagnostic":{}})"},
  });
}

TEST(EventPayloadTest, SubagentAndTeamGoldens) {
  // A present board is written even at version 0. An empty board item writes nothing at all. An
  // empty team agent still writes agent_id.
  CheckGoldens({
      {"empty subagent", [] { return Enc(SubagentPayload{}); },
       R"({"agent_id":"","agent_type":"","status":""})"},
      {"full subagent",
       [] {
         return Enc(SubagentPayload{"ps",
                                    "pt",
                                    "a1",
                                    "explore",
                                    "background",
                                    "running",
                                    "look",
                                    "reading",
                                    "tool.call",
                                    "/w",
                                    "/w/.wt",
                                    "sub/a1",
                                    "m",
                                    "blue",
                                    true,
                                    {"a.go"},
                                    "e"});
       },
       R"({"parent_session_id":"ps","parent_turn_id":"pt","agent_id":"a1",)"
       R"("agent_type":"explore","mode":"background","status":"running","task":"look",)"
       R"("current_phase":"reading","last_event":"tool.call","workspace":"/w",)"
       R"("worktree":"/w/.wt","branch":"sub/a1","model":"m","color":"blue",)"
       R"("is_fork_child":true,"changed_files":["a.go"],"error":"e"})"},
      {"empty team", [] { return Enc(TeamPayload{}); }, R"({"team_run_id":""})"},
      {"team with a zero-version board",
       [] { return Enc(TeamPayload{.team_run_id = "r", .board = TeamBoardPayload{}}); },
       R"({"team_run_id":"r","board":{"version":0}})"},
      {"empty board item", [] { return Enc(TeamBoardItemPayload{}); }, "{}"},
      {"empty team agent", [] { return Enc(TeamAgentPayload{}); }, R"({"agent_id":""})"},
      {"full team",
       [] {
         // The same item fills tasks, decisions and artifacts, so all three lists must encode
         // alike. The empty blockers list is left out of the output.
         TeamBoardItemPayload item{"t1", "task",  "Fix",       "s",  "open",
                                   "a1", "build", "file:///x", true, {"a.go", "b.go"}};
         return Enc(TeamPayload{
             "tm",
             "r",
             "coding",
             "ps",
             "pt",
             "goal",
             "running",
             "review",
             1,
             3,
             "a1",
             {TeamAgentPayload{"a1", "s1", "Coder", "coder", "busy", "t1", "build", "x", "/w",
                               "/w/wt", "b", "e"}},
             TeamBoardPayload{2, "goal", "review", "sum", "a1", {item}, {item}, {}, {item}, "a2"},
             "team.phase.changed",
             "err"});
       },
       R"({"team_id":"tm","team_run_id":"r","definition_id":"coding","parent_session_id":"ps",)"
       R"("parent_turn_id":"pt","goal":"goal","status":"running","phase":"review",)"
       R"("review_cycle":1,"max_review_cycles":3,"current_agent_id":"a1",)"
       R"("agents":[{"agent_id":"a1","session_id":"s1","name":"Coder","role":"coder",)"
       R"("status":"busy","current_task_id":"t1","current_phase":"build","last_event":"x",)"
       R"("workspace":"/w","worktree":"/w/wt","branch":"b","error":"e"}],)"
       R"("board":{"version":2,"goal":"goal","phase":"review","summary":"sum",)"
       R"("current_owner_agent_id":"a1",)"
       R"("tasks":[{"id":"t1","kind":"task","title":"Fix","summary":"s","status":"open",)"
       R"("owner_agent_id":"a1","phase":"build","uri":"file:///x","needs_user_input":true,)"
       R"("related_files":["a.go","b.go"]}],)"
       R"("decisions":[{"id":"t1","kind":"task","title":"Fix","summary":"s","status":"open",)"
       R"("owner_agent_id":"a1","phase":"build","uri":"file:///x","needs_user_input":true,)"
       R"("related_files":["a.go","b.go"]}],)"
       R"("artifacts":[{"id":"t1","kind":"task","title":"Fix","summary":"s","status":"open",)"
       R"("owner_agent_id":"a1","phase":"build","uri":"file:///x","needs_user_input":true,)"
       R"("related_files":["a.go","b.go"]}],"updated_by_agent_id":"a2"},)"
       R"("last_event":"team.phase.changed","error":"err"})"},
  });
}

TEST(AgentEventTest, NewStampsUtcAndKeepsTypeAndIds) {
  // The timestamp check expects New to read the clock installed here for the test's scope.
  FakeClock clock(Date(2025, 3, 4, 5, 6, 7, 890000000));
  ScopedProcessClock scoped(clock);

  auto ev = New("assistant.delta", "", "", AssistantDeltaPayload{});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "assistant.delta");
  EXPECT_EQ(ev->timestamp, clock.Now());
  EXPECT_EQ(ev->payload, R"({"delta":""})");
  // The nanoseconds 890000000 are written as .89, trailing zeros dropped. Empty id and parent_id
  // are left out of the envelope.
  EXPECT_EQ(Enc(*ev), R"({"type":"assistant.delta","timestamp":"2025-03-04T05:06:07.89Z",)"
                      R"("payload":{"delta":""}})");

  auto full = New("tool.call", "0123456789abcdef", "turn-1",
                  ToolCallPayload{.tool_call_id = "c", .name = "ls", .status = "pending"});
  ASSERT_TRUE(full);
  EXPECT_EQ(Enc(*full), R"({"type":"tool.call","id":"0123456789abcdef","parent_id":"turn-1",)"
                        R"("timestamp":"2025-03-04T05:06:07.89Z",)"
                        R"("payload":{"tool_call_id":"c","name":"ls","status":"pending"}})");

  // Keys are inserted as status, case_id, error, but the payload comes out sorted as case_id,
  // error, status.
  auto verify = New("verify.case.run", "", "",
                    std::map<std::string, std::string>{
                        {"status", "failed"}, {"case_id", "c1"}, {"error", "exit 1"}});
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->payload, R"({"case_id":"c1","error":"exit 1","status":"failed"})");

  // An empty type is kept as given. New does not check it.
  auto empty_type = New("", "", "", ModePayload{});
  ASSERT_TRUE(empty_type);
  EXPECT_EQ(empty_type->type, "");
}

// A payload without a JSON form.
struct Unwritable {};
// Infinity has no JSON form, so the writer fails and New passes back its error.
void WriteJson(json::Writer& w, const Unwritable&) {
  w.BeginObject().Field("x", std::numeric_limits<double>::infinity()).EndObject();
}

TEST(AgentEventTest, NewFailsWhenThePayloadCannotBeWritten) {
  auto ev = New("error", "id", "p", Unwritable{});
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Message(), "json: unsupported value: +Inf");
}

TEST(AgentEventTest, EnvelopeDecodesBack) {
  AgentEvent ev{
      "tool.result", "i", "p", Date(2025, 1, 1, 0, 0, 0, 5),
      // Keys in ascending order: raw members are re-rendered from the parsed value when read.
      R"({"exit_code":0,"result":"x","status":"error","tool_call_id":"c"})"};
  auto back = json::Decode<AgentEvent>(Enc(ev));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, ev);
  auto payload = DecodePayload<ToolResultPayload>(*back);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->exit_code, 0);
  // exit_code is present as 0, while duration_ms is absent, so its optional stays empty.
  EXPECT_FALSE(payload->duration_ms);

  // With no payload member, the envelope reads back an empty payload, and writing it again gives
  // null.
  auto bare = json::Decode<AgentEvent>(R"({"type":"x","timestamp":"2025-01-01T00:00:00Z"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->payload, "");
  EXPECT_EQ(Enc(*bare), R"({"type":"x","timestamp":"2025-01-01T00:00:00Z","payload":null})");
}

TEST(AgentEventTest, DecodePayload) {
  struct Case {
    std::string name;
    AgentEvent event;
    std::string want_error;
    ErrorPayload want;
  };
  // DecodePayload rejects only an empty string. A null payload and null members give defaults.
  // Unknown keys are skipped, which the quick message reader refuses. Every decode error carries
  // the prefix "decode <type> payload".
  const Case cases[] = {
      {"null payload is the empty record", {.type = "error", .payload = "null"}, "", {}},
      {"empty payload", {.type = "error", .payload = ""}, "event payload is empty", {}},
      {"unknown keys ignored",
       {.type = "error",
        .payload = R"({"message":"m","new_key":[1,2],"diagnostic":{"code":"a.b","x":1},)"
                   R"("context":{"n":1}})"},
       "",
       {.message = "m",
        .context = {{"n", "1"}},
        .diagnostic = diagnostic::Diagnostic{.code = "a.b"}}},
      {"null members leave defaults",
       {.type = "error", .payload = R"({"message":null,"context":null,"diagnostic":null})"},
       "",
       {}},
      {"syntax error",
       {.type = "error", .payload = R"({"message":)"},
       "decode error payload: unexpected end of JSON input",
       {}},
      {"wrong type",
       {.type = "error", .payload = R"({"recoverable":"yes"})"},
       "decode error payload: json: cannot unmarshal string into field recoverable of type bool",
       {}},
      {"not an object",
       {.type = "error", .payload = R"("text")"},
       "decode error payload: json: cannot unmarshal string into value of type object",
       {}},
  };
  for (const auto& c : cases) {
    auto got = DecodePayload<ErrorPayload>(c.event);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
    }
  }
}

TEST(AgentEventTest, PayloadsRoundTrip) {
  // A question with options and a team context survives New and DecodePayload unchanged.
  QuestionPayload q{
      "q", "s", "t", "Why?", {{"a", "A", "d", true}}, true, TeamContextPayload{.phase = "p"}};
  auto ev = New("question.request", "", "", q);
  ASSERT_TRUE(ev);
  auto back = DecodePayload<QuestionPayload>(*ev);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, q);

  TeamPayload team{.team_run_id = "r",
                   .review_cycle = 2,
                   .agents = {{.agent_id = "a"}},
                   .board = TeamBoardPayload{.version = 0, .blockers = {{.id = "b"}}}};
  auto tev = New("team.started", "", "", team);
  ASSERT_TRUE(tev);
  auto tback = DecodePayload<TeamPayload>(*tev);
  ASSERT_TRUE(tback);
  EXPECT_EQ(*tback, team);
}

}  // namespace
}  // namespace orvello::agent::event
