// The parts of the runtime stack that other subsystems provide: long-term memory and its DAILY
// outbox worker, the WeChat channel, the agent-team store, and the sub-agent and team
// managers. The host reaches each through one factory; DefaultSubsystems() holds the factories
// of this build, each of which answers none, so the stack does what it does without that part
// (no memory service, no WeChat channel, no team store, no managers). A subsystem that lands
// replaces its factory there; tests hand in fakes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/skills/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "channel/channel.h"
#include "runtime/shared.h"

namespace orvello::config {
struct Config;
}
namespace orvello::tape {
class TapeStore;
}

namespace orvello::desktop {

// The background task that sends queued DAILY memory writes to the remote memory service.
// Thread safety: thread-safe.
class DailyOutboxWorker {
 public:
  virtual ~DailyOutboxWorker() = default;
  // Starts the task; it ends when ctx ends or on Stop. Nothing when it already runs.
  virtual void Start(const ContextPtr& ctx) = 0;
  // Ends the task and waits for it, or answers ctx's error when ctx ends first.
  virtual Status Stop(const ContextPtr& ctx) = 0;
};

// What a channel that can tell whether its poll runs offers (the WeChat channel).
class ChannelRunState {
 public:
  virtual ~ChannelRunState() = default;
  virtual bool Running() const = 0;
};

// Cancels the running turn of a session; false when there was none.
using CancelTurnFunc = std::function<bool(const std::string& session_id)>;

struct WeChatChannelParams {
  std::shared_ptr<const config::Config> config;  // its `wechat` section
  std::string workspace;                         // already resolved
  std::shared_ptr<tape::TapeStore> store;
  agent::skills::SkillRegistry skills;
  CancelTurnFunc cancel;
};

struct Subsystems {
  // The long-term memory service for settings with memory enabled; none, or an error that
  // ends the stack's build.
  std::function<Result<std::shared_ptr<runtime::LongMemoryService>>(const config::Config& cfg)>
      new_long_memory;
  // The DAILY outbox worker of a service; none unless its DAILY backend is the remote one.
  std::function<std::shared_ptr<DailyOutboxWorker>(
      const std::shared_ptr<runtime::LongMemoryService>& service)>
      new_daily_outbox;
  // The WeChat channel, named "wechat"; none, or the construction error.
  std::function<Result<channel::ChannelPtr>(const WeChatChannelParams& params)> new_wechat_channel;
  // The agent-team store over the folder; none.
  std::function<std::shared_ptr<runtime::TeamStore>(const std::string& dir)> new_team_store;
  runtime::SubagentManagerFactory new_subagent_manager;
  runtime::TeamManagerFactory new_team_manager;
};

// The factories of this build (see the file comment).
Subsystems DefaultSubsystems();

}  // namespace orvello::desktop
