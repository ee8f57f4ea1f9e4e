/*
 * Tests the agent's turns and its run loop against a Fixture that supplies a scripted provider, a
 * fake channel, a tape store and an agent equipped with them. Most tests call processMessage
 * directly on the test thread. They then inspect the tape, the stored messages, the outbox and the
 * channel events. Tests that need a turn in flight run it on a jthread and hold it inside the
 * provider with a blocking or gated step. The run-loop tests start Run on a thread and stop it by
 * cancelling its context.
 */
#include "agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/test_support.h"
#include "agent/turn.h"
#include "base/chan.h"
#include "base/time.h"
#include "diagnostic/diagnostic.h"
#include "session/session.h"

namespace orvello::agent {
namespace {

using testing::FakeChannel;
using testing::ScriptedProvider;
using testsupport::Fixture;
using testsupport::kSession;

// Installs a new bus on the agent and answers it.
hooks::HooksPtr NewBus(Agent& agent) {
  // The bus is published first and handlers are added to it afterwards, which works because the
  // agent holds the same shared bus object; replacing the bus also gives it a new started-session
  // set.
  auto bus = hooks::New();
  EXPECT_TRUE(agent
                  .Equip([&](Equipment& e) -> Status {
                    e.hooks = bus;
                    return Ok();
                  })
                  .has_value());
  return bus;
}

// Event data values are JSON-encoded text, so strings come back quoted; a missing key yields
// "<absent>" and fails the comparison visibly.
std::string Str(const types::JsonMap& data, const std::string& key) {
  auto it = data.find(key);
  return it == data.end() ? "<absent>" : it->second;
}

TEST(TurnTest, AnsweredTurnIsRecordedAndSent) {
  Fixture f;
  std::vector<std::string> persisted;
  ASSERT_TRUE(f.agent
                  ->Equip([&](Equipment& e) -> Status {
                    // Records the content together with the number of stored messages at call
                    // time; "hi@1" shows the callback runs after the user message is stored and
                    // before the answer is.
                    e.on_user_persisted = [&](const ContextPtr&, const types::Message& m) {
                      persisted.push_back(m.content + "@" + std::to_string(f.Messages().size()));
                    };
                    return Ok();
                  })
                  .has_value());
  f.model->Push(ScriptedProvider::Text(
      "Hello!",
      {.prompt_tokens = 7, .completion_tokens = 2, .total_tokens = 9, .cached_prompt_tokens = 4}));
  auto msg = f.UserMessage("hi");
  // A stale turn id on the inbound message must be overwritten by the turn.
  msg->turn_id = "stale";
  f.agent->processMessage(Background(), msg);

  // The inbound message was completed.
  EXPECT_NE(msg->turn_id, "stale");
  // The turn id and the message id are each 16 characters long.
  EXPECT_EQ(msg->turn_id.size(), 16u);
  EXPECT_EQ(msg->id.size(), 16u);
  EXPECT_FALSE(msg->created_at.IsZero());
  EXPECT_EQ(persisted, std::vector<std::string>{"hi@1"});

  // Tape: start anchor, user message, answer, turn.done.
  std::vector<tape::Entry> tape = f.Tape();
  ASSERT_EQ(tape.size(), 4u);
  EXPECT_EQ(tape[0].kind, "anchor");
  EXPECT_EQ(tape[0].payload, R"({"name":"session/start","state":{"owner":"human"}})");
  auto stored = f.Messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role, "user");
  EXPECT_EQ(stored[0].id, msg->id);
  EXPECT_EQ(stored[1].role, "assistant");
  EXPECT_EQ(stored[1].content, "Hello!");
  EXPECT_EQ(stored[1].turn_id, msg->turn_id);
  auto done = f.Events("turn.done");
  ASSERT_EQ(done.size(), 1u);
  // 6 is the length of "Hello!".
  EXPECT_EQ(Str(done[0], "output_len"), "6");
  EXPECT_EQ(Str(done[0], "error"), "\"\"");

