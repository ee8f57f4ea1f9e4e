/*
 * Builds the registry of the built-in tools in three steps: workspaceRoot settles the root from
 * the setting, BuildTools makes every tool over that root and pairs it with its switch, and
 * NewRegistry registers only the switched-on tools in list order. Any error in settling the root
 * or in registering a tool ends NewRegistry with that error.
 */
#include "tools/builtin/tool_set.h"

#include <memory>
#include <utility>
#include <vector>

#include "tools/builtin/apply_patch.h"
#include "tools/builtin/background.h"
#include "tools/builtin/bash.h"
#include "tools/builtin/edit.h"
#include "tools/builtin/fetch.h"
#include "tools/builtin/git.h"
#include "tools/builtin/grep.h"
#include "tools/builtin/internal.h"
#include "tools/builtin/ls.h"
#include "tools/builtin/read.h"
#include "tools/builtin/render_ui_tool.h"
#include "tools/builtin/web_search.h"
#include "tools/builtin/write.h"

namespace orvello::tools::builtin {

// An empty setting takes the current folder from Getwd; any other setting goes through Abs. Both
// paths end in NormalizeRoot, and an error from Getwd or Abs is passed on unchanged.
Result<std::string> workspaceRoot(std::string_view setting) {
  if (setting.empty()) {
    auto wd = internal::Getwd();
    if (!wd) return Fail(wd.error());
    return internal::NormalizeRoot(*wd);
  }
  auto abs = internal::Abs(setting);
  if (!abs) return Fail(abs.error());
  return internal::NormalizeRoot(*abs);
}

std::vector<BuiltinTool> BuildTools(const config::ToolsConfig& cfg, const std::string& root) {
  // Each of these flags switches more than one tool: bash switches bash, bash_output and
  // kill_bash, and git switches git_status and git_diff.
  const bool bash = cfg.bash.enabled;
  const bool git = cfg.git.enabled;
  // The order of this list is the registration order. apply_patch is on only when its own flag is
  // on and write or edit is on too: with write off and edit on it stays on, but with both off it
  // goes.
  return {
      {bash, std::make_shared<BashTool>(root, cfg.bash.cwd, cfg.bash.timeout)},
      {bash, std::make_shared<BashOutputTool>()},
      {bash, std::make_shared<KillBashTool>()},
      {cfg.read.enabled, std::make_shared<ReadTool>(root)},
      {cfg.write.enabled, std::make_shared<WriteTool>(root)},
      {cfg.edit.enabled, std::make_shared<EditTool>(root)},
      {cfg.apply_patch.enabled && (cfg.write.enabled || cfg.edit.enabled),
       std::make_shared<ApplyPatchTool>(root)},
      {cfg.ls.enabled, std::make_shared<LSTool>(root)},
      {cfg.find.enabled, std::make_shared<FindTool>(root, cfg.allow_hidden)},
      {cfg.grep.enabled, std::make_shared<GrepTool>(root, cfg.allow_hidden)},
      {git, std::make_shared<GitStatusTool>(root)},
      {git, std::make_shared<GitDiffTool>(root)},
      {cfg.render_ui.enabled, std::make_shared<RenderUITool>()},
      {cfg.fetch.enabled, NewFetchTool(cfg.fetch)},
      {cfg.web_search.enabled, NewWebSearchTool(cfg.web_search)},
  };
}

Result<Registry> NewRegistry(const config::ToolsConfig& cfg) {
  auto root = workspaceRoot(cfg.workspace_root);
  if (!root) return Fail(root.error());
  Registry registry = tools::NewRegistry();
  // Every tool has already been built by this point, even a disabled one; the switch only decides
  // whether it is registered.
  for (const BuiltinTool& t : BuildTools(cfg, *root)) {
    if (!t.enabled) continue;
    // The first registration error ends the call, and the partly filled registry is dropped.
    if (Status st = registry.Register(t.tool); !st) return Fail(st.error());
  }
  return registry;
}

}  // namespace orvello::tools::builtin
