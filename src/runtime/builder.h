// The runtime builder equips one agent for one workspace: provider, system prompt with the
// skill catalogue, the complete tool registry, the shared sub-agent and team managers, a
// verification manager, the stores, long-term memory, limits and hooks.
//
//   runtime::Builder b{.config = cfg, .workspace = "/srv/repo", .store = tapes,
//                      .new_provider = [&] { return host.newProvider(); }};
//   b.managers = shared;             // the one SharedManagers of the program
//   Result<runtime::Bundle> bundle = b.Configure(ctx, agent, {{"desktop", desktop}});
//
// Configure assembles the whole new equipment first and publishes it in one step; only then
// are the configured hooks installed (a new bus). A failure anywhere publishes nothing: the
// agent keeps its previous equipment whole. A running turn finishes with the equipment it
// started with; the next turn takes the new one. Equipping again keeps the agent's name,
// inbox, outbound queue, turn state and user-persisted callback.
//
// Errors, as they are answered: "runtime: config is required", "runtime: tape store is
// required", "runtime: NewProvider is required", "runtime: agent is required",
// "runtime: load skills: <cause>"; the system prompt's, the managers' factories', the
// verification factory's, the registry's and the extra-tools hook's errors unwrapped.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/skills/registry.h"
#include "base/context.h"
#include "base/error.h"
#include "channel/channel.h"
#include "runtime/shared.h"
#include "tools/registry.h"
#include "verify/manager.h"

namespace orvello::memory {
class Store;
}

namespace orvello::runtime {

// The step limit given when agent.max_steps is 0.
inline constexpr int64_t kDefaultBuilderMaxSteps = 20;

// A verification manager for the workspace, or none when verification is off.
using VerifyManagerFactory =
    std::function<Result<std::shared_ptr<verify::Manager>>(const std::string& workspace)>;
// Registers further tools (the connected MCP servers' tools) into the registry being built.
using ExtraToolsHook = std::function<Status(const ContextPtr& ctx, tools::Registry registry)>;

// The result of one equipping.
struct Bundle {
  agent::AgentPtr agent;
  std::shared_ptr<SubagentManager> subagents;  // none when that subsystem is absent
  std::shared_ptr<TeamManager> teams;          // none when that subsystem is absent
  std::shared_ptr<verify::Manager> verify;     // none with verification off
  agent::skills::SkillRegistry skills;         // made for this equipping
};

// The inputs of one equipping; a short-lived value filled for one call.
struct Builder {
  std::shared_ptr<const config::Config> config;  // required
  std::string workspace;
  std::shared_ptr<tape::TapeStore> store;  // required
  std::shared_ptr<kernel::Kernel> kernel;  // handed to newly made managers
  std::shared_ptr<TeamStore> team_store;   // handed to a newly made team manager
  ProviderFactory new_provider;            // required
  std::shared_ptr<LongMemoryService> long_memory;
  std::shared_ptr<const memory::Store> memory;  // the offload store
  // The managers every agent shares; none: the agent gets neither manager.
  std::shared_ptr<SharedManagers> managers;
  VerifyManagerFactory new_verify_manager;
  ExtraToolsHook extra_tools;
  // The skill registry of the workspace when the caller has loaded it already for this
  // configuration (agents of one workspace equipped together share one); unset: loaded here.
  std::optional<agent::skills::SkillRegistry> skills;

  // Equips agent (see the file comment). `channels` is the table of channels the agent may
  // reach, by name. Blocks while the skill folders, AGENT.md and the verification store are
  // read and while the extra-tools hook runs; ctx is handed to that hook.
  Result<Bundle> Configure(const ContextPtr& ctx, const agent::AgentPtr& agent,
                           const std::map<std::string, channel::ChannelPtr>& channels) const;

  // The three required inputs, in the order configuration, tape store, provider factory.
  Status validate() const;
};

// The verification runner of an agent whose verification is off: the six tools are offered,
// and every call of one fails with "verify manager is not configured". Stateless.
std::shared_ptr<verify::VerifyToolRunner> unconfiguredVerifyRunner();

}  // namespace orvello::runtime
