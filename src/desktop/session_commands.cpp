/*
 * Builds the desktop's slash-command rows and help text from the agent's command table, turns rows
 * into page views, and writes CompactSession's answer as JSON. The catalogue includes the
 * registry's skills only when the host has started and a non-null registry that is not null inside
 * is given; otherwise it uses the built-in list.
 */
#include "desktop/session_commands.h"

#include <algorithm>

#include "types/json_fields.h"

namespace orvello::desktop {

std::vector<agent::commands::CommandMeta> desktopSlashCommands(
    const agent::skills::SkillRegistry* skills, bool started) {
  std::vector<agent::commands::CommandMeta> rows =
      started && skills != nullptr && !skills->IsNull()
          ? agent::commands::AllCommandsWithSkills(*skills)
          : agent::commands::AllCommands();
  // The removal runs after either source, so any row named "plan", a skill included, is dropped.
  std::erase_if(rows, [](const agent::commands::CommandMeta& r) { return r.name == "plan"; });
  return rows;
}

std::string desktopHelpText(const std::vector<agent::commands::CommandMeta>& rows) {
  return agent::commands::HelpTextFor(rows);
}

views::CommandMetaView commandMetaView(const agent::commands::CommandMeta& row) {
  return {.name = row.name, .aliases = row.aliases, .args = row.args, .desc = row.desc};
}

void WriteJson(json::Writer& w, const CompactSessionResultView& v) {
  w.BeginObject().Field("output", v.output);
  types::WriteRecord(w, "before", v.before);
  types::WriteRecord(w, "after", v.after);
  w.EndObject();
}

// For example before = 1200 and after = 300 give "History compacted: 1200 -> 300 context tokens.".
std::string compactedOutput(int64_t before, int64_t after) {
  return "History compacted: " + std::to_string(before) + " -> " + std::to_string(after) +
         " context tokens.";
}

}  // namespace orvello::desktop
