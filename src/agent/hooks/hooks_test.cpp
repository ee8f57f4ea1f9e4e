/*
 * Table-driven and scenario tests for the hook bus. Each of the eight hook points gets a Driver
 * that registers scripted handlers and runs that point once. A single table then checks how their
 * outcomes fold, which handlers are reached and how errors are worded. Later tests cover a failing
 * pre_tool_use handler, observers added with Subscribe, Unsubscribe during and after runs,
 * registering from inside a running handler, and concurrent runs against registration churn. Every
 * test builds its own bus with New(), so no registrations carry over between cases.
 */
#include "agent/hooks/hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvello::agent::hooks {
namespace {

// Comma-joins the parts with no trailing separator. An empty vector gives an empty string, which
// is how the table spells no calls, no contexts or no errors.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// Renders each HookError through Text() so expectations compare the exact wording, e.g.
// session_start hook "h0" failed: boom0.
std::string ErrorTexts(const std::vector<HookError>& errors) {
  std::vector<std::string> texts;
  for (const auto& e : errors) texts.push_back(e.Text());
  return Join(texts);
}

types::MessagePtr Msg(std::string content) {
  // Builds a shared message holding only content, enough for the context driver to tell lists
  // apart by what they print.
  return std::make_shared<types::Message>(types::Message{.content = std::move(content)});
}

// Brackets the joined contents so an empty list prints as [] and stays distinguishable from an
// absent list, which the context driver prints as none.
std::string Contents(const std::vector<types::MessagePtr>& messages) {
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m->content);
  return "[" + Join(texts) + "]";
}

// Each handler of a chain is scripted by one letter:
//   n  answers the neutral (empty) outcome
//   c  changes what its point lets it change (content, list, request, args, result)
//   E  answers a present but empty message list ("context" only)
//   s  stops or flags: denies, blocks, or asks to terminate ("post_tool_use", which goes on)
//   e  fails with "boom<i>"
//   r  succeeds but reports an error of its own, source "mine"
// and records "<i>:<what it saw>". A driver registers the script on a bus and summarises the
// folded outcome of one run.
struct Driver {
  // Registers handler number i, scripted by letter, and appends what that handler saw to calls.
  // The index i also names its source h<i>.
  std::function<void(Hooks& bus, char letter, int i, std::vector<std::string>& calls)> add;
  // Runs the point once on fixed input and flattens the folded outcome into one string that a row
  // can compare.
  std::function<std::string(const Hooks& bus)> run;
};

// Maps a script letter to a handler result. The letter e fails and n returns a default outcome.
// The letter r returns an otherwise default outcome carrying one error. Every other letter (c, s,
// E) returns the prepared changed outcome, so each driver only has to fill changed.
template <class O>
Result<O> Scripted(char letter, int i, O changed) {
  switch (letter) {
    case 'e':
      return Fail("boom" + std::to_string(i));
    case 'r': {
      O out{};
      // Text() of this error reads reported hook "mine" failed: own, as the session_start ern row
      // expects after h0's failure text.
      out.errors.push_back({"reported", "mine", Error("own")});
      return out;
    }
    case 'n':
      return O{};
    default:
      return changed;
  }
}

// Gives handler i the source h<i>, which failure texts quote: boom0 from handler 0 reads ... hook
// "h0" failed: boom0.
std::vector<HandlerOption> Source(int i) { return {WithSource("h" + std::to_string(i))}; }

// No letter changes anything at this point, so only errors are summarised. In row ern all three
// handlers run even though handler 0 failed.
Driver SessionStart() {
  return {[](Hooks& bus, char l, int i, std::vector<std::string>& calls) {
            bus.OnSessionStart(
                [=, &calls](const ContextPtr&, SessionStartEvent ev) {
                  calls.push_back(std::to_string(i) + ":" + ev.session_id);
                  return Scripted(l, i, SessionStartOutcome{});
                },
                Source(i));
          },
          [](const Hooks& bus) {
            auto out = bus.RunSessionStart(Background(), {.session_id = "s"});
            return "errors=" + ErrorTexts(out.errors);
          }};
}

