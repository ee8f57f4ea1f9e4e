/*
 * Keeps DAILY write jobs as one JSON file per job under a root folder and moves each job between
 * the pending, inflight, done and failed state folders. The free functions encode and decode job
 * files, derive a job's id and idempotency key from a digest of its content, and fill in defaults.
 * Each store operation takes the store's mutex and then the `.store.lock` file lock before it
 * touches files, and does its work through the `*Locked` helpers. A move writes the new copy first
 * and removes the old one second. `RecoverLocked` repairs whatever an interrupted sender left
 * behind, but only while the `.lock` sender lock is held.
 */
#include "longmemory/daily_outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/fd.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "longmemory/atomic_file.h"

namespace orvello::longmemory {
namespace {

// The order matters: `MakeFolders` and the temp-file sweep walk it, and `Enqueue` searches for
// duplicates in it, so pending is checked first.
constexpr std::array<std::string_view, 4> kStates = {kOutboxPending, kOutboxInflight, kOutboxDone,
                                                     kOutboxFailed};
constexpr std::string_view kSenderLockName = ".lock";
// Unlike the sender lock, this lock is taken for the length of one operation only and sits in a
// local for the rest of that call.
constexpr std::string_view kStoreLockName = ".store.lock";
// It is a subfolder of each state folder, and `FileNames` skips folders, so quarantined files are
// never listed, counted or recovered.
constexpr std::string_view kQuarantineFolder = ".quarantine";
constexpr std::string_view kJobSuffix = ".json";

Status ContextErr(const ContextPtr& ctx) {
  // The context's error, if it has one, becomes the failure; otherwise the result is Ok.
  if (std::optional<Error> err = ctx->Err()) return Fail(*err);
  return Ok();
}

bool Exists(const std::string& p) {
  struct stat st {};
  // `lstat` does not follow links, so a symlink counts as existing even when its target is gone.
  return ::lstat(p.c_str(), &st) == 0;
}

// The names of the folder's entries that are not folders, in byte order; nullopt for a
// missing folder.
Result<std::optional<std::vector<std::string>>> FileNames(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // A missing folder is not an error. Callers get nullopt and treat the state as empty.
    if (ec == std::errc::no_such_file_or_directory) {
      return std::optional<std::vector<std::string>>();
    }
    return Fail(PathError("open", dir, ec.value()));
  }
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An entry whose type cannot be read is not taken for a folder, so it is listed; `type_ec` is
    // ignored on purpose.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    names.push_back(it->path().filename().string());
  }
  // This is an error raised while stepping through the folder (from `increment`); the names read
  // before it are thrown away.
  if (ec) return Fail(PathError("read", dir, ec.value()));
  // Sorting makes the order independent of the file system's order; `PendingJobs`'s file-name
  // order and `ClaimDue`'s tie order both rest on it.
  std::sort(names.begin(), names.end());
  return std::optional<std::vector<std::string>>(std::move(names));
}

bool IsJobFile(std::string_view name) { return name.ends_with(kJobSuffix); }

// ".<target>.tmp-<random>": what AtomicWriteFile leaves when its process dies mid-write.
bool IsTempFile(std::string_view name) {
  // Any dot-name containing ".tmp-" matches, for example ".daily_x.json.tmp-42"; `RecoverLocked`
  // deletes these names in every state folder.
  return name.starts_with('.') && name.find(".tmp-") != std::string_view::npos;
}

