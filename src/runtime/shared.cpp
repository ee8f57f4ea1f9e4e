/*
 * Keeps the shared sub-agent and team managers behind mu_ and makes each on first request through
 * one template. That template checks the slot under mu_, then takes make_mu_ and checks again
 * before running the factory. Both managers share one make_mu_, so making a sub-agent manager and
 * making a team manager never run at the same time.
 */
#include "runtime/shared.h"

#include <utility>

namespace orvello::runtime {

SharedManagers::SharedManagers(SubagentManagerFactory subagents, TeamManagerFactory teams)
    : new_subagents_(std::move(subagents)), new_teams_(std::move(teams)) {}

std::shared_ptr<SubagentManager> SharedManagers::Subagents() const {
  std::lock_guard lock(mu_);
  return subagents_;
}

std::shared_ptr<TeamManager> SharedManagers::Teams() const {
  std::lock_guard lock(mu_);
  return teams_;
}

namespace {

// The one making step both managers share: the kept manager, or a new one from the factory.
template <class M, class Factory>
Result<std::shared_ptr<M>> getOrMake(std::mutex& make_mu, std::mutex& mu,
                                     std::shared_ptr<M>& slot, const Factory& factory,
                                     const ManagerDeps& deps, const ManagerSettings& settings,
                                     bool& made) {
  // made stays false on every path except the one that keeps a non-null manager from the factory.
  made = false;
  {
    std::lock_guard lock(mu);
    if (slot) return slot;
  }
  // An empty factory answers a null manager with no error, so that subsystem counts as absent.
  if (!factory) return std::shared_ptr<M>();
  std::lock_guard making(make_mu);
  {
    std::lock_guard lock(mu);
    if (slot) return slot;  // made by another equipping while this one waited
  }
  // The factory runs while holding make_mu_ but not mu_, so Subagents() and Teams() are not
  // blocked while it works.
  Result<std::shared_ptr<M>> m = factory(deps, settings);
  if (!m) return m;
  // A null manager from the factory is answered but not kept, so a later call runs the factory
  // again.
  if (*m) {
    std::lock_guard lock(mu);
    slot = *m;
    made = true;
  }
  return m;
}

}  // namespace

Result<std::shared_ptr<SubagentManager>> SharedManagers::subagentsFor(
    const ManagerDeps& deps, const ManagerSettings& settings, bool& made) {
  return getOrMake(make_mu_, mu_, subagents_, new_subagents_, deps, settings, made);
}

Result<std::shared_ptr<TeamManager>> SharedManagers::teamsFor(const ManagerDeps& deps,
                                                              const ManagerSettings& settings,
                                                              bool& made) {
  return getOrMake(make_mu_, mu_, teams_, new_teams_, deps, settings, made);
}

}  // namespace orvello::runtime
