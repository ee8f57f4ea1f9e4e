/*
 * Drains the daily outbox one job per cycle and keeps a status record of the outcome. Start
 * launches a thread running Task, which first waits for the folder's sender lock from the store
 * and then runs Cycle on a fixed steady-clock cadence until its context is cancelled. Cycle claims
 * one due job, passes it to the sender and records done, retry with back-off, permanent failure or
 * a worker-wide pause, both in the store and in the mu_-guarded status. Stop and the destructor
 * cancel the task's context. Stop then waits for a one-shot signal that the task sets after
 * releasing the lock. RunOnce runs a single Cycle under a lock held only for that call.
 */
#include "longmemory/daily_outbox_worker.h"

#include <chrono>
#include <utility>

#include "base/text.h"
#include "longmemory/ostrel_errors.h"
#include "types/json_fields.h"

namespace orvello::longmemory {
namespace {

// Keeps value only when it is strictly greater than a value-initialised T (zero duration or 0), so
// zero and negative settings both take the fallback; for example a poll_interval of -1s becomes
// 5s.
template <class T>
T OrDefault(T value, T fallback) {
  return value > T{} ? value : fallback;
}

}  // namespace

// Each field is checked on its own, and no cross-check is made between fields: a backoff_base of
// 10s with a backoff_max of 5s is kept as given, so RetryDelay answers 10s for the first attempt
// and 5s after that.
DailyOutboxWorkerConfig NormalizeDailyOutboxWorkerConfig(DailyOutboxWorkerConfig cfg) {
  cfg.poll_interval = OrDefault(cfg.poll_interval, kDefaultOutboxPollInterval);
  cfg.backoff_base = OrDefault(cfg.backoff_base, kDefaultOutboxBackoffBase);
  cfg.backoff_max = OrDefault(cfg.backoff_max, kDefaultOutboxBackoffMax);
  cfg.done_retention = OrDefault(cfg.done_retention, kDefaultOutboxDoneRetention);
  cfg.done_max = OrDefault(cfg.done_max, kDefaultOutboxDoneMax);
  return cfg;
}

// The two times are always written, even at their zero value, while last_error and last_job_id
// drop out when empty.
void WriteJson(json::Writer& w, const DailyOutboxStatus& s) {
  w.BeginObject()
      .Field("enabled", s.enabled)
      .Field("running", s.running)
      .Field("paused", s.paused)
      .Field("pending", s.pending)
      .Field("inflight", s.inflight)
      .Field("done", s.done)
      .Field("failed", s.failed)
      .FieldOmitEmpty("last_error", s.last_error)
      .FieldOmitEmpty("last_job_id", s.last_job_id);
  types::WriteTime(w, "last_attempt_at", s.last_attempt_at);
  types::WriteTime(w, "last_success_at", s.last_success_at);
  w.EndObject();
}

// enabled is set without looking at store or sender; only a successful RefreshCounts recomputes it
// from them.
DailyOutboxWorker::DailyOutboxWorker(std::shared_ptr<DailyOutboxStore> store,
                                     std::shared_ptr<DailyOutboxSender> sender,
                                     DailyOutboxWorkerConfig cfg)
    : store_(std::move(store)),
      sender_(std::move(sender)),
      cfg_(NormalizeDailyOutboxWorkerConfig(cfg)) {
  status_.enabled = true;
}

std::unique_ptr<DailyOutboxWorker> NewDailyOutboxWorker(std::shared_ptr<DailyOutboxStore> store,
                                                        std::shared_ptr<DailyOutboxSender> sender,
                                                        DailyOutboxWorkerConfig cfg) {
  return std::make_unique<DailyOutboxWorker>(std::move(store), std::move(sender), cfg);
}

// cancel is copied under mu_ and called outside it; the join then makes sure Task, which uses
// this, has returned before any member is destroyed.
DailyOutboxWorker::~DailyOutboxWorker() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  if (thread_.joinable()) thread_.join();
}

// store and sender are checked before mu_ is taken, so a worker missing either never creates a
// thread.
void DailyOutboxWorker::Start(const ContextPtr& ctx) {
  if (store_ == nullptr || sender_ == nullptr) return;
  ContextPtr task_ctx;
  {
    std::lock_guard lock(mu_);
    // running_ stays true until the task's last steps, so a second Start while a task lives
    // returns here without touching cancel_ or done_.
    if (running_) return;
    auto [derived, cancel] = WithCancel(ctx);
    task_ctx = std::move(derived);
    cancel_ = std::move(cancel);
    // A fresh one-shot per start, so a Stop after a restart waits for the new task, not the old
    // one that has already fired.
    done_ = std::make_shared<OneShot<bool>>();
    running_ = true;
    status_.enabled = true;
    status_.running = true;
  }
  // A previous task has ended (it cleared running_ as one of its last acts).
  if (thread_.joinable()) thread_.join();
  // task_ctx is captured by value, so the derived context lives as long as the thread.
  thread_ = std::jthread([this, task_ctx] { Task(task_ctx); });
}

