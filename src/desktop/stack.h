// The runtime stack: what the desktop host builds once at start-up and shares between all
// sessions: the configuration, the tape and offload stores, long-term memory and its outbox
// worker, the skill registry, the session registry, the desktop and WeChat channels, the
// kernel, the agent-team store, the MCP manager and the one sub-agent and one team manager
// that every session agent shares. Its operations make and equip agents, make providers and
// verification managers for the runtime builder, and keep the WeChat channel and the MCP
// manager in line with the settings.
//
//   Result<std::shared_ptr<runtimeStack>> stack = runtimeStack::buildStack(options);
//   Result<agent::AgentPtr> agent = (*stack)->newAgent(workspace);   // equipped
//
// Build errors: "load config: <cause>", "load skills: <cause>", "session registry: <cause>",
// "rebuild session registry: <cause>", and the path expansion, long-term memory, workspace,
// WeChat channel and agent errors unwrapped.
//
// Thread safety: thread-safe. Every field is guarded by one reader/writer lock, the stack
// lock, held only to copy or replace fields, never across a call into another part (loading
// files, building agents, network, starting or stopping channels). Making the MCP manager is
// serialised by mcp_mu_ (held across the making and the connecting of a new manager; taken
// before the stack lock, never after). The provider cache has its own lock, held while a
// provider is built (no network). A thread holding the host lock takes it before these.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/skills/registry.h"
#include "base/duration.h"
#include "base/error.h"
#include "channel/channel.h"
#include "channel/desktop/desktop.h"
#include "config/config.h"
#include "config/environment.h"
#include "desktop/subsystems.h"
#include "kernel/kernel.h"
#include "mcpclient/manager.h"
#include "provider/provider.h"
#include "runtime/shared.h"
#include "session/registry.h"
#include "tape/tape.h"
#include "tools/registry.h"
#include "verify/manager.h"

namespace orvello::memory {
class Store;
}

namespace orvello::desktop {

// The application id and distribution sent to model endpoints.
inline constexpr std::string_view kAppID = "orvello-desktop";
inline constexpr std::string_view kDistribution = "landing-page";

inline constexpr std::string_view kSessionAgentName = "desktop-agent";
inline constexpr std::string_view kWeChatAgentName = "wechat-agent";

struct StackOptions {
  // Home folder, current folder and variables for loading the configuration, expanding paths,
  // the provider's environment defaults and the MCP token file.
  config::Environment env = config::SystemEnvironment();
  Subsystems subsystems = DefaultSubsystems();
  Duration mcp_connect_timeout = std::chrono::seconds(20);
  Duration verify_timeout = std::chrono::seconds(30);  // when verify.timeout is 0 or less
  // How long a settings reload waits for the old DAILY outbox worker to stop.
  Duration outbox_stop = std::chrono::seconds(2);
};

// Load (user file, project file, environment) with the stack's one default: the views tool is
// on unless a configuration file sets it.
Result<config::Config> loadRuntimeConfig(const config::Environment& env);

// Whether WeChat should run: wechat.enabled and wechat.auto_start, and channels.wechat exists
// with enabled set.
bool wechatAutoStartEnabled(const config::Config& cfg);

// The expanded root, or the current folder for an empty one.
Result<std::string> resolveWorkspace(std::string_view root,
                                     const config::Environment& env = config::SystemEnvironment());

// None without a configuration or with memory off (no error); otherwise the subsystem's
// service for the settings.
Result<std::shared_ptr<runtime::LongMemoryService>> newLongMemoryService(
    const config::Config* cfg, const Subsystems& subsystems);

// Skill registries that agents equipped in one go (start-up) share: one per workspace for the
// configuration in force, instead of reading the skill folders again for every session.
struct SharedSkills {
  std::shared_ptr<const config::Config> cfg;
  std::map<std::string, agent::skills::SkillRegistry> by_workspace;
};

class runtimeStack : public std::enable_shared_from_this<runtimeStack> {
  struct Passkey {};

 public:
  // The fields. Those marked "replaced" change while the program runs (the settings reload,
  // WeChat restarts, MCP refreshes, configureAgent); the others are set once by buildStack.
  struct Fields {
    std::shared_ptr<const config::Config> cfg;  // replaced
    std::shared_ptr<kernel::Kernel> kernel;
    std::shared_ptr<channel::desktop::DesktopChannel> desktop;
    channel::ChannelPtr wechat;  // replaced; none
    std::shared_ptr<tape::TapeStore> store;
    std::shared_ptr<const memory::Store> memory;                 // replaced
    std::shared_ptr<runtime::LongMemoryService> long_memory;     // replaced; none
    std::shared_ptr<DailyOutboxWorker> daily_outbox;             // replaced; none
    std::shared_ptr<runtime::TeamStore> team_store;              // none
    agent::skills::SkillRegistry skills;                         // replaced
    std::shared_ptr<session::Registry> registry;
    std::string workspace;  // replaced: the default workspace
    mcpclient::Manager mcp;  // replaced; none until the first agent is equipped
  };

  // Use buildStack.
  runtimeStack(Passkey, StackOptions options);

  // Loads the configuration and builds the stack (see the file comment). The kernel is not
  // run and the outbox worker is not started here. Blocks on the file system.
  static Result<std::shared_ptr<runtimeStack>> buildStack(StackOptions options = {});