  // The model saw the prompt, the context rebuilt from the tape (the start anchor) and the
  // user message.
  auto requests = f.model->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].system_prompt, "You are helpful.");
  ASSERT_EQ(requests[0].messages.size(), 2u);
  EXPECT_EQ(requests[0].messages[0]->content,
            R"([Anchor created: session/start]: {"owner":"human"})");
  EXPECT_EQ(requests[0].messages[1]->content, "hi");
  EXPECT_EQ(requests[0].max_tokens, 4096);

  // The outbound answer: its own id, the turn's usage sums, the model as metadata.
  auto out = f.Outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->content, "Hello!");
  // The outbound answer gets a fresh id rather than reusing the id of the stored assistant
  // message.
  EXPECT_NE(out[0]->id, stored[1].id);
  EXPECT_TRUE(out[0]->client_message_id.empty());
  EXPECT_EQ(out[0]->turn_id, msg->turn_id);
  EXPECT_EQ(out[0]->session_id, kSession);
  EXPECT_EQ(out[0]->chat_id, "chat-1");
  EXPECT_EQ(out[0]->metadata, (std::map<std::string, std::string>{{"model", "gpt-4o"}}));
  ASSERT_TRUE(out[0]->usage.has_value());
  // The scripted usage had 4 cached prompt tokens, but the outbound usage compares equal with only
  // the prompt, completion and total counts set.
  EXPECT_EQ(*out[0]->usage,
            (types::Usage{.prompt_tokens = 7, .completion_tokens = 2, .total_tokens = 9}));
  // A successful turn sends no channel events.
  EXPECT_TRUE(f.channel->Events().empty());
}

TEST(TurnTest, SessionIdDerivedWhenMissingAndModelMetadataOnlyWhenSet) {
  Fixture f;
  auto cfg = std::make_shared<config::Config>(config::Default());
  // A blank model name is treated as unset, so no "model" metadata is attached.
  cfg->model.model = "  ";
  ASSERT_TRUE(f.agent
                  ->Equip([&](Equipment& e) -> Status {
                    e.cfg = cfg;
                    return Ok();
                  })
                  .has_value());
  f.model->Push(ScriptedProvider::Text("ok"));
  // An empty session id makes the turn derive one from the workspace, the channel name and the
  // chat id.
  auto msg = f.UserMessage("hi", "");
  f.agent->processMessage(Background(), msg);
  std::string derived = session::ID(f.dir.Path("ws"), "desktop", "chat-1");
  EXPECT_EQ(msg->session_id, derived);
  EXPECT_EQ(f.Messages(derived).size(), 2u);
  auto out = f.Outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->metadata.empty());
  // The scripted answer carries no usage, so the outbound message has none either.
  EXPECT_FALSE(out[0]->usage.has_value());
}

TEST(TurnTest, SlashCommandIsOnlyRecorded) {
  Fixture f;
  // The leading spaces do not stop the text being taken as a slash command, and it is stored
  // verbatim.
  auto msg = f.UserMessage("  /compact keep the plan");
  f.agent->processMessage(Background(), msg);
  EXPECT_EQ(f.model->RequestCount(), 0u);
  EXPECT_TRUE(f.Outbox().empty());
  auto tape = f.Tape();
  // The two entries are the user message and turn.done.
  ASSERT_EQ(tape.size(), 2u);  // no start anchor for a slash command
  auto stored = f.Messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "  /compact keep the plan");
  EXPECT_FALSE(stored[0].id.empty());
  auto done = f.Events("turn.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(Str(done[0], "output_len"), "0");
  EXPECT_EQ(Str(done[0], "error"), "\"\"");
}

