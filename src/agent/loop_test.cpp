/*
 * Drives the step loop through a fixture whose scripted provider answers from queued steps and
 * records every request. Afterwards the tests check the requests, the channel events, the tape and
 * the delivered messages. Tables cover the step limit with its notice, and the finish reasons with
 * their usage sums. Other tests cover one-time truncation, the compaction-failed path called
 * directly, before-final blocking, render_ui capability, plan mode and hook termination. The rest
 * cover offloading of oversized content into a memory store and reinstalling hooks while a turn
 * runs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/hook_wiring.h"
#include "agent/prompts.h"
#include "agent/test_support.h"
#include "agent/turn.h"
#include "diagnostic/diagnostic.h"
#include "memory/memory.h"
#include "provider/errors.h"

namespace orvello::agent {
namespace {

using testing::FakeChannel;
using testing::ScriptedProvider;
using testsupport::FakeTool;
using testsupport::Fixture;
using testsupport::kSession;

// Must match the loop's notice byte for byte, because tests count the user messages equal to it.
constexpr std::string_view kNotice =
    "即将达到步数上限，请停止开新任务，总结当前进度、未完成项与建议后直接给出最终回复";

// A 400 context_length_exceeded API error converted to an Error, which the step loop treats as a
// context-length error in these tests.
Error ContextLengthError() {
  return provider::ToError(provider::APIError(400, "context_length_exceeded",
                                              "invalid_request_error",
                                              "This model's maximum context length is 8192"));
}

// Builds a scripted step from an assistant message, its finish reason, optional tool calls and
// usage. The usage defaults to zero, which the loop ignores.
ScriptedProvider::Step Answer(std::string content, std::string finish,
                              std::vector<types::ToolCall> calls = {}, types::Usage usage = {}) {
  auto msg = std::make_shared<types::Message>();
  msg->role = "assistant";
  msg->content = std::move(content);
  msg->tool_calls = std::move(calls);
  return {.response = provider::Response{msg, usage, std::move(finish)}};
}

// A step with one tool call. Each call needs its own id, so the step limit test passes the step
// index.
ScriptedProvider::Step CallTool(const std::string& id, const std::string& name = "nope") {
  return ScriptedProvider::ToolCalls({{.id = id, .name = name, .args = "{}"}});
}

// Edits the agent's equipment and fails the test if Equip reports an error. An ASSERT inside a
// void helper returns only from the helper.
void Equip(Agent& agent, const std::function<void(Equipment&)>& edit) {
  ASSERT_TRUE(agent
                  .Equip([&](Equipment& e) -> Status {
                    edit(e);
                    return Ok();
                  })
                  .has_value());
}

// The code of the turn's error diagnostic as "turn.done" records it; "" without one.
std::string TurnErrorCode(const Fixture& f) {
  // The value is raw JSON, so a string code comes back with its quotes.
  auto done = f.Events("turn.done");
  if (done.empty() || !done[0].contains("error_code")) return "";
  return done[0].at("error_code");
}

// Each case scripts exactly as many tool calls as the expected limit, so every step is a tool
// round and the turn ends with max_steps_reached.
TEST(StepLoopTest, StepLimitNoticeAndEnd) {
  struct Case {
    int64_t agent_limit;
    int64_t config_limit;
    size_t steps;
    size_t notice_before;
  } cases[] = {{5, 0, 5, 2}, {3, 0, 3, 0}, {0, 0, 96, 93}, {0, 4, 4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    Fixture f;
    auto cfg = std::make_shared<config::Config>(config::Default());
    cfg->agent.max_steps = c.config_limit;
    Equip(*f.agent, [&](Equipment& e) {
      e.max_steps = c.agent_limit;
      e.cfg = cfg;
      e.store = nullptr;  // no tape: the table needs only the requests
    });
    for (size_t i = 0; i < c.steps; ++i) f.model->Push(CallTool(std::to_string(i)));
    f.agent->processMessage(Background(), f.UserMessage("go"));

    auto requests = f.model->Requests();
    ASSERT_EQ(requests.size(), c.steps);
    for (size_t i = 0; i < requests.size(); ++i) {
      size_t notices = 0;
      for (const auto& m : requests[i].messages)
        notices += m->content == kNotice && m->role == "user";
      // The note enters working once, so every request from notice_before onward carries exactly
      // one copy.
      EXPECT_EQ(notices, i < c.notice_before ? 0u : 1u) << "request " << i;
    }
    auto events = f.channel->Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, "error");
    EXPECT_NE(events.back().payload.find("\"code\":\"agent.max_steps_reached\""),
              std::string::npos);
    // The max_steps value in the error payload equals the number of steps that ran.
    EXPECT_NE(events.back().payload.find("\"max_steps\":" + std::to_string(c.steps)),
              std::string::npos);
  }
}

// The first turn stores a user and an assistant message, so the second turn's context has
// something to cut.
TEST(StepLoopTest, ContextTooLongRetriesOnceWithTheCutList) {
  Fixture f;
  Equip(*f.agent, [](Equipment& e) { e.truncate_keep_recent = 1; });
  f.model->Push(ScriptedProvider::Text("first answer"));
  f.agent->processMessage(Background(), f.UserMessage("first"));

  // A context-length error, then the retry with the cut list succeeds.
  f.model->Push(ScriptedProvider::Failure(ContextLengthError()));
  f.model->Push(ScriptedProvider::Text("second answer"));
  f.agent->processMessage(Background(), f.UserMessage("second"));
  auto requests = f.model->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The failed request held the anchor, the first exchange and the new message. With
  // truncate_keep_recent 1, only the new message remains.
  EXPECT_EQ(requests[1].messages.size(), 4u);  // anchor, first, first answer, second
  ASSERT_EQ(requests[2].messages.size(), 1u);
  EXPECT_EQ(requests[2].messages[0]->content, "second");
  auto truncated = f.Events("context/truncated");
  ASSERT_EQ(truncated.size(), 1u);
  // dropped is the working size minus the cut size, 4 minus 1.
  EXPECT_EQ(truncated[0].at("dropped"), "3");
  EXPECT_EQ(truncated[0].at("kept"), "1");
  EXPECT_EQ(f.Outbox().back()->content, "second answer");

  // Twice in one turn: the second one ends the turn.
  Fixture g;
  // Two context-length failures in one turn: only the first truncates. The second ends the turn
  // with the provider's own code and streaming recorded as false.
  g.model->Push(ScriptedProvider::Failure(ContextLengthError()));
  g.model->Push(ScriptedProvider::Failure(ContextLengthError()));
  g.agent->processMessage(Background(), g.UserMessage("again"));
  auto done = g.Events("turn.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("error_code"), "\"provider.openai.complete_failed\"");
  EXPECT_NE(done[0].at("error_context").find("\"streaming\":false"), std::string::npos);
  EXPECT_EQ(g.Events("context/truncated").size(), 1u);
}

// Calls runLoopWithUsage directly with compaction_failed true. The first context-length error ends
// the turn with the compact advice and records no truncation.
TEST(StepLoopTest, FailedCompactionMakesContextLengthFinal) {
  Fixture f;
  f.model->Push(ScriptedProvider::Failure(ContextLengthError()));
  auto msg = f.UserMessage("hi");
  Turn turn(*f.agent, f.agent->Equipped(), msg, "turn-1");
  Result<Turn::LoopOutcome> out = turn.runLoopWithUsage(Background(), {msg}, true);
  ASSERT_FALSE(out.has_value());
  std::optional<diagnostic::Diagnostic> d = diagnostic::FromError(out.error());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->code, "agent.context_compact_failed");
  EXPECT_EQ(d->source, "agent/context");
  EXPECT_EQ(d->message,
            "Context is too long and automatic compact failed. Try `/compact <what to preserve>` "
            "or `/clear`, then send the request again.");
  EXPECT_EQ(d->cause, "") << "the provider's error is dropped";
  EXPECT_TRUE(f.Events("context/truncated").empty());
}

// Each case queues provider steps, then checks either the turn's error code or the delivered
// output, the stored final message and the usage attached to the output.
TEST(StepLoopTest, FinishReasonsAndUsage) {
  struct Case {
    std::string name;
    std::vector<ScriptedProvider::Step> steps;
    std::string want_output;  // "" when the turn fails
    std::string want_code;
    // nullopt when no response reported nonzero usage.
    std::optional<types::Usage> want_usage;
  } cases[] = {
      {"length without tool calls",
       {Answer("cut here \n\t ", "length")},
       "cut here\n\n[输出因长度限制被截断]",
       "",
       std::nullopt},
      {"length with tool calls",
       {Answer("calling ", "length", {{.id = "a", .name = "nope", .args = "{}"}}),
        Answer("done", "stop")},
       "done",
       "",
       std::nullopt},
      {"content filter", {Answer("x", "content_filter")}, "", "agent.content_filter", std::nullopt},
      {"zero usage", {Answer("ok", "stop", {}, {})}, "ok", "", std::nullopt},
      {"usage summed over steps",
       {Answer("", "tool_calls", {{.id = "a", .name = "nope", .args = "{}"}},
               {.prompt_tokens = 10,
                .completion_tokens = 2,
                .total_tokens = 12,
                .cached_prompt_tokens = 5}),
        Answer("ok", "stop", {},
               {.prompt_tokens = 20, .completion_tokens = 3, .total_tokens = 23})},
       "ok",
       "",
       types::Usage{.prompt_tokens = 30, .completion_tokens = 5, .total_tokens = 35}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& s : c.steps) f.model->Push(s);
    f.agent->processMessage(Background(), f.UserMessage("go"));
    auto out = f.Outbox();
    if (!c.want_code.empty()) {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(TurnErrorCode(f), "\"" + c.want_code + "\"");
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->content, c.want_output);
    // The delivered message carries the turn's summed usage, and the first step's
    // cached_prompt_tokens do not appear in the sum.
    EXPECT_EQ(out[0]->usage, c.want_usage);
    EXPECT_EQ(f.Messages().back().content, c.want_output);
  }
  // With tool calls the content is left as it came.
  Fixture f;
  f.model->Push(Answer("calling ", "length", {{.id = "a", .name = "nope", .args = "{}"}}));
  f.model->Push(Answer("done", "stop"));
  f.agent->processMessage(Background(), f.UserMessage("go"));
  // Index 1 is the stored tool-calling assistant message, and its trailing space is kept.
  EXPECT_EQ(f.Messages()[1].content, "calling ");
}

// The hook blocks only the text "too early" and gives a blank reason, so the default reason
// appears. The blocked answer is never stored.
TEST(StepLoopTest, RefusedFinalAnswerIsNeitherStoredNorShown) {
  Fixture f;
  auto bus = hooks::New();
  int calls = 0;
  bus->OnBeforeFinal([&](const ContextPtr&, hooks::BeforeFinalEvent ev) {
    ++calls;
    return Result<hooks::BeforeFinalOutcome>(
        hooks::BeforeFinalOutcome{.block = ev.content == "too early", .block_reason = " \n"});
  });
  Equip(*f.agent, [&](Equipment& e) { e.hooks = bus; });
  f.model->Push(ScriptedProvider::Text("too early"));
  f.model->Push(ScriptedProvider::Text("finished"));
  f.agent->processMessage(Background(), f.UserMessage("go"));

  // The hook ran once for each of the two candidates.
  EXPECT_EQ(calls, 2);
  auto requests = f.model->Requests();
  ASSERT_EQ(requests.size(), 2u);
  const types::Message& block = *requests[1].messages.back();
  EXPECT_EQ(block.role, "user");
  EXPECT_EQ(block.content,
            "Before-final hook blocked the final response.\nReason: Before-final hook requested "
            "more work before responding.");
  // The note carries the same turn id as the turn's own messages.
  EXPECT_EQ(block.turn_id, requests[1].messages[1]->turn_id);
  std::vector<std::string> stored;
  for (const auto& m : f.Messages()) stored.push_back(m.role + ":" + m.content);
  EXPECT_EQ(stored, (std::vector<std::string>{"user:go", "assistant:finished"}));
}

// For each capability value, the test checks that only the presence of render_ui in the tool list
// and in the prompt changes, and that read is sent both times.
TEST(StepLoopTest, RenderCapabilityDecidesSpecAndPrompt) {
  for (bool can_render : {false, true}) {
    SCOPED_TRACE(can_render);
    Fixture f(FakeChannel::kEvents | FakeChannel::kSurface);
    f.channel->SetCapabilities({.render_ui = can_render});
    auto cfg = std::make_shared<config::Config>(config::Default());
    // The config enables render_ui, so the channel capability alone decides.
    cfg->tools.render_ui.enabled = true;
    tools::Registry registry = tools::NewRegistry();
    ASSERT_TRUE(registry.Register(std::make_shared<FakeTool>("render_ui", "")).has_value());
    ASSERT_TRUE(
        registry.Register(std::make_shared<FakeTool>("read", "read_workspace")).has_value());
    Equip(*f.agent, [&](Equipment& e) {
      e.cfg = cfg;
      e.tools = registry;
      e.prompt = std::string(personaPrompt());
    });
    f.model->Push(ScriptedProvider::Text("ok"));
    f.agent->processMessage(Background(), f.UserMessage("go"));
    provider::Request req = f.model->Requests().at(0);
    std::vector<std::string> names;
    for (const auto& t : req.tools) names.push_back(t.name);
    std::vector<std::string> want = {"read"};
    if (can_render) want.push_back("render_ui");
    EXPECT_EQ(names, want);
    // The persona prompt mentions render_ui, and the loop strips that text when rendering is not
    // allowed.
    EXPECT_EQ(req.system_prompt.find("render_ui") != std::string::npos, can_render);
  }
}

TEST(StepLoopTest, PlanModePromptAndHelpers) {
  EXPECT_EQ(systemPromptForMode(" base \n", "plan"), "base\n\n" + std::string(planModePrompt()));
  EXPECT_EQ(systemPromptForMode(" \n", "plan"), planModePrompt());
  EXPECT_EQ(systemPromptForMode(" base ", "code"), " base ");
  EXPECT_EQ(terminalToolOutput({{.content = " last "}, {.content = "\n "}}), " last ");
  EXPECT_EQ(terminalToolOutput({{.content = ""}}),
            "Hook requested termination after this tool call.");
  std::vector<types::ToolSpec> specs = {{.name = "render_ui"}, {.name = "read"}};
  EXPECT_EQ(filterOutRenderUI(specs), (std::vector<types::ToolSpec>{{.name = "read"}}));

  // A plan-mode session with a blank prompt gets the plan text alone.
  Fixture f;
  Equip(*f.agent, [](Equipment& e) { e.prompt = ""; });
  // The mode is stored for the session and read by the loop when the turn starts.
  ASSERT_TRUE(SetSessionMode(Background(), f.store.get(), kSession, "plan").has_value());
  f.model->Push(ScriptedProvider::Text("a plan"));
  f.agent->processMessage(Background(), f.UserMessage("plan it"));
  EXPECT_EQ(f.model->Requests().at(0).system_prompt, planModePrompt());
}

// A post-tool-use hook echoes the result and asks for termination, so the turn ends after one
// request. The output is the tool text followed by the hooks' added context, or that context alone
// when the tool text is blank.
TEST(StepLoopTest, PostToolUseHookEndsTheTurnWithTheLastOutput) {
  for (std::string tool_text : {std::string("tool said this"), std::string("  ")}) {
    SCOPED_TRACE(tool_text);
    Fixture f;
    auto tool = std::make_shared<FakeTool>("probe", "read_workspace");
    tool->text = tool_text;
    tools::Registry registry = tools::NewRegistry();
    ASSERT_TRUE(registry.Register(tool).has_value());
    auto bus = hooks::New();
    bus->OnPostToolUse([](const ContextPtr&, hooks::PostToolUseEvent ev) {
      return Result<hooks::PostToolUseOutcome>(
          hooks::PostToolUseOutcome{.result = std::make_shared<types::ToolResult>(
                                        types::ToolResult{.tool_call_id = ev.result->tool_call_id,
                                                          .tool_name = "probe",
                                                          .content = ev.result->content}),
                                    .terminate = true});
    });
    Equip(*f.agent, [&](Equipment& e) {
      e.tools = registry;
      e.hooks = bus;
    });
    f.model->Push(CallTool("c1", "probe"));
    f.agent->processMessage(Background(), f.UserMessage("go"));
    auto out = f.Outbox();
    ASSERT_EQ(out.size(), 1u);
    std::string want = tool_text == "  " ? "Additional context from hooks:\nHook requested "
                                           "termination after this tool call."
                                         : "tool said this\n\nAdditional context from hooks:\n"
                                           "Hook requested termination after this tool call.";
    EXPECT_EQ(out[0]->content, want);
    // No provider call follows the terminating round.
    EXPECT_EQ(f.model->RequestCount(), 1u);
  }
}

// Offload: the tape and the model see projections of oversized content.
struct OffloadFixture : Fixture {
  // Gives the agent a memory store under the fixture directory, so oversized content can be
  // offloaded.
  OffloadFixture() {
    store_root = dir.Path("memory");
    Equip(*agent, [&](Equipment& e) { e.memory = memory::NewStore(store_root); });
  }
  std::string store_root;
};

TEST(OffloadTest, ThresholdAndProjections) {
  // 24576 bytes stay inline. One byte more is offloaded, and the stored content becomes a
  // projection naming its source and byte count.
  for (size_t size : {size_t(24576), size_t(24577)}) {
    SCOPED_TRACE(size);
    OffloadFixture f;
    f.model->Push(ScriptedProvider::Text("ok"));
    f.agent->processMessage(Background(), f.UserMessage(std::string(size, 'u')));
    tape::MessagePayload stored = f.Messages().at(0);
    if (size == 24576) {
      EXPECT_EQ(stored.content.size(), size);
      EXPECT_TRUE(stored.memory_refs.empty());
      continue;
    }
    ASSERT_EQ(stored.memory_refs.size(), 1u);
    EXPECT_EQ(stored.memory_refs[0].source, "user_input");
    EXPECT_EQ(stored.memory_refs[0].bytes, 24577);
    EXPECT_NE(stored.content.find("[Memory offload: user_input, 24577 bytes"), std::string::npos);
    // The model saw the projection too.
    EXPECT_EQ(f.model->Requests().at(0).messages.back()->content, stored.content);
  }
}

// One round calls a wide tool and render_ui, and a long final answer follows.
TEST(OffloadTest, ToolResultsViewsAndLongAnswers) {
  OffloadFixture f;
  std::string three_byte;
  // 9000 three-byte characters make 27000 bytes, which are offloaded with a memory ref and a
  // truncated flag while the stored content stays whole.
  for (int i = 0; i < 9000; ++i) three_byte += "€";
  auto wide = std::make_shared<FakeTool>("wide", "read_workspace");
  wide->text = three_byte;
  auto view = std::make_shared<FakeTool>("render_ui", "");
  // A render_ui view of more than 100 KiB, which must reach the tape and the model uncut.
  view->text = R"({"type":"render_ui","version":3,"title":"T","data":")" +
               std::string(100 * 1024, 'v') + R"("})";
  tools::Registry registry = tools::NewRegistry();
  ASSERT_TRUE(registry.Register(wide).has_value());
  ASSERT_TRUE(registry.Register(view).has_value());
  Equip(*f.agent, [&](Equipment& e) { e.tools = registry; });
  f.model->Push(ScriptedProvider::ToolCalls(
      {{.id = "w", .name = "wide", .args = "{}"}, {.id = "v", .name = "render_ui", .args = "{}"}}));
  std::string long_answer(30000, 'a');
  long_answer.replace(0, 5, "HEAD:");
  f.model->Push(ScriptedProvider::Text(long_answer));
  f.agent->processMessage(Background(), f.UserMessage("go"));

  std::vector<tape::ToolResultPayload> results;
  for (const tape::Entry& e : f.Tape()) {
    if (e.kind == tape::kKindToolResult)
      results.push_back(*json::Decode<tape::ToolResultPayload>(e.payload));
  }
  ASSERT_EQ(results.size(), 2u);
  // 27,000 bytes in 9,000 characters: stored away, yet shown whole.
  EXPECT_EQ(results[0].content, three_byte);
  EXPECT_TRUE(results[0].truncated);
  ASSERT_EQ(results[0].memory_refs.size(), 1u);
  EXPECT_EQ(results[0].memory_refs[0].source, "tool_wide");
  EXPECT_EQ(results[0].memory_refs[0].bytes, 27000);
  // A view is never cut.
  EXPECT_EQ(results[1].content, view->text);
  EXPECT_TRUE(results[1].memory_refs.empty());
  EXPECT_FALSE(results[1].truncated);
  // The model's next step read the same tool messages.
  auto second = f.model->Requests().at(1).messages;
  // The second request ends with the two tool messages in call order: the wide tool's message with
  // its ref, then the view.
  EXPECT_EQ(second[second.size() - 2]->memory_refs.size(), 1u);
  EXPECT_EQ(second.back()->content, view->text);

  // The long answer is stored and handed out as its projection.
  auto out = f.Outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->content.starts_with("HEAD:"));
  EXPECT_NE(out[0]->content.find("[Memory offload: assistant_message, 30000 bytes"),
            std::string::npos);
  // The projected answer keeps its head and an offload marker and stays under 13000 of the 30000
  // bytes.
  EXPECT_LT(out[0]->content.size(), 13000u);
  tape::MessagePayload stored = f.Messages().back();
  EXPECT_EQ(stored.content, out[0]->content);
  ASSERT_EQ(stored.memory_refs.size(), 1u);
  EXPECT_EQ(stored.memory_refs[0].source, "assistant_message");
}

// A store rooted at a file makes every save fail. An oversized user message ends the turn with
// nothing stored and no error_code, while an oversized tool result ends it with
// agent.memory_store_failed.
TEST(OffloadTest, SaveFailureEndsTheTurn) {
  struct Case {
    std::string name;
    bool user_side;
    std::string code;  // of the turn's diagnostic; "" for the store's plain error
  } cases[] = {{"user message", true, ""}, {"tool result", false, "agent.memory_store_failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A store whose root is a file: every save fails.
    std::ofstream(f.dir.Path("not-a-folder")) << "x";
    auto tool = std::make_shared<FakeTool>("big", "read_workspace");
    tool->text = std::string(30000, 'b');
    tools::Registry registry = tools::NewRegistry();
    ASSERT_TRUE(registry.Register(tool).has_value());
    Equip(*f.agent, [&](Equipment& e) {
      e.memory = memory::NewStore(f.dir.Path("not-a-folder"));
      e.tools = registry;
    });
    f.model->Push(CallTool("c1", "big"));
    f.agent->processMessage(Background(),
                            f.UserMessage(c.user_side ? std::string(30000, 'u') : "go"));
    EXPECT_TRUE(f.Outbox().empty());
    auto errors = f.channel->EventTypes();
    // Either path reports exactly one error event to the channel.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "error"), 1) << "reported";
    auto done = f.Events("turn.done");
    ASSERT_EQ(done.size(), 1u);
    if (c.user_side) {
      EXPECT_TRUE(f.Messages().empty()) << "the user message is not stored";
      EXPECT_FALSE(done[0].contains("error_code"));
    } else {
      EXPECT_EQ(done[0].at("error_code"), "\"" + c.code + "\"");
      EXPECT_EQ(done[0].at("error"), "\"failed to archive tool result\"");
      // The calling message was stored; its call stays unanswered until a rebuild repairs it.
      EXPECT_EQ(f.Messages().size(), 2u);
    }
  }
}

// Equipping again while a turn runs: the turn's next step fires on the complete new bus, and
// the next turn starts the session again.
TEST(HookWiringTest, ReinstallWhileATurnRuns) {
  // The first step waits on a gate so the agent can be re-equipped and its hooks reinstalled
  // mid-turn. The second request must show the new workspace, and the session-start handler on the
  // new bus fires only on the next turn.
  Fixture f;
  InstallConfiguredHooks(Background(), f.agent);
  auto gate = std::make_shared<OneShot<bool>>();
  ScriptedProvider::Step first = CallTool("c1");
  first.gate = gate;
  f.model->Push(first);
  f.model->Push(ScriptedProvider::Text("done"));
  std::jthread turn([&] { f.agent->processMessage(Background(), f.UserMessage("go")); });
  // Waits until the first request is in flight, so the re-equip happens between the turn's steps.
  ASSERT_TRUE(f.model->WaitForRequests(Background(), 1).has_value());

  const std::string second_ws = f.dir.Path("second-ws");
  Equip(*f.agent, [&](Equipment& e) { e.workspace = second_ws; });
  InstallConfiguredHooks(Background(), f.agent);
  int started = 0;
  f.agent->CurrentHooks().bus->OnSessionStart([&](const ContextPtr&, hooks::SessionStartEvent) {
    ++started;
    return Result<hooks::SessionStartOutcome>(hooks::SessionStartOutcome{});
  });
  // Releasing the gate lets the first step return and the turn go on under the new equipment.
  gate->Set(true);
  turn.join();

  auto requests = f.model->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].system_prompt.find("- Workspace: " + f.dir.Path("ws") + "\n"),
            std::string::npos);
  EXPECT_NE(requests[1].system_prompt.find("- Workspace: " + second_ws + "\n"), std::string::npos)
      << requests[1].system_prompt;
  // The running turn does not start the session again.
  EXPECT_EQ(started, 0);

  f.model->Push(ScriptedProvider::Text("again"));
  f.agent->processMessage(Background(), f.UserMessage("next"));
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace orvello::agent
