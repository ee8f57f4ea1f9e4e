// The agent: one conversational agent that runs every message of its sessions as one turn.
//
// What a turn works with (workspace, provider, tools, runners, stores, long-term memory,
// system prompt, hook bus, limits, configuration, channels, OnUserPersisted) is one immutable
// Equipment record. The builder of an agent (the desktop host's runtime builder, the
// sub-agent and team managers) fills it with Equip; a settings reload equips the agent again
// while a turn may be running:
//
//   auto agent = agent::Agent::New("desktop-agent", kernel_outbox);
//   Status st = agent->Equip([&](agent::Equipment& e) -> Status {
//     e.workspace = "/srv/repo";
//     e.provider = provider;
//     e.tools = tools::NewRegistry();   // a registry is filled before it is published
//     e.store = tapes;
//     e.cfg = cfg;
//     e.channels = {{"desktop", desktop_channel}};
//     return agent::RegisterSubagentTools(e, e.tools);
//   });
//   std::jthread task([&](std::stop_token) { agent->Run(kernel_ctx); });
//   agent->Inbox()->Send(ctx, message);
//
// A turn takes the equipment at its start and keeps that snapshot to its end: a reload never
// changes the provider, prompt, tools or channels of a running turn. Only the hook bus is read
// again, at every hook point (each step of the step loop and each turn-level point), so a new
// bus applies from the next point on; the set of sessions whose "session_start" ran belongs
// to the bus and is replaced with it.
//
// Cancellation: the context given to Run (the agent context) ends every wait of the agent:
// the inbox receive, the outbound sends, and through the turn context (a child made for each
// turn, cancelled on every way out of it) compaction, recall, offload, the step loop and
// extraction. CancelCurrentTurn cancels the running turn's context only.
//
// Thread safety: thread-safe. Run is called by one thread (the agent's task); Equip,
// Equipped, Inbox and CancelCurrentTurn from any thread. Lock order: equip_mu_ is never held
// together with turn_mu_; neither is held while a hook, provider, tool, channel or callback
// runs (Equip's edit function excepted, which runs under equip_mu_ and must not call Equip).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "agent/agent_fwd.h"
#include "agent/hooks/hooks.h"
#include "base/context.h"
#include "base/error.h"
#include "channel/channel.h"
#include "kernel/kernel.h"
#include "provider/provider.h"
#include "tools/registry.h"
#include "types/types.h"

namespace orvello::config {
struct Config;
}
namespace orvello::tape {
class TapeStore;
}
namespace orvello::memory {
class Store;
}
namespace orvello::verify {
class VerifyToolRunner;
}

namespace orvello::agent {

class SubagentToolRunner;
class TeamToolRunner;
class LongMemoryRuntime;

// Capacity of an agent's inbox.
inline constexpr size_t kInboxCapacity = 16;

// The sessions whose "session_start" handlers ran on one hook bus. Equip gives every new bus
// a new, empty set. Thread safety: thread-safe.
class StartedSessions {
 public:
  // Marks the session; true when it was not marked before.
  bool MarkStarted(const std::string& session_id);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> ids_;  // guarded by mu_
};

// Called on the agent's thread after the user message of a turn is stored on the tape, with
// the agent context. A slow callback delays the turn; it must not call into the agent.
using UserPersistedFunc = std::function<void(const ContextPtr& ctx, const types::Message& msg)>;

// Everything an agent is equipped with. Immutable once published: change it with Equip.
// Every member may be absent; a turn then does without (the Parts say what holds).
struct Equipment {
  std::string workspace;  // workspace root; part of derived session ids
  provider::ProviderPtr provider;
  // Offered to the model. Filled before it is published (the registry has no lock): give
  // the agent a new registry rather than registering into the one it holds.
  tools::Registry tools;
  std::shared_ptr<SubagentToolRunner> subagents;
  std::shared_ptr<TeamToolRunner> teams;
  std::shared_ptr<verify::VerifyToolRunner> verify;  // also serves the stop gate
  std::shared_ptr<tape::TapeStore> store;
  std::shared_ptr<const memory::Store> memory;  // offload store
  std::shared_ptr<LongMemoryRuntime> long_memory;
  std::string prompt;  // the system prompt
  hooks::HooksPtr hooks;
  int64_t max_steps = 0;             // 0 or less: the configuration decides
  int64_t truncate_keep_recent = 0;  // 0 or less: the configuration decides
  std::shared_ptr<const config::Config> cfg;
  std::map<std::string, channel::ChannelPtr> channels;  // by channel name
  UserPersistedFunc on_user_persisted;
  // Set by Equip to a new set whenever `hooks` changes; editors leave it alone.
  std::shared_ptr<StartedSessions> started_sessions;
};

// n bytes from a random source; the agent's ids use 8. Tests inject failing or fixed ones.
using RandomSource = std::function<Result<std::string>(size_t n)>;

struct AgentOptions {
  RandomSource random;  // empty: the system's cryptographic source
};

// The kernel holds agents through kernel::Agent and runs Run on a thread of its own.
class Agent final : public kernel::Agent {
  struct Passkey {};