Driver UserPromptSubmit() {
  return {
      [](Hooks& bus, char l, int i, std::vector<std::string>& calls) {
        bus.OnUserPromptSubmit(
            [=, &calls](const ContextPtr&, UserPromptSubmitEvent ev) {
              calls.push_back(std::to_string(i) + ":" + ev.content);
              std::string n = std::to_string(i);
              // Every prepared outcome carries context x<i>, but n, r and e replace it with their
              // own result. Only c and s handlers therefore contribute contexts: script cnc folds
              // to x0,x2.
              UserPromptSubmitOutcome changed{.additional_contexts = {"x" + n}};
              if (l == 'c') changed.content = "c" + n, changed.has_updated_content = true;
              if (l == 's') changed.deny = true, changed.deny_reason = "no" + n;
              return Scripted(l, i, changed);
            },
            Source(i));
      },
      [](const Hooks& bus) {
        auto out = bus.RunUserPromptSubmit(Background(), {.content = "orig"});
        // Bools go through std::to_string, so updated and deny print as 0 or 1.
        return "content=" + out.content + " updated=" + std::to_string(out.has_updated_content) +
               " contexts=" + Join(out.additional_contexts) + " deny=" + std::to_string(out.deny) +
               ":" + out.deny_reason + " errors=" + ErrorTexts(out.errors);
      }};
}

Driver ContextPoint() {
  return {[](Hooks& bus, char l, int i, std::vector<std::string>& calls) {
            bus.OnContext(
                [=, &calls](const ContextPtr&, ContextEvent ev) {
                  calls.push_back(std::to_string(i) + ":" + Contents(ev.messages));
                  ContextOutcome changed;
                  // Double braces build the optional's vector holding one message. E instead
                  // emplaces a present but empty vector, and n leaves the optional unset, which
                  // the fold treats as keeping the current list.
                  if (l == 'c') changed.messages = {{Msg("m" + std::to_string(i))}};
                  if (l == 'E') changed.messages.emplace();
                  return Scripted(l, i, changed);
                },
                Source(i));
          },
          [](const Hooks& bus) {
            auto out = bus.RunContext(Background(), {.messages = {Msg("orig")}});
            // An unset folded list prints none, so an absent list cannot be mistaken for a present
            // empty one, printed [].
            return "messages=" + (out.messages ? Contents(*out.messages) : "none") +
                   " errors=" + ErrorTexts(out.errors);
          }};
}

Driver BeforeProviderRequest() {
  return {[](Hooks& bus, char l, int i, std::vector<std::string>& calls) {
            bus.OnBeforeProviderRequest(
                [=, &calls](const ContextPtr&, BeforeProviderRequestEvent ev) {
                  calls.push_back(std::to_string(i) + ":" + ev.request->system_prompt);
                  // The handler edits its own copy, so the request the caller passed keeps system
                  // prompt orig. In row cnc handler 2 still sees p0 because the n handler returned
                  // no request.
                  auto copy = std::make_shared<provider::Request>(*ev.request);
                  copy->system_prompt = "p" + std::to_string(i);
                  return Scripted(l, i, BeforeProviderRequestOutcome{.request = copy});
                },
                Source(i));
          },
          [](const Hooks& bus) {
            auto req =
                std::make_shared<provider::Request>(provider::Request{.system_prompt = "orig"});
            auto out = bus.RunBeforeProviderRequest(Background(), {.request = req});
            return "prompt=" + out.request->system_prompt + " errors=" + ErrorTexts(out.errors);
          }};
}