// 20240501T100000.000000000Z
std::string QuarantineStamp(Time t) {
  const CivilTime c = t.Civil();
  char buf[40];
  // The fixed-width fields give 26 characters, which fit the 40-byte buffer.
  std::snprintf(buf, sizeof(buf), "%04lld%02d%02dT%02d%02d%02d.%09dZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                c.nanosecond);
  return buf;
}

// Every key is written even when its value is empty, so a decoded candidate gets back the same
// fields; empty lists become null and `EventAt` is formatted even when zero.
void WriteCandidate(json::Writer& w, const WriteRequest& c) {
  w.BeginObject()
      .Field("Kind", c.kind)
      .Field("Text", c.text)
      .Field("Importance", c.importance)
      .Field("Confidence", c.confidence);
  types::WriteListOrNull(w, "Tags", c.tags);
  types::WriteListOrNull(w, "Entities", c.entities);
  w.Field("EventAt", FormatRFC3339Nano(c.event_at))
      .Field("Source", c.source)
      .Field("SourceSessionID", c.source_session_id)
      .Field("SourceTurnID", c.source_turn_id);
  types::WriteListOrNull(w, "Replaces", c.replaces);
  w.EndObject();
}

// A key that is missing leaves the member's default in place.
void ReadCandidate(json::ObjectReader& r, WriteRequest& c) {
  r.Get("Kind", c.kind);
  r.Get("Text", c.text);
  r.Get("Importance", c.importance);
  r.Get("Confidence", c.confidence);
  r.Get("Tags", c.tags);
  r.Get("Entities", c.entities);
  ReadZonedTime(r, "EventAt", c.event_at);
  r.Get("Source", c.source);
  r.Get("SourceSessionID", c.source_session_id);
  r.Get("SourceTurnID", c.source_turn_id);
  r.Get("Replaces", c.replaces);
}

// A null clock means the system clock.
Time UTCNow(Clock* clock) { return clock != nullptr ? clock->Now() : Now(); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Jobs

void WriteJson(json::Writer& w, const DailyOutboxJob& job) {
  // The key order here is the order of the job file; the keys marked OmitEmpty are dropped when
  // their value is empty.
  w.BeginObject()
      .Field("schema_version", job.schema_version)
      .Field("job_id", job.job_id)
      .Field("kind", job.kind)
      .Field("idempotency_key", job.idempotency_key)
      .Field("session_id", job.session_id)
      .Field("turn_id", job.turn_id)
      .FieldOmitEmpty("channel", job.channel)
      .FieldOmitEmpty("workspace", job.workspace)
      .Field("user_message", job.user_message)
      .Field("assistant_message", job.assistant_message);
  // Empty candidates are left out. On reading, the missing key leaves the vector empty, so the job
  // reads back equal.
  if (!job.candidates.empty()) {
    w.Key("candidates").BeginArray();
    for (const WriteRequest& c : job.candidates) WriteCandidate(w, c);
    w.EndArray();
  }
  if (!job.source_metadata.empty()) {
    w.Key("source_metadata");
    types::WriteJsonMap(w, job.source_metadata);
  }
  types::WriteTime(w, "created_at", job.created_at);
  types::WriteTime(w, "updated_at", job.updated_at);
  types::WriteTime(w, "next_attempt_at", job.next_attempt_at);
  w.Field("attempts", job.attempts).FieldOmitEmpty("last_error", job.last_error);
  types::WriteRawOmitEmpty(w, "ostrel_response", job.ostrel_response);
  w.EndObject();
}

// Candidates are appended, so `out` should start without any; `json::Decode` supplies a fresh
// object.
void ReadJson(json::ObjectReader& r, DailyOutboxJob& out) {
  r.Get("schema_version", out.schema_version);
  r.Get("job_id", out.job_id);
  r.Get("kind", out.kind);
  r.Get("idempotency_key", out.idempotency_key);
  r.Get("session_id", out.session_id);
  r.Get("turn_id", out.turn_id);
  r.Get("channel", out.channel);
  r.Get("workspace", out.workspace);
  r.Get("user_message", out.user_message);
  r.Get("assistant_message", out.assistant_message);
  r.ForEach("candidates", [&out](json::ObjectReader& c) {
    WriteRequest candidate;
    ReadCandidate(c, candidate);
    out.candidates.push_back(std::move(candidate));
  });
  types::ReadJsonMap(r, "source_metadata", out.source_metadata);
  types::ReadTime(r, "created_at", out.created_at);
  types::ReadTime(r, "updated_at", out.updated_at);
  types::ReadTime(r, "next_attempt_at", out.next_attempt_at);
  r.Get("attempts", out.attempts);
  r.Get("last_error", out.last_error);
  // A raw `null` counts as absent. The value is compacted because `EncodeDailyOutboxJob` indents
  // the whole file, indenting the embedded answer too; compacting gives back the stored text, so
  // the job compares equal after a round trip. Text that fails to compact is kept as read.
  if (std::string raw; r.GetRaw("ostrel_response", raw) && raw != "null") {
    Result<std::string> compact = json::Compact(raw);
    out.ostrel_response = compact ? *compact : raw;
  }
}

Result<std::string> EncodeDailyOutboxJob(const DailyOutboxJob& job) {
  // The job is encoded compactly, then indented by two spaces and given a trailing line feed; an
  // error from either step is returned as it is.
  Result<std::string> compact = json::Encode(job);
  if (!compact) return compact;
  Result<std::string> text = json::Indent(*compact, "", "  ");
  if (!text) return text;
  text->push_back('\n');
  return text;
}

Result<DailyOutboxJob> DecodeDailyOutboxJob(std::string_view text) {
  return json::Decode<DailyOutboxJob>(text);
}

void WriteJson(json::Writer& w, const DailyOutboxCounts& counts) {
  w.BeginObject()
      .Field("pending", counts.pending)
      .Field("inflight", counts.inflight)
      .Field("done", counts.done)
      .Field("failed", counts.failed)
      .EndObject();
}

std::string DailyOutboxDigest(const DailyOutboxJob& job) {
  std::string identity;
  // The +3 is for the three NUL separators. They keep, for example, session "ab" with turn "c"
  // apart from session "a" with turn "bc".
  identity.reserve(job.session_id.size() + job.turn_id.size() + job.user_message.size() +
                   job.assistant_message.size() + 3);
  identity.append(job.session_id).push_back('\0');
  identity.append(job.turn_id).push_back('\0');
  identity.append(job.user_message).push_back('\0');
  identity.append(job.assistant_message);
  return Sha256Hex(identity);
}

// The job is taken by value and only empty or zero fields are filled. The digest is computed only
// when the id or the key is missing, so ids that are already set never change.
DailyOutboxJob NormalizeDailyOutboxJob(DailyOutboxJob job, Time now) {
  if (job.schema_version.empty()) job.schema_version = kDailyOutboxSchemaVersion;
  if (job.kind.empty()) job.kind = kDailyOutboxKind;
  if (job.created_at.IsZero()) job.created_at = now;
  // `created_at` has been filled just above, so a job with all three times zero gets `now` in all
  // three.
  if (job.updated_at.IsZero()) job.updated_at = job.created_at;
  if (job.next_attempt_at.IsZero()) job.next_attempt_at = job.created_at;
  if (job.job_id.empty() || job.idempotency_key.empty()) {
    const std::string digest = DailyOutboxDigest(job);
    if (job.job_id.empty()) job.job_id = "daily_" + digest.substr(0, 16);
    if (job.idempotency_key.empty()) job.idempotency_key = "sha256:" + digest;
  }
  return job;
}

DailyOutboxJob NewDailyOutboxJob(const DailyWriteRequest& request) {
  // A zero request time falls back to the system clock, not to any store's clock.
  const Time at = request.now.IsZero() ? Now() : request.now;
  DailyOutboxJob job;
  job.session_id = request.session_id;
  job.turn_id = request.turn_id;
  job.channel = request.channel;
  job.workspace = request.workspace;
  job.user_message = request.user_content;
  job.assistant_message = request.assistant_content;
  job.candidates = request.candidates;
  job.created_at = at;
  job.updated_at = at;
  job.next_attempt_at = at;
  return NormalizeDailyOutboxJob(std::move(job), at);
}

WriteResult DailyOutboxQueuedResult(const DailyOutboxJob& job, bool duplicate) {
  WriteResult out;
  Entry& e = out.entry;
  e.id = job.job_id;
  e.kind = kKindDaily;
  e.text = "queued Ostrel daily write for turn " + job.turn_id;
  // The entry's event time is the job's creation time.
  e.event_at = ZonedTime{job.created_at, 0};
  e.created_at = job.created_at;
  e.updated_at = job.updated_at;
  e.importance = 5;
  e.confidence = 0.8;
  e.source = "outbox";
  e.source_session_id = job.session_id;
  e.source_turn_id = job.turn_id;
  e.status = kStatusActive;
  out.duplicate = duplicate;
  return out;
}

// ---------------------------------------------------------------------------------------
// Store

DailyOutboxStore::DailyOutboxStore(std::string_view root, Clock* clock)
    : root_(text::TrimSpace(root).empty() ? std::string() : path::Clean(root)), clock_(clock) {}

std::shared_ptr<DailyOutboxStore> NewDailyOutboxStore(std::string_view root, Clock* clock) {
  // The store touches no file when it is made; folders appear at `Init`.
  return std::make_shared<DailyOutboxStore>(root, clock);
}

Time DailyOutboxStore::Now() const { return UTCNow(clock_); }

Status DailyOutboxStore::Configured(const ContextPtr& ctx) const {
  // The context is checked first, so a cancelled context wins over an unconfigured store.
  if (Status s = ContextErr(ctx); !s) return s;
  if (root_.empty()) return Fail(std::string(kErrOutboxNotConfigured));
  return Ok();
}

std::string DailyOutboxStore::StatePath(std::string_view state) const {
  return path::Join(root_, state);
}

Result<std::string> DailyOutboxStore::JobPath(std::string_view state,
                                              std::string_view job_id) const {
  // The id names a file of the state folder, nothing else.
  if (job_id.empty() || job_id == "." || job_id == ".." ||
      job_id.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return Fail("invalid outbox job id " + text::Quote(job_id));
  }
  return StatePath(state) + "/" + std::string(job_id) + std::string(kJobSuffix);
}

Status DailyOutboxStore::MakeFolders() const {
  // The loop stops at the first failure; folders made before it stay in place.
  for (std::string_view state : kStates) {
    if (Status s = MakePrivateDirs(StatePath(state)); !s) return s;
  }
  return Ok();
}

Result<internal::FileLock> DailyOutboxStore::LockFiles() const {
  return internal::FileLock::Acquire(root_, kStoreLockName, true);
}

// The order is mutex, then sender lock, then store lock. The sender lock taken here is a local,
// held only while `Init` recovers, so recovery runs only when no sender holds the folder. If
// another sender holds it, `Init` skips recovery and still succeeds.
Status DailyOutboxStore::Init(const ContextPtr& ctx) {
  if (Status s = Configured(ctx); !s) return s;
  std::lock_guard lock(mu_);
  if (initialized_) return Ok();
  if (Status s = MakeFolders(); !s) return s;
  // Recover only while no sender works the folder: its inflight jobs are being sent.
  Result<std::optional<internal::FileLock>> sender =
      internal::FileLock::TryAcquire(root_, kSenderLockName);
  if (!sender) return Fail(sender.error());
  if (sender->has_value()) {
    Result<internal::FileLock> files = LockFiles();
    if (!files) return Fail(files.error());
    if (Status s = RecoverLocked(); !s) return s;
  }
  // This is set only after every step has succeeded, so a failed `Init` is tried again in full on
  // the next call.
  initialized_ = true;
  return Ok();
}

// The sender lock is taken before the mutex, without waiting. Recovery runs every time the lock is
// won, even when `Init` has already recovered. The FileLock is then moved into the returned
// `SenderLock`, which keeps it held.
Result<std::optional<DailyOutboxStore::SenderLock>> DailyOutboxStore::TryLockSender(
    const ContextPtr& ctx) {
  if (Status s = Configured(ctx); !s) return Fail(s.error());
  Result<std::optional<internal::FileLock>> sender =
      internal::FileLock::TryAcquire(root_, kSenderLockName);
  if (!sender) return Fail(sender.error());
  if (!sender->has_value()) return std::optional<SenderLock>();
  std::lock_guard lock(mu_);
  Result<internal::FileLock> files = LockFiles();
  if (!files) return Fail(files.error());
  if (Status s = RecoverLocked(); !s) return Fail(s.error());
  return std::optional<SenderLock>(SenderLock(std::move(**sender)));
}

Status DailyOutboxStore::RecoverLocked() {
  // The first pass deletes leftover temp files in every state folder before any job file is read.
  for (std::string_view state : kStates) {
    Result<std::optional<std::vector<std::string>>> names = FileNames(StatePath(state));
    if (!names) return Fail(names.error());
    if (!names->has_value()) continue;
    for (const std::string& name : **names) {
      if (!IsTempFile(name)) continue;
      if (Status s = RemoveFileIfExists(StatePath(state) + "/" + name); !s) return s;
    }
  }
  // Listing may quarantine inflight files that do not decode; those are then skipped here.
  Result<std::vector<Listed>> inflight = ListJobsLocked(kOutboxInflight);
  if (!inflight) return Fail(inflight.error());
  const Time now = Now();
  for (Listed& listed : *inflight) {
    DailyOutboxJob& job = listed.job;
    // A job whose id is not a valid file name stays in inflight untouched.
    if (!JobPath(kOutboxPending, job.job_id)) continue;  // no job of ours: left alone
    bool settled = false;
    // A copy in any of these folders means a later write already finished (`ClaimDue` writes
    // inflight before removing pending, and `MoveLocked` writes the target before removing
    // inflight), so only the inflight copy has to go.
    for (std::string_view state : {kOutboxPending, kOutboxDone, kOutboxFailed}) {
      if (Exists(*JobPath(state, job.job_id))) settled = true;
    }
    if (!settled) {
      // The job becomes due at once and its attempt count stays as it was.
      job.next_attempt_at = now;
      job.updated_at = now;
      if (Status s = WriteJobLocked(kOutboxPending, job); !s) return s;
    }
    // The file is removed by its listed name, so it goes even if that name differs from the id
    // inside the file.
    if (Status s = RemoveFileIfExists(StatePath(kOutboxInflight) + "/" + listed.file); !s) {
      return s;
    }
  }
  return Ok();
}

Status DailyOutboxStore::WriteJobLocked(std::string_view state, const DailyOutboxJob& job) {
  Result<std::string> p = JobPath(state, job.job_id);
  if (!p) return Fail(p.error());
  Result<std::string> text = EncodeDailyOutboxJob(job);
  if (!text) return Fail(text.error());
  // The file is replaced whole under the name derived from the job's own id, with mode
  // `kFileMode`.
  return AtomicWriteFile(*p, *text, kFileMode);
}

Result<std::optional<DailyOutboxJob>> DailyOutboxStore::ReadJobLocked(std::string_view state,
                                                                      std::string_view job_id) {
  Result<std::string> p = JobPath(state, job_id);
  if (!p) return Fail(p.error());
  Result<std::optional<std::string>> data = ReadFileIfExists(*p);
  if (!data) return Fail(data.error());
  // A missing file is not an error. A file that exists but does not decode fails with its path,
  // unlike `ListJobsLocked`, which sets such files aside.
  if (!data->has_value()) return std::optional<DailyOutboxJob>();
  Result<DailyOutboxJob> job = DecodeDailyOutboxJob(**data);
  if (!job) return Fail(Wrap(job.error(), "decode outbox job " + *p));
  return std::optional<DailyOutboxJob>(std::move(*job));
}

Result<std::vector<DailyOutboxStore::Listed>> DailyOutboxStore::ListJobsLocked(
    std::string_view state) {
  const std::string dir = StatePath(state);
  Result<std::optional<std::vector<std::string>>> names = FileNames(dir);
  if (!names) return Fail(names.error());
  std::vector<Listed> out;
  if (!names->has_value()) return out;
  for (const std::string& name : **names) {
    // Only ".json" names are read; temp files and other names are ignored.
    if (!IsJobFile(name)) continue;
    Result<std::optional<std::string>> data = ReadFileIfExists(dir + "/" + name);
    if (!data || !data->has_value()) continue;  // unreadable or gone: skipped
    Result<DailyOutboxJob> job = DecodeDailyOutboxJob(**data);
    if (job) {
      out.push_back({name, std::move(*job)});
      continue;
    }
    // A file that fails to decode is moved aside so later listings stop tripping on it. A failed
    // move is only logged, and the listing still succeeds.
    if (Status s = QuarantineJob(state, name, job.error()); !s) {
      log::Warn("outbox quarantine failed",
                {{"state", state}, {"file", name}, {"error", s.error()}});
    }
  }
  return out;
}

Status DailyOutboxStore::QuarantineJob(std::string_view state, std::string_view file,
                                       const Error& cause) {
  const std::string dir = StatePath(state) + "/" + std::string(kQuarantineFolder);
  if (Status s = MakePrivateDirs(dir); !s) return Fail(Wrap(s.error(), "create quarantine dir"));
  // Callers pass only ".json" names, so removing the suffix's length leaves the stem. For example,
  // "daily_x.json" becomes `.quarantine/daily_x.<stamp>.json` in the same state folder.
  std::string_view stem = file.substr(0, file.size() - kJobSuffix.size());
  const std::string target =
      dir + "/" + std::string(stem) + "." + QuarantineStamp(Now()) + std::string(kJobSuffix);
  const std::string from = StatePath(state) + "/" + std::string(file);
  // The file is renamed within one state folder's tree, so it is moved rather than copied.
  if (::rename(from.c_str(), target.c_str()) != 0) {
    return Fail(Wrap(LinkError("rename", from, target, errno), "rename corrupt job"));
  }
  log::Warn("outbox job quarantined",
            {{"state", state}, {"file", file}, {"quarantine", target}, {"error", cause}});
  return Ok();
}

// Only names are counted, nothing is decoded, so a file that would not decode still counts. A
// listing error gives 0.
int64_t DailyOutboxStore::CountLocked(std::string_view state) const {
  Result<std::optional<std::vector<std::string>>> names = FileNames(StatePath(state));
  if (!names || !names->has_value()) return 0;
  return std::count_if((*names)->begin(), (*names)->end(),
                       [](const std::string& name) { return IsJobFile(name); });
}

Status DailyOutboxStore::RemoveJobLocked(std::string_view state, std::string_view job_id) {
  Result<std::string> p = JobPath(state, job_id);
  if (!p) return Fail(p.error());
  return RemoveFileIfExists(*p);
}

// The source is always inflight. If a crash comes between the write and the removal, two copies
// remain, and `RecoverLocked` drops the inflight one.
Status DailyOutboxStore::MoveLocked(std::string_view to, const DailyOutboxJob& job) {
  if (Status s = WriteJobLocked(to, job); !s) return s;
  return RemoveJobLocked(kOutboxInflight, job.job_id);
}

Result<DailyOutboxEnqueued> DailyOutboxStore::Enqueue(const ContextPtr& ctx, DailyOutboxJob job) {
  if (Status s = ContextErr(ctx); !s) return Fail(s.error());
  // `Init` runs before `mu_` is taken because `Init` locks `mu_` itself, and `std::mutex` cannot
  // be locked twice by one thread.
  if (Status s = Init(ctx); !s) return Fail(s.error());
  std::lock_guard lock(mu_);
  Result<internal::FileLock> files = LockFiles();
  if (!files) return Fail(files.error());
  // The job is normalised under both locks with the store's clock, so the id searched below is the
  // one that will be written.
  job = NormalizeDailyOutboxJob(std::move(job), Now());
  for (std::string_view state : kStates) {
    Result<std::optional<DailyOutboxJob>> stored = ReadJobLocked(state, job.job_id);
    if (!stored) return Fail(stored.error());
    // The stored job is returned, not the one passed in, and nothing is rewritten.
    if (stored->has_value()) return DailyOutboxEnqueued{std::move(**stored), true};
  }
  if (Status s = WriteJobLocked(kOutboxPending, job); !s) return Fail(s.error());
  return DailyOutboxEnqueued{std::move(job), false};
}

// Only the configuration is checked here. No `Init` and no sender-lock check is done, so the
// caller is expected to hold the `SenderLock`.
Result<std::optional<DailyOutboxJob>> DailyOutboxStore::ClaimDue(const ContextPtr& ctx, Time now) {
  if (Status s = Configured(ctx); !s) return Fail(s.error());
  if (now.IsZero()) now = Now();
  std::lock_guard lock(mu_);
  Result<internal::FileLock> files = LockFiles();
  if (!files) return Fail(files.error());
  Result<std::vector<Listed>> pending = ListJobsLocked(kOutboxPending);
  if (!pending) return Fail(pending.error());
  // The sort is stable, so jobs with equal times keep file-name order. For example, with now at
  // 10:00, C (next 9:30) comes before B (next 10:00, created 8:00), which comes before A (next
  // 10:00, created 9:00).
  std::stable_sort(pending->begin(), pending->end(), [](const Listed& a, const Listed& b) {
    if (a.job.next_attempt_at != b.job.next_attempt_at) {
      return a.job.next_attempt_at < b.job.next_attempt_at;
    }
    return a.job.created_at < b.job.created_at;
  });
  for (Listed& listed : *pending) {
    // A job due exactly at `now` is claimed; only jobs due strictly later are skipped.
    if (listed.job.next_attempt_at.After(now)) continue;
    DailyOutboxJob job = std::move(listed.job);
    job.updated_at = now;
    // The inflight copy is written first. If a crash comes before the pending copy is removed,
    // recovery finds both and drops the inflight one, so the job stays pending.
    if (Status s = WriteJobLocked(kOutboxInflight, job); !s) return Fail(s.error());
    if (Status s = RemoveJobLocked(kOutboxPending, job.job_id); !s) return Fail(s.error());
    return std::optional<DailyOutboxJob>(std::move(job));
  }
  return std::optional<DailyOutboxJob>();
}

Status DailyOutboxStore::MarkDone(const ContextPtr& ctx, DailyOutboxJob job,
                                  std::string_view answer) {
  if (Status s = Configured(ctx); !s) return s;
  std::lock_guard lock(mu_);
  Result<internal::FileLock> files = LockFiles();
  if (!files) return Fail(files.error());
  // The times come from the store's clock, not from the caller.
  job.updated_at = Now();
  job.last_error.clear();
  job.ostrel_response = std::string(answer);
  return MoveLocked(kOutboxDone, job);
}

Status DailyOutboxStore::MarkRetry(const ContextPtr& ctx, DailyOutboxJob job,
                                   std::string_view error_text, Duration delay) {
  if (Status s = Configured(ctx); !s) return s;
  std::lock_guard lock(mu_);
  Result<internal::FileLock> files = LockFiles();
  if (!files) return Fail(files.error());
  const Time now = Now();
  ++job.attempts;
  job.updated_at = now;
  // A zero delay makes the job due again at once.
  job.next_attempt_at = now.Add(delay);
  // Surrounding white space is trimmed from the stored error text.
  job.last_error = std::string(text::TrimSpace(error_text));
  return MoveLocked(kOutboxPending, job);
}

Status DailyOutboxStore::MarkFailed(const ContextPtr& ctx, DailyOutboxJob job,
                                    std::string_view error_text) {
  if (Status s = Configured(ctx); !s) return s;
  std::lock_guard lock(mu_);
  Result<internal::FileLock> files = LockFiles();
  if (!files) return Fail(files.error());
  // The attempt that failed for good is counted too.
  ++job.attempts;
  job.updated_at = Now();
  job.last_error = std::string(text::TrimSpace(error_text));
  return MoveLocked(kOutboxFailed, job);
}

Result<DailyOutboxCounts> DailyOutboxStore::Counts(const ContextPtr& ctx) {
  if (Status s = ContextErr(ctx); !s) return Fail(s.error());
  std::lock_guard lock(mu_);
  // An unconfigured store reports zero counts rather than an error. No store lock is taken and
  // `Init` is not run.
  if (root_.empty()) return DailyOutboxCounts{};
  return DailyOutboxCounts{CountLocked(kOutboxPending), CountLocked(kOutboxInflight),
                           CountLocked(kOutboxDone), CountLocked(kOutboxFailed)};
}

Result<std::vector<DailyOutboxJob>> DailyOutboxStore::PendingJobs(const ContextPtr& ctx) {
  if (Status s = Configured(ctx); !s) return Fail(s.error());
  std::lock_guard lock(mu_);
  Result<internal::FileLock> files = LockFiles();
  if (!files) return Fail(files.error());
  // The jobs come in file-name order, not by due time; listing may quarantine pending files that
  // do not decode.
  Result<std::vector<Listed>> pending = ListJobsLocked(kOutboxPending);
  if (!pending) return Fail(pending.error());
  std::vector<DailyOutboxJob> out;
  out.reserve(pending->size());
  for (Listed& listed : *pending) out.push_back(std::move(listed.job));
  return out;
}

DailyOutboxCleanup DailyOutboxStore::CleanupDone(const ContextPtr& ctx, Duration retention,
                                                 int maximum) {
  DailyOutboxCleanup out;
  if (Status s = ContextErr(ctx); !s) {
    out.status = s;
    return out;
  }
  // With both rules off, nothing is touched and not even `Init` runs; `removed` stays 0.
  if (retention < Duration(1) && maximum < 1) return out;
  if (Status s = Init(ctx); !s) {
    out.status = s;
    return out;
  }
  std::lock_guard lock(mu_);
  Result<internal::FileLock> files = LockFiles();
  if (!files) {
    out.status = Fail(files.error());
    return out;
  }
  const Time now = Now();
  Result<std::vector<Listed>> done = ListJobsLocked(kOutboxDone);
  if (!done) {
    out.status = Fail(done.error());
    return out;
  }
  auto reference = [](const DailyOutboxJob& job) {
    // A job without an update time is ranked by its creation time.
    return job.updated_at.IsZero() ? job.created_at : job.updated_at;
  };
  // The jobs are sorted newest first, so position `i` counts jobs from the newest.
  std::stable_sort(done->begin(), done->end(), [&](const Listed& a, const Listed& b) {
    return reference(a.job) > reference(b.job);
  });
  const Time oldest = now.Add(-retention);
  // Jobs without an id keep their positions, so they still count toward `maximum`. For example,
  // with `maximum` 2 and three jobs, the third is removed.
  for (size_t i = 0; i < done->size(); ++i) {
    const DailyOutboxJob& job = (*done)[i].job;
    if (job.job_id.empty()) continue;
    // For example, with a retention of 24h and now at day 2 12:00, the cutoff is day 1 12:00, so a
    // job from day 1 11:00 is removed.
    const bool too_old = retention > Duration(0) && reference(job).Before(oldest);
    const bool too_many = maximum > 0 && i >= static_cast<size_t>(maximum);
    if (!too_old && !too_many) continue;
    if (Status s = RemoveFileIfExists(StatePath(kOutboxDone) + "/" + (*done)[i].file); !s) {
      // The first removal error ends the cleanup; `removed` still counts the files deleted before
      // it.
      out.status = s;
      return out;
    }
    ++out.removed;
  }
  return out;
}

}  // namespace orvello::longmemory
