/*
 * Holds the readiness table and the two lookups the bound-method wrapper uses: ReadinessOf finds a
 * method's rule by exact name, and Admits decides whether the rule's class may run in a given host
 * state. The table is a constexpr array searched in order, and a name it does not hold yields
 * nullopt, leaving that case to the caller. Each row takes the default refusal text unless it
 * names its own.
 */
#include "desktop/readiness.h"

#include <algorithm>
#include <array>

namespace orvello::desktop {

namespace {

using enum Readiness;

// std::to_array sizes the array from the list. Names must equal the bound method names byte for
// byte, since lookup compares them exactly; the group headings only aid reading. Only
// ImportDailyMemoryToOstrel has its own refusal text.
constexpr auto kRules = std::to_array<ReadinessRule>({
    // Messages and turns.
    {"SendUserMessage", kStackAndReady},
    {"SendUserMessageWithAttachments", kStackAndReady},
    {"CancelCurrentTurn", kStackAndReady},
    {"ConfirmPermission", kStackAndReady},
    {"RespondQuestion", kStackAndReady},
    // Sessions and history.
    {"ListSessions", kStackAndReady},
    {"CreateSession", kStackAndReady},
    {"SetSessionWorkspace", kStackAndReady},
    {"DeleteSession", kStackAndReady},
    {"DefaultWorkspace", kStackAndReady},
    {"LoadSession", kStackOnly},
    {"LoadSessionWithStatus", kStackOnly},
    {"PickDirectory", kWindowOnly},
    // Session commands.
    {"RunSlashCommand", kStackAndReady},
    {"GetContextWindowStatus", kStackAndReady},
    {"CompactSession", kStackAndReady},
    {"TogglePlanMode", kStackAndReady},
    {"ListSlashCommands", kAlways},
    // Workspace files and local attachments.
    {"ListWorkspaceFiles", kStackAndReady},
    {"ReadWorkspaceFile", kStackAndReady},
    {"DeleteWorkspaceEntry", kStackAndReady},
    {"SelectLocalFileAttachment", kWindowOnly},
    // Git changes.
    {"ListGitChanges", kStackAndReady},
    {"GetGitFileDiff", kStackAndReady},
    {"RevertGitChange", kStackAndReady},
    // Settings, providers and hooks.
    {"GetConfig", kFallsBack},
    {"SaveConfig", kStackOnly},
    {"GetHookStatus", kFallsBack},
    {"ValidateProvider", kFallsBack},
    {"ValidateProviderModel", kStackOnly},
    {"FetchProviderModels", kStackOnly},
    // MCP servers.
    {"ListMCPServers", kStackOnly},
    {"ConnectMCPServer", kStackOnly},
    {"RefreshMCPServer", kStackOnly},
    {"AddMCPServer", kStackOnly},
    {"UpdateMCPServer", kStackOnly},
    {"DeleteMCPServer", kStackOnly},
    {"DisconnectMCPServer", kStackOnly},
    {"ImportMCPConfig", kStackOnly},
    // Skills.
    {"ListSkills", kStackOnly},
    {"ImportSkill", kStackOnly},
    {"DeleteSkill", kStackOnly},
    {"SetSkillEnabled", kStackOnly},
    {"SelectSkillDirectory", kWindowOnly},
    // WeChat.
    {"GetWeChatStatus", kStackOnly},
    {"BeginWeChatLogin", kStackOnly},
    {"LogoutWeChat", kStackOnly},
    // DAILY memory, health, trust and token usage.
    {"GetDailyMemoryStatus", kFallsBack},
    {"TestDailyMemoryConnection", kStackOnly},
    {"ImportDailyMemoryToOstrel", kStackOnly, "long memory is not enabled"},
    {"GetRuntimeHealth", kFallsBack},
    {"GetTrustStatus", kFallsBack},
    {"GetTokenUsageSummary", kStackOnly},
    // Start-up, application and updates.
    {"AppVersion", kAlways},
    {"StartupStatus", kAlways},
    {"StartupError", kAlways},
    {"NotifyUser", kAlways},
    {"CheckForUpdate", kAlways},
    {"DownloadUpdate", kAlways},
    {"InstallDownloadedUpdate", kAlways},
});

}  // namespace

std::optional<ReadinessRule> ReadinessOf(std::string_view method) {
  auto it = std::find_if(kRules.begin(), kRules.end(),
                         [&](const ReadinessRule& r) { return r.method == method; });
  if (it == kRules.end()) return std::nullopt;
  // The row is returned by value; its string_views point at string literals, so they outlive the
  // table lookup.
  return *it;
}

bool Admits(Readiness readiness, const HostState& state) {
  switch (readiness) {
    case kStackAndReady:
      // Stack-and-ready methods need both the runtime stack and the "ready" phase.
      return state.stack && state.started;
    case kStackOnly:
      return state.stack;
    case kWindowOnly:
      return state.window;
    case kFallsBack:
    case kAlways:
      // Falls-back methods cope with a missing stack themselves, so the gate never refuses them.
      return true;
  }
  // Reached only for a value outside the five enumerators, for example one made by a cast; such a
  // value is refused.
  return false;
}

}  // namespace orvello::desktop