Driver PreToolUse() {
  return {[](Hooks& bus, char l, int i, std::vector<std::string>& calls) {
            bus.OnPreToolUse(
                [=, &calls](const ContextPtr&, PreToolUseEvent ev) {
                  calls.push_back(std::to_string(i) + ":" + ev.args + "/" + ev.tool_call.args);
                  std::string n = std::to_string(i);
                  // Handler 0 always asks for confirmation, but n, r and e discard that flag. In
                  // row nsn only handler 1's s sets confirm.
                  PreToolUseOutcome changed{.require_confirmation = i == 0 || l == 's',
                                            .additional_contexts = {"x" + n},
                                            .annotations = {{"k", n}, {"k" + n, "true"}}};
                  if (l == 'c')
                    changed.updated_args = "{\"i\":" + n + "}", changed.has_updated_args = true;
                  if (l == 's') changed.block = true, changed.block_reason = "no" + n;
                  return Scripted(l, i, changed);
                },
                Source(i));
          },
          [](const Hooks& bus) {
            auto out = bus.RunPreToolUse(
                Background(), {.tool_call = {.id = "1", .name = "t", .args = "{}"}, .args = "{}"});
            std::vector<std::string> notes;
            for (const auto& [k, v] : out.annotations) notes.push_back(k + "=" + v);
            return "block=" + std::to_string(out.block) + ":" + out.block_reason +
                   " args=" + (out.has_updated_args ? out.updated_args : "none") +
                   " confirm=" + std::to_string(out.require_confirmation) +
                   " contexts=" + Join(out.additional_contexts) + " notes=" + Join(notes) +
                   " errors=" + ErrorTexts(out.errors);
          }};
}

Driver PostToolUse() {
  return {[](Hooks& bus, char l, int i, std::vector<std::string>& calls) {
            bus.OnPostToolUse(
                [=, &calls](const ContextPtr&, PostToolUseEvent ev) {
                  calls.push_back(std::to_string(i) + ":" + ev.result->content);
                  std::string n = std::to_string(i);
                  PostToolUseOutcome changed{.additional_contexts = {"x" + n}};
                  if (l == 'c') {
                    changed.result =
                        std::make_shared<types::ToolResult>(types::ToolResult{.content = "r" + n});
                  }
                  // The s letter only flags termination here; rows sc and ecn expect later
                  // handlers still to run.
                  if (l == 's') changed.terminate = true;
                  return Scripted(l, i, changed);
                },
                Source(i));
          },
          [](const Hooks& bus) {
            auto result = std::make_shared<types::ToolResult>(types::ToolResult{.content = "orig"});
            auto out = bus.RunPostToolUse(Background(), {.result = result});
            return "result=" + out.result->content + " contexts=" + Join(out.additional_contexts) +
                   " terminate=" + std::to_string(out.terminate) +
                   " errors=" + ErrorTexts(out.errors);
          }};
}

Driver BeforeFinal() {
  return {[](Hooks& bus, char l, int i, std::vector<std::string>& calls) {
            bus.OnBeforeFinal(
                [=, &calls](const ContextPtr&, BeforeFinalEvent ev) {
                  calls.push_back(std::to_string(i) + ":" + ev.content);
                  // Any letter other than n, r and e returns a block with reason no<i>, so c
                  // blocks just as s does at this point.
                  return Scripted(
                      l, i,
                      BeforeFinalOutcome{.block = true, .block_reason = "no" + std::to_string(i)});
                },
                Source(i));
          },
          [](const Hooks& bus) {
            auto out = bus.RunBeforeFinal(Background(), {.content = "answer"});
            return "block=" + std::to_string(out.block) + ":" + out.block_reason +
                   " errors=" + ErrorTexts(out.errors);
          }};
}

Driver TurnDone() {
  return {[](Hooks& bus, char l, int i, std::vector<std::string>& calls) {
            bus.OnTurnDone(
                [=, &calls](const ContextPtr&, TurnDoneEvent ev) {
                  // The run passes output_len 7, so each handler records i:7.
                  calls.push_back(std::to_string(i) + ":" + std::to_string(ev.output_len));
                  return Scripted(l, i, TurnDoneOutcome{});
                },
                Source(i));
          },
          [](const Hooks& bus) {
            auto out = bus.RunTurnDone(Background(), {.output_len = 7});
            return "errors=" + ErrorTexts(out.errors);
          }};
}