// Which step fails, whether the channel takes events, whether the failure is a cancellation:
// a failed turn is reported once (an "error" event, else a message on the outbox), a cancelled
// one not, a denied prompt always.
TEST(TurnTest, FailedStepsAreReportedOnce) {
  enum class Step { kSlash, kBootstrap, kDenied, kAppendUser, kLoop };
  struct Case {
    const char* name;
    Step step;
    bool cancelled;
    bool reported;
  };
  const Case cases[] = {
      {"slash", Step::kSlash, false, true},
      {"slash cancelled", Step::kSlash, true, false},
      {"bootstrap", Step::kBootstrap, false, true},
      {"bootstrap cancelled", Step::kBootstrap, true, false},
      {"denied prompt", Step::kDenied, false, true},
      {"append user message", Step::kAppendUser, false, true},
      {"append user message cancelled", Step::kAppendUser, true, false},
      {"step loop", Step::kLoop, false, true},
      {"step loop cancelled", Step::kLoop, true, false},
  };
  for (const Case& c : cases) {
    for (bool sink : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (sink ? " / events" : " / no events"));
      Fixture f(sink ? FakeChannel::kEvents : FakeChannel::kNone);
      // Wrapping kCanceled makes the failure count as a cancellation, which is shown as "request
      // cancelled" and never reported to the user.
      Error err = c.cancelled ? Wrap(Error(kCanceled), "store") : Error("boom");
      // The slash case needs slash text so the failure hits the path that records a slash command.
      auto msg = f.UserMessage(c.step == Step::kSlash ? "/help" : "hi");
      // Only message entries fail, so anchors and the turn.done event can still be appended and
      // checked.
      auto fail_messages = [err](const tape::Entry& e) -> std::optional<Error> {
        if (e.kind == tape::kKindMessage) return err;
        return std::nullopt;
      };
      std::string shown = c.cancelled ? "request cancelled" : "boom";
      switch (c.step) {
        case Step::kSlash:
        case Step::kAppendUser:
          f.store->fail_append = fail_messages;
          break;
        case Step::kBootstrap:
          // A failing load makes the turn's bootstrap fail before any message is stored.
          f.store->fail_load = err;
          break;
        case Step::kDenied:
          NewBus(*f.agent)->OnUserPromptSubmit([](const ContextPtr&, hooks::UserPromptSubmitEvent) {
            return Result<hooks::UserPromptSubmitOutcome>(
                hooks::UserPromptSubmitOutcome{.deny = true, .deny_reason = " not here "});
          });
          // The deny reason is trimmed before it is shown.
          shown = "not here";
          break;
        case Step::kLoop:
          // The model's error comes back in the provider call's diagnostic.
          f.model->Push(ScriptedProvider::Failure(err));
          // A provider failure is shown with the provider call's diagnostic message, not with the
          // raw "boom".
          shown = "provider complete request failed";
          break;
      }
      f.agent->processMessage(Background(), msg);

      auto events = f.channel->Events();
      auto out = f.Outbox();
      if (!c.reported) {
        EXPECT_TRUE(events.empty());
        EXPECT_TRUE(out.empty());
      } else if (sink) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, "error");
        EXPECT_EQ(events[0].parent_id, msg->turn_id);
        EXPECT_NE(events[0].payload.find("\"message\":\"" + shown + "\""), std::string::npos)
            << events[0].payload;
        EXPECT_TRUE(out.empty());
      } else {
        EXPECT_TRUE(events.empty());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->content, shown);
        EXPECT_EQ(out[0]->role, "assistant");
        EXPECT_EQ(out[0]->turn_id, msg->turn_id);
      }
      auto done = f.Events("turn.done");
      ASSERT_EQ(done.size(), 1u);
      // turn.done carries the shown error in every case, including cancelled turns that are not
      // reported.
      EXPECT_EQ(Str(done[0], "error"), "\"" + shown + "\"");
      EXPECT_EQ(Str(done[0], "output_len"), "0");
      if (c.step == Step::kDenied) {
        EXPECT_TRUE(f.Messages().empty());  // a denied prompt is not stored
        EXPECT_EQ(f.model->RequestCount(), 0u);
      }
    }
  }
}

