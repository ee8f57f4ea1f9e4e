/*
 * Runs verification cases for tasks. Manager maps each kind to a Case implementation that
 * validates input, executes through the Runner, normalizes the raw result and judges a status; the
 * Store persists each CaseRecord with its attempts. CreateCase stores a case with one created
 * attempt. Each RunCase call runs the last attempt, saving the running state before execution and
 * the outcome after, and after a failure appends a new attempt until max_attempts is reached.
 * DecideGate turns the required cases of a task into an allow, run-verify, allow-with-risk or
 * blocked decision.
 */
#include "verify/manager.h"

#include "base/text.h"
#include "base/time.h"
#include "verify/revision.h"
#include "verify/shell_case.h"

namespace orvello::verify {

namespace {

Error NotConfigured() { return Error("verify manager is not configured"); }

Error UnknownKind(std::string_view kind) {
  return Error("unknown verify kind " + text::Quote(kind));
}

// RunCase returns a case in one of these statuses as stored without running it; plain failed is
// absent because it leads to a retry.
bool IsFinal(std::string_view status) {
  return status == kStatusPassed || status == kStatusFailedFinal || status == kStatusBlocked;
}

}  // namespace

Manager::Manager(std::shared_ptr<Store> store, std::shared_ptr<Runner> runner,
                 std::string workspace, int64_t max_attempts, std::shared_ptr<IDGenerator> ids)
    : store_(std::move(store)),
      runner_(std::move(runner)),
      ids_(ids != nullptr ? std::move(ids) : std::make_shared<RandomIDGenerator>()),
      max_attempts_(max_attempts > 0 ? max_attempts : kDefaultMaxAttempts),
      workspace_(std::move(workspace)) {
  // The shell case is always present; a later RegisterCase with the same kind replaces it, since
  // the registry is keyed by GetKind.
  RegisterCase(std::make_shared<ShellCase>());
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<Store> store, std::shared_ptr<Runner> runner,
                                    std::string workspace, int64_t max_attempts,
                                    std::shared_ptr<IDGenerator> ids) {
  return std::make_shared<Manager>(std::move(store), std::move(runner), std::move(workspace),
                                   max_attempts, std::move(ids));
}

void Manager::RegisterCase(CasePtr impl) {
  if (impl == nullptr) return;
  registry_[impl->GetKind()] = std::move(impl);
}

Result<CaseRecord> Manager::CreateCase(const ContextPtr& ctx, std::string_view task_id,
                                       std::string_view kind, std::string_view input, bool required,
                                       std::string_view revision,
                                       const std::vector<std::string>& target_files) {
  if (store_ == nullptr) return Fail(NotConfigured());
  auto impl = registry_.find(kind);
  if (impl == registry_.end()) return Fail(UnknownKind(kind));
  // Checks run store, kind, input, then task id, so an unknown kind or bad input is reported even
  // when task_id is empty.
  if (Status st = impl->second->ValidateInput(input); !st) return Fail(st.error());
  if (task_id.empty()) return Fail("task_id is required");

  const Time now = Now();
  CaseRecord c{
      .id = ids_->New("vc"),
      .task_id = std::string(task_id),
      .kind = std::string(kind),
      .status = std::string(kStatusCreated),
      .required = required,
      .max_attempts = max_attempts_,
      .workspace_revision = revision.empty() ? CurrentRevision(ctx) : std::string(revision),
      .target_files = target_files,
      .attempts = {Attempt{
          .attempt = 1, .input = std::string(input), .status = std::string(kStatusCreated)}},
      .created_at = now,
      .updated_at = now};
  if (Status st = store_->CreateCase(ctx, c); !st) return Fail(st.error());
  return c;
}

Result<CaseRecord> Manager::RunCase(const ContextPtr& ctx, std::string_view case_id) {
  if (store_ == nullptr) return Fail(NotConfigured());
  auto got = store_->GetCase(ctx, case_id);
  if (!got) return got;
  CaseRecord c = std::move(*got);
  if (IsFinal(c.status)) return c;
  auto impl_it = registry_.find(c.kind);
  if (impl_it == registry_.end()) return Fail(UnknownKind(c.kind));
  Case& impl = *impl_it->second;
  if (c.attempts.empty()) return Fail("verify case " + c.id + " has no attempts");

  // The run works on a copy of the last attempt; the record sees the changes only when it is
  // written back below.
  Attempt attempt = c.attempts.back();
  attempt.started_at = Now();
  c.status = std::string(kStatusRunning);
  c.updated_at = attempt.started_at;
  // Saving the running state first lets readers see the case in progress; a store failure here
  // returns before anything executes.
  if (Status st = store_->UpdateCase(ctx, c); !st) return Fail(st.error());

  Execution run;
  if (runner_ != nullptr) {
    run = impl.Execute(ctx, attempt.input, *runner_);
  } else {
    run.error = Error("verify runner is not configured");
  }
  if (run.result) {
    const RawResult& raw = *run.result;
    attempt.tool_call_id = raw.tool_call_id;
    attempt.exit_code = raw.exit_code;
    attempt.artifacts = {{"stdout", raw.stdout_artifact_id}, {"stderr", raw.stderr_artifact_id}};
    // When a raw result exists, its times replace the start time set above.
    attempt.started_at = raw.started_at;
    attempt.finished_at = raw.finished_at;
  }
  // No result at all, including the missing-runner case, blocks both attempt and case, keeping the
  // execution error message if there is one.
  if (!run.result) {
    attempt.finished_at = Now();
    attempt.status = std::string(kStatusBlocked);
    attempt.error = run.error ? run.error->Message() : std::string();
    c.status = std::string(kStatusBlocked);
  } else {
    RawResult raw = *run.result;
    // An execution error that came with a result is kept only when the result carries no error of
    // its own, so Normalize sees it.
    if (run.error && raw.error.empty()) raw.error = run.error->Message();
    auto output = impl.Normalize(ctx, raw);
    if (!output) {
      attempt.status = std::string(kStatusBlocked);
      attempt.error = output.error().Message();
    } else {
      attempt.output = std::move(*output);
      // Judge sets the status, and a raw error is recorded even when the judged status is passed.
      attempt.status = impl.Judge(ctx, attempt.output);
      if (!raw.error.empty()) attempt.error = raw.error;
    }
    c.status = attempt.status;
  }
  c.attempts.back() = attempt;

  // With max_attempts 3, a failure on attempt 1 or 2 appends attempt 2 or 3 with the same input,
  // leaving the case failed so a later RunCase retries it; a failure on attempt 3 finds size 3 not
  // below 3 and marks the case failed-final.
  if (c.status == kStatusFailed) {
    if (static_cast<int64_t>(c.attempts.size()) < c.max_attempts) {
      c.attempts.push_back(Attempt{.attempt = static_cast<int64_t>(c.attempts.size()) + 1,
                                   .input = attempt.input,
                                   .status = std::string(kStatusCreated)});
    } else {
      c.status = std::string(kStatusFailedFinal);
    }
  }
  c.updated_at = Now();
  if (Status st = store_->UpdateCase(ctx, c); !st) return Fail(st.error());
  return c;
}

Result<CaseRecord> Manager::GetCase(const ContextPtr& ctx, std::string_view id) {
  if (store_ == nullptr) return Fail(NotConfigured());
  return store_->GetCase(ctx, id);
}

Result<std::vector<CaseRecord>> Manager::ListCasesByTask(const ContextPtr& ctx,
                                                         std::string_view task_id) {
  if (store_ == nullptr) return Fail(NotConfigured());
  return store_->ListCasesByTask(ctx, task_id);
}

Result<std::string> Manager::ReadArtifact(const ContextPtr& ctx, std::string_view id,
                                          int64_t max_bytes) {
  if (store_ == nullptr) return Fail(NotConfigured());
  return store_->ReadArtifact(ctx, id, max_bytes);
}

std::string Manager::CurrentRevision(const ContextPtr& ctx) {
  return verify::CurrentRevision(ctx, workspace_);
}

GateResult DecideGate(const std::vector<CaseRecord>& cases, std::string_view current_revision,
                      bool workspace_changed) {
  if (!workspace_changed) return {std::string(kGateAllow), "verification not required", {}};
  bool any_required = false;
  // Required cases are checked in list order and the first one that is stale or not passed decides
  // alone, naming only its id; cases that are not required never affect the result.
  for (const CaseRecord& c : cases) {
    if (!c.required) continue;
    any_required = true;
    auto decide = [&c](std::string_view decision, std::string reason) {
      return GateResult{std::string(decision), std::move(reason), {c.id}};
    };
    // Staleness is tested only when both revisions are known, and before status, so even a passed
    // case made for another revision asks for a new run.
    if (!current_revision.empty() && !c.workspace_revision.empty() &&
        c.workspace_revision != current_revision) {
      return decide(kGateRunVerify, "verification is stale after latest workspace changes");
    }
    if (c.status == kStatusPassed) continue;
    if (c.status == kStatusFailed || c.status == kStatusCreated || c.status == kStatusRunning) {
      return decide(kGateRunVerify, "required verification has not passed");
    }
    if (c.status == kStatusBlocked) {
      return decide(kGateAllowWithRisk, "required verification is blocked");
    }
    if (c.status == kStatusFailedFinal) {
      return decide(kGateAllowWithRisk, "required verification failed after maximum attempts");
    }
    // A status outside the known set blocks the gate.
    return decide(kGateBlocked, "required verification has unknown status");
  }
  // A changed workspace with no required case asks for verification rather than allowing.
  if (!any_required) {
    return {std::string(kGateRunVerify),
            "workspace changed but no required verification case exists",
            {}};
  }
  // Reached only when every required case passed and none was stale.
  return {std::string(kGateAllow), "required verification passed", {}};
}

}  // namespace orvello::verify
