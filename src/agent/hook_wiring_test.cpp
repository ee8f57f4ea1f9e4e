/*
 * Checks the hook wiring on a test fixture agent: each InstallConfiguredHooks call publishes a new
 * bus whose chains and started-session set follow the hooks setting, the configured handlers hand
 * back every outcome as the event had it, and recordConfiguredHookAudit writes the expected tape
 * JSON. Each case builds its own Fixture, so no state carries over between cases.
 */
#include "agent/hook_wiring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/test_support.h"
#include "agent/turn.h"

namespace orvello::agent {
namespace {

using testing::ScriptedProvider;
using testsupport::Fixture;
using testsupport::kSession;

// All eight point names, so every chain is checked, including the ones that must stay empty.
const std::vector<std::string_view> kPoints = {hooks::kSessionStart, hooks::kUserPromptSubmit,
                                               hooks::kContext,      hooks::kBeforeProviderRequest,
                                               hooks::kPreToolUse,   hooks::kPostToolUse,
                                               hooks::kBeforeFinal,  hooks::kTurnDone};

// Swaps only the configuration through Equip; a null pointer means no configuration. On failure
// the ASSERT ends just this helper, not the calling test.
void SetConfig(Agent& agent, std::shared_ptr<config::Config> cfg) {
  ASSERT_TRUE(agent
                  .Equip([&](Equipment& e) -> Status {
                    e.cfg = cfg;
                    return Ok();
                  })
                  .has_value());
}

TEST(InstallConfiguredHooksTest, ChainsFollowTheSettings) {
  struct Case {
    std::string name;
    std::optional<bool> hooks_enabled;  // nullopt: no configuration
    std::vector<std::string> provider_chain;
    std::vector<std::string> other_chain;
    bool post_tool_use;
  } cases[] = {
      {"hooks off", false, {"runtime.context"}, {}, false},
      {"no configuration", std::nullopt, {"runtime.context"}, {}, false},
      {"hooks on", true, {"runtime.context", "configured"}, {"configured"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::shared_ptr<config::Config> cfg;
    if (c.hooks_enabled) {
      cfg = std::make_shared<config::Config>(config::Default());
      cfg->hooks.enabled = *c.hooks_enabled;
    }
    SetConfig(*f.agent, cfg);
    Agent::HookBinding before = f.agent->CurrentHooks();
    // Marking a session on the old set lets the case check below that the new bus comes with an
    // empty set.
    ASSERT_TRUE(before.started->MarkStarted("s-old"));

    InstallConfiguredHooks(Background(), f.agent);

    Agent::HookBinding after = f.agent->CurrentHooks();
    ASSERT_NE(after.bus, nullptr);
    EXPECT_NE(after.bus, before.bus);
    EXPECT_TRUE(after.started->MarkStarted("s-old")) << "a new bus starts every session again";
    for (std::string_view point : kPoints) {
      SCOPED_TRACE(point);
      // In these cases the runtime-context handler shows up only on before_provider_request; with
      // hooks on, "configured" follows it there and stands alone on the other seven points.
      EXPECT_EQ(after.bus->HandlerSources(point),
                point == hooks::kBeforeProviderRequest ? c.provider_chain : c.other_chain);
    }
    // True only when the configured handler is on post_tool_use; the runtime-context handler does
    // not register there in these cases.
    EXPECT_EQ(after.bus->HasPostToolUseHandlers(), c.post_tool_use);
  }
}

// Runs four points through the installed bus and expects neutral answers: the event's content and
// result handed back, nothing blocked, denied or rewritten, no errors.
TEST(InstallConfiguredHooksTest, ConfiguredSlotChangesNothing) {
  Fixture f;
  InstallConfiguredHooks(Background(), f.agent);
  hooks::HooksPtr bus = f.agent->CurrentHooks().bus;
  // The outcome is seeded with "hi" from the event; the configured handler's empty content is
  // ignored because its has_updated_content stays false.
  hooks::UserPromptSubmitOutcome prompt = bus->RunUserPromptSubmit(Background(), {.content = "hi"});
  EXPECT_EQ(prompt.content, "hi");
  EXPECT_FALSE(prompt.has_updated_content || prompt.deny);
  hooks::PreToolUseOutcome pre = bus->RunPreToolUse(Background(), {.args = "{}"});
  EXPECT_FALSE(pre.block || pre.has_updated_args || pre.require_confirmation);
  auto result = std::make_shared<const types::ToolResult>(types::ToolResult{.content = "r"});
  // The same pointer, not an equal copy: the handler's null result leaves the seeded one in place.
  hooks::PostToolUseOutcome post = bus->RunPostToolUse(Background(), {.result = result});
  EXPECT_EQ(post.result, result);
  EXPECT_FALSE(post.terminate);
  EXPECT_FALSE(bus->RunBeforeFinal(Background(), {.content = "done"}).block);
  for (const auto& errors : {prompt.errors, pre.errors, post.errors}) EXPECT_TRUE(errors.empty());
}

// Three audits carry kSession; the fourth has no session id and must leave no entry.
TEST(RecordConfiguredHookAuditTest, GoldenEvents) {
  Fixture f;
  hooks::CommandAudit audit{.event = "pre_tool_use",
                            .source = "config.pre_tool_use[0]",
                            .command = "check \"$1\" <x>",
                            .workspace = "/ws",
                            .session_id = kSession,
                            .turn_id = "t1",
                            .tool_name = "bash",
                            .duration_ms = 1234};
  f.agent->recordConfiguredHookAudit(Background(), audit);
  audit.error = "exit status 2: denied";
  f.agent->recordConfiguredHookAudit(Background(), audit);
  f.agent->recordConfiguredHookAudit(Background(), {.event = "session_start",
                                                    .source = "config.session_start[1]",
                                                    .command = "start",
                                                    .session_id = kSession});
  f.agent->recordConfiguredHookAudit(Background(), {.event = "turn_done", .command = "x"});

  std::vector<tape::Entry> tape = f.Tape();
  ASSERT_EQ(tape.size(), 3u) << "an audit without session id is not recorded";
  EXPECT_EQ(tape[0].payload,
            R"({"name":"hook.command","data":{"command":"check \"$1\" \u003cx\u003e",)"
            R"("duration_ms":1234,"event":"pre_tool_use","source":"config.pre_tool_use[0]",)"
            R"("tool_name":"bash","turn_id":"t1","workspace":"/ws"}})");
  // The same audit with an error: the "error" key lands between "duration_ms" and "event".
  EXPECT_EQ(tape[1].payload,
            R"({"name":"hook.command","data":{"command":"check \"$1\" \u003cx\u003e",)"
            R"("duration_ms":1234,"error":"exit status 2: denied","event":"pre_tool_use",)"
            R"("source":"config.pre_tool_use[0]","tool_name":"bash","turn_id":"t1",)"
            R"("workspace":"/ws"}})");
  // Unset fields show as empty strings and duration_ms as 0; with no error there is no "error"
  // key.
  EXPECT_EQ(tape[2].payload,
            R"({"name":"hook.command","data":{"command":"start","duration_ms":0,)"
            R"("event":"session_start","source":"config.session_start[1]","tool_name":"",)"
            R"("turn_id":"","workspace":""}})");
}

}  // namespace
}  // namespace orvello::agent