TEST(TurnTest, UserPromptHooksRewriteOrDeny) {
  struct Case {
    const char* name;
    hooks::UserPromptSubmitOutcome outcome;
    const char* stored;  // nullptr: denied, with this error
    const char* error;
  };
  const Case cases[] = {
      {"blank deny reason", {.deny = true, .deny_reason = "  "}, nullptr, "prompt denied by hook"},
      {"rewrite with contexts",
       {.content = " rewritten ", .has_updated_content = true, .additional_contexts = {" ctx "}},
       "rewritten\n\nAdditional context from hooks:\nctx",
       ""},
      {"contexts only", {.additional_contexts = {"", " "}}, "hi", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto bus = NewBus(*f.agent);
    bus->OnUserPromptSubmit([&](const ContextPtr&, hooks::UserPromptSubmitEvent) {
      return Result<hooks::UserPromptSubmitOutcome>(c.outcome);
    });
    // The second handler, tagged with the "configured" source, always fails, so its hook.error
    // entry can be checked.
    bus->OnUserPromptSubmit([](const ContextPtr&, hooks::UserPromptSubmitEvent)
                                -> Result<hooks::UserPromptSubmitOutcome> { return Fail("late"); },
                            {hooks::WithSource("configured")});
    f.model->Push(ScriptedProvider::Text("ok"));
    f.agent->processMessage(Background(), f.UserMessage("hi"));
    auto done = f.Events("turn.done");
    ASSERT_EQ(done.size(), 1u);
    // An empty error means the turn succeeded.
    EXPECT_EQ(Str(done[0], "error"), "\"" + std::string(c.error) + "\"");
    auto stored = f.Messages();
    if (c.stored == nullptr) {
      EXPECT_TRUE(stored.empty());
    } else {
      ASSERT_FALSE(stored.empty());
      EXPECT_EQ(stored[0].content, c.stored);
    }
    // The failing second handler is on the tape either way (it runs unless the first denies).
    auto errors = f.Events("hook.error");
    if (c.stored != nullptr) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0],
                (types::JsonMap{
                    {"event", "\"user_prompt_submit\""},
                    {"type", "\"user_prompt_submit\""},
                    {"source", "\"configured\""},
                    {"error", "\"user_prompt_submit hook \\\"configured\\\" failed: late\""},
                }));
    }
  }
}

TEST(TurnTest, SessionStartRunsOncePerSessionPerBus) {
  Fixture f;
  std::vector<std::string> started;
  auto install = [&] {
    NewBus(*f.agent)->OnSessionStart(
        [&](const ContextPtr&, hooks::SessionStartEvent ev) -> Result<hooks::SessionStartOutcome> {
          // The last two characters of the workspace path are enough to show which workspace the
          // hook saw.
          started.push_back(ev.session_id + "@" + ev.workspace.substr(ev.workspace.size() - 2));
          return Fail("no recipe");
        });
  };
  install();
  // The repeated "a" must not start the session twice on the same bus.
  for (const char* session : {"a", "a", "b"}) {
    f.model->Push(ScriptedProvider::Text("ok"));
    f.agent->processMessage(Background(), f.UserMessage("hi", session));
  }
  // A newly equipped bus starts every session again.
  install();
  f.model->Push(ScriptedProvider::Text("ok"));
  f.agent->processMessage(Background(), f.UserMessage("hi", "a"));
  EXPECT_EQ(started, (std::vector<std::string>{"a@ws", "b@ws", "a@ws"}));
  // A failing handler still counts the session as started; its error is recorded each time.
  EXPECT_EQ(f.Events("hook.error", "a").size(), 2u);
  EXPECT_EQ(Str(f.Events("hook.error", "b")[0], "error"),
            "\"session_start hook failed: no recipe\"");
}

