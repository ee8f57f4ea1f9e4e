// Tool families carried out by services outside the agent and shared by many agents: the
// sub-agent tools, the agent-team tools (the managers of sub-agents and teams) and the
// verification tools (the verification manager). Their calls need what a registry tool never
// receives (the conversation's event sink, the user message, the turn id), so the agent holds
// one runner per family (Equipment::subagents, teams, verify) and its tool dispatcher hands
// every call whose name a runner knows to that runner, asking verification first, then
// sub-agents, then teams, and only then the registry. The tools registered in the registry
// (placeholders for sub-agents and teams) only describe the tools to the model and to the
// permission and plan-mode checks; their own Run fails.
//
// The verification runner's interface is verify::VerifyToolRunner (declared by the
// verification package, which the agent links for its records).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "channel/channel.h"
#include "tools/registry.h"
#include "tools/tool.h"
#include "types/types.h"
#include "verify/verify.h"

namespace orvello::agent {

using VerifyToolRunner = verify::VerifyToolRunner;

// Implemented by the sub-agent manager; shared by every session agent. Implementations are
// thread-safe: agents call them from their own threads.
class SubagentToolRunner {
 public:
  virtual ~SubagentToolRunner() = default;
  // Runs one sub-agent tool for the session of `message` and the turn; answers plain JSON
  // text. sink (may be null) receives the runs' events, also after this call has returned,
  // so a runner keeps it for as long as it reports; message may be null.
  virtual tools::RunResult RunSubagentTool(const ContextPtr& ctx,
                                           const std::shared_ptr<channel::EventSink>& sink,
                                           const types::MessagePtr& message,
                                           std::string_view turn_id,
                                           const types::ToolCall& call) = 0;
  // The placeholder of a sub-agent tool name; nullptr for a name the runner does not know.
  virtual tools::ToolPtr Tool(std::string_view name) = 0;
};

// Implemented by the agent-team manager; shared by every session agent. Thread-safe.
class TeamToolRunner {
 public:
  virtual ~TeamToolRunner() = default;
  // As RunSubagentTool, for the team tools; a run of another session is refused.
  virtual tools::RunResult RunTeamTool(const ContextPtr& ctx,
                                       const std::shared_ptr<channel::EventSink>& sink,
                                       const types::MessagePtr& message, std::string_view turn_id,
                                       const types::ToolCall& call) = 0;
  virtual tools::ToolPtr Tool(std::string_view name) = 0;
  // The team tool names, in registration order.
  virtual std::vector<std::string> ToolNames() = 0;
};

// "agent", "spawn_subagent", "list_subagents", "get_subagent_status", "wait_subagent",
// "read_subagent_result", "cancel_subagent", in registration order.
const std::vector<std::string>& SubagentToolNames();

// Tools that describe a family's tool to the model; Run always fails with
// "subagent tools must be handled by the active runtime" or
// "team tools must be handled by the active runtime". No state.
tools::ToolPtr NewSubagentToolPlaceholder(std::string name, std::string description,
                                          std::string schema);
tools::ToolPtr NewTeamToolPlaceholder(std::string name, std::string description,
                                      std::string schema);

// Register into `registry` the tool the equipment's runner gives for each name of its family,
// in the family's order; names the runner does not know are skipped. Without the runner
// nothing is registered and no error answered. The first registry error is answered at once
// (the tools before it stay registered). Call while building the equipment, before the
// registry is published (an Equip edit).
Status RegisterSubagentTools(const Equipment& eq, tools::Registry registry);
Status RegisterTeamTools(const Equipment& eq, tools::Registry registry);
Status RegisterVerifyTools(const Equipment& eq, tools::Registry registry);

}  // namespace orvello::agent
