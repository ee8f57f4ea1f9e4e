// The verification service of one agent: it creates cases for a task, runs them attempt by
// attempt within a retry budget, and reads them back, over a Store, a Runner and a registry of
// case kinds; and the stop gate's decision over a turn's cases.
//
// A case moves "created" → "running" → "passed" | "failed" (with a new attempt queued while the
// budget lasts) | "failed_final" (budget spent) | "blocked" (no result, or one that could not
// be judged). "passed", "failed_final" and "blocked" are final: running such a case again
// answers it unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "verify/verify.h"

namespace orvello::verify {

inline constexpr int64_t kDefaultMaxAttempts = 3;

// Thread safety: RegisterCase only before the manager is shared; every other operation is
// thread-safe (the manager holds no lock and no state beyond its parts; the store serialises
// its own writes). Calls on one case are expected one at a time.
class Manager final : public VerifyToolRunner, public std::enable_shared_from_this<Manager> {
 public:
  // Use NewManager.
  Manager(std::shared_ptr<Store> store, std::shared_ptr<Runner> runner, std::string workspace,
          int64_t max_attempts, std::shared_ptr<IDGenerator> ids);

  // Adds (or replaces) the kind under the name its GetKind answers; null is ignored.
  void RegisterCase(CasePtr impl);

  // A new case of the task with one queued attempt. The revision is CurrentRevision when
  // empty. Errors: "verify manager is not configured" (no store), "unknown verify kind
  // \"x\"", the kind's refusal of the input, "task_id is required", the store's error.
  Result<CaseRecord> CreateCase(const ContextPtr& ctx, std::string_view task_id,
                                std::string_view kind, std::string_view input, bool required,
                                std::string_view revision,
                                const std::vector<std::string>& target_files);

  // Runs the case's last attempt and answers the case after the run; a final case comes back
  // unchanged and nothing runs. Blocks until the command ends (bounded by the runner's
  // time-out); ctx ends it. A failing command is never an error here, only a judgement.
  // Errors: the store's, "unknown verify kind \"x\"", "verify case <id> has no attempts".
  Result<CaseRecord> RunCase(const ContextPtr& ctx, std::string_view case_id);

  // The store's operations, answered as they are.
  Result<CaseRecord> GetCase(const ContextPtr& ctx, std::string_view id);
  Result<std::vector<CaseRecord>> ListCasesByTask(const ContextPtr& ctx,
                                                  std::string_view task_id) override;
  Result<std::string> ReadArtifact(const ContextPtr& ctx, std::string_view id, int64_t max_bytes);

  // The revision of the manager's workspace (revision.h).
  std::string CurrentRevision(const ContextPtr& ctx) override;

  tools::RunResult RunVerifyTool(const ContextPtr& ctx,
                                 const std::shared_ptr<channel::EventSink>& sink,
                                 const types::MessagePtr& message, std::string_view task_id,
                                 const types::ToolCall& call) override;
  tools::ToolPtr Tool(std::string_view name) override;

  int64_t MaxAttempts() const { return max_attempts_; }
  const std::string& Workspace() const { return workspace_; }

 private:
  // Constant after construction (registry_: after the last RegisterCase).
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<Runner> runner_;
  std::map<Kind, CasePtr, std::less<>> registry_;
  const std::shared_ptr<IDGenerator> ids_;
  const int64_t max_attempts_;
  const std::string workspace_;
};

// A manager whose attempt budget is max_attempts, or 3 when it is zero or less, with the
// "shell" kind registered. ids null means the random generator.
std::shared_ptr<Manager> NewManager(std::shared_ptr<Store> store, std::shared_ptr<Runner> runner,
                                    std::string workspace, int64_t max_attempts,
                                    std::shared_ptr<IDGenerator> ids = nullptr);

// The stop gate's answer about a turn's verification.
using GateDecision = std::string;

inline constexpr std::string_view kGateAllow = "allow";
inline constexpr std::string_view kGateRunVerify = "run_verify";
inline constexpr std::string_view kGateAllowWithRisk = "allow_with_risk";
inline constexpr std::string_view kGateBlocked = "blocked";

struct GateResult {
  GateDecision decision;
  std::string reason;
  std::vector<std::string> case_ids;  // the one case that decided, when one did

  friend bool operator==(const GateResult&, const GateResult&) = default;
};

// Whether a final answer may stand, given the turn's cases, the current revision and whether
// the workspace changed during the turn. Pure. Only required cases count, in order; the first
// that has not passed decides (a stale revision before its status).
GateResult DecideGate(const std::vector<CaseRecord>& cases, std::string_view current_revision,
                      bool workspace_changed);

}  // namespace orvello::verify