TEST(TurnTest, GoldenTurnDoneAndErrorEvent) {
  // The fake clock fixes every timestamp, so the whole JSON of the events can be compared.
  FakeClock clock(Date(2026, 3, 4, 5, 6, 7, 800000000));
  ScopedProcessClock scoped(clock);
  enum class Outcome { kSuccess, kPlainError, kDiagnostic };
  struct Case {
    const char* name;
    Outcome outcome;
    const char* turn_done;
    const char* event;  // the "error" event, "" when none
  };
  const Case cases[] = {
      {"success", Outcome::kSuccess,
       R"({"name":"turn.done","data":{"error":"","output_len":5,"turn_id":"0102030405060708"}})",
       ""},
      {"plain error", Outcome::kPlainError,
       R"({"name":"turn.done","data":{"error":"network error: check your connection and API base URL","output_len":0,"turn_id":"0102030405060708"}})",
       R"({"type":"error","id":"0102030405060708","parent_id":"0102030405060708","timestamp":"2026-03-04T05:06:07.8Z","payload":{"session_id":"s1","turn_id":"0102030405060708","client_message_id":"client-1","message":"network error: check your connection and API base URL"}})"},
      {"diagnostic", Outcome::kDiagnostic,
       R"({"name":"turn.done","data":{"error":"agent stopped after reaching the maximum step count","error_cause":"","error_code":"agent.max_steps_reached","error_context":{"max_steps":1,"session_id":"s1","turn_id":"0102030405060708"},"error_detail":"agent stopped after reaching the maximum step count","error_recoverable":false,"error_severity":"error","error_source":"agent/loop","output_len":0,"turn_id":"0102030405060708"}})",
       R"({"type":"error","id":"0102030405060708","parent_id":"0102030405060708","timestamp":"2026-03-04T05:06:07.8Z","payload":{"session_id":"s1","turn_id":"0102030405060708","client_message_id":"client-1","message":"agent stopped after reaching the maximum step count","code":"agent.max_steps_reached","source":"agent/loop","severity":"error","detail":"agent stopped after reaching the maximum step count","context":{"max_steps":1,"session_id":"s1","turn_id":"0102030405060708"},"diagnostic":{"code":"agent.max_steps_reached","source":"agent/loop","severity":"error","message":"agent stopped after reaching the maximum step count","detail":"agent stopped after reaching the maximum step count","context":{"max_steps":1,"session_id":"s1","turn_id":"0102030405060708"}}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed random source gives every id the same value, which is why the event id, parent id
    // and turn id all match in the golden text.
    Fixture f(FakeChannel::kEvents, {.random = testsupport::FixedRandom()});
    switch (c.outcome) {
      case Outcome::kSuccess:
        f.model->Push(ScriptedProvider::Text("hello"));
        break;
      case Outcome::kPlainError:  // storing the user message fails
        // The store's "read timeout" is reported with the network-error message, not the raw text.
        f.store->fail_append = [](const tape::Entry& e) -> std::optional<Error> {
          if (e.kind == tape::kKindMessage) return Error("read timeout");
          return std::nullopt;
        };
        break;
      case Outcome::kDiagnostic:  // one step, spent on a tool call
        ASSERT_TRUE(f.agent
                        ->Equip([](Equipment& e) -> Status {
                          // One allowed step is spent on the tool call, so the loop stops with the
                          // agent.max_steps_reached diagnostic.
                          e.max_steps = 1;
                          return Ok();
                        })
                        .has_value());
        f.model->Push(ScriptedProvider::ToolCalls({{.id = "c1", .name = "nope", .args = "{}"}}));
        break;
    }
    f.agent->processMessage(Background(), f.UserMessage("hi"));
    auto tape = f.Tape();
    ASSERT_FALSE(tape.empty());
    EXPECT_EQ(tape.back().payload, c.turn_done);
    EXPECT_EQ(FormatRFC3339Nano(tape.back().created_at), "2026-03-04T05:06:07.8Z");
    auto events = f.channel->Events();
    // Keeps only the "error" events; the channel may receive other event types during the turn.
    std::erase_if(events, [](const event::AgentEvent& e) { return e.type != "error"; });
    if (std::string(c.event).empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(json::Encode(events[0]).value(), c.event);
    }
  }
}

TEST(TurnTest, CancelWhileTheModelBlocksEndsTheTurnQuietly) {
  Fixture f;
  // No turn is running yet, so there is nothing to cancel.
  EXPECT_FALSE(f.agent->CancelCurrentTurn());
  f.model->Push(ScriptedProvider::Blocking());
  auto msg = f.UserMessage("hi");
  std::jthread turn([&] { f.agent->processMessage(Background(), msg); });
  // Waiting for the request puts the turn inside the provider call before it is cancelled.
  ASSERT_TRUE(f.model->WaitForRequests(Background(), 1).has_value());
  EXPECT_TRUE(f.agent->CancelCurrentTurn());
  turn.join();
  // The cancel function is cleared when the turn ends.
  EXPECT_FALSE(f.agent->CancelCurrentTurn());
  EXPECT_TRUE(f.Outbox().empty());
  EXPECT_TRUE(f.channel->Events().empty());
  auto stored = f.Messages();
  // The turn was cancelled before any answer, so only the user message is stored.
  ASSERT_EQ(stored.size(), 1u);  // the user message only
  auto done = f.Events("turn.done");
  ASSERT_EQ(done.size(), 1u);
  // The cancellation comes back wrapped in the provider call's diagnostic.
  EXPECT_EQ(Str(done[0], "error"), "\"provider complete request failed\"");
  EXPECT_EQ(Str(done[0], "error_cause"), "\"context canceled\"");
  EXPECT_EQ(Str(done[0], "output_len"), "0");
}

// Equipping the agent again while a turn waits for the model: the turn finishes with the
// provider and prompt it started with, and fires its later points on the new bus.
TEST(TurnTest, EquipMidTurnKeepsTheSnapshotButSwitchesTheBus) {
  Fixture f;
  std::atomic<int> old_done{0}, new_done{0};
  NewBus(*f.agent)->OnTurnDone([&](const ContextPtr&, hooks::TurnDoneEvent) {
    old_done.fetch_add(1);
    return Result<hooks::TurnDoneOutcome>(hooks::TurnDoneOutcome{});
  });
  // The gate holds the old model's answer back until it is released, keeping the turn mid-request
  // while Equip runs.
  auto gate = std::make_shared<OneShot<bool>>();
  ScriptedProvider::Step step = ScriptedProvider::Text("from the old model");
  step.gate = gate;
  f.model->Push(step);
  auto replacement = std::make_shared<ScriptedProvider>();
  replacement->Push(ScriptedProvider::Text("from the new model"));

  // The turn runs on its own thread so the test can re-equip the agent while it waits.
  std::jthread turn([&] { f.agent->processMessage(Background(), f.UserMessage("hi")); });
  ASSERT_TRUE(f.model->WaitForRequests(Background(), 1).has_value());
  auto bus = hooks::New();
  bus->OnTurnDone([&](const ContextPtr&, hooks::TurnDoneEvent ev) {
    // "from the old model" is 18 characters, so any other output length adds 100 and fails the
    // later check.
    new_done.fetch_add(ev.output_len == 18 ? 1 : 100);
    return Result<hooks::TurnDoneOutcome>(hooks::TurnDoneOutcome{});
  });
  ASSERT_TRUE(f.agent
                  ->Equip([&](Equipment& e) -> Status {
                    e.provider = replacement;
                    e.prompt = "New prompt.";
                    e.hooks = bus;
                    return Ok();
                  })
                  .has_value());
  gate->Set(true);
  turn.join();

  // The running turn kept the old prompt and provider from the snapshot it took at its start.
  EXPECT_EQ(f.model->Requests()[0].system_prompt, "You are helpful.");
  EXPECT_EQ(replacement->RequestCount(), 0u);
  // The old bus's turn_done never fires, because the hook bus is read again at that point and the
  // new one is found.
  EXPECT_EQ(old_done.load(), 0);
  EXPECT_EQ(new_done.load(), 1);
  auto out = f.Outbox();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->content, "from the old model");

  // The next turn takes the new equipment.
  f.agent->processMessage(Background(), f.UserMessage("again"));
  // The next turn takes the new provider and prompt.
  EXPECT_EQ(replacement->Requests().at(0).system_prompt, "New prompt.");
}

