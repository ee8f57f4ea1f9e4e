// The hook status view: which configured command hooks are in force per hook point, and which
// hooks of an untrusted project were left out, with the reasons.
#pragma once

#include <string_view>
#include <vector>

#include "config/config.h"
#include "desktop/views/settings.h"

namespace orvello::desktop {

// The hook points in the order the view lists them.
inline constexpr std::string_view kHookPoints[] = {
    "session_start", "user_prompt_submit", "context",     "before_provider_request",
    "pre_tool_use",  "post_tool_use",      "before_final", "turn_done"};

// The eight points that have configured or blocked commands, in the order above; then every
// other configured name in ascending byte order (blocked commands under such names are not
// reported); the reasons go on the first view with blocked commands, else on one more view
// with an empty event.
views::HookStatusView hookStatusFromConfig(const config::Config& cfg);
std::vector<views::HookCommandView> hookCommandViews(const std::vector<config::HookCommandSpec>& specs);

}  // namespace orvello::desktop
