// The DAILY outbox: with Ostrel as DAILY backend, the DAILY write of a finished turn becomes a
// job file that the outbox worker (daily_outbox_worker.h) later sends, so the write survives a
// failed network, a service outage, expired credentials, a crash in the middle of a send and a
// restart. A turn written twice gives one job: the job id is derived from the turn's content.
//
//   auto store = NewDailyOutboxStore("/home/u/.config/orvello/memory-outbox");
//   if (Status s = store->Init(ctx); !s) ...
//   auto queued = store->Enqueue(ctx, NewDailyOutboxJob(request));   // → pending
//   auto job = store->ClaimDue(ctx, store->Now());                   // pending → inflight
//   store->MarkDone(ctx, **job, answer);                             // inflight → done
//
// The folder (the job files are the queue; nothing is kept in memory between calls):
//   <root>/{pending,inflight,done,failed}/<job_id>.json   one file per job (0600; folders 0700)
//   <root>/<state>/.quarantine/<name>.<YYYYMMDDTHHMMSS.nnnnnnnnnZ>.json   files that did not
//                                                          decode, set aside while listing
//   <root>/.lock        held (flock) by the one sender of the folder: see TryLockSender
//   <root>/.store.lock  held (flock) across the file work of each operation, so that stores
//                       over one folder (a settings reload, a second program instance) never
//                       interleave their moves
// Every job file is replaced whole (AtomicWriteFile). A move writes the new copy first and
// removes the old one second; a crash between the two leaves an inflight copy beside another,
// which the next recovery resolves (see TryLockSender), so every job ends in one state.
//
// Thread safety: thread-safe. One mutex per store serialises its operations; the store lock
// orders them with other stores. Operations block on file work only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "longmemory/entry.h"
#include "longmemory/file_lock.h"
#include "longmemory/service.h"
#include "types/json_fields.h"

namespace orvello::longmemory {

inline constexpr std::string_view kDailyOutboxSchemaVersion = "orvello.daily_outbox.v1";
inline constexpr std::string_view kDailyOutboxKind = "daily_write";
inline constexpr std::string_view kErrOutboxNotConfigured = "daily outbox store is not configured";

// The state folders, in the order of a duplicate search.
inline constexpr std::string_view kOutboxPending = "pending";
inline constexpr std::string_view kOutboxInflight = "inflight";
inline constexpr std::string_view kOutboxDone = "done";
inline constexpr std::string_view kOutboxFailed = "failed";

// One queued DAILY write. The job file holds these keys in this order, indented by two spaces
// and followed by one line feed; times in RFC 3339 (UTC, up to nine fraction digits).
struct DailyOutboxJob {
  std::string schema_version;   // "orvello.daily_outbox.v1"
  std::string job_id;           // "daily_" + 16 hex digits; also the file name
  std::string kind;             // "daily_write"
  std::string idempotency_key;  // "sha256:" + 64 hex digits; sent with every send
  std::string session_id;
  std::string turn_id;
  std::string channel;            // left out when empty
  std::string workspace;          // left out when empty
  std::string user_message;       // unchanged
  std::string assistant_message;  // unchanged
  // The turn's DAILY candidates; left out when empty. Each is written as an object keyed by
  // the field names (Kind, Text, Importance, Confidence, Tags, Entities, EventAt, Source,
  // SourceSessionID, SourceTurnID, Replaces), all present: empty lists as null, an unset time
  // as the zero time.
  std::vector<WriteRequest> candidates;
  types::JsonMap source_metadata;  // extra metadata for the service; left out when empty
  Time created_at;
  Time updated_at;
  Time next_attempt_at;
  int64_t attempts = 0;         // failed sends so far
  std::string last_error;       // left out when empty
  std::string ostrel_response;  // the answer to the successful send, raw JSON; left out when empty

  friend bool operator==(const DailyOutboxJob&, const DailyOutboxJob&) = default;
};

void WriteJson(json::Writer& w, const DailyOutboxJob& job);
void ReadJson(json::ObjectReader& r, DailyOutboxJob& out);

// The job file's text. An answer that is not valid JSON is stored as a JSON string holding it.
Result<std::string> EncodeDailyOutboxJob(const DailyOutboxJob& job);
Result<DailyOutboxJob> DecodeDailyOutboxJob(std::string_view text);

// Job files per state folder.
struct DailyOutboxCounts {
  int64_t pending = 0;
  int64_t inflight = 0;
  int64_t done = 0;
  int64_t failed = 0;

  friend bool operator==(const DailyOutboxCounts&, const DailyOutboxCounts&) = default;
};

void WriteJson(json::Writer& w, const DailyOutboxCounts& counts);

// The SHA-256 of session id, NUL, turn id, NUL, user message, NUL, assistant message, as 64
// lower-case hex digits: "daily_" + its first 16 digits is the job id, "sha256:" + all of
// them the idempotency key.
std::string DailyOutboxDigest(const DailyOutboxJob& job);

// Fills the fixed and derived fields: schema version and kind when empty; a zero creation
// time becomes now (UTC), zero update and next-attempt times the creation time; an empty job
// id or key is derived from the content (DailyOutboxDigest). Ids and keys already set stay.
DailyOutboxJob NormalizeDailyOutboxJob(DailyOutboxJob job, Time now);

// The job of one turn: the request's texts, session, turn, channel, workspace and candidates;
// all three times the request's time (the current time when zero), normalised.
DailyOutboxJob NewDailyOutboxJob(const DailyWriteRequest& request);

// What a DAILY write reports for a queued job: an active "daily" entry with the job's id, the
// text "queued Ostrel daily write for turn <turn id>", the job's times, importance 5,
// confidence 0.8, source "outbox", the job's session and turn.
WriteResult DailyOutboxQueuedResult(const DailyOutboxJob& job, bool duplicate);

struct DailyOutboxEnqueued {
  DailyOutboxJob job;      // as stored
  bool duplicate = false;  // a job with this id was there already (in any state)
};

// What CleanupDone removed, and the error that ended it.
struct DailyOutboxCleanup {
  int removed = 0;
  Status status;
};

class DailyOutboxStore {
 public:
  // The exclusive right to send the folder's jobs: a flock on <root>/.lock, held while the
  // object lives (also across processes; a dead holder's lock is dropped by the kernel).
  class SenderLock {
   public:
    SenderLock(SenderLock&&) noexcept = default;
    SenderLock& operator=(SenderLock&&) noexcept = default;