 public:
  // An agent named `name` with an empty hook bus, a new inbox of 16 and the kernel's outbound
  // queue (may be null: nothing is then sent). Every other piece of equipment is absent.
  static AgentPtr New(std::string name, std::shared_ptr<types::MessageQueue> outbox,
                      AgentOptions options = {});
  Agent(Passkey, std::string name, std::shared_ptr<types::MessageQueue> outbox,
        AgentOptions options);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& Name() const { return name_; }

  // The send side of the inbox; the kernel routes the agent's messages there. Whoever sends a
  // message gives it up: the agent completes it during its turn.
  std::shared_ptr<types::MessageQueue> Inbox() const override { return inbox_; }

  // The agent's task: takes one inbox message at a time and runs it as one turn (a null
  // message is skipped). Returns when ctx ends: at once while waiting for a message; during a
  // turn, once the turn has ended (its steps see the cancellation too). Call from one thread.
  void Run(const ContextPtr& ctx) override;

  // Cancels the running turn; false when no turn is running.
  bool CancelCurrentTurn() override;

  // The equipment as it is now.
  std::shared_ptr<const Equipment> Equipped() const;

  // Copies the equipment, lets `edit` change the copy and publishes it; running turns keep the
  // snapshot they took. When `edit` fails nothing is published and its error is returned.
  // Equips are serialised; `edit` runs under that lock and must not call Equip.
  Status Equip(const std::function<Status(Equipment& e)>& edit);

  // The hook bus as it is now, with its started-session set (both may be null).
  struct HookBinding {
    hooks::HooksPtr bus;
    std::shared_ptr<StartedSessions> started;
  };
  HookBinding CurrentHooks() const;

  // Package-internal.

  // One turn, on the calling thread; Run calls it for each message. ctx is the agent context.
  void processMessage(const ContextPtr& ctx, const types::MessagePtr& msg);
  // Message, event and tool-call ids; turn ids.
  std::string newID() const;
  std::string newTurnID() const;
  // One "hook.command" event on the audit's session tape ("error" only when there is one);
  // nothing without a tape store or session id; failures are ignored.
  void recordConfiguredHookAudit(const ContextPtr& ctx, const hooks::CommandAudit& audit) const;

 private:
  void setCurrentTurnCancel(CancelFunc cancel);
  void clearCurrentTurnCancel();

  // Constant after construction.
  const std::string name_;
  const std::shared_ptr<types::MessageQueue> inbox_;
  const std::shared_ptr<types::MessageQueue> outbox_;
  const RandomSource random_;

  // Readers copy the pointer under equipment_mu_ and use the copy; Equip swaps in a new one.
  mutable std::mutex equipment_mu_;
  std::shared_ptr<const Equipment> equipment_;  // guarded by equipment_mu_
  std::mutex equip_mu_;  // serialises Equip

  std::mutex turn_mu_;
  CancelFunc current_turn_cancel_;  // guarded by turn_mu_

  friend class Turn;
};

}  // namespace orvello::agent