orvello::Status DailyOutboxWorker::Stop(const ContextPtr& ctx) {
  CancelFunc cancel;
  std::shared_ptr<OneShot<bool>> done;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    done = done_;
  }
  // Never started: cancel_ and done_ are still empty, so there is nothing to wait for.
  if (!cancel || done == nullptr) return Ok();
  cancel();
  // When ctx ends first, Stop returns its error and leaves the task running and unjoined; a later
  // Stop cancels again (a no-op) and waits again.
  if (Result<bool> ended = done->Wait(ctx); !ended) return Fail(ended.error());
  // Skips the join when Stop runs on the task's own thread, since a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return Ok();
}

void DailyOutboxWorker::Task(ContextPtr ctx) {
  std::shared_ptr<OneShot<bool>> done;
  {
    std::lock_guard lock(mu_);
    // done_ is read once; Start set it before creating this thread, so it is this run's signal.
    done = done_;
  }
  {
    std::optional<DailyOutboxStore::SenderLock> sender_lock;
    while (!ctx->Done()) {
      // Three outcomes: an error, an empty optional while another sender holds the folder, or the
      // lock itself.
      Result<std::optional<DailyOutboxStore::SenderLock>> taken = store_->TryLockSender(ctx);
      if (taken && taken->has_value()) {
        sender_lock = std::move(**taken);
        std::lock_guard lock(mu_);
        // Only the busy message is cleared; an earlier store error stays visible.
        if (status_.last_error == kErrOutboxBusy) status_.last_error.clear();
        break;
      }
      if (ctx->Done()) break;
      SetError("", taken ? std::string(kErrOutboxBusy) : taken.error().Message());
      // Counts keep updating while the task waits, so the host sees the queue grow.
      RefreshCounts(ctx);
      if (!SleepFor(ctx, cfg_.poll_interval)) break;
    }
    // When ctx ended before the lock was taken, no cycle runs and Init is skipped.
    if (sender_lock) {
      (void)store_->Init(ctx);  // a failure shows in the cycle's own Init
      const Duration interval = cfg_.poll_interval;
      auto next = std::chrono::steady_clock::now() + interval;
      for (;;) {
        (void)Cycle(ctx);  // recorded in the status
        if (ctx->Done()) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= next) {
          // One tick is due: the next cycle runs at once; the missed ones are dropped.
          next += ((now - next) / interval + 1) * interval;
          continue;
        }
        if (ctx->WaitFor(next - now)) break;
        // Ticks are counted from the first one, not from the end of each cycle, so a cycle of 2s
        // does not stretch the cadence to 7s.
        next += interval;
      }
    }
  }  // the sender lock goes before the task counts as ended
  {
    std::lock_guard lock(mu_);
    // running_ is cleared before done is set, so a Start issued after Stop returned finds no
    // running task.
    running_ = false;
    status_.running = false;
  }
  // Set only after the lock's scope has ended, which is why Stop returns after the folder is free.
  done->Set(true);
}

Result<bool> DailyOutboxWorker::RunOnce(const ContextPtr& ctx) {
  if (store_ == nullptr || sender_ == nullptr) return false;
  // Paused is checked before the lock, so a paused worker neither competes for the folder nor
  // reports busy.
  if (Paused()) {
    RefreshCounts(ctx);
    return false;
  }
  Result<std::optional<DailyOutboxStore::SenderLock>> taken = store_->TryLockSender(ctx);
  if (!taken) {
    SetError("", taken.error().Message());
    return Fail(taken.error());
  }
  if (!taken->has_value()) {
    SetError("", kErrOutboxBusy);
    return Fail(std::string(kErrOutboxBusy));
  }
  // taken lives until this return, so the sender lock covers the whole cycle and is released
  // afterwards.
  return Cycle(ctx);
}

