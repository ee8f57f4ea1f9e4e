/*
 * Builds agents and runs their inbox loop; holds the agent's equipment and the running turn's
 * cancel function. The equipment is one immutable shared record: readers copy the pointer under
 * equipment_mu_ and keep using their copy, while Equip, serialised by equip_mu_, edits a copy and
 * swaps it in. Run hands each inbox message to processMessage on its own thread. A turn stores its
 * cancel function through setCurrentTurnCancel, so CancelCurrentTurn can reach it from another
 * thread.
 */
#include "agent/agent.h"

#include <utility>

#include "agent/turn.h"

namespace orvello::agent {

bool StartedSessions::MarkStarted(const std::string& session_id) {
  std::lock_guard lock(mu_);
  // insert reports false for a session already in the set, so each session is marked at most once
  // per set.
  return ids_.insert(session_id).second;
}

AgentPtr Agent::New(std::string name, std::shared_ptr<types::MessageQueue> outbox,
                    AgentOptions options) {
  return std::make_shared<Agent>(Passkey{}, std::move(name), std::move(outbox), std::move(options));
}

Agent::Agent(Passkey, std::string name, std::shared_ptr<types::MessageQueue> outbox,
             AgentOptions options)
    : name_(std::move(name)),
      inbox_(std::make_shared<types::MessageQueue>(kInboxCapacity)),
      outbox_(std::move(outbox)),
      random_(std::move(options.random)) {
  auto eq = std::make_shared<Equipment>();
  eq->hooks = hooks::New();
  eq->started_sessions = std::make_shared<StartedSessions>();
  equipment_ = std::move(eq);
}

std::shared_ptr<const Equipment> Agent::Equipped() const {
  std::lock_guard lock(equipment_mu_);
  return equipment_;
}

Status Agent::Equip(const std::function<Status(Equipment& e)>& edit) {
  std::lock_guard lock(equip_mu_);
  // Only equip_mu_ is held here; Equipped takes equipment_mu_ on its own, so the two locks are
  // never nested the other way.
  std::shared_ptr<const Equipment> current = Equipped();
  // The edit works on a private copy, so a failing edit leaves the published record untouched.
  auto next = std::make_shared<Equipment>(*current);
  if (edit) {
    if (Status st = edit(*next); !st) return st;
  }
  // The started-session set belongs to its bus.
  next->started_sessions = next->hooks == current->hooks ? current->started_sessions
                                                         : std::make_shared<StartedSessions>();
  {
    // Readers holding the old pointer keep their snapshot; only later calls to Equipped see the
    // new record.
    std::lock_guard lock(equipment_mu_);
    equipment_ = std::move(next);
  }
  return Ok();
}

Agent::HookBinding Agent::CurrentHooks() const {
  std::shared_ptr<const Equipment> eq = Equipped();
  return {eq->hooks, eq->started_sessions};
}

void Agent::Run(const ContextPtr& ctx) {
  while (!ctx->Done()) {
    Result<types::MessagePtr> next = inbox_->Recv(ctx);
    if (!next) return;  // the context ended (or the inbox was closed)
    // A null message is dropped without a turn and the loop waits again.
    if (!*next) continue;
    processMessage(ctx, *next);
  }
}

bool Agent::CancelCurrentTurn() {
  CancelFunc cancel;
  {
    std::lock_guard lock(turn_mu_);
    // The function is copied under the lock and called outside it, so the cancel callback never
    // runs while turn_mu_ is held.
    cancel = current_turn_cancel_;
  }
  if (!cancel) return false;
  cancel();
  return true;
}

void Agent::setCurrentTurnCancel(CancelFunc cancel) {
  std::lock_guard lock(turn_mu_);
  current_turn_cancel_ = std::move(cancel);
}

void Agent::clearCurrentTurnCancel() {
  std::lock_guard lock(turn_mu_);
  current_turn_cancel_ = nullptr;
}

std::string Agent::newID() const { return agent::newID(random_); }
std::string Agent::newTurnID() const { return agent::newTurnID(random_); }

}  // namespace orvello::agent
