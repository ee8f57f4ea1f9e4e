// The DAILY outbox worker: the one background task that empties the DAILY outbox. Each cycle
// claims at most one due job, sends it through the sender (the Ostrel client) and records the
// outcome: done; pending again after an exponential back-off (transient failures); failed for
// good (ErrOstrelMisconfigured); or pending after BackoffMax with the whole worker paused
// (ErrOstrelAuth) until it is replaced. It keeps a status record for the host's views.
//
//   auto worker = NewDailyOutboxWorker(store, sender, {});   // defaults: 5 s, 1 s, 60 s, 7 d, 1000
//   worker->Start(ctx);                                      // its own thread
//   auto status = worker->Status(ctx);
//   worker->Stop(deadline_ctx);                              // at shutdown and before a reload
//
// One sender per folder: the task holds the folder's sender lock (DailyOutboxStore::
// TryLockSender) while it runs, taken in its thread; while an older worker or another program
// instance holds it, the task waits (one try per PollInterval, ended by Stop) and last_error
// says so. Taking the lock recovers what an ended sender left inflight, so a job cut off by
// Stop returns to pending as soon as the old worker has stopped.
//
// Thread safety: thread-safe. mu_ guards the flags and the status only and is never held while
// calling the store or the sender.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "longmemory/daily_outbox.h"

namespace orvello::longmemory {

// last_error while another sender holds the folder.
inline constexpr std::string_view kErrOutboxBusy =
    "daily outbox is in use by another sender; waiting for it to stop";

// Sends one job. Errors of class ErrOstrelAuth pause the worker, ErrOstrelMisconfigured fail
// the job; every other error is transient. Called on the worker's thread, with no lock held.
class DailyOutboxSender {
 public:
  virtual ~DailyOutboxSender() = default;
  // The service's answer (raw JSON, possibly empty).
  virtual Result<std::string> SendDailyAdd(const ContextPtr& ctx, const DailyOutboxJob& job) = 0;
};

// Zero or negative fields take the defaults.
struct DailyOutboxWorkerConfig {
  Duration poll_interval{0};  // between two cycles; 5 s
  Duration backoff_base{0};   // after the first failed send; 1 s
  Duration backoff_max{0};  // upper bound of the back-off, and the delay after ErrOstrelAuth; 60 s
  Duration done_retention{0};  // done jobs older than this are removed; 7 days
  int64_t done_max = 0;        // at most this many done jobs remain; 1000
};

inline constexpr Duration kDefaultOutboxPollInterval = std::chrono::seconds(5);
inline constexpr Duration kDefaultOutboxBackoffBase = std::chrono::seconds(1);
inline constexpr Duration kDefaultOutboxBackoffMax = std::chrono::seconds(60);
inline constexpr Duration kDefaultOutboxDoneRetention = std::chrono::hours(24 * 7);
inline constexpr int64_t kDefaultOutboxDoneMax = 1000;

// The settings with the defaults in place.
DailyOutboxWorkerConfig NormalizeDailyOutboxWorkerConfig(DailyOutboxWorkerConfig cfg);

struct DailyOutboxStatus {
  bool enabled = false;  // the worker has a store and a sender
  bool running = false;  // the task runs
  bool paused = false;   // after an authentication failure
  int64_t pending = 0;
  int64_t inflight = 0;
  int64_t done = 0;
  int64_t failed = 0;
  std::string last_error;   // trimmed; left out when empty
  std::string last_job_id;  // the job last attempted or last in error; left out when empty
  Time last_attempt_at;     // start of the last send (UTC); zero before the first
  Time last_success_at;     // end of the last successful send (UTC); zero before the first

  friend bool operator==(const DailyOutboxStatus&, const DailyOutboxStatus&) = default;
};

void WriteJson(json::Writer& w, const DailyOutboxStatus& status);

class DailyOutboxWorker {
 public:
  // Use NewDailyOutboxWorker.
  DailyOutboxWorker(std::shared_ptr<DailyOutboxStore> store,
                    std::shared_ptr<DailyOutboxSender> sender, DailyOutboxWorkerConfig cfg);
  // Cancels the task and waits for it (a send ends with its cancelled context).
  ~DailyOutboxWorker();
  DailyOutboxWorker(const DailyOutboxWorker&) = delete;
  DailyOutboxWorker& operator=(const DailyOutboxWorker&) = delete;

  const DailyOutboxWorkerConfig& Config() const { return cfg_; }

  // Start and Stop are called from one thread at a time (the host's start-up, reload and
  // shutdown code).
  //
  // Starts the task on a thread of the worker's own, bound to ctx; nothing when it runs
  // already, or without store or sender. The task takes the sender lock, initialises the
  // store, then runs a cycle at once and one every PollInterval (a cycle longer than that is
  // followed at once by the next, without a pile-up).
  void Start(const ContextPtr& ctx);

  // Cancels the task and waits until it has ended (no error) or ctx ends (its error); the
  // task releases the sender lock before it counts as ended. Never started: no error. A later
  // Stop returns at once.
  orvello::Status Stop(const ContextPtr& ctx);

  // One cycle: at most one job claimed, sent and recorded; true when a job was handled. Send
  // failures are recorded in the job and the status, not returned; errors of the store (and
  // the sender lock being held by someone else: kErrOutboxBusy) are returned and shown in
  // last_error. Outside the task it takes the sender lock for the cycle.
  // REQUIRES: not called while this worker's task runs.
  Result<bool> RunOnce(const ContextPtr& ctx);

  // Refreshed counts (kept as they were when ctx has ended), then a copy of the status.
  DailyOutboxStatus Status(const ContextPtr& ctx);

  // Clears the pause.
  void Resume();

  // The delay after the attempt-th failed send: BackoffBase doubled for each attempt after
  // the first, BackoffMax from the first time it would reach it (attempt ≤ 0 counts as 1).
  Duration RetryDelay(int64_t attempt) const;

 private:
  void Task(ContextPtr ctx);
  Result<bool> Cycle(const ContextPtr& ctx);
  void RefreshCounts(const ContextPtr& ctx);
  void SetAttempt(std::string_view job_id);
  void SetSuccess(std::string_view job_id);
  void SetError(std::string_view job_id, std::string_view text);
  void SetPaused(std::string_view job_id, std::string_view text);
  bool Paused();

  // Constant after construction.
  const std::shared_ptr<DailyOutboxStore> store_;
  const std::shared_ptr<DailyOutboxSender> sender_;
  const DailyOutboxWorkerConfig cfg_;

  std::mutex mu_;
  bool running_ = false;      // guarded by mu_
  bool paused_ = false;       // guarded by mu_
  DailyOutboxStatus status_;  // guarded by mu_
  CancelFunc cancel_;         // guarded by mu_; of the last Start
  // Set by the task as its last act; guarded by mu_.
  std::shared_ptr<OneShot<bool>> done_;
  std::jthread thread_;  // Start, Stop and the destructor only; last, so that it goes first
};

// A worker over the store sending through the sender, with the defaults filled in; status
// enabled, neither running nor paused. Without store or sender it never runs.
std::unique_ptr<DailyOutboxWorker> NewDailyOutboxWorker(std::shared_ptr<DailyOutboxStore> store,
                                                        std::shared_ptr<DailyOutboxSender> sender,
                                                        DailyOutboxWorkerConfig cfg = {});

}  // namespace orvello::longmemory
