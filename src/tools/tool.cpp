/*
 * Converts tool metadata records to and from JSON objects and answers the fixed permission class
 * of a built-in tool name. The writer and the reader use the same five keys, so a record written
 * by WriteJson reads back through ReadJson field by field. DefaultPermissionClassForName looks a
 * name up in a constant table of name and class pairs and gives the empty class for any name the
 * table lacks.
 */
#include "tools/tool.h"

#include <array>
#include <utility>

namespace orvello::tools {

// Only "name" is written unconditionally, even when it is empty. The four other fields are dropped
// when empty, which for the two flags means when false, so a default record writes only its name.
void WriteJson(json::Writer& w, const ToolMetadata& v) {
  w.BeginObject()
      .Field("name", v.name)
      .FieldOmitEmpty("description", v.description)
      .FieldOmitEmpty("permission_class", v.permission_class)
      .FieldOmitEmpty("requires_workspace", v.requires_workspace)
      .FieldOmitEmpty("affects_paths", v.affects_paths)
      .EndObject();
}

// Keys must stay spelled as in WriteJson, since both sides reach the fields only through these
// strings.
void ReadJson(json::ObjectReader& r, ToolMetadata& out) {
  r.Get("name", out.name);
  r.Get("description", out.description);
  r.Get("permission_class", out.permission_class);
  r.Get("requires_workspace", out.requires_workspace);
  r.Get("affects_paths", out.affects_paths);
}

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Names must match what each tool's Name() answers exactly; a tool missing here or spelled
// differently falls to the empty class. No entry uses the destructive class. The lookup returns
// the first match, so a duplicated name would keep its earlier class.
constexpr std::array kDefaultClasses = {
    Entry{"ls", kPermissionReadWorkspace},
    Entry{"find", kPermissionReadWorkspace},
    Entry{"grep", kPermissionReadWorkspace},
    Entry{"read", kPermissionReadWorkspace},
    Entry{"git_diff", kPermissionReadWorkspace},
    Entry{"git_status", kPermissionReadWorkspace},
    Entry{"probe_agent", kPermissionReadWorkspace},
    Entry{"read_memory", kPermissionReadWorkspace},
    Entry{"wait_subagent", kPermissionReadWorkspace},
    Entry{"wait_team_run", kPermissionReadWorkspace},
    Entry{"memory_search", kPermissionReadWorkspace},
    Entry{"activate_skill", kPermissionReadWorkspace},
    Entry{"list_subagents", kPermissionReadWorkspace},
    Entry{"list_team_runs", kPermissionReadWorkspace},
    Entry{"get_team_status", kPermissionReadWorkspace},
    Entry{"read_team_board", kPermissionReadWorkspace},
    Entry{"read_team_result", kPermissionReadWorkspace},
    Entry{"read_verify_case", kPermissionReadWorkspace},
    Entry{"daily_memory_get", kPermissionReadWorkspace},
    Entry{"list_team_agents", kPermissionReadWorkspace},
    Entry{"list_verify_cases", kPermissionReadWorkspace},
    Entry{"get_subagent_status", kPermissionReadWorkspace},
    Entry{"read_skill_resource", kPermissionReadWorkspace},
    Entry{"daily_memory_search", kPermissionReadWorkspace},
    Entry{"read_subagent_result", kPermissionReadWorkspace},
    Entry{"read_private_messages", kPermissionReadWorkspace},
    Entry{"read_verify_artifact_excerpt", kPermissionReadWorkspace},
    Entry{"daily_memory_consolidation_list", kPermissionReadWorkspace},
    Entry{"edit", kPermissionWriteWorkspace},
    Entry{"write", kPermissionWriteWorkspace},
    Entry{"apply_patch", kPermissionWriteWorkspace},
    Entry{"bash_output", kPermissionShellRead},
    Entry{"bash", kPermissionShellWrite},
    Entry{"verify", kPermissionShellWrite},
    Entry{"kill_bash", kPermissionShellWrite},
    Entry{"run_verify_case", kPermissionShellWrite},
    Entry{"fetch", kPermissionNetwork},
    Entry{"web_search", kPermissionNetwork},
    Entry{"agent", kPermissionSharedState},
    Entry{"memory_write", kPermissionSharedState},
    Entry{"memory_forget", kPermissionSharedState},
    Entry{"memory_update", kPermissionSharedState},
    Entry{"spawn_subagent", kPermissionSharedState},
    Entry{"start_team_run", kPermissionSharedState},
    Entry{"cancel_subagent", kPermissionSharedState},
    Entry{"cancel_team_run", kPermissionSharedState},
    Entry{"cancel_team_agent", kPermissionSharedState},
    Entry{"update_team_board", kPermissionSharedState},
    Entry{"daily_memory_write", kPermissionSharedState},
    Entry{"update_agent_status", kPermissionSharedState},
    Entry{"daily_memory_forget", kPermissionSharedState},
    Entry{"send_private_message", kPermissionSharedState},
    Entry{"reply_private_message", kPermissionSharedState},
    Entry{"daily_memory_report_outcome", kPermissionSharedState},
    Entry{"daily_memory_consolidation_run", kPermissionSharedState},
    Entry{"daily_memory_consolidation_commit", kPermissionSharedState},
    Entry{"daily_memory_consolidation_reject", kPermissionSharedState},
};

}  // namespace

// Linear scan with an exact, case-sensitive comparison and no prefix matching. "bash_output" gives
// the shell-read class while "bash" gives shell-write, and "Bash" or "mcp_read" give the empty
// class.
PermissionClass DefaultPermissionClassForName(std::string_view name) {
  for (const auto& [tool, cls] : kDefaultClasses) {
    if (tool == name) return PermissionClass(cls);
  }
  return {};
}

}  // namespace orvello::tools
