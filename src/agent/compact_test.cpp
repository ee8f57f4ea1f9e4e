/*
 * Tests compaction end to end, and its exposed helpers, through a fixture agent whose provider
 * answers from a queue of scripted replies. Tests that compact a session first run turns through
 * processMessage so the tape holds real entries. They then push the summary reply, call
 * CompactSession or a turn's auto-compaction, and read the outcome back from the tape's events and
 * entries. SetModel equips an edited copy of the configuration, so later calls see the new model
 * settings. The transcript tests call the rendering, collapsing and trimming helpers directly,
 * with a counter of three ASCII characters a token.
 */
#include "agent/compact.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/prompts.h"
#include "agent/test_support.h"
#include "agent/turn.h"
#include "base/time.h"
#include "config/config.h"
#include "provider/errors.h"

namespace orvello::agent {
namespace {

using testing::ScriptedProvider;
using testsupport::Fixture;
using testsupport::kSession;

// Copies the equipped configuration rather than editing it in place, changes only its model
// section, then equips the copy. The assertion inside returns from this helper only, so the caller
// goes on after a failed equip.
void SetModel(Agent& agent, const std::function<void(config::ModelConfig&)>& edit) {
  auto cfg = std::make_shared<config::Config>(*agent.Equipped()->cfg);
  edit(cfg->model);
  ASSERT_TRUE(agent
                  .Equip([&](Equipment& e) -> Status {
                    e.cfg = cfg;
                    return Ok();
                  })
                  .has_value());
}

// A session with one answered turn.
void OneTurn(Fixture& f) {
  // The reply is pushed before the message is processed because the turn takes its answer from the
  // queue; afterwards the tape holds the bootstrap anchor and this turn's entries.
  f.model->Push(ScriptedProvider::Text("first answer"));
  f.agent->processMessage(Background(), f.UserMessage("first question"));
}

// Keeps tape order but reduces it to what compaction writes: "context/" events by name and each
// compact entry as "compact", with everything else dropped. A failure then reads as started,
// failed, and a success as started, compact, completed.
std::vector<std::string> EventNames(const Fixture& f) {
  std::vector<std::string> out;
  for (const tape::Entry& e : f.Tape()) {
    if (e.kind == tape::kKindEvent) {
      std::string name = json::Decode<tape::EventPayload>(e.payload)->name;
      if (name.starts_with("context/")) out.push_back(name);
    } else if (e.kind == tape::kKindCompact) {
      out.push_back("compact");
    }
  }
  return out;
}

// Each case gets a fresh fixture. The first three fail before anything is written, so their
// expected tape is empty; the others fail after "context/compact_started" and must end with
// "context/compact_failed" and no compact entry.
TEST(CompactSessionTest, FailureTable) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string want_error;  // the error's text begins with it
    std::vector<std::string> want_tape;
  } cases[] = {
      {"empty tape", [](Fixture&) {}, "compact: session has no history", {}},
      {"no store",
       [](Fixture& f) {
         OneTurn(f);
         ASSERT_TRUE(f.agent
                         ->Equip([](Equipment& e) -> Status {
                           e.store = nullptr;
                           return Ok();
                         })
                         .has_value());
       },
       "compact: agent store is not configured",
       {}},
      {"no provider",
       [](Fixture& f) {
         OneTurn(f);
         ASSERT_TRUE(f.agent
                         ->Equip([](Equipment& e) -> Status {
                           e.provider = nullptr;
                           return Ok();
                         })
                         .has_value());
       },
       "compact: provider is not configured",
       {}},
      {"blank summary",
       [](Fixture& f) {
         OneTurn(f);
         // Whitespace only: the summary is trimmed before the emptiness check, so this counts as
         // empty.
         f.model->Push(ScriptedProvider::Text(" \n\t"));
       },
       "compact: provider returned an empty summary",
       {"context/compact_started", "context/compact_failed"}},
      {"provider error",
       [](Fixture& f) {
         OneTurn(f);
         f.model->Push(ScriptedProvider::Failure(Error("upstream down")));
       },
       "upstream down",
       {"context/compact_started", "context/compact_failed"}},
      {"missing prompt file, even with a prompt set",
       [](Fixture& f) {
         OneTurn(f);
         // The prompt file takes precedence over the inline prompt, so a missing file fails the
         // call even though a prompt text is set.
         SetModel(*f.agent, [&](config::ModelConfig& m) {
           m.compact_prompt_file = f.dir.Path("missing.md");
           m.compact_prompt = "use this";
         });
       },
       "open ",
       {"context/compact_started", "context/compact_failed"}},
      {"prompt file that is a folder",
       [](Fixture& f) {
         OneTurn(f);
         // A folder is not a regular file, so it is not read, and the call fails with the same
         // "open " error as a missing file.
         SetModel(*f.agent, [&](config::ModelConfig& m) { m.compact_prompt_file = f.dir.path(); });
       },
       "open ",
       {"context/compact_started", "context/compact_failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    // Taken after setup so that OneTurn's own request is not counted; the prompt cases must leave
    // this count unchanged.
    const size_t requests = f.model->RequestCount();
    // Empty options, so the trigger defaults to "manual", which the failed event must carry.
    Result<CompactResult> r = CompactSession(*f.agent, Background(), kSession, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with(c.want_error)) << r.error().Message();
    EXPECT_EQ(EventNames(f), c.want_tape);
    if (c.want_tape.size() == 2) {
      auto failed = f.Events("context/compact_failed");
      EXPECT_EQ(failed[0].at("trigger"), "\"manual\"");
      // The event's error field holds the returned message as a JSON string, so the message is
      // quoted before comparing.
      EXPECT_EQ(failed[0].at("error"), json::QuoteString(r.error().Message()));
    }
    if (c.name.starts_with("missing") || c.name.starts_with("prompt file")) {
      EXPECT_EQ(f.model->RequestCount(), requests) << "no request without a prompt";
    }
  }
}

TEST(CompactSessionTest, GoldenRecordsAndTheRebuiltContext) {
  // A fixed clock makes every entry's timestamp, and so every rendered transcript header,
  // reproducible.
  FakeClock clock(Date(2026, 2, 3, 4, 5, 6));
  ScopedProcessClock scoped(clock);
  Fixture f;
  for (int i = 1; i <= 10; ++i) {
    f.model->Push(ScriptedProvider::Text("answer " + std::to_string(i)));
    f.agent->processMessage(Background(), f.UserMessage("question " + std::to_string(i)));
  }
  // Tape size before compaction; both the result's entries and the compact entry's compacted_to
  // must equal it.
  const size_t entries = f.Tape().size();
  f.model->Push(ScriptedProvider::Text("  Summary text\n"));
  Result<CompactResult> r = CompactSession(*f.agent, Background(), kSession,
                                           {.trigger = " ", .focus = "  keep the API  "});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->summary, "Summary text");
  EXPECT_EQ(r->entries, int64_t(entries));
  EXPECT_LT(r->status_after.used_tokens, r->status_before.used_tokens);

  const std::string before = std::to_string(r->status_before.used_tokens);
  const std::string after = std::to_string(r->status_after.used_tokens);
  std::vector<tape::Entry> tape = f.Tape();
  // Exactly three appends, in order: the started event, the compact entry and the completed event.
  ASSERT_EQ(tape.size(), entries + 3);
  // The event's data keys come out in alphabetical order (focus, tokens, trigger), and tokens is
  // the used-token count before compaction.
  EXPECT_EQ(tape[entries].payload,
            R"({"name":"context/compact_started","data":{"focus":"keep the API","tokens":)" +
                before + R"(,"trigger":"manual"}})");
  tape::CompactPayload entry =
      json::Decode<tape::CompactPayload>(tape[entries + 1].payload).value();
  EXPECT_GT(entry.tokens_after, 0);
  // The entry's tokens_after counts the summary alone, so it stays below the rebuilt context's
  // count, which also includes the kept turns.
  EXPECT_LT(entry.tokens_after, r->status_after.used_tokens) << "the summary alone";
  EXPECT_EQ(tape[entries + 1].payload,
            R"({"summary":"Summary text","compacted_to":)" + std::to_string(entries) +
                R"(,"tokens_before":)" + before + R"(,"tokens_after":)" +
                std::to_string(entry.tokens_after) +
                R"(,"trigger":"manual","focus":"keep the API","model":"gpt-4o",)"
                R"("context_window":128000,"summary_version":2})");
  EXPECT_EQ(tape[entries + 2].payload,
            R"({"name":"context/compact_completed","data":{"context_window":128000,)"
            R"("tokens_after":)" +
                after + R"(,"tokens_before":)" + before + R"(,"trigger":"manual"}})");

  // The request: the built-in prompt with the focus, the transcript, 2,048 tokens at most.
  provider::Request req = f.model->Requests().back();
  // The focus is appended to the built-in prompt after a blank line.
  EXPECT_EQ(req.system_prompt, std::string(defaultCompactPrompt()) +
                                   "\n\nAdditional focus from the user: keep the API");
  // The summary limit is capped at 2,048, and no tools are offered to the summary request.
  EXPECT_EQ(req.max_tokens, 2048);
  EXPECT_TRUE(req.tools.empty());
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(req.messages[0]->role, "user");
  // Messages are numbered from 001. The first is the session/start anchor, rendered as an
  // assistant message and stamped with the fake clock's time.
  EXPECT_TRUE(req.messages[0]->content.starts_with(
      "Conversation to compact:\n\n[001] assistant at 2026-02-03T04:05:06Z\n[Anchor created: "
      "session/start]: {\"owner\":\"human\"}\n\n[002] user at 2026-02-03T04:05:06Z\nquestion 1"))
      << req.messages[0]->content;

  // The context now starts with the eight kept turns, then the summary.
  Result<std::vector<types::MessagePtr>> ctx =
      buildContext(*f.agent->Equipped(), Background(), kSession);
  ASSERT_TRUE(ctx.has_value());
  // With the default of eight kept turns, the rebuild starts at question 3: eight user and
  // assistant pairs make 16 messages, then the summary follows at index 16. The kept turns precede
  // the compact entry on the tape, and the events between them produce no messages.
  ASSERT_EQ(ctx->size(), 17u);
  EXPECT_EQ((*ctx)[0]->content, "question 3");
  EXPECT_EQ((*ctx)[16]->content, "[Compact]: Summary text");
  // The result's after-status must be the status of this same rebuilt context.
  EXPECT_EQ(ContextWindowStatusOf(*f.agent->Equipped(), *ctx).used_tokens,
            r->status_after.used_tokens);
}

TEST(CompactTranscriptTest, Budget) {
  Fixture f;
  config::ModelConfig model = compactModelConfig(*f.agent->Equipped());
  // The fixture's 128,000-token window yields 105,472; a 10,000-token window falls below the floor
  // and is raised to 8,000.
  EXPECT_EQ(compactBudget(*f.agent->Equipped(), {}, model), 105472);
  SetModel(*f.agent, [](config::ModelConfig& m) { m.context_window = 10000; });
  model = compactModelConfig(*f.agent->Equipped());
  EXPECT_EQ(compactBudget(*f.agent->Equipped(), {}, model), 8000);
  // Zero lies outside 1 to 2,047 and gets the 2,048 default, and 9,000 is capped to the same
  // value.
  EXPECT_EQ(compactMaxTokens(0), 2048);
  EXPECT_EQ(compactMaxTokens(1000), 1000);
  EXPECT_EQ(compactMaxTokens(2048), 2048);
  EXPECT_EQ(compactMaxTokens(9000), 2048);
}

TEST(CompactTranscriptTest, RenderingAndCollapse) {
  const std::string five_hundred(500, 'x');
  const std::string five_hundred_one = five_hundred + "y";
  // Content is trimmed first, so whitespace alone counts as empty, and the spaces and line feed
  // around the 500 bytes are not counted.
  EXPECT_EQ(summarizeToolContent(" \n"), "[empty tool output]");
  EXPECT_EQ(summarizeToolContent("  " + five_hundred + "\n"),
            "[tool output: 500 chars, 1 lines]\n" + five_hundred);
  // 501 bytes exceeds the 500-byte collapse limit, so only the first 500 follow the header.
  EXPECT_EQ(summarizeToolContent(five_hundred_one),
            "[tool output collapsed: 501 chars, 1 lines]\n" + five_hundred);
  EXPECT_EQ(summarizeToolContent("a\nb\nc"), "[tool output: 5 chars, 3 lines]\na\nb\nc");

  // The fractional 999 ms is dropped from the rendered time, and the call arguments are trimmed.
  types::Message assistant{.role = "assistant",
                           .content = "  Reading both.\n",
                           .tool_calls = {{"1", "read", R"( {"path":"a"} )"}, {"2", "ls", "{}"}},
                           .created_at = Date(2025, 1, 2, 3, 4, 5, 999000000)};
  types::Message tool{.role = "tool",
                      .content = five_hundred_one,
                      .tool_result = types::ToolResult{.tool_name = "read"}};
  // Without a role the header reads "unknown", and without a timestamp it has no " at" part. A
  // null message renders as "empty". Numbers are padded to three digits, and wider ones print in
  // full.
  types::Message nameless{.content = "hi"};
  struct Case {
    int number;
    const types::Message* m;
    bool collapse;
    std::string want;
  } cases[] = {
      {7, &assistant, false,
       "[007] assistant at 2025-01-02T03:04:05Z\nReading both.\nTool calls:\n- read "
       "{\"path\":\"a\"}\n- ls {}"},
      {1234, &nameless, false, "[1234] unknown\nhi"},
      {2, nullptr, false, "[002] empty"},
      {3, &tool, true,
       "[003] tool\n[tool output collapsed: 501 chars, 1 lines]\n" + five_hundred +
           "\nTool result: read"},
      {3, &tool, false, "[003] tool\n" + five_hundred_one + "\nTool result: read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(renderCompactMessage(c.number, c.m, c.collapse), c.want);
  }
}

TEST(CompactTranscriptTest, MiddleTrim) {
  TokenCounter counter("x", nullptr, true);  // 3 ASCII characters a token
  std::vector<std::string> parts = {"first"};
  // Each middle part is about 306 characters, roughly a hundred tokens, so the budget decides
  // exactly how many fit.
  for (int i = 2; i <= 9; ++i) parts.push_back("part " + std::to_string(i) + std::string(300, '.'));
  parts.push_back("last");
  auto join = [](std::vector<std::string> v) {
    std::string out;
    for (const auto& p : v) out += (out.empty() ? "" : "\n\n") + p;
    return out;
  };
  const std::string marker = "[older middle messages omitted]";
  // A budget that fits exactly the two newest middle parts.
  std::string want = join({parts[0], marker, parts[7], parts[8], parts[9]});
  // The budget is the token count of the wanted text itself, so the two newest middle parts fit
  // and a third would exceed it.
  int64_t budget = counter.CountText(want);
  EXPECT_EQ(trimCompactTranscript(parts, counter, budget), want);
  // Nothing of the middle fits: first and last only.
  EXPECT_EQ(trimCompactTranscript(parts, counter, 1), join({parts[0], parts[9]}));
  // Fewer than four parts are kept whole, whatever the budget.
  std::vector<std::string> three(parts.begin() + 1, parts.begin() + 4);
  EXPECT_EQ(trimCompactTranscript(three, counter, 1), join(three));
}

TEST(CompactTranscriptTest, CollapsedThenTrimmed) {
  Fixture f;
  SetModel(*f.agent, [](config::ModelConfig& m) { m.context_window = 10000; });  // budget 8,000
  const Equipment& eq = *f.agent->Equipped();
  TokenCounter counter("x", nullptr, true);
  config::ModelConfig model = compactModelConfig(eq);
  auto tool = [](size_t bytes) {
    auto m = std::make_shared<types::Message>();
    m->role = "tool";
    m->content = std::string(bytes, 'o');
    return m;
  };
  auto user = std::make_shared<types::Message>(types::Message{.role = "user", .content = "go"});
  EXPECT_TRUE(compactTranscript(eq, {user, tool(100)}, counter, model)
                  .starts_with("Conversation to compact:\n\n"));
  // 30,000 bytes is about 10,000 tokens, over the 8,000 budget. Collapsed to its first 500 bytes
  // it fits, so the collapse header is used.
  EXPECT_TRUE(compactTranscript(eq, {user, tool(30000)}, counter, model)
                  .starts_with("Conversation to compact. Older tool outputs were collapsed to "
                               "metadata:\n\n"));
  // Sixty 600-byte tool outputs sit between two short user messages, so the last message is
  // numbered 062.
  std::vector<types::MessagePtr> many{user};
  for (int i = 0; i < 60; ++i) many.push_back(tool(600));
  many.push_back(user);
  // Replaces each tool message with a 1,200-byte assistant message, which collapsing does not
  // shorten, so only the middle trim can bring about 24,000 tokens under 8,000. Reassigning the
  // copied pointers leaves many unchanged.
  std::vector<types::MessagePtr> longer = many;
  for (auto& m : longer) {
    if (m->role == "tool")
      m = std::make_shared<types::Message>(
          types::Message{.role = "assistant", .content = std::string(1200, 'a')});
  }
  std::string trimmed = compactTranscript(eq, longer, counter, model);
  EXPECT_TRUE(
      trimmed.starts_with("Conversation to compact. The oldest middle messages were "
                          "omitted to fit the compact request:\n\n[001] user\ngo"));
  EXPECT_NE(trimmed.find("[older middle messages omitted]"), std::string::npos);
  // The first and last messages survive the trim, and the marker sits between the first one and
  // the newest middle messages.
  EXPECT_TRUE(trimmed.ends_with("[062] user\ngo"));
}

Error ContextLengthError() {
  // A 400 response with code context_length_exceeded, converted to an Error, stands for a provider
  // rejecting an over-long request.
  return provider::ToError(
      provider::APIError(400, "context_length_exceeded", "invalid_request_error", "too long"));
}

TEST(AutoCompactTest, RunsWhenThresholdReachesRemaining) {
  // Two setups that differ by two window tokens pin the boundary: compaction runs when the
  // threshold reaches the remaining tokens, not only when it exceeds them.
  for (int64_t extra : {int64_t(0), int64_t(2)}) {
    SCOPED_TRACE(extra);
    Fixture f;
    OneTurn(f);
    auto msg = f.UserMessage("second question");
    Result<std::vector<types::MessagePtr>> context =
        buildContext(*f.agent->Equipped(), Background(), kSession);
    ASSERT_TRUE(context.has_value());
    std::vector<types::MessagePtr> working = *context;
    working.push_back(msg);
    // used counts what the turn would send: the rebuilt context plus the new message.
    const int64_t used = ContextWindowStatusOf(*f.agent->Equipped(), working).used_tokens;
    // usable = 2 * used + extra, threshold = half of it rounded up: equal to the remaining
    // tokens for extra 0, below them for extra 2.
    SetModel(*f.agent, [&](config::ModelConfig& m) {
      m.context_window = 2 * used + extra + 4096 + 8192;
      m.auto_compact_threshold = 0.5;
    });
    ContextWindowStatus s = ContextWindowStatusOf(*f.agent->Equipped(), working);
    // A difference of 0 means the threshold equals the remaining tokens; -1 means it falls one
    // token short.
    EXPECT_EQ(s.threshold_tokens - s.remaining_tokens, extra == 0 ? 0 : -1);

    f.model->Push(ScriptedProvider::Text("the summary"));
    Turn turn(*f.agent, f.agent->Equipped(), msg, "turn-2");
    // Starts true so that the check below proves the call cleared it.
    bool failed = true;
    Result<std::vector<types::MessagePtr>> got =
        turn.maybeAutoCompactContext(Background(), *context, failed);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(failed);
    // The new message stays last; after a compaction the summary sits just before it.
    EXPECT_EQ(got->back(), msg);
    if (extra == 0) {
      EXPECT_EQ(f.Events("context/compact_completed").size(), 1u);
      EXPECT_EQ(f.Events("context/compact_started")[0].at("trigger"), "\"auto\"");
      EXPECT_EQ((*got)[got->size() - 2]->content, "[Compact]: the summary");
    } else {
      EXPECT_TRUE(f.Events("context/compact_started").empty());
      EXPECT_EQ(got->size(), working.size());
    }
  }
}

TEST(AutoCompactTest, FailedCompactionStillAnswersUntilTheContextIsTooLong) {
  for (bool too_long : {false, true}) {
    SCOPED_TRACE(too_long);
    Fixture f;
    SetModel(*f.agent, [](config::ModelConfig& m) { m.auto_compact_threshold = 1; });  // always
    f.model->Push(ScriptedProvider::Text(" "));  // the summary comes back blank
    // The second reply answers the turn's own request, which it sends after the failed compaction.
    f.model->Push(too_long ? ScriptedProvider::Failure(ContextLengthError())
                           : ScriptedProvider::Text("answered anyway"));
    f.agent->processMessage(Background(), f.UserMessage("hi"));
    EXPECT_EQ(f.Events("context/compact_failed").size(), 1u);
    auto out = f.Outbox();
    auto done = f.Events("turn.done");
    ASSERT_EQ(done.size(), 1u);
    if (!too_long) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0]->content, "answered anyway");
    } else {
      EXPECT_TRUE(out.empty());
      // A context-length rejection after a failed compaction ends the turn with the compaction's
      // error code and sends no answer.
      EXPECT_EQ(done[0].at("error_code"), "\"agent.context_compact_failed\"");
      EXPECT_TRUE(f.Events("context/truncated").empty()) << "no truncation retry";
    }
  }
  // Without auto_compact nothing is compacted, however full.
  Fixture f;
  SetModel(*f.agent, [](config::ModelConfig& m) {
    m.auto_compact_threshold = 1;
    // Turning auto_compact off overrides even a threshold of 1.
    m.auto_compact = false;
  });
  f.model->Push(ScriptedProvider::Text("plain"));
  f.agent->processMessage(Background(), f.UserMessage("hi"));
  EXPECT_TRUE(f.Events("context/compact_started").empty());
  EXPECT_EQ(f.Outbox().at(0)->content, "plain");
}

}  // namespace
}  // namespace orvello::agent