   private:
    friend class DailyOutboxStore;
    explicit SenderLock(internal::FileLock lock) : lock_(std::move(lock)) {}
    internal::FileLock lock_;
  };

  // Use NewDailyOutboxStore. A blank root gives a store that is not configured.
  DailyOutboxStore(std::string_view root, Clock* clock);
  DailyOutboxStore(const DailyOutboxStore&) = delete;
  DailyOutboxStore& operator=(const DailyOutboxStore&) = delete;

  // The cleaned folder; "" when not configured.
  const std::string& Root() const { return root_; }
  // The store's clock, in UTC: every time the store writes into a job.
  Time Now() const;

  // Creates the state folders (0700, with missing parents) and, when no sender holds the
  // folder, recovers interrupted jobs (see TryLockSender); once per store: later calls return
  // at once. A failure leaves the store uninitialised. Errors: the context's, "daily outbox
  // store is not configured", the file system's.
  Status Init(const ContextPtr& ctx);

  // Adds the job (normalised) to pending unless a job with its id is found in pending,
  // inflight, done or failed, in that order: then the stored job comes back as a duplicate and
  // nothing is written (a failed job is never queued again). A file of that id that cannot be
  // read or decoded fails the call.
  Result<DailyOutboxEnqueued> Enqueue(const ContextPtr& ctx, DailyOutboxJob job);

  // Moves the most overdue pending job (earliest next attempt, then oldest) whose next attempt
  // is not after now (zero: the current time) to inflight, its update time set to now.
  // nullopt when none is due.
  Result<std::optional<DailyOutboxJob>> ClaimDue(const ContextPtr& ctx, Time now);

  // Each writes the job to its new state, then removes its inflight copy (a missing one is no
  // error); the first error is returned.
  // → done: update time now, last error cleared, the answer kept as ostrel_response.
  Status MarkDone(const ContextPtr& ctx, DailyOutboxJob job, std::string_view answer);
  // → pending: one more attempt, update time now, next attempt now + delay, last error.
  Status MarkRetry(const ContextPtr& ctx, DailyOutboxJob job, std::string_view error_text,
                   Duration delay);
  // → failed, for good: one more attempt, update time now, last error.
  Status MarkFailed(const ContextPtr& ctx, DailyOutboxJob job, std::string_view error_text);

  // The *.json files (not folders) of each state folder; one that cannot be read counts 0.
  Result<DailyOutboxCounts> Counts(const ContextPtr& ctx);
  // Every readable pending job, in file-name order.
  Result<std::vector<DailyOutboxJob>> PendingJobs(const ContextPtr& ctx);
  // Removes done jobs (by update time, else creation time) older than retention, and all but
  // the `maximum` newest; a value below 1 switches its rule off. Jobs without id stay.
  DailyOutboxCleanup CleanupDone(const ContextPtr& ctx, Duration retention, int maximum);

  // Takes the folder's sender lock when it is free at once (nullopt while another sender,
  // here or in another process, holds it), and recovers under it what an ended sender left:
  // the temporary files of interrupted writes are deleted; an inflight job that also has a
  // copy in pending, done or failed loses its inflight copy (the queued copy or the recorded
  // outcome stands); any other inflight job returns to pending, due now, its attempts kept.
  // Only the holder of this lock may claim and send jobs.
  Result<std::optional<SenderLock>> TryLockSender(const ContextPtr& ctx);

 private:
  struct Listed {
    std::string file;  // the file name
    DailyOutboxJob job;
  };

  Status Configured(const ContextPtr& ctx) const;
  Status MakeFolders() const;
  std::string StatePath(std::string_view state) const;
  Result<std::string> JobPath(std::string_view state, std::string_view job_id) const;
  // The *Locked operations need mu_ and the store lock.
  Result<internal::FileLock> LockFiles() const;
  Status WriteJobLocked(std::string_view state, const DailyOutboxJob& job);
  // The job in <state>/<id>.json; nullopt when there is no such file.
  Result<std::optional<DailyOutboxJob>> ReadJobLocked(std::string_view state,
                                                      std::string_view job_id);
  Result<std::vector<Listed>> ListJobsLocked(std::string_view state);
  Status QuarantineJob(std::string_view state, std::string_view file, const Error& cause);
  int64_t CountLocked(std::string_view state) const;
  Status RemoveJobLocked(std::string_view state, std::string_view job_id);
  Status MoveLocked(std::string_view to, const DailyOutboxJob& job);
  // Needs the sender lock too.
  Status RecoverLocked();

  const std::string root_;
  Clock* const clock_;

  std::mutex mu_;
  bool initialized_ = false;  // guarded by mu_
};

// A store over the folder (cleaned); touches no file. clock: nullptr for the system clock;
// it must outlive the store.
std::shared_ptr<DailyOutboxStore> NewDailyOutboxStore(std::string_view root,
                                                      Clock* clock = nullptr);

}  // namespace orvello::longmemory
