/*
 * Tests the argument check, the first preparation pass, the hook-driven second pass and the
 * tool-source and confirmation rules. The check is exercised directly, including where its byte
 * samples are cut. PrepareExecutableTest equips the fixture's agent with a registry holding only
 * the write tool and with a shared hook bus; each test registers its handler on that bus and then
 * builds a turn. The tests inspect results through the returned records, the fixture channel's
 * tool events and the "hook.error" events.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "agent/runners.h"
#include "agent/test_support.h"
#include "agent/turn.h"
#include "tools/builtin/write.h"
#include "tools/envelope.h"

namespace orvello::agent {
namespace {

using testing::FakeChannel;
using testsupport::Fixture;
using testsupport::ToolEventLog;

// Values come back as stored: strings JSON-quoted, numbers bare; "<absent>" makes a missing key
// fail a comparison rather than match an empty value.
std::string Ctx(const diagnostic::Diagnostic& d, const std::string& key) {
  auto it = d.context.find(key);
  return it == d.context.end() ? "<absent>" : it->second;
}

TEST(ValidateToolArgsTest, AnyJsonValuePassesAndSamplesAreCutByBytes) {
  struct Case {
    const char* name;
    std::string args;
    const char* code;  // "" when valid
  };
  const std::string exact(160, 'a');
  // 161 bytes with distinct first and last bytes, so the 160-byte prefix and suffix differ.
  const std::string longer = std::string(1, 'b') + std::string(159, 'a') + "c";
  // Scalars, arrays and whitespace-padded objects pass, since any one JSON value is accepted;
  // blank "  " is not empty and fails as invalid JSON.
  const Case cases[] = {
      {"null", "null", ""},
      {"number", "42", ""},
      {"array", "[]", ""},
      {"string", "\"text\"", ""},
      {"object", " {\"a\":1} ", ""},
      {"cut object", "{", "tool_args.invalid_json"},
      {"empty", "", "tool_args.empty"},
      {"blank", "  ", "tool_args.invalid_json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = validateToolArgs("id1", "read", c.args);
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(st.has_value());
      continue;
    }
    // An assertion, so a call that unexpectedly passes stops before its error is read.
    ASSERT_FALSE(st.has_value());
    auto d = diagnostic::FromError(st.error());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->code, c.code);
    EXPECT_EQ(d->source, "agent/tool_args");
    EXPECT_EQ(d->severity, "error");
    EXPECT_EQ(Ctx(*d, "tool_name"), "\"read\"");
    EXPECT_EQ(Ctx(*d, "tool_call_id"), "\"id1\"");
    // The length is recorded as a bare decimal number.
    EXPECT_EQ(Ctx(*d, "args_len"), std::to_string(c.args.size()));
  }

  // The empty-arguments diagnostic has the same message and detail, no cause, and is not
  // recoverable, unlike the recoverable envelope prepareToolCalls builds.
  auto empty = diagnostic::FromError(validateToolArgs("i", "t", "").error());
  EXPECT_EQ(empty->message, "tool arguments were empty");
  EXPECT_EQ(empty->detail, "tool arguments were empty");
  EXPECT_FALSE(empty->recoverable);
  EXPECT_EQ(empty->cause, "");
  EXPECT_EQ(Ctx(*empty, "args_prefix"), "\"\"");
  EXPECT_EQ(Ctx(*empty, "args_suffix"), "\"\"");
  // For a parse failure the message stays fixed while the parser's text becomes both detail and
  // cause.
  auto cut = diagnostic::FromError(validateToolArgs("i", "t", "{").error());
  EXPECT_EQ(cut->message, "tool arguments were not valid JSON");
  EXPECT_EQ(cut->detail, "unexpected end of JSON input");
  EXPECT_EQ(cut->cause, "unexpected end of JSON input");

  // 160 bytes: both samples are the whole text; 161: two different 160-byte pieces.
  auto at160 = diagnostic::FromError(validateToolArgs("i", "t", "x" + exact.substr(1)).error());
  // At exactly 160 bytes both samples are the whole input.
  EXPECT_EQ(Ctx(*at160, "args_prefix"), Ctx(*at160, "args_suffix"));
  // At 161 bytes the prefix drops the trailing "c" and the suffix drops the leading "b".
  auto at161 = diagnostic::FromError(validateToolArgs("i", "t", longer).error());
  EXPECT_EQ(Ctx(*at161, "args_prefix"), json::QuoteString(longer.substr(0, 160)));
  EXPECT_EQ(Ctx(*at161, "args_suffix"), json::QuoteString(longer.substr(1)));
  // A megabyte of arguments: only the two samples reach the diagnostic.
  std::string huge = "[" + std::string(1 << 20, '1');
  // "[" with 2^20 digits after it is an unterminated array; the prefix is "[" plus 159 digits and
  // the suffix the last 160 digits.
  auto big = diagnostic::FromError(validateToolArgs("i", "t", huge).error());
  EXPECT_EQ(Ctx(*big, "args_len"), std::to_string(huge.size()));
  EXPECT_EQ(Ctx(*big, "args_prefix"), json::QuoteString(huge.substr(0, 160)));
  EXPECT_EQ(Ctx(*big, "args_suffix"), json::QuoteString(std::string(160, '1')));
  // A cut through a character is kept as bytes (and shows as U+FFFD once written).
  std::string wide = std::string(159, 'a') + "é";
  // wide is 159 bytes of "a" plus a two-byte character, 161 bytes; with "{" appended it fails, and
  // the 160-byte prefix ends after the character's first byte.
  auto split = diagnostic::FromError(validateToolArgs("i", "t", wide + "{").error());
  EXPECT_EQ(Ctx(*split, "args_prefix"), json::QuoteString(wide.substr(0, 160)));
}

TEST(PrepareToolCallsTest, IdsAndInvalidCalls) {
  int n = 0;
  // A counter-based source makes the generated ids predictable: gen1 for the first empty id, gen2
  // for the third.
  auto new_id = [&] { return "gen" + std::to_string(++n); };
  // Truncated JSON with no id, a valid call with its own id, and a call with nothing set.
  PreparedToolCalls p = prepareToolCalls({{.id = "", .name = "read", .args = "{"},
                                          {.id = "c2", .name = "ls", .args = "{}"},
                                          {.id = "", .name = "", .args = ""}},
                                         new_id);
  ASSERT_EQ(p.full.size(), 3u);
  // full keeps the input order and shows "{}" in place of the truncated "{".
  EXPECT_EQ(p.full[0], (types::ToolCall{"gen1", "read", "{}"}));
  EXPECT_EQ(p.full[1], (types::ToolCall{"c2", "ls", "{}"}));
  // Only the id and arguments of the third call change; its empty name is kept.
  EXPECT_EQ(p.full[2].id, "gen2");
  ASSERT_EQ(p.valid.size(), 1u);
  EXPECT_EQ(p.valid[0].id, "c2");
  ASSERT_EQ(p.invalid.size(), 2u);
  const invalidToolCall& bad = p.invalid[0];
  EXPECT_EQ(bad.call.args, "{}");
  // The error result answers to the generated id.
  EXPECT_EQ(bad.result.tool_call_id, "gen1");
  EXPECT_TRUE(bad.result.is_error);
  EXPECT_EQ(Ctx(bad.diagnostic, "tool_call_id"), "\"gen1\"");
  auto env = nlohmann::json::parse(bad.result.content);
  EXPECT_EQ(env["summary"], "invalid tool arguments");
  EXPECT_EQ(env["error"]["code"], "tool_args.invalid_json");
  // The message joins the quoted tool name with the diagnostic's message.
  EXPECT_EQ(env["error"]["message"],
            "invalid JSON arguments for tool \"read\": tool arguments were not valid JSON");
  EXPECT_EQ(env["error"]["recoverable"], true);
  EXPECT_EQ(env["error"]["details"], (nlohmann::json{{"tool", "read"}}));
  // Empty arguments carry the same envelope code, but their own diagnostic code.
  auto empty = nlohmann::json::parse(p.invalid[1].result.content);
  EXPECT_EQ(empty["error"]["code"], "tool_args.invalid_json");
  EXPECT_EQ(empty["error"]["message"],
            "invalid JSON arguments for tool \"\": tool arguments were empty");
  EXPECT_EQ(p.invalid[1].diagnostic.code, "tool_args.empty");
  // The real id source gives 16 hex digits.
  Fixture f;
  PreparedToolCalls q =
      prepareToolCalls({{.name = "ls", .args = "{}"}}, [&] { return f.agent->newID(); });
  // A real id source produces 16 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(q.full[0].id, std::regex("[0-9a-f]{16}")));
}

// Only write is registered, so names like "ls" and "fetch" are assessed by name defaults; bus_ is
// shared with the equipment, so handlers added here reach the turn.
class PrepareExecutableTest : public ::testing::Test {
 protected:
  PrepareExecutableTest() {
    registry_ = tools::NewRegistry();
    EXPECT_TRUE(registry_.Register(std::make_shared<tools::builtin::WriteTool>(f_.dir.path())));
    EXPECT_TRUE(f_.agent
                    ->Equip([&](Equipment& e) -> Status {
                      e.tools = registry_;
                      e.hooks = bus_;
                      return Ok();
                    })
                    .has_value());
  }
  // The turn id "t1" is what the results and events are checked against.
  Turn MakeTurn() { return Turn(*f_.agent, f_.agent->Equipped(), f_.UserMessage("hi"), "t1"); }

  Fixture f_;
  tools::Registry registry_;
  hooks::HooksPtr bus_ = hooks::New();
};

TEST_F(PrepareExecutableTest, RewriteAndBlockStoresTheRewriteAndAssessesIt) {
  // One outcome both rewrites and blocks, to show the rewrite is stored and assessed even for a
  // blocked call.
  bus_->OnPreToolUse([](const ContextPtr&, hooks::PreToolUseEvent ev) {
    return Result<hooks::PreToolUseOutcome>(
        hooks::PreToolUseOutcome{.block = true,
                                 .block_reason = "  protected file  ",
                                 .updated_args = R"({"path":"locked.txt","content":"x"})",
                                 .has_updated_args = true,
                                 .additional_contexts = {"ask first"}});
  });
  Turn turn = MakeTurn();
  types::ToolCall call{"c1", "write", R"({"path":"a.txt","content":"x"})"};
  auto out = turn.prepareExecutableToolCalls(Background(), {call}, {call});
  ASSERT_EQ(out.calls.size(), 1u);
  // out.calls holds the rewritten arguments although the call was blocked.
  EXPECT_EQ(out.calls[0].args, R"({"path":"locked.txt","content":"x"})");
  EXPECT_TRUE(out.prepared.empty());
  ASSERT_EQ(out.blocked.size(), 1u);
  const types::ToolResult& r = out.blocked[0];
  // Class and paths come from re-assessing the rewritten arguments, hence locked.txt rather than
  // a.txt.
  EXPECT_EQ(r.permission_class, "write_workspace");
  EXPECT_EQ(r.affected_paths, std::vector<std::string>{"locked.txt"});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.turn_id, "t1");
  EXPECT_EQ(r.tool_name, "write");
  std::string envelope = tools::Failure("tool blocked by hook", "agent.tool_hook_blocked",
                                        "protected file", true, {{"tool", "write"}});
  // The trimmed reason in the envelope, followed by the appended hook context.
  EXPECT_EQ(r.content, envelope + "\n\nAdditional context from hooks:\nask first");
  // Only the result is announced for a blocked call.
  EXPECT_EQ(ToolEventLog(*f_.channel), std::vector<std::string>{"result error c1"});
}

TEST_F(PrepareExecutableTest, BlankReasonConfirmationAndSharedIds) {
  // Every call is wrapped as {"seen":...}, asked to confirm and given the context "note"; only
  // arguments {"block":1} block, with a blank reason.
  bus_->OnPreToolUse([](const ContextPtr&, hooks::PreToolUseEvent ev) {
    hooks::PreToolUseOutcome out{.updated_args = R"({"seen":)" + ev.args + "}",
                                 .has_updated_args = true,
                                 .require_confirmation = true,
                                 .additional_contexts = {"note"}};
    if (ev.args == "{\"block\":1}") out.block = true, out.block_reason = " \t";
    return Result<hooks::PreToolUseOutcome>(out);
  });
  Turn turn = MakeTurn();
  // Two calls share the id "x", so both rewrites target index 1.
  std::vector<types::ToolCall> calls = {
      {"x", "ls", R"({"a":1})"}, {"x", "ls", R"({"b":2})"}, {"y", "fetch", "{\"block\":1}"}};
  auto out = turn.prepareExecutableToolCalls(Background(), calls, calls);
  // Both calls of id "x" write to its later entry, the later one last.
  EXPECT_EQ(out.calls[0].args, R"({"a":1})");
  EXPECT_EQ(out.calls[1].args, R"({"seen":{"b":2}})");
  ASSERT_EQ(out.prepared.size(), 2u);
  for (const auto& p : out.prepared) {
    EXPECT_TRUE(p.forceConfirm);
    EXPECT_TRUE(p.assessment.confirm);
    EXPECT_EQ(p.preHookContexts, std::vector<std::string>{"note"});
    // "ls" belongs to no runner and is not one of the internal names, so it reports builtin.
    EXPECT_EQ(p.source, "builtin");
  }
  // "ls" is unknown to the registry and gets read_workspace from its name.
  EXPECT_EQ(out.prepared[0].assessment.permission_class, "read_workspace");
  ASSERT_EQ(out.blocked.size(), 1u);
  // Only the part before the appended hook context is parsed, since the whole content is not one
  // JSON value.
  EXPECT_EQ(nlohmann::json::parse(out.blocked[0].content.substr(
                0, out.blocked[0].content.find("\n\nAdditional")))["error"]["message"],
            "tool call blocked by hook");
  // "fetch" defaults by name to the network class.
  EXPECT_EQ(out.blocked[0].permission_class, "network");
}

TEST_F(PrepareExecutableTest, WithoutABusEveryValidCallIsPrepared) {
  ASSERT_TRUE(f_.agent
                  ->Equip([](Equipment& e) -> Status {
                    e.hooks = nullptr;
                    return Ok();
                  })
                  .has_value());
  Turn turn = MakeTurn();
  // "nope" is neither registered nor given a class by its name.
  std::vector<types::ToolCall> calls = {{"a", "write", R"({"path":"p"})"}, {"b", "nope", "{}"}};
  auto out = turn.prepareExecutableToolCalls(Background(), calls, calls);
  ASSERT_EQ(out.prepared.size(), 2u);
  EXPECT_EQ(out.prepared[0].call.id, "a");
  EXPECT_FALSE(out.prepared[0].forceConfirm);
  EXPECT_TRUE(out.prepared[0].preHookContexts.empty());
  EXPECT_EQ(out.prepared[1].assessment,
            (tools::PermissionAssessment{.summary = "nope"}));  // unknown: by name alone
  // Without a bus no hook runs, so no hook errors are recorded.
  EXPECT_TRUE(f_.Events("hook.error").empty());
}

TEST_F(PrepareExecutableTest, HookErrorsAreRecordedAndAFailingHandlerBlocks) {
  bus_->OnPreToolUse(
      [](const ContextPtr&, hooks::PreToolUseEvent) -> Result<hooks::PreToolUseOutcome> {
        return Fail("boom");
      },
      {hooks::WithSource("configured")});
  Turn turn = MakeTurn();
  types::ToolCall call{"c1", "ls", "{}"};
  auto out = turn.prepareExecutableToolCalls(Background(), {call}, {call});
  ASSERT_EQ(out.blocked.size(), 1u);
  // The handler's failure becomes the block reason, naming the hook event and its source.
  EXPECT_EQ(nlohmann::json::parse(out.blocked[0].content)["error"]["message"],
            "pre_tool_use hook \"configured\" failed: boom");
  auto errors = f_.Events("hook.error");
  ASSERT_EQ(errors.size(), 1u);
  // Event values are JSON-quoted strings.
  EXPECT_EQ(errors[0].at("event"), "\"pre_tool_use\"");
}

// Where each tool comes from, and what needs confirmation.
TEST(ToolSourceTest, AgentToolsThenRunnersThenTheRegistry) {
  Fixture f;
  // "shared" is claimed by the verify, subagent and team runners alike, which tests the lookup
  // order.
  auto both = std::make_shared<testsupport::FakeRunner>();
  both->names = {"shared", "spawn_subagent"};
  auto teams_only = std::make_shared<testsupport::FakeRunner>();
  teams_only->names = {"shared", "start_team_run"};
  ASSERT_TRUE(f.agent
                  ->Equip([&](Equipment& e) -> Status {
                    e.verify = both;
                    e.subagents = both;
                    e.teams = teams_only;
                    return Ok();
                  })
                  .has_value());
  Turn turn(*f.agent, f.agent->Equipped(), f.UserMessage("hi"), "t");
  EXPECT_EQ(turn.toolSource("ask_question"), "internal");
  EXPECT_EQ(turn.toolSource("todo_write"), "internal");
  // The verify runner is checked before the subagent and team runners, so it wins "shared".
  EXPECT_EQ(turn.toolSource("shared"), "verify");
  ASSERT_TRUE(f.agent
                  ->Equip([&](Equipment& e) -> Status {
                    e.verify = nullptr;
                    return Ok();
                  })
                  .has_value());
  // A Turn keeps the Equipment it was built with, so only a new turn sees verify removed.
  Turn later(*f.agent, f.agent->Equipped(), f.UserMessage("hi"), "t");
  EXPECT_EQ(later.toolSource("spawn_subagent"), "subagent");
  // Team tools report internal, not a source of their own.
  EXPECT_EQ(later.toolSource("start_team_run"), "internal");
  EXPECT_EQ(later.toolSource("read"), "builtin");
  // Confirmation: the assessment's flag, a class that needs it, or the tool's own wish.
  EXPECT_TRUE(later.toolRequiresConfirmation("x", {.confirm = true}));
  // The shared_state class needs confirmation by itself.
  EXPECT_TRUE(later.toolRequiresConfirmation("x", {.permission_class = "shared_state"}));
  // Network alone does not, and "x" is not a tool that asks for it.
  EXPECT_FALSE(later.toolRequiresConfirmation("x", {.permission_class = "network"}));
  // Name defaults for write: write_workspace, which needs confirmation, with the name as summary.
  EXPECT_EQ(later.assessTool({"1", "write", "{}"}),
            (tools::PermissionAssessment{
                .permission_class = "write_workspace", .confirm = true, .summary = "write"}));
}

}  // namespace
}  // namespace orvello::agent
