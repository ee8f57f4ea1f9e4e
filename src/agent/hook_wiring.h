// How an agent gets its hook bus. Each equipping builds a new bus and fills it in a fixed
// order: the runtime-context handler; with hooks.enabled, the built-in engineering guardrails,
// then the configured command hooks (one handler with source "configured" on each of the
// eight points). Only the filled bus is published, so a running turn never sees a half-built
// one; the new bus comes with a new, empty set of started sessions:
//
//   agent->Equip(...);                              // workspace, configuration, ...
//   agent::InstallConfiguredHooks(ctx, agent);      // then the host may add its own handlers
//
// Thread safety: InstallConfiguredHooks may run on any thread, also while the agent is in a
// turn: the turn reads the new bus from its next hook point on.
#pragma once

#include "agent/agent.h"
#include "agent/hooks/hooks.h"
#include "agent/runtime_context.h"
#include "base/context.h"

namespace orvello::config {
struct HooksConfig;
struct BuiltinHooksConfig;
}  // namespace orvello::config

namespace orvello::agent {

struct HookWiringOptions {
  RuntimeContextOptions runtime_context;
};

// Builds, fills and publishes the agent's new hook bus (see the file comment). The context is
// not used. Does nothing for a null agent.
void InstallConfiguredHooks(const ContextPtr& ctx, const AgentPtr& agent,
                            const HookWiringOptions& options = {});

// The built-in engineering guardrails, as the switches allow; none is registered yet.
void InstallBuiltinEngineeringHooks(const hooks::HooksPtr& bus,
                                    const config::BuiltinHooksConfig& builtin);

// The configured command hooks: one handler with source "configured" on each of the eight
// points, also when no command is configured. With no command to run, every handler answers
// the neutral outcome and nothing is audited.
void InstallConfiguredCommandHooks(const hooks::HooksPtr& bus, const std::string& workspace,
                                   const config::HooksConfig& cfg, hooks::AuditFunc audit);

}  // namespace orvello::agent