// Each row names a driver and a script (one handler per letter, registered in order with index
// equal to position). It also gives the expected calls column and the expected folded summary; an
// empty script checks the outcome with no handlers at all.
TEST(HooksTest, FoldRulesOfTheEightPoints) {
  struct Case {
    const char* name;
    Driver driver;
    const char* script;
    const char* calls;
    const char* outcome;
  };
  // Row user_prompt_submit csn shows that a deny stops handler 2 yet keeps handler 0's content c0
  // and contexts x0,x1. Row pre_tool_use cen shows h1's failure becoming both the block reason and
  // the only error, while handler 0's args and extras survive and handler 2 is never called.
  const Case cases[] = {
      {"session_start neutral", SessionStart(), "", "", "errors="},
      {"session_start errors gathered", SessionStart(), "ern", "0:s,1:s,2:s",
       "errors=session_start hook \"h0\" failed: boom0,reported hook \"mine\" failed: own"},
      {"user_prompt_submit neutral", UserPromptSubmit(), "", "",
       "content=orig updated=0 contexts= deny=0: errors="},
      {"user_prompt_submit rewrites chain", UserPromptSubmit(), "cnc", "0:orig,1:c0,2:c0",
       "content=c2 updated=1 contexts=x0,x2 deny=0: errors="},
      {"user_prompt_submit deny stops, its change counts", UserPromptSubmit(), "csn", "0:orig,1:c0",
       "content=c0 updated=1 contexts=x0,x1 deny=1:no1 errors="},
      {"user_prompt_submit error does not deny", UserPromptSubmit(), "en", "0:orig,1:orig",
       "content=orig updated=0 contexts= deny=0: errors=user_prompt_submit hook \"h0\" failed: "
       "boom0"},
      {"context neutral", ContextPoint(), "", "", "messages=[orig] errors="},
      {"context present but empty list", ContextPoint(), "En", "0:[orig],1:[]",
       "messages=[] errors="},
      {"context absent list keeps", ContextPoint(), "cn", "0:[orig],1:[m0]",
       "messages=[m0] errors="},
      {"context error goes on", ContextPoint(), "ec", "0:[orig],1:[orig]",
       "messages=[m1] errors=context hook \"h0\" failed: boom0"},
      {"before_provider_request neutral", BeforeProviderRequest(), "", "", "prompt=orig errors="},
      {"before_provider_request replaces", BeforeProviderRequest(), "cnc", "0:orig,1:p0,2:p0",
       "prompt=p2 errors="},
      {"before_provider_request error goes on", BeforeProviderRequest(), "en", "0:orig,1:orig",
       "prompt=orig errors=before_provider_request hook \"h0\" failed: boom0"},
      {"pre_tool_use neutral", PreToolUse(), "", "",
       "block=0: args=none confirm=0 contexts= notes= errors="},
      {"pre_tool_use rewrites reach args and call", PreToolUse(), "cc",
       "0:{}/{},1:{\"i\":0}/{\"i\":0}",
       "block=0: args={\"i\":1} confirm=1 contexts=x0,x1 notes=k=1,k0=true,k1=true errors="},
      {"pre_tool_use block stops, its extras count", PreToolUse(), "nsn", "0:{}/{},1:{}/{}",
       "block=1:no1 args=none confirm=1 contexts=x1 notes=k=1,k1=true errors="},
      {"pre_tool_use error blocks", PreToolUse(), "cen", "0:{}/{},1:{\"i\":0}/{\"i\":0}",
       "block=1:pre_tool_use hook \"h1\" failed: boom1 args={\"i\":0} confirm=1 contexts=x0 "
       "notes=k=0,k0=true errors=pre_tool_use hook \"h1\" failed: boom1"},
      {"post_tool_use neutral", PostToolUse(), "", "", "result=orig contexts= terminate=0 errors="},
      {"post_tool_use terminate goes on", PostToolUse(), "sc", "0:orig,1:orig",
       "result=r1 contexts=x0,x1 terminate=1 errors="},
      {"post_tool_use error goes on", PostToolUse(), "ecn", "0:orig,1:orig,2:r1",
       "result=r1 contexts=x1 terminate=0 errors=post_tool_use hook \"h0\" failed: boom0"},
      {"before_final neutral", BeforeFinal(), "", "", "block=0: errors="},
      {"before_final error does not block, block stops", BeforeFinal(), "esn", "0:answer,1:answer",
       "block=1:no1 errors=before_final hook \"h0\" failed: boom0"},
      {"turn_done errors gathered", TurnDone(), "en", "0:7,1:7",
       "errors=turn_done hook \"h0\" failed: boom0"},
  };
  // A fresh bus per row keeps registrations from leaking between cases, and SCOPED_TRACE tags any
  // failure with the row name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = New();
    std::vector<std::string> calls;
    std::string script = c.script;
    // Handler indices equal string positions, so script cnc registers handlers 0, 1 and 2 with
    // sources h0, h1 and h2.
    for (size_t i = 0; i < script.size(); ++i) c.driver.add(*bus, script[i], int(i), calls);
    // The outcome is checked first because handlers only fill calls while run executes.
    EXPECT_EQ(c.driver.run(*bus), c.outcome);
    EXPECT_EQ(Join(calls), c.calls);
  }
}

