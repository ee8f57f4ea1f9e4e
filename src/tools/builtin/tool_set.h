// The built-in tool set: the registry of the enabled workspace tools, built from the tools
// settings for every agent (the session agents, sub-agents and team members), which then add
// tools of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "tools/registry.h"

namespace orvello::tools::builtin {

// The registry of the enabled built-in tools, registered in this order: bash, bash_output,
// kill_bash (bash), read, write, edit, apply_patch (apply_patch and either write or edit), ls,
// find, grep, git_status, git_diff (git), render_ui, fetch, web_search. Every tool is built,
// enabled or not. Fails only when the workspace root cannot be determined. Keeps no state;
// safe to call from any thread.
Result<Registry> NewRegistry(const config::ToolsConfig& cfg);

// One built-in tool and whether its settings switch it on.
struct BuiltinTool {
  bool enabled = false;
  ToolPtr tool;
};

// Every built-in tool over the root, in registration order, enabled or not.
std::vector<BuiltinTool> BuildTools(const config::ToolsConfig& cfg, const std::string& root);

// The workspace root of the tools: the current folder for an empty setting; an absolute
// setting (one starting with "/") cleaned; a relative one made absolute against the current
// folder; then links resolved as far as the path exists. Fails when the current folder is
// needed and cannot be learnt.
Result<std::string> workspaceRoot(std::string_view setting);

}  // namespace orvello::tools::builtin
