// What every session agent shares with the others: the one sub-agent manager and the one
// agent-team manager, the agent-team store and the long-term memory service. The runtime
// builder (builder.h) equips each agent with them.
//
// The two managers come from factories held by one SharedManagers: the first equipping that
// finds none makes it, every later one finds it and updates it. Making is serialised, so two
// agents equipped at the same time (start-up, a settings reload, a new session) never make two
// managers. A factory may answer none: that subsystem is absent, and the agents it would
// serve are equipped without its tools.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/long_memory.h"
#include "base/context.h"
#include "base/error.h"
#include "channel/channel.h"
#include "provider/provider.h"
#include "tools/tool.h"
#include "types/types.h"

namespace orvello::config {
struct Config;
}
namespace orvello::kernel {
class Kernel;
}
namespace orvello::tape {
class TapeStore;
}

namespace orvello::runtime {

// Makes a provider from the current model settings; never null (a provider that cannot be
// built answers every call with the reason).
using ProviderFactory = std::function<provider::ProviderPtr()>;

// The store of agent-team runs (<tape directory>/teams). Held and handed on here.
class TeamStore {
 public:
  virtual ~TeamStore() = default;
};

// The long-term memory service as the runtime builder needs it: recall and extraction for
// the agents' turns, and the memory tools offered to the model. Thread-safe.
class LongMemoryService : public agent::LongMemoryRuntime {
 public:
  // The memory tools in the order they are registered.
  virtual std::vector<tools::ToolPtr> MemoryTools() = 0;
};

// What a manager is made from, or updated with, by an equipping.
struct ManagerSettings {
  std::shared_ptr<const config::Config> config;
  // The workspace of the agent being equipped: only the default for runs started without an
  // agent's own workspace (each tool call carries its agent's workspace).
  std::string workspace;
  std::string base_prompt;  // the system prompt of that agent, without the skill catalogue
  std::map<std::string, channel::ChannelPtr> channels;  // read by the team manager only
};

// What a manager is made with once and keeps.
struct ManagerDeps {
  std::shared_ptr<kernel::Kernel> kernel;
  std::shared_ptr<tape::TapeStore> store;
  std::shared_ptr<TeamStore> team_store;  // the team manager only
  ProviderFactory new_provider;
};

// The shared sub-agent manager. Thread-safe: every session agent calls it from its own thread.
class SubagentManager {
 public:
  virtual ~SubagentManager() = default;
  // Runs one sub-agent tool for an agent whose workspace is `workspace`: runs it spawns work
  // there, whatever workspace the manager was last updated with. sink (may be null) keeps
  // receiving the runs' events after the call has returned; message may be null.
  virtual tools::RunResult RunSubagentTool(const ContextPtr& ctx, const std::string& workspace,
                                           const std::shared_ptr<channel::EventSink>& sink,
                                           const types::MessagePtr& message,
                                           std::string_view turn_id,
                                           const types::ToolCall& call) = 0;
  // The placeholder of a sub-agent tool; nullptr for a name it does not know.
  virtual tools::ToolPtr Tool(std::string_view name) = 0;
  virtual void UpdateConfigWithPrompt(const ManagerSettings& settings) = 0;
  // Ends every run; waits for them until ctx ends.
  virtual Status Close(const ContextPtr& ctx) = 0;
};

// The shared agent-team manager. Thread-safe.
class TeamManager {
 public:
  virtual ~TeamManager() = default;
  // As SubagentManager::RunSubagentTool, for the team tools.
  virtual tools::RunResult RunTeamTool(const ContextPtr& ctx, const std::string& workspace,
                                       const std::shared_ptr<channel::EventSink>& sink,
                                       const types::MessagePtr& message, std::string_view turn_id,
                                       const types::ToolCall& call) = 0;
  virtual tools::ToolPtr Tool(std::string_view name) = 0;
  // The team tool names, in registration order.
  virtual std::vector<std::string> ToolNames() = 0;
  virtual void UpdateConfig(const ManagerSettings& settings) = 0;
  virtual Status Close(const ContextPtr& ctx) = 0;
};

// A factory answers the new manager, none when the subsystem is absent, or an error.
using SubagentManagerFactory = std::function<Result<std::shared_ptr<SubagentManager>>(
    const ManagerDeps& deps, const ManagerSettings& settings)>;
using TeamManagerFactory = std::function<Result<std::shared_ptr<TeamManager>>(
    const ManagerDeps& deps, const ManagerSettings& settings)>;

// The two managers shared by every agent equipped through it. An empty factory makes none.
//
// Thread safety: thread-safe. make_mu_ is held while a factory runs (and only then); mu_ only
// to read or set the two pointers. Lock order: make_mu_, then mu_.
class SharedManagers {
 public:
  SharedManagers(SubagentManagerFactory subagents, TeamManagerFactory teams);

  // The managers made so far; none before the first equipping that made one.
  std::shared_ptr<SubagentManager> Subagents() const;
  std::shared_ptr<TeamManager> Teams() const;

  // The manager, made with the factory when there is none yet. `made` tells whether this call
  // made it (so the caller knows it is already up to date). The factory's error is answered
  // and nothing is kept.
  Result<std::shared_ptr<SubagentManager>> subagentsFor(const ManagerDeps& deps,
                                                        const ManagerSettings& settings,
                                                        bool& made);
  Result<std::shared_ptr<TeamManager>> teamsFor(const ManagerDeps& deps,
                                                const ManagerSettings& settings, bool& made);

 private:
  const SubagentManagerFactory new_subagents_;
  const TeamManagerFactory new_teams_;

  std::mutex make_mu_;  // serialises making a manager, so that one is made
  mutable std::mutex mu_;
  std::shared_ptr<SubagentManager> subagents_;  // guarded by mu_
  std::shared_ptr<TeamManager> teams_;          // guarded by mu_
};

}  // namespace orvello::runtime