Result<bool> DailyOutboxWorker::Cycle(const ContextPtr& ctx) {
  // A failure that only reflects the end of ctx (Stop) is no error of the outbox.
  auto record = [&](std::string_view job_id, std::string_view text) {
    if (!ctx->Done()) SetError(job_id, text);
  };
  // Checked on every cycle, so after an authentication failure the task keeps ticking but claims
  // nothing until Resume.
  if (Paused()) {
    RefreshCounts(ctx);
    return false;
  }
  // Init runs on every cycle, so a store failure shows in last_error on each tick until it clears.
  if (orvello::Status s = store_->Init(ctx); !s) {
    record("", s.error().Message());
    return Fail(s.error());
  }
  // Due-ness is judged by the store's clock, which the tests replace with a fake one.
  Result<std::optional<DailyOutboxJob>> claimed = store_->ClaimDue(ctx, store_->Now());
  if (!claimed) {
    record("", claimed.error().Message());
    return Fail(claimed.error());
  }
  if (!claimed->has_value()) {
    RefreshCounts(ctx);
    return false;
  }
  const DailyOutboxJob job = std::move(**claimed);
  // Recorded before the send, so last_attempt_at marks the start of the send.
  SetAttempt(job.job_id);

  Result<std::string> answer = sender_->SendDailyAdd(ctx, job);
  if (!answer) {
    const std::string text(text::TrimSpace(answer.error().Message()));
    // The outcome cannot be recorded once ctx has ended (Stop): the job stays inflight until
    // the next sender takes the folder.
    if (Is(answer.error(), ErrOstrelAuth)) {
      // Unlike record, the pause is set even after ctx has ended, and the job becomes due again
      // only after backoff_max.
      SetPaused(job.job_id, text);
      (void)store_->MarkRetry(ctx, job, text, cfg_.backoff_max);
    } else if (Is(answer.error(), ErrOstrelMisconfigured)) {
      (void)store_->MarkFailed(ctx, job, text);
      record(job.job_id, text);
    } else {
      (void)store_->MarkRetry(ctx, job, text, RetryDelay(job.attempts + 1));
      record(job.job_id, text);
    }
    RefreshCounts(ctx);
    // Returns true once a job was sent, whatever the outcome; the Mark* results are not looked at
    // here.
    return true;
  }
  if (orvello::Status s = store_->MarkDone(ctx, job, *answer); !s) {
    record(job.job_id, s.error().Message());
    return Fail(s.error());
  }
  // The done folder is trimmed after every successful job, by age and by count.
  if (DailyOutboxCleanup cleanup =
          store_->CleanupDone(ctx, cfg_.done_retention, static_cast<int>(cfg_.done_max));
      !cleanup.status) {
    record(job.job_id, cleanup.status.error().Message());
    return Fail(cleanup.status.error());
  }
  // last_error is cleared only once both MarkDone and CleanupDone have succeeded.
  SetSuccess(job.job_id);
  RefreshCounts(ctx);
  return true;
}

// Trace with a base of 1s and a max of 60s: attempt 1 gives 1s, attempt 6 gives 32s, attempt 7
// would reach 64s and gives 60s. With a base of 10s and a max of 5s, attempt 1 gives 10s because
// the loop never runs, and attempt 2 gives 5s.
Duration DailyOutboxWorker::RetryDelay(int64_t attempt) const {
  if (attempt <= 0) attempt = 1;
  Duration delay = cfg_.backoff_base;
  for (int64_t i = 1; i < attempt; ++i) {
    // The half-of-kMaxDuration test stops the doubling before it can overflow; for a huge attempt
    // count the loop also returns as soon as the cap is met.
    if (delay >= cfg_.backoff_max || delay > kMaxDuration / 2) return cfg_.backoff_max;
    delay *= 2;
    if (delay >= cfg_.backoff_max) return cfg_.backoff_max;
  }
  return delay;
}

DailyOutboxStatus DailyOutboxWorker::Status(const ContextPtr& ctx) {
  // Counts are fetched before mu_ is taken, keeping store calls outside the lock.
  RefreshCounts(ctx);
  std::lock_guard lock(mu_);
  return status_;
}

void DailyOutboxWorker::Resume() {
  std::lock_guard lock(mu_);
  paused_ = false;
  status_.paused = false;
}

bool DailyOutboxWorker::Paused() {
  std::lock_guard lock(mu_);
  return paused_;
}

void DailyOutboxWorker::RefreshCounts(const ContextPtr& ctx) {
  if (store_ == nullptr) return;
  Result<DailyOutboxCounts> counts = store_->Counts(ctx);
  // On failure, for instance with an ended ctx, every field keeps its last value, including
  // enabled, running and paused.
  if (!counts) return;
  std::lock_guard lock(mu_);
  status_.enabled = store_ != nullptr && sender_ != nullptr;
  status_.running = running_;
  status_.paused = paused_;
  status_.pending = counts->pending;
  status_.inflight = counts->inflight;
  status_.done = counts->done;
  status_.failed = counts->failed;
}

void DailyOutboxWorker::SetAttempt(std::string_view job_id) {
  // The time is read before the lock, since mu_ is never held across store calls.
  const Time now = store_->Now();
  std::lock_guard lock(mu_);
  status_.last_job_id = std::string(job_id);
  status_.last_attempt_at = now;
}

void DailyOutboxWorker::SetSuccess(std::string_view job_id) {
  const Time now = store_->Now();
  std::lock_guard lock(mu_);
  status_.last_job_id = std::string(job_id);
  status_.last_error.clear();
  status_.last_success_at = now;
}

void DailyOutboxWorker::SetError(std::string_view job_id, std::string_view text) {
  std::lock_guard lock(mu_);
  // An empty job_id keeps the previous last_job_id, so store errors without a job do not erase it.
  if (!job_id.empty()) status_.last_job_id = std::string(job_id);
  status_.last_error = std::string(text::TrimSpace(text));
}

void DailyOutboxWorker::SetPaused(std::string_view job_id, std::string_view text) {
  std::lock_guard lock(mu_);
  // paused_ and status_.paused change together here and in Resume, so Status agrees with what
  // Cycle checks.
  paused_ = true;
  status_.paused = true;
  status_.last_job_id = std::string(job_id);
  status_.last_error = std::string(text::TrimSpace(text));
}

}  // namespace orvello::longmemory