TEST(TurnTest, EquipFailureOrUnchangedBusKeepsStartedSessions) {
  Fixture f;
  // The failing edit's prompt change is discarded with the copy.
  Status failed = f.agent->Equip([](Equipment& e) -> Status {
    e.prompt = "never";
    return Fail("bad settings");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "bad settings");
  EXPECT_EQ(f.agent->Equipped()->prompt, "You are helpful.");
  auto before = f.agent->CurrentHooks();
  ASSERT_TRUE(f.agent
                  ->Equip([](Equipment& e) -> Status {
                    // The bus is unchanged, so Equip restores the existing started-session set
                    // despite the editor's null.
                    e.started_sessions = nullptr;  // not the editor's to change
                    return Ok();
                  })
                  .has_value());
  EXPECT_EQ(f.agent->CurrentHooks().started, before.started);
  NewBus(*f.agent);
  // A new bus comes with a new, non-null set.
  EXPECT_NE(f.agent->CurrentHooks().started, before.started);
  EXPECT_NE(f.agent->CurrentHooks().started, nullptr);
}

// The kernel runs agents through its own interface.
static_assert(std::is_convertible_v<AgentPtr, kernel::AgentPtr>);

TEST(AgentRunTest, SkipsNullMessagesAndReturnsWhenItsContextEnds) {
  Fixture f;
  f.model->Push(ScriptedProvider::Text("one"));
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread task([&, ctx = ctx] { f.agent->Run(ctx); });
  // The null message goes first; the answer that follows shows the loop skipped it and kept going.
  ASSERT_TRUE(f.agent->Inbox()->Send(Background(), nullptr).has_value());
  ASSERT_TRUE(f.agent->Inbox()->Send(Background(), f.UserMessage("hi")).has_value());
  auto answer = f.outbox->Recv(Background());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)->content, "one");
  // Cancelling ends the inbox wait and returns Run.
  cancel();
  task.join();
}

