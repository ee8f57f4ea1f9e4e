// The slash-command catalogue and help text of the desktop, and the record that CompactSession
// answers. The desktop offers the agent's commands without "plan" (plan mode is switched by
// its own control), followed by one command per skill.
#pragma once

#include <string>
#include <vector>

#include "agent/commands/commands.h"
#include "agent/skills/registry.h"
#include "agent/tokens.h"
#include "base/json.h"
#include "desktop/views/sessions.h"

namespace orvello::desktop {

inline constexpr std::string_view kPlanDisabled =
    "Plan mode is disabled in the desktop app for now.\n";
inline constexpr std::string_view kCompactedFormat = "History compacted: %d -> %d context tokens.";

// With `started` and a skill registry: the command table with one row per skill of the
// registry; otherwise with one row per built-in skill. Rows named "plan" are dropped.
std::vector<agent::commands::CommandMeta> desktopSlashCommands(
    const agent::skills::SkillRegistry* skills, bool started);

// "Available commands:" and one line per row: "  /name, /alias [args]" padded to 24 bytes (at
// least one space), then the description; trimmed at both ends.
std::string desktopHelpText(const std::vector<agent::commands::CommandMeta>& rows);

views::CommandMetaView commandMetaView(const agent::commands::CommandMeta& row);

// What CompactSession answers: the output line and the window status before and after.
struct CompactSessionResultView {
  std::string output;
  agent::ContextWindowStatus before;
  agent::ContextWindowStatus after;
};
void WriteJson(json::Writer& w, const CompactSessionResultView& v);

// "History compacted: <before> -> <after> context tokens."
std::string compactedOutput(int64_t before, int64_t after);

}  // namespace orvello::desktop
