/*
 * Checks the help-text layout, the catalogue's fixed command order without "plan", and the start
 * of CompactSession's JSON.
 */
#include "desktop/session_commands.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace orvello::desktop {
namespace {

TEST(SessionCommandsTest, HelpTextPadsToTheDescriptionColumn) {
  const std::vector<agent::commands::CommandMeta> rows = {
      {"exit", {"q", "quit"}, "", "Exit the REPL or close the session tab"},
      {"handoff", {}, "<name>", "Write a named handoff anchor"},
      {"a-very-long-skill", {}, "<request>", "Long"},
  };
  // "  /exit, /q, /quit" is 18 bytes, so six spaces pad it to 24; "  /a-very-long-skill <request>"
  // is already past 24 and gets one space; the final newline is trimmed away.
  EXPECT_EQ(desktopHelpText(rows),
            "Available commands:\n"
            "  /exit, /q, /quit      Exit the REPL or close the session tab\n"
            "  /handoff <name>       Write a named handoff anchor\n"
            "  /a-very-long-skill <request> Long");
}

TEST(SessionCommandsTest, TheCatalogueHasNoPlanCommand) {
  auto rows = desktopSlashCommands(nullptr, false);
  // The first six rows are the fixed commands in this order; skills follow them.
  ASSERT_GE(rows.size(), 6u);
  std::vector<std::string> fixed;
  for (size_t i = 0; i < 6; ++i) fixed.push_back(rows[i].name);
  EXPECT_EQ(fixed, (std::vector<std::string>{"help", "exit", "info", "reset", "compact", "handoff"}));
  for (const auto& row : rows) EXPECT_NE(row.name, "plan");
  EXPECT_GT(rows.size(), 6u);  // the built-in skills follow
  // A started host without a registry falls back to the built-in skills as well.
  EXPECT_EQ(desktopSlashCommands(nullptr, true), rows);
}

TEST(SessionCommandsTest, CompactResultView) {
  CompactSessionResultView v{.output = compactedOutput(1200, 300)};
  v.before.model = "m";
  v.before.used_tokens = 1200;
  v.after.used_tokens = 300;
  // Only the start of the text is compared (rfind at position 0), so the rest of the "before"
  // record and the whole "after" record may hold any fields.
  const std::string text = json::Encode(v).value();
  // The writer escapes ">" as the page's JSON parser reads it back.
  EXPECT_EQ(text.rfind(R"({"output":"History compacted: 1200 -\u003e 300 context tokens.",)"
                       R"("before":{"model":"m",)",
                       0),
            0u)
      << text;
}

}  // namespace
}  // namespace orvello::desktop
