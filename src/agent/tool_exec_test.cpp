/*
 * Tests how a Turn runs one round of prepared tool calls and what the model and the channel see
 * from it. Each test equips the fixture's agent with a workspace, the real file tools and scripted
 * FakeTools, prepares calls through assessTool and toolSource, runs
 * executePreparedToolsWithControl, and compares the returned results with the event log the fake
 * channel recorded. The agent's equipment is shared state that Equip and Policy change, so a test
 * must set channels, policy and hooks before it builds the Turn it runs. Covered paths include
 * permission and plan-mode refusals, batching of read-only calls, pre- and post-use hooks, error
 * envelopes, envelope summaries, failed mode reads and cancellation.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/test_support.h"
#include "agent/turn.h"
#include "tools/builtin/bash.h"
#include "tools/builtin/edit.h"
#include "tools/builtin/grep.h"
#include "tools/builtin/ls.h"
#include "tools/builtin/read.h"
#include "tools/builtin/write.h"
#include "tools/envelope.h"

namespace orvello::agent {
namespace {

using testing::FakeChannel;
using testsupport::FakeTool;
using testsupport::Fixture;
using testsupport::ToolEventLog;

// A turn on a workspace with the real file tools and a few scripted ones.
class ToolRoundTest : public ::testing::Test {
 protected:
  // By default the channel can emit events, confirm and ask questions, so every permission path
  // can be reached without the test building its own channel.
  explicit ToolRoundTest(unsigned abilities = FakeChannel::kEvents | FakeChannel::kConfirmer |
                                              FakeChannel::kQuestioner)
      : f_(abilities) {
    ws_ = f_.dir.Path("ws");
    // The two files are what later assertions search for: grep for "main" or "return" must match
    // src/main.cc, and reads of a.txt must succeed.
    std::filesystem::create_directories(ws_ + "/src");
    std::ofstream(ws_ + "/a.txt") << "alpha\nbeta\n";
    std::ofstream(ws_ + "/src/main.cc") << "int main() { return 0; }\n";
    registry_ = tools::NewRegistry();
    // slow_ and probe_ are scripted tools with the permission classes read_workspace and network.
    // slow_read lets a test add a read-only call that is not one of the real file tools.
    for (tools::ToolPtr t : std::vector<tools::ToolPtr>{
             std::make_shared<tools::builtin::ReadTool>(ws_),
             std::make_shared<tools::builtin::LSTool>(ws_),
             std::make_shared<tools::builtin::GrepTool>(ws_, false),
             std::make_shared<tools::builtin::WriteTool>(ws_),
             std::make_shared<tools::builtin::EditTool>(ws_),
             std::make_shared<tools::builtin::BashTool>(ws_, "", Duration(0)), slow_, probe_}) {
      // Each registration is checked here, so a failed registration fails in the fixture rather
      // than turning up later as a tool_not_found result.
      EXPECT_TRUE(registry_.Register(t).has_value());
    }
    Equip([&](Equipment& e) {
      e.tools = registry_;
      // No hook bus is installed, so hooks run only in the tests that equip one.
      e.hooks = nullptr;
    });
  }

  // An ASSERT inside a helper returns only from the helper, so a failed Equip is recorded but the
  // calling test keeps going.
  void Equip(const std::function<void(Equipment&)>& edit) {
    ASSERT_TRUE(f_.agent
                    ->Equip([&](Equipment& e) -> Status {
                      edit(e);
                      return Ok();
                    })
                    .has_value());
  }
  void Policy(const char* policy) {
    // Each call starts from the default config, so only the permission policy changes between
    // calls; the tests use "confirm_writes" and "yolo".
    auto cfg = std::make_shared<config::Config>(config::Default());
    cfg->tools.permission_policy.value = policy;
    Equip([&](Equipment& e) { e.cfg = cfg; });
  }

  // The turn id "t1" is what results and confirm requests are later checked against. Each call
  // builds a new Turn from the current equipment, so earlier Equip changes apply.
  Turn MakeTurn() { return Turn(*f_.agent, f_.agent->Equipped(), f_.UserMessage("go"), "t1"); }

  preparedExecutableToolCall Call(Turn& turn, std::string id, std::string name, std::string args) {
    types::ToolCall call{std::move(id), std::move(name), std::move(args)};
    // The assessment and tool source are computed once, at preparation; tests can then change
    // fields such as forceConfirm before the round runs.
    return {call, turn.assessTool(call), turn.toolSource(call.name)};
  }

  Turn::ToolRound RunRound(
      const std::vector<std::tuple<const char*, const char*, const char*>>& calls,
      SessionMode mode = SessionMode(kModeCode), const ContextPtr& ctx = Background()) {
    Turn turn = MakeTurn();
    std::vector<preparedExecutableToolCall> prepared;
    for (auto [id, name, args] : calls) prepared.push_back(Call(turn, id, name, args));
    // Because the mode comes from this control record, the session mode held by the store is not
    // read; passing nullptr instead makes the turn load it.
    turnControl control{.mode = mode};
    return turn.executePreparedToolsWithControl(ctx, prepared, &control);
  }

  static nlohmann::json Envelope(const types::ToolResult& r) {
    // With allow_exceptions false, text that is not JSON gives a discarded value instead of
    // throwing.
    return nlohmann::json::parse(r.content, nullptr, false);
  }

  Fixture f_;
  std::string ws_;
  tools::Registry registry_;
  // The fixture keeps these shared pointers so tests can script text and errors and count runs
  // after registration.
  std::shared_ptr<FakeTool> slow_ = std::make_shared<FakeTool>("slow_read", "read_workspace");
  std::shared_ptr<FakeTool> probe_ = std::make_shared<FakeTool>("probe", "network");
};

// The events each path sends, from the fake channel's record.
TEST_F(ToolRoundTest, EventOrderPerPath) {
  // The case table lists the events and result codes expected on each permission path.
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, const char*, const char*>> calls;
    const char* mode;
    bool approve;
    std::vector<std::string> events;
    std::vector<std::string> codes;  // error code per result, "" for success
  };
  // A refused call (plan-blocked or denied) goes straight from pending to an error result with no
  // running event, while an unknown tool still reports running before its error. In the parallel
  // case both calls are running before either result arrives.
  const Case cases[] = {
      {"allowed",
       {{"w", "write", R"({"path":"new.txt","content":"x"})"}},
       "code",
       true,
       {"call pending w", "call running w", "result success w"},
       {""}},
      {"plan-blocked then the next call runs",
       {{"w", "write", R"({"path":"n.txt","content":"x"})"}, {"b", "bash", R"({"command":"ls"})"}},
       "plan",
       true,
       {"call pending w", "result error w", "call pending b", "call running b", "result success b"},
       {"agent.plan_mode_blocked", ""}},
      {"denied",
       {{"w", "write", R"({"path":"n.txt","content":"x"})"}},
       "code",
       false,
       {"call pending w", "result error w"},
       {"agent.permission_denied"}},
      {"not found",
       {{"n", "nope", "{}"}},
       "code",
       true,
       {"call pending n", "call running n", "result error n"},
       {"agent.tool_not_found"}},
      {"parallel batch",
       {{"r1", "read", R"({"path":"a.txt"})"}, {"r2", "ls", R"({"path":"."})"}},
       "code",
       true,
       {"call pending r1", "call running r1", "call pending r2", "call running r2",
        "result success r1", "result success r2"},
       {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new channel for each case keeps the event log and the confirm answer from leaking into the
    // next case. It has no questioner.
    f_.channel = FakeChannel::New("desktop", FakeChannel::kEvents | FakeChannel::kConfirmer);
    f_.channel->SetConfirmAnswer(c.approve);
    Equip([&](Equipment& e) { e.channels = {{"desktop", f_.channel}}; });
    // Policy comes after the channel swap so that both are set before RunRound builds its Turn.
    Policy("confirm_writes");
    Turn::ToolRound round = RunRound(c.calls, SessionMode(c.mode));
    EXPECT_EQ(ToolEventLog(*f_.channel), c.events);
    // One result per call, in call order, including refused calls.
    ASSERT_EQ(round.results.size(), c.codes.size());
    for (size_t i = 0; i < c.codes.size(); ++i) {
      const types::ToolResult& r = round.results[i];
      EXPECT_EQ(r.is_error, !c.codes[i].empty());
      EXPECT_EQ(r.turn_id, "t1");
      if (!c.codes[i].empty()) {
        EXPECT_EQ(Envelope(r)["error"]["code"], c.codes[i]);
      }
    }
    // None of these paths ends the turn.
    EXPECT_FALSE(round.terminate);
  }
  // The plan-mode refusal reads as the model will see it.
  ASSERT_FALSE(std::filesystem::exists(ws_ + "/n.txt"));
}

TEST_F(ToolRoundTest, RefusalTextsForPlanModeDenialAndMissingTools) {
  Policy("confirm_writes");
  // An error answer makes the confirmer fail rather than answer no; the denial then carries
  // "confirm error: prompt closed" as its detail.
  f_.channel->SetConfirmAnswer(Fail("prompt closed"));
  Turn::ToolRound round = RunRound({{"w", "edit", R"({"path":"a.txt"})"}, {"n", "nope", "{}"}});
  ASSERT_EQ(round.results.size(), 2u);
  EXPECT_EQ(round.results[0].content,
            tools::Failure("tool denied", "agent.permission_denied", "confirm error: prompt closed",
                           true, {{"tool", "edit"}}));
  // The path from the arguments is reported even though the edit never ran.
  EXPECT_EQ(round.results[0].affected_paths, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(round.results[1].content,
            tools::Failure("tool not found", "agent.tool_not_found", "tool not found: nope", true,
                           {{"tool", "nope"}}));
  // Only the edit asked for confirmation; the unknown tool fails before the confirmation step.
  auto confirms = f_.channel->Confirms();
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].tool_name, "edit");
  EXPECT_EQ(confirms[0].turn_id, "t1");
  EXPECT_EQ(confirms[0].session_id, testsupport::kSession);
  EXPECT_EQ(confirms[0].args, R"({"path":"a.txt"})");
  EXPECT_EQ(confirms[0].permission_class, "write_workspace");

  // The plan-mode message names the tool and the reason the model will read.
  round = RunRound({{"w", "write", R"({"path":"x"})"}}, SessionMode(kModePlan));
  EXPECT_EQ(Envelope(round.results[0])["error"]["message"],
            "blocked in plan mode: tool \"write\" would mutate workspace or has side effects");
}

TEST_F(ToolRoundTest, GoldenToolCallAndToolResultEvents) {
  // The fake clock and the fixed random source make the event timestamp and id reproducible, so
  // the event JSON can be compared byte for byte.
  FakeClock clock(Date(2026, 1, 2, 3, 4, 5));
  ScopedProcessClock scoped(clock);
  // A separate fixture with events only, so the channel's record holds just this call's three
  // events.
  Fixture fixed(FakeChannel::kEvents, {.random = testsupport::FixedRandom()});
  auto tool = std::make_shared<FakeTool>("probe", "read_workspace");
  tool->text =
      R"({"ok":true,"summary":"probed","data":{"duration_ms":0,"exit_code":0},"truncated":false})";
  auto registry = tools::NewRegistry();
  ASSERT_TRUE(registry.Register(tool).has_value());
  ASSERT_TRUE(fixed.agent
                  ->Equip([&](Equipment& e) -> Status {
                    e.tools = registry;
                    e.hooks = nullptr;
                    return Ok();
                  })
                  .has_value());
  Turn turn(*fixed.agent, fixed.agent->Equipped(), fixed.UserMessage("go"), "t1");
  types::ToolCall call{"c1", "probe", R"({"q": [1, 2]})"};
  preparedExecutableToolCall prepared{call, turn.assessTool(call), turn.toolSource("probe")};
  // With a null control record the mode comes from the store.
  turn.executePreparedToolsWithControl(Background(), {prepared}, nullptr);
  auto events = fixed.channel->Events();
  // The three events are pending, running and result; indexes 1 and 2 are the running and result
  // events.
  ASSERT_EQ(events.size(), 3u);
  // The arguments are re-encoded as JSON: {"q": [1, 2]} becomes {"q":[1,2]}. The result event
  // copies duration_ms and exit_code from the envelope's data.
  EXPECT_EQ(
      json::Encode(events[1]).value(),
      R"({"type":"tool.call","id":"0102030405060708","parent_id":"t1","timestamp":"2026-01-02T03:04:05Z","payload":{"session_id":"s1","turn_id":"t1","tool_call_id":"c1","name":"probe","args":{"q":[1,2]},"status":"running","permission_class":"read_workspace","permission_reason":"because"}})");
  EXPECT_EQ(
      json::Encode(events[2]).value(),
      R"({"type":"tool.result","id":"0102030405060708","parent_id":"t1","timestamp":"2026-01-02T03:04:05Z","payload":{"session_id":"s1","turn_id":"t1","tool_call_id":"c1","status":"success","result":"{\"ok\":true,\"summary\":\"probed\",\"data\":{\"duration_ms\":0,\"exit_code\":0},\"truncated\":false}","permission_class":"read_workspace","duration_ms":0,"exit_code":0}})");
}

TEST_F(ToolRoundTest, ReadOnlyCallsRunInBatchesOfFourSplitByOtherCalls) {
  // With "yolo" nothing needs confirmation, so the event log shows only scheduling.
  Policy("yolo");
  // Five read-only calls: the first four run as one batch, and slow_read waits for the next batch.
  RunRound({{"r1", "read", R"({"path":"a.txt"})"},
            {"r2", "ls", "{}"},
            {"r3", "grep", R"({"pattern":"main"})"},
            {"r4", "read", R"({"path":"src/main.cc"})"},
            {"r5", "slow_read", "{}"}});
  std::vector<std::string> want;
  for (const char* id : {"r1", "r2", "r3", "r4"}) {
    want.push_back(std::string("call pending ") + id);
    want.push_back(std::string("call running ") + id);
  }
  // Results are reported in call order after the whole batch is running.
  for (const char* id : {"r1", "r2", "r3", "r4"})
    want.push_back(std::string("result success ") + id);
  want.insert(want.end(), {"call pending r5", "call running r5", "result success r5"});
  EXPECT_EQ(ToolEventLog(*f_.channel), want);

  // A new channel gives a clean log for the second part.
  f_.channel = FakeChannel::New("desktop", FakeChannel::kEvents);
  Equip([&](Equipment& e) { e.channels = {{"desktop", f_.channel}}; });
  // The write splits the reads, so each call runs alone and the second read must see the file the
  // write created.
  Turn::ToolRound round = RunRound({{"r1", "read", R"({"path":"a.txt"})"},
                                    {"w", "write", R"({"path":"b.txt","content":"new"})"},
                                    {"r2", "read", R"({"path":"b.txt"})"}});
  EXPECT_EQ(ToolEventLog(*f_.channel),
            (std::vector<std::string>{"call pending r1", "call running r1", "result success r1",
                                      "call pending w", "call running w", "result success w",
                                      "call pending r2", "call running r2", "result success r2"}));
  // The read after the write saw the file: they did not run side by side.
  EXPECT_NE(round.results[2].content.find("new"), std::string::npos);
}

// Any post-use handler makes every call run on its own, read-only or not, and a handler may end
// the round.
TEST_F(ToolRoundTest, PostToolUseHandlersMakeEveryCallSequentialAndMayTerminate) {
  Policy("yolo");
  auto bus = hooks::New();
  // The handler asks to end the round only after r2, so r3 must never run.
  bus->OnPostToolUse([](const ContextPtr&, hooks::PostToolUseEvent ev) {
    return Result<hooks::PostToolUseOutcome>(
        hooks::PostToolUseOutcome{.terminate = ev.tool_call.id == "r2"});
  });
  Equip([&](Equipment& e) { e.hooks = bus; });
  Turn::ToolRound round = RunRound(
      {{"r1", "read", R"({"path":"a.txt"})"}, {"r2", "ls", "{}"}, {"r3", "slow_read", "{}"}});
  EXPECT_TRUE(round.terminate);
  ASSERT_EQ(round.results.size(), 2u);
  // The termination note is appended to r2's content as hook context.
  EXPECT_TRUE(round.results[1].content.ends_with(
      "\n\nAdditional context from hooks:\nHook requested termination after this tool call."));
  // The appended note makes the content no longer a bare envelope, so nothing is read as
  // truncated.
  EXPECT_FALSE(round.results[1].truncated);
  EXPECT_EQ(slow_->runs(), 0);
  EXPECT_EQ(ToolEventLog(*f_.channel),
            (std::vector<std::string>{"call pending r1", "call running r1", "result success r1",
                                      "call pending r2", "call running r2", "result success r2"}));
}

TEST_F(ToolRoundTest, PostHookContextsAndReplacedResults) {
  Policy("yolo");
  // The envelope claims data.truncated true and a duration of 7 ms. Once hook context is appended,
  // neither survives into the result.
  probe_->text =
      R"({"ok":true,"summary":"s","data":{"truncated":true,"duration_ms":7},"truncated":false})";
  auto bus = hooks::New();
  bus->OnPreToolUse([](const ContextPtr&, hooks::PreToolUseEvent) {
    return Result<hooks::PreToolUseOutcome>(
        hooks::PreToolUseOutcome{.additional_contexts = {"pre"}});
  });
  bus->OnPostToolUse(
      [](const ContextPtr&, hooks::PostToolUseEvent ev) -> Result<hooks::PostToolUseOutcome> {
        if (ev.tool_call.id == "keep") return hooks::PostToolUseOutcome{};
        // The replacement starts as a copy of the original result, and only its content changes.
        auto replaced = std::make_shared<types::ToolResult>(*ev.result);
        replaced->content = R"({"ok":false,"summary":"x","data":{"exit_code":3},"truncated":true})";
        return hooks::PostToolUseOutcome{.result = replaced, .additional_contexts = {"post"}};
      });
  Equip([&](Equipment& e) { e.hooks = bus; });
  Turn turn = MakeTurn();
  std::vector<types::ToolCall> calls = {{"keep", "probe", "{}"}, {"swap", "probe", "{}"}};
  // Preparing runs the pre-use hook, so its "pre" context is attached before execution.
  auto ready = turn.prepareExecutableToolCalls(Background(), calls, calls);
  Turn::ToolRound round =
      turn.executePreparedToolsWithControl(Background(), ready.prepared, nullptr);
  ASSERT_EQ(round.results.size(), 2u);
  // The first keeps its envelope and only gains the pre-hook context; the block hides what
  // the envelope said.
  EXPECT_EQ(round.results[0].content, probe_->text + "\n\nAdditional context from hooks:\npre");
  EXPECT_FALSE(round.results[0].truncated);
  // duration_ms is absent for the same reason: the content, with hook text appended, is no longer
  // parsed as an envelope.
  EXPECT_FALSE(round.results[0].duration_ms.has_value());
  // Pre-hook contexts come before post-hook ones, separated by a blank line.
  EXPECT_TRUE(round.results[1].content.ends_with("Additional context from hooks:\npre\n\npost"));
}

TEST_F(ToolRoundTest, HookForcedConfirmationUnderYoloOnAChannelWithoutConfirmer) {
  // This channel has no Confirmer, so a call that needs confirmation cannot be asked about.
  f_.channel = FakeChannel::New("desktop", FakeChannel::kEvents);
  Equip([&](Equipment& e) { e.channels = {{"desktop", f_.channel}}; });
  Policy("yolo");
  Turn turn = MakeTurn();
  auto plain = Call(turn, "w1", "write", R"({"path":"plain.txt","content":"x"})");
  auto forced = Call(turn, "w2", "write", R"({"path":"forced.txt","content":"x"})");
  forced.forceConfirm = true;
  // Both flags are set by hand to mark the call as forced to confirm despite "yolo".
  forced.assessment.confirm = true;
  Turn::ToolRound round =
      turn.executePreparedToolsWithControl(Background(), {plain, forced}, nullptr);
  ASSERT_EQ(round.results.size(), 2u);
  // The unforced write runs under "yolo" and creates its file.
  EXPECT_FALSE(round.results[0].is_error);
  EXPECT_TRUE(std::filesystem::exists(ws_ + "/plain.txt"));
  EXPECT_EQ(
      Envelope(round.results[1])["error"]["message"],
      "confirm error: channel \"desktop\" does not support Confirmer but confirm_writes=true");
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/forced.txt"));

  // A message from a channel the agent does not have.
  Turn elsewhere(*f_.agent, f_.agent->Equipped(), f_.UserMessage("go"), "t2");
  // The message is redirected to a channel name the agent was not equipped with, so the
  // confirmation lookup fails.
  elsewhere.msg().channel = "wechat";
  round = elsewhere.executePreparedToolsWithControl(Background(), {forced}, nullptr);
  EXPECT_EQ(Envelope(round.results[0])["error"]["message"],
            "confirm error: channel \"wechat\" not found");
}

TEST_F(ToolRoundTest, ToolErrorsAndFailureEnvelopes) {
  Policy("yolo");
  struct Case {
    const char* name;
    std::string text;
    std::optional<Error> err;
    std::string content;
    bool is_error;
  };
  // A failure envelope only: ok is false, but the tool itself did not fail.
  const std::string failed = R"({"ok":false,"summary":"no","truncated":false})";
  // Without a run error a failure envelope is not an error result. With one, empty text becomes
  // the error message, plain text gets the message on a new line, and an envelope is kept
  // unchanged while is_error still becomes true.
  const Case cases[] = {
      {"failure envelope without error", failed, std::nullopt, failed, false},
      {"error with empty text", "", Error("exploded"), "exploded", true},
      {"error with plain text", "partial output", Error("exploded"), "partial output\nexploded",
       true},
      {"error with envelope", failed, Error("exploded"), failed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe_->text = c.text;
    probe_->error = c.err;
    // A new channel per case, so each case sees exactly its own three events.
    f_.channel = FakeChannel::New("desktop", FakeChannel::kEvents);
    Equip([&](Equipment& e) { e.channels = {{"desktop", f_.channel}}; });
    Turn::ToolRound round = RunRound({{"p", "probe", R"({"k":1})"}});
    ASSERT_EQ(round.results.size(), 1u);
    EXPECT_EQ(round.results[0].content, c.content);
    EXPECT_EQ(round.results[0].is_error, c.is_error);
    auto events = f_.channel->Events();
    ASSERT_EQ(events.size(), 3u);
    auto payload = event::DecodePayload<event::ToolResultPayload>(events[2]);
    EXPECT_EQ(payload->status, c.is_error ? "error" : "success");
    EXPECT_EQ(payload->permission_class, "network");
    if (c.err) {
      ASSERT_TRUE(payload->diagnostic.has_value());
      EXPECT_EQ(payload->diagnostic->code, "agent.tool_run_failed");
      EXPECT_EQ(payload->diagnostic->source, "agent/tool");
      EXPECT_EQ(payload->diagnostic->message, "tool execution failed");
      // args_len is the byte length of {"k":1}, which is 7. The tool name is stored JSON-quoted.
      EXPECT_EQ(payload->diagnostic->context.at("args_len"), "7");
      EXPECT_EQ(payload->diagnostic->context.at("tool_name"), "\"probe\"");
    } else {
      EXPECT_FALSE(payload->diagnostic.has_value());
    }
  }
}

// Only booleans count as truncated, read from the top level or from data. duration_ms and
// exit_code must be integers within range. One mistyped field drops the whole summary, as the
// "yes" row loses its valid duration of 5. Arrays, plain text and text with hook context appended
// give an empty summary.
TEST(SummarizeToolEnvelopeTest, Table) {
  struct Case {
    const char* text;
    bool truncated;
    std::optional<int64_t> duration;
    std::optional<int> exit_code;
  };
  const Case cases[] = {
      {R"({"ok":true,"truncated":true})", true, {}, {}},
      {R"({"ok":true,"data":{"truncated":true,"duration_ms":0,"exit_code":2}})", true, 0, 2},
      {R"({"ok":true,"data":{"duration_ms":12,"exit_code":-1}})", false, 12, -1},
      {R"({"ok":true,"data":null,"truncated":null})", false, {}, {}},
      {R"({"ok":true,"truncated":"yes","data":{"duration_ms":5}})", false, {}, {}},
      {R"({"data":{"duration_ms":1.5}})", false, {}, {}},
      {R"({"data":{"exit_code":4294967296}})", false, {}, {}},
      {R"({"data":[1]})", false, {}, {}},
      {R"([{"truncated":true}])", false, {}, {}},
      {"plain text", false, {}, {}},
      {"{\"truncated\":true}\n\nAdditional context from hooks:\nx", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EnvelopeSummary s = summarizeToolEnvelope(c.text);
    EXPECT_EQ(s.truncated, c.truncated);
    EXPECT_EQ(s.duration_ms, c.duration);
    EXPECT_EQ(s.exit_code, c.exit_code);
  }
}

TEST_F(ToolRoundTest, ModeReadFailureAnswersEveryCall) {
  // Making the store fail to load the session mode affects every call, since no control record
  // supplies the mode.
  f_.store->fail_load = Error("disk gone");
  Turn turn = MakeTurn();
  auto a = Call(turn, "a", "read", R"({"path":"a.txt"})");
  auto b = Call(turn, "b", "write", "{}");
  Turn::ToolRound round = turn.executePreparedToolsWithControl(Background(), {a, b}, nullptr);
  ASSERT_EQ(round.results.size(), 2u);
  for (const auto& r : round.results) {
    EXPECT_EQ(r.content,
              tools::Failure("mode check failed", "agent.mode_check_failed", "disk gone", true));
  }
  // The failed mode check answers each call without a running event.
  EXPECT_EQ(ToolEventLog(*f_.channel),
            (std::vector<std::string>{"call pending a", "result error a", "call pending b",
                                      "result error b"}));
  // Without a control record a plan-mode tape refuses writes.
  f_.store->fail_load.reset();
  // With the load restored and the stored mode set to plan, a null control record makes the turn
  // read plan mode and block the write.
  ASSERT_TRUE(SetSessionMode(Background(), f_.store.get(), testsupport::kSession, "plan"));
  round = turn.executePreparedToolsWithControl(Background(), {b}, nullptr);
  EXPECT_EQ(Envelope(round.results[0])["error"]["code"], "agent.plan_mode_blocked");
}

TEST_F(ToolRoundTest, RealReadOnlyToolsSideBySide) {
  Policy("confirm_writes");
  // Three rounds of four read-only calls run side by side to exercise the parallel path more than
  // once.
  for (int i = 0; i < 3; ++i) {
    Turn::ToolRound round = RunRound({{"r1", "read", R"({"path":"a.txt"})"},
                                      {"g", "grep", R"({"pattern":"return"})"},
                                      {"l", "ls", R"({"path":"src"})"},
                                      {"r2", "read", R"({"path":"src/main.cc"})"}});
    ASSERT_EQ(round.results.size(), 4u);
    for (const auto& r : round.results) EXPECT_EQ(Envelope(r)["ok"], true) << r.content;
    // results[1] is the grep, which must find the "return" in src/main.cc.
    EXPECT_NE(round.results[1].content.find("main.cc"), std::string::npos);
  }
  // Under "confirm_writes" read-only calls never ask for confirmation.
  EXPECT_TRUE(f_.channel->Confirms().empty());
}

// A hook that rewrites the arguments into text that is not JSON: the event carries it as a
// string, the stored assistant message keeps the string form, the tool answers an error.
TEST_F(ToolRoundTest, ArgumentsRewrittenIntoBrokenJson) {
  Policy("yolo");
  auto bus = hooks::New();
  bus->OnPreToolUse([](const ContextPtr&, hooks::PreToolUseEvent) {
    return Result<hooks::PreToolUseOutcome>(
        hooks::PreToolUseOutcome{.updated_args = "{bad", .has_updated_args = true});
  });
  Equip([&](Equipment& e) { e.hooks = bus; });
  Turn turn = MakeTurn();
  types::ToolCall call{"c1", "read", R"({"path":"a.txt"})"};
  auto ready = turn.prepareExecutableToolCalls(Background(), {call}, {call});
  // The prepared call carries the rewritten arguments, even though they are not valid JSON.
  ASSERT_EQ(ready.calls[0].args, "{bad");
  types::Message answer{.role = "assistant", .tool_calls = ready.calls};
  turn.normalizeAssistantMessage(answer);
  ASSERT_TRUE(turn.persistAssistantMessage(Background(), answer).has_value());
  auto stored = f_.Messages();
  ASSERT_EQ(stored.size(), 1u);
  // Before it is stored, the text that is not JSON is wrapped as a JSON string.
  EXPECT_EQ(stored[0].tool_calls.at(0).args, "\"{bad\"");

  Turn::ToolRound round =
      turn.executePreparedToolsWithControl(Background(), ready.prepared, nullptr);
  ASSERT_EQ(round.results.size(), 1u);
  EXPECT_TRUE(round.results[0].is_error);
  auto events = f_.channel->Events();
  ASSERT_GE(events.size(), 1u);
  // The first event, the pending call, carries the broken arguments as a string.
  EXPECT_NE(events[0].payload.find(R"("args":"{bad")"), std::string::npos) << events[0].payload;
}

// Cancelling the turn while a batch runs, a confirmation waits or a question waits ends the
// round at once: the waiting call fails with the cancellation and no later call runs.
TEST_F(ToolRoundTest, CancellingTheTurnEndsTheRoundAtOnce) {
  enum class Wait { kBatch, kConfirm, kQuestion };
  for (Wait wait : {Wait::kBatch, Wait::kConfirm, Wait::kQuestion}) {
    // The cast lets the trace print which wait is under test.
    SCOPED_TRACE(int(wait));
    // kAll gives both a confirmer and a questioner. HoldPrompts keeps prompts open, so the round
    // can only end through cancellation.
    f_.channel = FakeChannel::New("desktop", FakeChannel::kAll);
    f_.channel->HoldPrompts(true);
    Equip([&](Equipment& e) { e.channels = {{"desktop", f_.channel}}; });
    Policy("confirm_writes");
    // blocker stays running until it is cancelled, and the test watches its started signal.
    // "after" must never run.
    auto blocker = std::make_shared<FakeTool>("blocker", "read_workspace");
    blocker->block = true;
    auto after = std::make_shared<FakeTool>("after", "network");
    auto registry = tools::NewRegistry();
    ASSERT_TRUE(registry.Register(blocker).has_value());
    ASSERT_TRUE(registry.Register(after).has_value());
    ASSERT_TRUE(registry.Register(std::make_shared<tools::builtin::WriteTool>(ws_)).has_value());
    Equip([&](Equipment& e) { e.tools = registry; });

    // Each wait type puts the first call in a different place to wait: inside a batch, at a write
    // confirmation, or at a question.
    std::tuple<const char*, const char*, const char*> first =
        wait == Wait::kBatch ? std::tuple{"c1", "blocker", "{}"}
        : wait == Wait::kConfirm
            ? std::tuple{"c1", "write", R"({"path":"w.txt","content":"x"})"}
            : std::tuple{"c1", "ask_question",
                         R"({"question":"Which?","options":[{"label":"A"},{"label":"B"}]})"};
    // The round gets a cancellable context while it runs on a separate thread.
    auto [ctx, cancel] = WithCancel(Background());
    Turn::ToolRound round;
    std::jthread runner([&, ctx = ctx] {
      round = RunRound({first, {"c2", "after", "{}"}}, SessionMode(kModeCode), ctx);
    });
    // Cancelling only after the call has started or the prompt is shown makes sure the
    // cancellation lands while the call is waiting.
    if (wait == Wait::kBatch) {
      ASSERT_TRUE(blocker->started->Wait(Background()).has_value());
    } else {
      ASSERT_TRUE(f_.channel->WaitForPrompts(Background(), 1).has_value());
    }
    cancel();
    // Joining before reading round makes the runner thread's write to it visible here.
    runner.join();
    ASSERT_EQ(round.results.size(), 1u);
    EXPECT_TRUE(round.results[0].is_error);
    EXPECT_NE(round.results[0].content.find("context canceled"), std::string::npos)
        << round.results[0].content;
    EXPECT_EQ(after->runs(), 0);
    // A cancelled confirmation or question closes its prompt once; a batch never opened a prompt.
    EXPECT_EQ(f_.channel->PromptsEnded(), wait == Wait::kBatch ? 0u : 1u);
    EXPECT_FALSE(std::filesystem::exists(ws_ + "/w.txt"));
  }
}

}  // namespace
}  // namespace orvello::agent