// A failing first handler blocks the run with its error text as the reason. It leaves one error
// typed pre_tool_use with source configured, and the second handler is never reached.
TEST(HooksTest, FailingFirstPreToolUseHandlerBlocksAndStopsTheChain) {
  auto bus = New();
  bool second = false;
  bus->OnPreToolUse(
      [](const ContextPtr&, PreToolUseEvent) -> Result<PreToolUseOutcome> { return Fail("boom"); },
      {WithSource("configured")});
  bus->OnPreToolUse([&](const ContextPtr&, PreToolUseEvent) -> Result<PreToolUseOutcome> {
    second = true;
    return PreToolUseOutcome{};
  });
  auto out = bus->RunPreToolUse(Background(), {.tool_name = "bash"});
  EXPECT_TRUE(out.block);
  EXPECT_EQ(out.block_reason, "pre_tool_use hook \"configured\" failed: boom");
  ASSERT_EQ(out.errors.size(), 1u);
  EXPECT_EQ(out.errors[0].type, "pre_tool_use");
  EXPECT_EQ(out.errors[0].source, "configured");
  EXPECT_FALSE(second);
  // Without a source the text names none.
  EXPECT_EQ((HookError{"turn_done", "", Error("late")}).Text(), "turn_done hook failed: late");
}

TEST(HooksTest, ObserverErrorsComeFirstAndNeverBlock) {
  auto bus = New();
  std::vector<std::string> seen;
  bus->Subscribe(
      [&](const ContextPtr&, const Event& ev) -> Status {
        seen.push_back(HookType(ev));
        return Fail("watching");
      },
      {WithSource("obs"), WithSource("observer")});
  bus->OnPreToolUse([](const ContextPtr&, PreToolUseEvent) -> Result<PreToolUseOutcome> {
    PreToolUseOutcome out;
    out.errors.push_back({"pre_tool_use", "self", Error("noted")});
    return out;
  });
  auto out = bus->RunPreToolUse(Background(), {});
  EXPECT_FALSE(out.block);
  // The observer's error comes before the handler's own reported error. A failing observer leaves
  // block false, unlike a failing pre_tool_use handler.
  EXPECT_EQ(ErrorTexts(out.errors),
            "pre_tool_use hook \"observer\" failed: watching,pre_tool_use hook \"self\" failed: "
            "noted");
  // The same observer records this turn_done run too, so one Subscribe covers every point, each
  // named by HookType.
  bus->RunTurnDone(Background(), {});
  EXPECT_EQ(Join(seen), "pre_tool_use,turn_done");
  // Observers do not count as post-tool-use handlers.
  EXPECT_FALSE(bus->HasPostToolUseHandlers());
}