TEST(AgentRunTest, StopsWithAFullOutboxNobodyReads) {
  Fixture f;
  // A capacity-1 queue already holding one message, with no reader, so sending the answer has to
  // wait.
  auto full = std::make_shared<types::MessageQueue>(1);
  ASSERT_TRUE(full->TrySend(std::make_shared<types::Message>()));
  auto agent = Agent::New("desktop-agent", full);
  auto answered = std::make_shared<OneShot<bool>>();
  // Fires when the assistant answer reaches the tape; the test then cancels the context.
  f.store->on_append = [answered](const tape::Entry& e) {
    if (e.kind == tape::kKindMessage &&
        e.payload.find("\"role\":\"assistant\"") != std::string::npos) {
      answered->Set(true);
    }
  };
  ASSERT_TRUE(agent
                  ->Equip([&](Equipment& e) -> Status {
                    // The copy includes the fixture's started-session set, but this agent's bus
                    // differs, so Equip gives it a new set.
                    e = *f.agent->Equipped();
                    return Ok();
                  })
                  .has_value());
  f.model->Push(ScriptedProvider::Text("nobody reads this"));
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread task([&, ctx = ctx] { agent->Run(ctx); });
  ASSERT_TRUE(agent->Inbox()->Send(Background(), f.UserMessage("hi")).has_value());
  ASSERT_TRUE(answered->Wait(Background()).has_value());
  cancel();
  task.join();  // returns although the outbox never had room
  // Only the pre-filled message is in the queue; the answer was never added.
  EXPECT_EQ(full->Size(), 1u);
}

}  // namespace
}  // namespace orvello::agent