  // A copy of the fields.
  Fields fields() const;
  // Replaces fields: `edit` runs under the stack lock and must only assign fields.
  void replaceFields(const std::function<void(Fields&)>& edit);

  std::shared_ptr<const config::Config> cfg() const;
  std::shared_ptr<kernel::Kernel> kernel() const;
  std::shared_ptr<channel::desktop::DesktopChannel> desktop() const;
  std::shared_ptr<session::Registry> registry() const;
  std::shared_ptr<DailyOutboxWorker> dailyOutbox() const;
  // The shared managers; none until the first agent is equipped (or when absent).
  std::shared_ptr<runtime::SubagentManager> subagents() const;
  std::shared_ptr<runtime::TeamManager> teams() const;
  const StackOptions& options() const { return options_; }

  // An agent named `name` with an inbox of 16 and the kernel's outbound queue, equipped for
  // the workspace by configureAgent; its error is answered and the agent dropped.
  Result<agent::AgentPtr> newAgent(const std::string& workspace,
                                   std::string_view name = kSessionAgentName,
                                   SharedSkills* shared = nullptr);
  // Equips (or re-equips) the agent through the runtime builder with the current fields; with
  // `shared`, the workspace's skill registry is taken from it (loaded into it the first time).
  // Errors: "agent is nil", the builder's.
  Status configureAgent(const agent::AgentPtr& agent, const std::string& workspace,
                        SharedSkills* shared = nullptr);
  // The provider of the current model settings. Providers are safe to share, so one is made
  // per model settings and handed to every caller until the settings change. When the
  // settings are refused ("unsupported provider %q", "provider api_base %q is not trusted:
  // %s"), a provider that answers every call with that error, so the user learns it at the
  // next model step instead of the program ending.
  provider::ProviderPtr newProvider();
  // None with verification off; otherwise a manager over the JSON store in the expanded
  // verify.store_dir, else <tape directory>/verify, with a shell runner for the workspace.
  Result<std::shared_ptr<verify::Manager>> newVerifyManager(const std::string& workspace);
  // Makes the MCP manager (without connecting) when there is none yet, then registers the
  // connected servers' tools.
  Status registerMCPTools(tools::Registry registry);
  // With a manager and connect false: gives it the current MCP settings. Otherwise makes a
  // new manager (closing the old one when connect is true) and, with connect, connects every
  // enabled server within mcp_connect_timeout. Errors: the token store's; connection failures
  // show in the servers' rows only. Blocks while connecting.
  Status refreshMCPManagerWithConnect(bool connect);
  Status refreshMCPManager() { return refreshMCPManagerWithConnect(true); }
  Status refreshMCPManagerWithoutConnect() { return refreshMCPManagerWithConnect(false); }
  // Brings the WeChat channel in line with the settings; see the .cpp. Errors: the channel's
  // or the "wechat-agent"'s construction error (the old channel is already removed then).
  Status syncWeChatChannel();
  // Removes the WeChat channel (when there is one), then syncWeChatChannel().
  Status restartWeChatChannel();
  // The settings reload: brings the running stack in line with the files, in order: load
  // (nothing replaced on failure), the configuration, the offload store (kept when the tape
  // folder cannot be expanded), a new long-term memory service (its error stops here, the old
  // service and worker stay), the old outbox worker stopped (options().outbox_stop at most),
  // the new service and its worker (started through the outbox starter), the workspace, the
  // WeChat channel, the MCP manager (connecting every enabled server only with `connect`),
  // then every session agent of the kernel equipped anew for its registry workspace (else its
  // own, else the stack's). The walk stops at the first agent that cannot be equipped:
  // "reload session <id>: <cause>"; that agent and the ones after it keep their equipment.
  // What was replaced before a failure stays replaced. Named agents ("wechat-agent") are not
  // touched. Blocks on files, the old worker's stop and MCP connections.
  Status reloadFromDisk() { return reloadFromDiskWithMCPConnect(false); }
  Status reloadFromDiskWithMCPConnect(bool connect);
  // How the reload starts a new DAILY outbox worker (the host runs it in its task group);
  // unset: Start with a context nobody cancels. `start` must not call into the stack.
  void setOutboxStarter(std::function<void(std::shared_ptr<DailyOutboxWorker>)> start);

  // "desktop" and, when there is one, "wechat".
  std::map<std::string, channel::ChannelPtr> agentChannels() const;

 private:
  Result<channel::ChannelPtr> newWeChatChannel(std::shared_ptr<const config::Config> cfg,
                                               std::shared_ptr<tape::TapeStore> store,
                                               agent::skills::SkillRegistry skills,
                                               const std::string& workspace);
  CancelTurnFunc cancelTurn();

  const StackOptions options_;
  // Every equipped agent shares its managers.
  const std::shared_ptr<runtime::SharedManagers> managers_;

  mutable std::shared_mutex mu_;
  Fields f_;  // guarded by mu_

  std::mutex mcp_mu_;

  std::mutex starter_mu_;
  std::function<void(std::shared_ptr<DailyOutboxWorker>)> outbox_starter_;  // guarded by starter_mu_

  std::mutex provider_mu_;
  std::optional<config::ModelConfig> provider_model_;  // guarded by provider_mu_
  provider::ProviderPtr provider_;                     // guarded by provider_mu_
};

}  // namespace orvello::desktop
