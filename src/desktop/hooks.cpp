/*
 * Builds the hook status view from the config. For each hook point, in kHookPoints order, it lists
 * the configured commands and the project commands that were blocked. It then adds every other
 * configured event name, and last it attaches the blocked-project reasons. hookCommandViews turns
 * each command spec into a view, with its timeout written as a duration string.
 */
#include "desktop/hooks.h"

#include <algorithm>

#include "desktop/settings.h"

namespace orvello::desktop {

std::vector<views::HookCommandView> hookCommandViews(
    const std::vector<config::HookCommandSpec>& specs) {
  std::vector<views::HookCommandView> out;
  out.reserve(specs.size());
  for (const config::HookCommandSpec& s : specs) {
    // durationString writes the timeout; the tests show 90s becoming "1m30s".
    out.push_back({.matcher = s.matcher, .command = s.command, .timeout = durationString(s.timeout)});
  }
  return out;
}

views::HookStatusView hookStatusFromConfig(const config::Config& cfg) {
  const config::HooksConfig& h = cfg.hooks;
  views::HookStatusView v{.enabled = h.enabled,
                          .project_config_trusted = h.project_config_trusted,
                          .trusted_projects = cfg.trust.trusted_projects};
  // A name that is absent gives an empty list, not an error.
  auto commands = [](const config::HookEvents& events, std::string_view name) {
    auto it = events.find(std::string(name));
    return it == events.end() ? std::vector<views::HookCommandView>{}
                              : hookCommandViews(it->second);
  };
  for (std::string_view point : kHookPoints) {
    std::vector<views::HookCommandView> blocked = commands(h.blocked_project_events, point);
    std::vector<views::HookCommandView> hooks = commands(h.events, point);
    // A point with neither configured nor blocked commands is left out, so a default config gives
    // no events at all.
    if (hooks.empty() && blocked.empty()) continue;
    v.events.push_back({.event = std::string(point), .hooks = std::move(hooks),
                        .blocked = std::move(blocked)});
  }
  // std::map walks the other names in ascending byte order.
  for (const auto& [name, specs] : h.events) {
    // Names already listed as hook points are skipped, so each appears once; blocked commands
    // under other names are never read here.
    if (std::find(std::begin(kHookPoints), std::end(kHookPoints), name) != std::end(kHookPoints)) {
      continue;
    }
    // Configured names outside kHookPoints are listed even with no commands, as "alpha" is with an
    // empty list in the tests.
    v.events.push_back({.event = name, .hooks = hookCommandViews(specs)});
  }
  if (!h.blocked_project_reasons.empty()) {
    // Reasons go on the first event that has blocked commands; when none has any, an extra view
    // with an empty event name carries them.
    auto first = std::find_if(v.events.begin(), v.events.end(),
                              [](const views::HookEventView& e) { return !e.blocked.empty(); });
    if (first != v.events.end()) {
      first->reasons = h.blocked_project_reasons;
    } else {
      v.events.push_back({.reasons = h.blocked_project_reasons});
    }
  }
  return v;
}

}  // namespace orvello::desktop
