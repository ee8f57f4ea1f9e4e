/*
 * Golden tests for hookStatusFromConfig. Each case edits a default Config and compares the encoded
 * JSON string exactly, so key order and the leaving out of empty fields are checked as well.
 */
#include "desktop/hooks.h"

#include <gtest/gtest.h>

namespace orvello::desktop {
namespace {

using namespace std::chrono_literals;

// A failed encode is recorded as a test failure and returns "", so the comparison that follows
// fails too.
std::string Encoded(const config::Config& cfg) {
  auto text = json::Encode(hookStatusFromConfig(cfg));
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

TEST(HookStatusTest, Goldens) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"nothing", [](auto&) {}, R"({"enabled":false,"project_config_trusted":false,"events":[]})"},
      {"blocked project hooks only",
       [](auto& c) {
         // Enabled with blocked commands only: the point is listed with an empty hooks list, and
         // the reasons sit on it.
         c.hooks.enabled = true;
         c.hooks.blocked_project_events["pre_tool_use"] = {{.matcher = "bash", .command = "x"}};
         c.hooks.blocked_project_reasons = {"untrusted"};
       },
       R"({"enabled":true,"project_config_trusted":false,"events":[{"event":"pre_tool_use",)"
       R"("hooks":[],"blocked":[{"matcher":"bash","command":"x"}],"reasons":["untrusted"]}]})"},
      {"reasons without blocked commands, points in order, other names after",
       [](auto& c) {
         c.trust.trusted_projects = {"/p"};
         // turn_done is set before session_start, yet session_start is listed first because
         // kHookPoints order wins. "alpha" then precedes "on_save" in byte order. With nothing
         // blocked, the reasons get a view of their own with an empty event.
         c.hooks.events["turn_done"] = {{.command = "t"}};
         // A 90-second timeout is encoded as "1m30s".
         c.hooks.events["on_save"] = {{.matcher = "*", .command = "fmt", .timeout = 90s}};
         c.hooks.events["alpha"] = {};
         c.hooks.events["session_start"] = {{.command = "s", .timeout = 2s}};
         c.hooks.blocked_project_reasons = {"r1", "r2"};
       },
       R"({"enabled":false,"project_config_trusted":false,"trusted_projects":["/p"],"events":[)"
       R"({"event":"session_start","hooks":[{"matcher":"","command":"s","timeout":"2s"}]},)"
       R"({"event":"turn_done","hooks":[{"matcher":"","command":"t"}]},)"
       R"({"event":"alpha","hooks":[]},)"
       R"({"event":"on_save","hooks":[{"matcher":"*","command":"fmt","timeout":"1m30s"}]},)"
       R"({"event":"","hooks":[],"reasons":["r1","r2"]}]})"},
      {"blocked under another name is not reported",
       [](auto& c) {
         c.hooks.project_config_trusted = true;
         // A blocked command under a name outside kHookPoints is dropped, so events stays empty.
         c.hooks.blocked_project_events["custom"] = {{.command = "x"}};
       },
       R"({"enabled":false,"project_config_trusted":true,"events":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    c.edit(cfg);
    EXPECT_EQ(Encoded(cfg), c.want);
  }
}

}  // namespace
}  // namespace orvello::desktop