TEST(HooksTest, UnsubscribeRemovesItsOwnEntryOnceAndAppliesFromTheNextRun) {
  auto bus = New();
  std::vector<std::string> calls;
  Unsubscribe offs[3];
  for (int i = 0; i < 3; ++i) {
    // Capturing offs by reference lets handler 0 reach offs[1], which is already assigned by the
    // time the bus first runs.
    offs[i] = bus->OnTurnDone([&, i](const ContextPtr&, TurnDoneEvent) -> Result<TurnDoneOutcome> {
      calls.push_back(std::to_string(i));
      if (i == 0) offs[1]();  // mid-run: 1 still runs now, not later
      return TurnDoneOutcome{};
    });
  }
  bus->RunTurnDone(Background(), {});
  EXPECT_EQ(Join(calls), "0,1,2");
  calls.clear();
  offs[1]();  // a second call changes nothing
  bus->RunTurnDone(Background(), {});
  // Handler 0 calls offs[1] again on this run without effect, and only 0 and 2 remain.
  EXPECT_EQ(Join(calls), "0,2");

  // An empty handler registers nothing; its Unsubscribe is harmless.
  Unsubscribe none = bus->OnPostToolUse(nullptr);
  none();
  EXPECT_FALSE(bus->HasPostToolUseHandlers());
  // This registration counts regardless of what the handler returns, so the bus reports a
  // post-tool-use handler until post is called.
  Unsubscribe post = bus->OnPostToolUse(
      [](const ContextPtr&, PostToolUseEvent) { return Result<PostToolUseOutcome>{}; });
  EXPECT_TRUE(bus->HasPostToolUseHandlers());
  post();
  EXPECT_FALSE(bus->HasPostToolUseHandlers());

  // After the bus is gone an Unsubscribe does nothing.
  Unsubscribe last = offs[2];
  // The Unsubscribe was copied from offs[2] before the reset. The test only requires that calling
  // the copy afterwards returns normally.
  bus.reset();
  last();
}

TEST(HooksTest, HandlersMayRegisterAndUnsubscribeOnTheirOwnBusWhileRunning) {
  auto bus = New();
  int added_calls = 0;
  Unsubscribe self;
  // self is declared before assignment so the lambda can capture it by reference and remove its
  // own entry while running.
  self = bus->OnContext([&](const ContextPtr&, ContextEvent) -> Result<ContextOutcome> {
    // The outer handler adds a nested handler each time it runs, but it removes itself during its
    // first run. Exactly one nested handler is therefore ever registered.
    bus->OnContext([&](const ContextPtr&, ContextEvent) -> Result<ContextOutcome> {
      ++added_calls;
      return ContextOutcome{};
    });
    self();
    return ContextOutcome{};
  });
  bus->RunContext(Background(), {});
  EXPECT_EQ(added_calls, 0);  // registered during the run: from the next run on
  // On the second run the outer handler is gone and only the nested one runs, making added_calls
  // 1.
  bus->RunContext(Background(), {});
  EXPECT_EQ(added_calls, 1);
}

TEST(HooksTest, ConcurrentRunsRegistrationsAndRemovals) {
  auto bus = New();
  std::atomic<int> calls{0};
  auto handler = [&](const ContextPtr&, PostToolUseEvent) -> Result<PostToolUseOutcome> {
    calls.fetch_add(1, std::memory_order_relaxed);
    return PostToolUseOutcome{};
  };
  Unsubscribe keep = bus->OnPostToolUse(handler);
  std::vector<std::jthread> runners;
  // Four runner threads each run the point 500 times while the main thread adds and removes a
  // churn handler 500 times. Because keep stays registered throughout, every run must see at least
  // one handler.
  for (int t = 0; t < 4; ++t) {
    runners.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto out = bus->RunPostToolUse(Background(), {});
        EXPECT_TRUE(out.errors.empty());
        EXPECT_TRUE(bus->HasPostToolUseHandlers());
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    Unsubscribe off = bus->OnPostToolUse(handler, {WithSource("churn")});
    off();
  }
  // Clearing the jthread vector joins every runner before calls is read.
  runners.clear();
  // The keep handler alone is called once per run, 4 × 500 = 2000 calls. Churn handlers caught by
  // a run only add to this, so the check is a lower bound.
  EXPECT_GE(calls.load(), 2000);
}

}  // namespace
}  // namespace orvello::agent::hooks
