/*
 * Gives this build's Subsystems. Every factory answers none with no error, so buildStack runs
 * without memory, outbox, WeChat, team store or managers. Tests and other subsystems replace
 * single members of the returned struct.
 */
#include "desktop/subsystems.h"

namespace orvello::desktop {

// Members are set by designated initializers; any member left out would be an empty std::function.
Subsystems DefaultSubsystems() {
  return {
      .new_long_memory = [](const config::Config&)
          -> Result<std::shared_ptr<runtime::LongMemoryService>> { return nullptr; },
      .new_daily_outbox = [](const std::shared_ptr<runtime::LongMemoryService>&)
          -> std::shared_ptr<DailyOutboxWorker> { return nullptr; },
      .new_wechat_channel = [](const WeChatChannelParams&) -> Result<channel::ChannelPtr> {
        return nullptr;
      },
      .new_team_store = [](const std::string&) -> std::shared_ptr<runtime::TeamStore> {
        return nullptr;
      },
      .new_subagent_manager = [](const runtime::ManagerDeps&, const runtime::ManagerSettings&)
          -> Result<std::shared_ptr<runtime::SubagentManager>> { return nullptr; },
      .new_team_manager = [](const runtime::ManagerDeps&, const runtime::ManagerSettings&)
          -> Result<std::shared_ptr<runtime::TeamManager>> { return nullptr; },
  };
}

}  // namespace orvello::desktop
