/*
 * Implements the memory store over one root folder. DAILY entries live in a JSON-lines file and
 * are kept decoded in `daily_` between calls; USER and SOUL entries live in profile files that are
 * parsed and rewritten whole. Every DAILY call takes `mu_` and then LockDaily, which takes the
 * flock on the lock file and refreshes `daily_` from disk before anything is read or changed. A
 * change either appends one line (AppendLine) or rewrites the file atomically (RewriteDaily).
 * Either way it keeps `daily_`'s identity, line count and tail in step with the file, or clears
 * `valid` when it cannot. ShareDaily and DailyPositions hand out the cached list and content
 * hashes under a key that names the list.
 */
#include "longmemory/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unordered_set>

#include "base/fd.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "longmemory/atomic_file.h"
#include "longmemory/daily_file.h"
#include "longmemory/profile.h"
#include "longmemory/sanitize.h"
#include "longmemory/vector_index.h"

namespace orvello::longmemory {

namespace {

// Room left in a DAILY line for what the store adds to an entry later (replaced_by, recall
// counts and times), so an entry accepted once never grows past the reader's limit.
constexpr size_t kLineHeadroom = 128;

// Removes the dashes from DayText's day, giving the eight-digit day that NewID puts into DAILY
// ids.
std::string CompactDate(Time t) {
  std::string day = DayText(t);
  std::erase(day, '-');
  return day;
}

// Every public entry point calls this first, so a context that already reports an error fails
// before any lock or file is touched.
Status ContextErr(const ContextPtr& ctx) {
  if (auto err = ctx->Err()) return Fail(*err);
  return Ok();
}

bool IsProfileKind(std::string_view kind) { return kind == kKindUser || kind == kKindSoul; }

// The update rules shared by DAILY and profile entries; the text is checked by the caller.
void Apply(const UpdateRequest& r, const std::string& checked_text, Time now, Entry& e) {
  // An empty text leaves the old text, so an update can never blank an entry's text.
  if (!checked_text.empty()) e.text = checked_text;
  if (!r.status.empty()) e.status = r.status;
  // Zero means "unchanged", so an update cannot set importance to 0; any other value is clamped,
  // so 15 becomes 10 and -3 becomes 1.
  if (r.importance != 0) e.importance = ClampInt(r.importance, 1, 10);
  // As with importance, 0 leaves the confidence as it was; other values are clamped into 0..1.
  if (r.confidence != 0) e.confidence = ClampFloat(r.confidence, 0, 1);
  // A present but empty list replaces the tags with the cleaned empty list; an absent one keeps
  // them.
  if (r.tags) e.tags = CleanStrings(*r.tags);
  if (r.entities) e.entities = CleanStrings(*r.entities);
  if (!r.replaced_by.empty()) e.replaced_by = r.replaced_by;
  // Stamped on every update, even one that changes no other field.
  e.updated_at = now;
}

}  // namespace

// A blank root leaves `root_` empty, and CheckConfigured then fails every operation that needs a
// path; `daily_` starts empty and is filled by the first LockDaily.
Store::Store(std::string_view root, std::string_view ns, Clock* clock)
    : root_(text::TrimSpace(root).empty() ? std::string() : path::Clean(root)),
      namespace_(text::TrimSpace(ns).empty() ? std::string("default")
                                             : std::string(text::TrimSpace(ns))),
      clock_(clock != nullptr ? clock : &SystemClock()),
      daily_(std::make_unique<internal::DailyState>()) {}

Store::~Store() = default;

std::shared_ptr<Store> NewStore(std::string_view root, std::string_view ns, Clock* clock) {
  return std::make_shared<Store>(root, ns, clock);
}

// The creation time is part of the hashed material, so the same text written at two moments gets
// two ids; the prefix chosen here is what Update later uses to pick the file. Any kind other than
// soul or daily gets the "user_" prefix.
std::string NewID(std::string_view ns, std::string_view kind, std::string_view text, Time created) {
  std::string material;
  material.append(ns).append("|").append(kind).append("|").append(text).append("|");
  material.append(FormatRFC3339Nano(created));
  // Only the first 12 hex digits of the SHA-256 are kept.
  const std::string h = Sha256Hex(material).substr(0, 12);
  if (kind == kKindSoul) return "soul_" + h;
  if (kind == kKindDaily) return "daily_" + CompactDate(created) + "_" + h;
  return "user_" + h;
}

Status Store::CheckConfigured() const {
  if (root_.empty()) return Fail(std::string(kErrNotConfigured));
  return Ok();
}

Time Store::CurrentTime(Time t) const { return t.IsZero() ? clock_->Now() : t; }

Result<std::string> Store::Path(std::initializer_list<std::string_view> parts) const {
  if (Status s = CheckConfigured(); !s) return Fail(s.error());
  std::string joined = root_;
  for (std::string_view part : parts) joined = path::Join(joined, part);
  joined = path::Clean(joined);
  // The check compares against the root plus a slash, so root "/m" rejects "/mx" as well as
  // "/m/../x"; a root of "/" is special-cased because "/" + "/" would never be a prefix.
  if (joined != root_ && !joined.starts_with(root_ == "/" ? root_ : root_ + "/")) {
    return Fail("path escapes memory root: " + joined);
  }
  return joined;
}

Result<std::string> Store::DailyPath() const { return Path({kDailyFolder, kDailyFileName}); }

Result<std::string> Store::ProfilePath(std::string_view kind) const {
  if (kind == kKindUser) return Path({"USER.md"});
  if (kind == kKindSoul) return Path({"SOUL.md"});
  return Fail("invalid profile kind " + text::Quote(kind));
}

// ---------------------------------------------------------------------------------------
// Init

Status Store::Init(const ContextPtr& ctx) {
  if (Status s = ContextErr(ctx); !s) return s;
  if (Status s = CheckConfigured(); !s) return s;
  // Same lock order as every other change: the mutex first, then the exclusive flock, so two
  // stores over one folder cannot interleave.
  std::lock_guard lock(mu_);
  Result<internal::FileLock> flock = internal::FileLock::Acquire(root_, kLockFileName, true);
  if (!flock) return Fail(flock.error());
  Result<std::string> daily_dir = Path({kDailyFolder});
  if (!daily_dir) return Fail(daily_dir.error());
  if (Status s = MakePrivateDirs(*daily_dir); !s) return s;
  for (std::string_view kind : {kKindUser, kKindSoul}) {
    Result<std::string> p = ProfilePath(kind);
    if (!p) return Fail(p.error());
    struct stat st {};
    // An existing profile is never overwritten, whatever its content.
    if (::stat(p->c_str(), &st) == 0) continue;
    // Only a missing file is created; any other stat failure (permissions, a broken folder) stops
    // Init.
    if (errno != ENOENT) return Fail(PathError("stat", *p, errno));
    if (Status s = AtomicWriteFile(*p, DefaultProfileContent(kind), kFileMode); !s) return s;
  }
  Result<std::string> daily = DailyPath();
  if (!daily) return Fail(daily.error());
  // O_EXCL creates the DAILY file only when it is absent, so an existing file is never truncated;
  // EEXIST below counts as success.
  UniqueFd fd(OpenRetry(*daily, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (fd.Valid()) {
    // The explicit chmod makes the mode 0600 whatever the umask did to the create.
    if (::fchmod(fd.Get(), kFileMode) != 0) return Fail(PathError("chmod", *daily, errno));
  } else if (errno != EEXIST) {
    return Fail(PathError("open", *daily, errno));
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Write

Result<WriteResult> Store::Write(const ContextPtr& ctx, const WriteRequest& request) {
  if (Status s = ContextErr(ctx); !s) return Fail(s.error());
  Result<std::string> checked = SanitizeText(request.text);
  if (!checked) return Fail(checked.error());
  // When the request carries an event time, it also becomes created_at, updated_at and the date,
  // and it feeds the id.
  const Time now = CurrentTime(request.event_at.time);

  Entry e;
  e.status = std::string(kStatusActive);
  e.namespace_ = namespace_;
  e.kind = request.kind;
  e.text = std::move(*checked);
  e.date = DayText(now);
  // A missing event time becomes the current time with a zero offset.
  e.event_at = request.event_at.IsZero() ? ZonedTime{now, 0} : request.event_at;
  e.created_at = now;
  e.updated_at = now;
  e.tags = CleanStrings(request.tags);
  e.entities = CleanStrings(request.entities);
  e.replaces = CleanStrings(request.replaces);
  // Zero picks the default; any other value is clamped like in Apply.
  e.importance = request.importance == 0 ? kDefaultImportance : ClampInt(request.importance, 1, 10);
  e.confidence =
      request.confidence == 0 ? kDefaultConfidence : ClampFloat(request.confidence, 0, 1);
  e.source = std::string(text::TrimSpace(request.source));
  if (e.source.empty()) e.source = std::string(kDefaultSource);
  e.source_session_id = std::string(text::TrimSpace(request.source_session_id));
  e.source_turn_id = std::string(text::TrimSpace(request.source_turn_id));

  // The profile path gets a sanitised text; UpsertProfileEntry still folds its line breaks and
  // assigns the id.
  if (IsProfileKind(request.kind)) return UpsertProfileEntry(ctx, std::move(e));
  if (request.kind == kKindDaily) {
    // The copy is needed because `e` is moved into AppendDaily's by-value parameter in the same
    // call; a reference to e.replaces could otherwise see a moved-from, empty list.
    std::vector<std::string> replaces = e.replaces;
    return AppendDaily(ctx, std::move(e), replaces);
  }
  return Fail("invalid memory kind " + text::Quote(request.kind));
}

Result<WriteResult> Store::AppendDaily(const ContextPtr& ctx, Entry entry,
                                       const std::vector<std::string>& replaces_in) {
  Result<std::string> p = DailyPath();
  if (!p) return Fail(p.error());
  // Same lock order as Init; LockDaily also refreshes `daily_`, so the duplicate check below sees
  // lines written by other stores.
  std::lock_guard lock(mu_);
  Result<internal::FileLock> flock = LockDaily(*p, true);
  if (!flock) return Fail(flock.error());
  internal::DailyFile& file = *daily_;

  const std::string normalized = NormalizeMemoryText(entry.text);
  for (const Entry& old : *file.entries) {
    // Only active entries count: a text matching only invalid or deleted entries is stored again.
    // A duplicate returns before `replaces` is applied, so nothing is marked invalid.
    if (old.status == kStatusActive && NormalizeMemoryText(old.text) == normalized) {
      return WriteResult{old, true, {}};
    }
  }
  // The id is made only once the entry is known to be new.
  entry.id = NewID(namespace_, kKindDaily, entry.text, entry.created_at);
  const std::vector<std::string> replaces = CleanStrings(replaces_in);
  // The line is encoded against the limit minus the headroom before any state changes, so a
  // too-long text fails with the file and `daily_` untouched.
  Result<std::string> line = internal::EncodeLine(entry, kMaxDailyLine - kLineHeadroom);
  if (!line) return Fail(line.error());

  if (!replaces.empty()) {
    // An id that matches no entry is ignored; an entry of any status that matches is marked
    // invalid, including one already deleted.
    const std::unordered_set<std::string> ids(replaces.begin(), replaces.end());
    const size_t original = file.entries->size();
    for (Entry& old : file.entries.Mutable()) {
      if (!ids.contains(old.id)) continue;
      old.status = std::string(kStatusInvalid);
      old.replaced_by = entry.id;
      old.updated_at = entry.updated_at;
    }
    file.entries.Mutable().push_back(entry);
    // `original` is the size before the push, so Render treats only the new entry as not yet in
    // the file; the cleaned request list is returned, not only the ids that matched.
    if (Status s = RewriteDaily(*p, original); !s) return Fail(s.error());
    return WriteResult{std::move(entry), false, replaces};
  }
  // Without replacements, the already-encoded line is simply appended.
  if (Status s = AppendLine(*p, *line, entry); !s) return Fail(s.error());
  return WriteResult{std::move(entry), false, {}};
}

Result<internal::FileLock> Store::LockDaily(const std::string& p, bool exclusive) {
  Result<internal::FileLock> flock = internal::FileLock::Acquire(root_, kLockFileName, exclusive);
  if (!flock) return flock;
  // Refresh runs under the flock, so `daily_` matches what other stores wrote.
  internal::Refresh(p, namespace_, *daily_);
  // Readers with a shared lock get the partial entries and the read error through `daily_`; a
  // change fails instead, so a rewrite never starts from a half-read file.
  if (exclusive && daily_->error) return Fail(*daily_->error);
  return flock;
}

Status Store::AppendLine(const std::string& p, const std::string& line, const Entry& entry) {
  internal::DailyFile& file = *daily_;
  UniqueFd fd(OpenRetry(p, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  // The file may have been removed since Init. It is then created exclusively; if another process
  // creates it between the two opens, the open error below is returned.
  if (!fd.Valid() && errno == ENOENT) {
    fd = UniqueFd(
        OpenRetry(p, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (fd.Valid() && ::fchmod(fd.Get(), kFileMode) != 0) {
      return Fail(PathError("chmod", p, errno));
    }
  }
  if (!fd.Valid()) return Fail(PathError("open", p, errno));
  // The identity before writing is compared with the cached one to tell whether `daily_` still
  // describes this file.
  Result<internal::FileIdentity> before = internal::IdentityOf(fd.Get(), p);
  if (!before) return Fail(before.error());

  std::string data;
  // If the file's last byte is not a line feed, one is written first, so the damaged last line
  // stays separate from the new one. A failed pread leaves `last` as a line feed, and nothing is
  // added.
  if (before->size > 0) {
    char last = '\n';
    if (::pread(fd.Get(), &last, 1, before->size - 1) == 1 && last != '\n') data.push_back('\n');
  }
  data.append(line).push_back('\n');
  if (int err = WriteAll(fd.Get(), data); err != 0) {
    file.valid = false;
    return Fail(PathError("write", p, err));
  }
  Result<internal::FileIdentity> after = internal::IdentityOf(fd.Get(), p);
  // The cache is advanced only if it described the file before the write (same identity, or no
  // file cached and an empty file) and the file grew by exactly the bytes written. For example,
  // size 100 plus 41 bytes must give 141; anything else means another writer or a stale cache.
  const bool in_step = file.valid &&
                       (file.present ? file.identity == *before : before->size == 0) && after &&
                       after->size == before->size + static_cast<off_t>(data.size());
  // The line is on disk, so the call still succeeds; clearing `valid` makes the next refresh read
  // the file again.
  if (!in_step) {
    file.valid = false;
    return Ok();
  }
  file.entries.Mutable().push_back(entry);
  file.keys.push_back(internal::LineKey::Of(line));
  file.present = true;
  file.identity = *after;
  file.lines += 1;
  file.terminated = true;
  // The tail keeps at most the last 64 bytes written.
  file.tail.append(data);
  if (file.tail.size() > 64) file.tail.erase(0, file.tail.size() - 64);
  return Ok();
}

Status Store::RewriteDaily(const std::string& p, size_t original) {
  internal::DailyFile& file = *daily_;
  Result<internal::Rendered> rendered = internal::Render(file, original, *file.entries);
  if (!rendered) {
    file.valid = false;
    return Fail(rendered.error());
  }
  // AtomicWriteFile replaces the whole file; on failure `valid` is cleared so the cache is not
  // taken as the file's state.
  if (Status s = AtomicWriteFile(p, rendered->text, kFileMode); !s) {
    file.valid = false;
    return s;
  }
  // The identity is read from the new file. If that fails, the write still stands and only the
  // cache is dropped.
  UniqueFd fd(OpenRetry(p, O_RDONLY | O_CLOEXEC));
  Result<internal::FileIdentity> id =
      fd.Valid() ? internal::IdentityOf(fd.Get(), p) : Fail(PathError("open", p, errno));
  if (!id) {
    file.valid = false;
    return Ok();
  }
  // `rendered->kept_lines` is indexed like `file.kept`, giving each carried-over line its new line
  // number.
  for (size_t i = 0; i < file.kept.size(); ++i) file.kept[i].line = rendered->kept_lines[i];
  file.keys = std::move(rendered->keys);
  file.valid = true;
  file.present = true;
  file.identity = *id;
  file.lines = rendered->lines;
  file.terminated = true;
  const std::string& t = rendered->text;
  // The whole text is kept when it is shorter than 64 bytes.
  file.tail = t.substr(t.size() - std::min<size_t>(t.size(), 64));
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Update and forget

Result<Entry> Store::Update(const ContextPtr& ctx, const UpdateRequest& request) {
  if (Status s = ContextErr(ctx); !s) return Fail(s.error());
  const std::string_view id = text::TrimSpace(request.id);
  if (id.empty()) return Fail(std::string(kErrIDRequired));
  // The trimmed id only picks the file; any id without a profile prefix goes to the DAILY file,
  // whatever it starts with.
  if (id.starts_with("user_")) return UpdateProfileEntry(ctx, kKindUser, request);
  if (id.starts_with("soul_")) return UpdateProfileEntry(ctx, kKindSoul, request);
  return UpdateDaily(ctx, request);
}

Result<Entry> Store::Forget(const ContextPtr& ctx, std::string_view id, std::string_view mode) {
  UpdateRequest r;
  r.id = std::string(id);
  r.status = std::string(kStatusDeleted);
  // A soft forget sets only the status; the other fields stay empty or zero, so Apply leaves them
  // as they are.
  if (mode == kForgetHard) r.text = std::string(kForgottenText);
  return Update(ctx, r);
}

Result<Entry> Store::UpdateDaily(const ContextPtr& ctx, const UpdateRequest& request) {
  Result<std::string> p = DailyPath();
  if (!p) return Fail(p.error());
  std::lock_guard lock(mu_);
  Result<internal::FileLock> flock = LockDaily(*p, true);
  if (!flock) return Fail(flock.error());
  internal::DailyFile& file = *daily_;

  const std::vector<Entry>& current = *file.entries;
  auto found = std::find_if(current.begin(), current.end(),
                            [&](const Entry& e) { return e.id == request.id; });
  // The search covers entries of every status, so a deleted entry can still be updated.
  if (found == current.end()) return Fail("memory " + text::Quote(request.id) + " not found");
  std::string checked;
  if (!request.text.empty()) {
    Result<std::string> t = SanitizeText(request.text);
    if (!t) return Fail(t.error());
    checked = std::move(*t);
  }
  // A copy of the entry is kept so a failed encode can put it back, leaving `daily_` as the file
  // has it.
  const Entry before = *found;
  // The iterator is rebuilt from the offset because Mutable may copy a list that a share still
  // holds, leaving `found` pointing into the old list.
  const auto it = file.entries.Mutable().begin() + (found - current.begin());
  Apply(request, checked, CurrentTime(), *it);
  if (Result<std::string> line = internal::EncodeLine(*it, kMaxDailyLine - kLineHeadroom); !line) {
    *it = before;
    return Fail(line.error());
  }
  // Only text, tags and entities bump content_version, and with it the ShareDaily key; status,
  // importance or time changes keep the key.
  if (it->text != before.text || it->tags != before.tags || it->entities != before.entities) {
    ++file.content_version;
  }
  Entry updated = *it;
  // Passing the full size keeps every entry in its place and renders nothing as new.
  if (Status s = RewriteDaily(*p, file.entries->size()); !s) return Fail(s.error());
  return updated;
}

// ---------------------------------------------------------------------------------------
// Reading the DAILY file

DailyLoad Store::LoadDaily(const ContextPtr& ctx) {
  DailyLoad out;
  if (Status s = ContextErr(ctx); !s) {
    out.error = s.error();
    return out;
  }
  Result<std::string> p = DailyPath();
  if (!p) {
    out.error = p.error();
    return out;
  }
  std::lock_guard lock(mu_);
  // A shared lock: the read error stays in `out.error`, together with the entries read before it.
  Result<internal::FileLock> flock = LockDaily(*p, false);
  if (!flock) {
    out.error = flock.error();
    return out;
  }
  out.entries = *daily_->entries;
  out.warnings = daily_->Warnings();
  out.error = daily_->error;
  return out;
}

Status Store::UpdateAccess(const ContextPtr& ctx, const std::vector<std::string>& ids, Time at) {
  // Returns before the context check, so an empty id list always succeeds.
  if (ids.empty()) return Ok();
  if (Status s = ContextErr(ctx); !s) return s;
  Result<std::string> p = DailyPath();
  if (!p) return Fail(p.error());
  std::lock_guard lock(mu_);
  Result<internal::FileLock> flock = LockDaily(*p, true);
  if (!flock) return Fail(flock.error());
  internal::DailyFile& file = *daily_;
  const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  std::vector<size_t> matched;
  for (size_t i = 0; i < file.entries->size(); ++i) {
    // Entries of any status are counted, and every entry carrying a wanted id is counted once per
    // call.
    if (wanted.contains((*file.entries)[i].id)) matched.push_back(i);
  }
  if (matched.empty()) return Ok();
  std::vector<Entry>& entries = file.entries.Mutable();
  for (size_t i : matched) {
    Entry& e = entries[i];
    e.recall_count += 1;
    e.last_recalled_at = at;
    e.updated_at = at;
  }
  // content_version is untouched, so shares keep their key after a recall is counted.
  return RewriteDaily(*p, file.entries->size());
}

Result<DailyShare> Store::ShareDaily(const ContextPtr& ctx) {
  if (Status s = ContextErr(ctx); !s) return Fail(s.error());
  Result<std::string> p = DailyPath();
  if (!p) return Fail(p.error());
  // A single counter for all stores in the process, pre-incremented, so keys are unique and never
  // 0.
  static std::atomic<uint64_t> last_key{0};
  std::lock_guard lock(mu_);
  Result<internal::FileLock> flock = LockDaily(*p, false);
  if (!flock) return Fail(flock.error());
  internal::DailyState& d = *daily_;
  if (d.error) return Fail(*d.error);
  const std::vector<Entry>& entries = *d.entries;
  // The hashes are rebuilt when they were never built, when content changed, or when there are
  // more hashes than entries (the list shrank).
  if (!d.hashes_built || d.hashes_version != d.content_version ||
      d.hashes->size() > entries.size()) {
    // After a reload, the entries taken over keep their hashes.
    std::vector<std::string> old;
    // The old hashes can be reused only if they were built for the version the last reload started
    // from. In that case `reused[i]` is entry i's index in the old list, or -1.
    if (d.hashes_built && d.hashes_version == d.reused_from && !d.reused.empty()) {
      old = std::move(d.hashes.Mutable());
    }
    std::vector<std::string>& hashes = d.hashes.Mutable();
    hashes.clear();
    if (!old.empty()) {
      hashes.reserve(entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        // For example, with reused {2, -1}, entry 0 takes old hash 2 and entry 1 is hashed afresh.
        const int32_t j = i < d.reused.size() ? d.reused[i] : -1;
        hashes.push_back(j >= 0 && static_cast<size_t>(j) < old.size()
                             ? std::move(old[static_cast<size_t>(j)])
                             : EntryContentHash(entries[i]));
      }
    }
    d.hashes_built = true;
    d.hashes_version = d.content_version;
    // A rebuild always gives a new key, even if every hash was reused.
    d.key = ++last_key;
  }
  // Entries appended since the last build get hashes here without changing the key, as the
  // DailyShare contract allows.
  if (d.hashes->size() < entries.size()) {
    std::vector<std::string>& hashes = d.hashes.Mutable();
    hashes.reserve(entries.size());
    for (size_t i = hashes.size(); i < entries.size(); ++i) {
      hashes.push_back(EntryContentHash(entries[i]));
    }
  }
  return DailyShare{d.entries.Share(), d.hashes.Share(), d.key};
}

Result<std::optional<std::vector<std::vector<uint32_t>>>> Store::DailyPositions(
    const ContextPtr& ctx, uint64_t key, const std::vector<std::string>& ids) {
  if (Status s = ContextErr(ctx); !s) return Fail(s.error());
  Result<std::string> p = DailyPath();
  if (!p) return Fail(p.error());
  std::lock_guard lock(mu_);
  Result<internal::FileLock> flock = LockDaily(*p, false);
  if (!flock) return Fail(flock.error());
  internal::DailyState& d = *daily_;
  if (d.error) return Fail(*d.error);
  // A stale key is not an error: nullopt tells the caller to share again.
  if (!d.hashes_built || d.hashes_version != d.content_version || d.key != key) {
    return std::optional<std::vector<std::vector<uint32_t>>>();
  }
  d.index.Sync(*d.entries, d.content_version, d.reused, d.reused_from);
  std::vector<std::vector<uint32_t>> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    // An id may match several entries, so each id gets a list of positions.
    std::vector<uint32_t> docs = d.index.DocsOf(*d.entries, id);
    std::sort(docs.begin(), docs.end());
    out.push_back(std::move(docs));
  }
  return std::optional(std::move(out));
}

Result<std::vector<Entry>> Store::Recent(const ContextPtr& ctx, int days, double min_confidence,
                                         Time now) {
  DailyLoad loaded = LoadDaily(ctx);
  // A read error fails the whole call, even though LoadDaily returned the entries read before it.
  if (loaded.error) return Fail(*loaded.error);
  if (now.IsZero()) now = clock_->Now();
  if (days <= 0) days = kDefaultRecentDays;
  // With days 3, the cutoff is now minus 72 hours; After is strict, so an event exactly at the
  // cutoff is dropped.
  const Time cutoff = now.Add(-std::chrono::hours(24) * days);
  std::vector<Entry> kept;
  for (Entry& e : loaded.entries) {
    if (e.status != kStatusActive || e.confidence < min_confidence) continue;
    // An entry tagged "open-loop" is kept whatever its age, but it must still be active and
    // confident enough.
    if (EventTime(e).After(cutoff) || HasTag("open-loop", e)) kept.push_back(std::move(e));
  }
  // The sort is stable, so entries with equal importance and equal event time keep their file
  // order.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
    if (a.importance != b.importance) return a.importance > b.importance;
    return EventTime(a).After(EventTime(b));
  });
  return kept;
}

// ---------------------------------------------------------------------------------------
// Profiles

Result<std::string> Store::ReadProfile(const ContextPtr& ctx, std::string_view kind) {
  if (Status s = ContextErr(ctx); !s) return Fail(s.error());
  Result<std::string> p = ProfilePath(kind);
  if (!p) return Fail(p.error());
  return ReadFileOrEmpty(*p);
}

Result<std::vector<Entry>> Store::ProfileEntries(const ContextPtr& ctx, std::string_view kind) {
  Result<std::string> text = ReadProfile(ctx, kind);
  if (!text) return Fail(text.error());
  return ParseProfileEntries(kind, namespace_, *text, clock_->Now());
}

Result<std::pair<std::vector<Entry>, std::string>> Store::ProfileEntriesLocked(
    const ContextPtr& ctx, std::string_view kind) {
  if (Status s = ContextErr(ctx); !s) return Fail(s.error());
  if (!IsProfileKind(kind)) return Fail("invalid profile kind " + text::Quote(kind));
  Result<std::string> p = ProfilePath(kind);
  if (!p) return Fail(p.error());
  struct stat st {};
  // A missing file gives no entries and the default content, so the first upsert renders onto the
  // default template. Other stat failures fall through to the read.
  if (::stat(p->c_str(), &st) != 0 && errno == ENOENT) {
    return std::pair{std::vector<Entry>{}, DefaultProfileContent(kind)};
  }
  Result<std::string> text = ReadProfile(ctx, kind);
  if (!text) return Fail(text.error());
  std::vector<Entry> entries = ParseProfileEntries(kind, namespace_, *text, clock_->Now());
  return std::pair{std::move(entries), std::move(*text)};
}

Result<WriteResult> Store::UpsertProfileEntry(const ContextPtr& ctx, Entry entry) {
  if (Status s = CheckConfigured(); !s) return Fail(s.error());
  // The text is folded before the id is made, so the id hashes the text that is stored.
  entry.text = FoldLineBreaks(entry.text);
  entry.id = NewID(namespace_, entry.kind, entry.text, entry.created_at);
  std::lock_guard lock(mu_);
  // The exclusive flock serialises profile changes with every other store over the folder, though
  // no DAILY state is refreshed.
  Result<internal::FileLock> flock = internal::FileLock::Acquire(root_, kLockFileName, true);
  if (!flock) return Fail(flock.error());
  auto current = ProfileEntriesLocked(ctx, entry.kind);
  if (!current) return Fail(current.error());
  auto& [entries, file_text] = *current;
  const std::string normalized = NormalizeMemoryText(entry.text);
  // Unlike the DAILY check, this compares against every parsed entry, whatever its status.
  for (const Entry& old : entries) {
    if (NormalizeMemoryText(old.text) == normalized) return WriteResult{old, true, {}};
  }
  entries.push_back(entry);
  Result<std::string> p = ProfilePath(entry.kind);
  if (!p) return Fail(p.error());
  // RenderProfile is given the file's current text along with the updated entry list.
  const std::string rendered = RenderProfile(file_text, entry.kind, entries, CurrentTime());
  if (Status s = AtomicWriteFile(*p, rendered, kFileMode); !s) return Fail(s.error());
  return WriteResult{std::move(entry), false, {}};
}

Result<Entry> Store::UpdateProfileEntry(const ContextPtr& ctx, std::string_view kind,
                                        const UpdateRequest& request) {
  if (Status s = CheckConfigured(); !s) return Fail(s.error());
  std::lock_guard lock(mu_);
  Result<internal::FileLock> flock = internal::FileLock::Acquire(root_, kLockFileName, true);
  if (!flock) return Fail(flock.error());
  auto current = ProfileEntriesLocked(ctx, kind);
  if (!current) return Fail(current.error());
  auto& [entries, file_text] = *current;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const Entry& e) { return e.id == request.id; });
  if (it == entries.end()) return Fail("memory " + text::Quote(request.id) + " not found");
  std::string checked;
  if (!request.text.empty()) {
    Result<std::string> t = SanitizeText(request.text);
    if (!t) return Fail(t.error());
    // A new text is sanitised and folded the same way as an upserted one.
    checked = FoldLineBreaks(*t);
  }
  Apply(request, checked, CurrentTime(), *it);
  // The entry is copied before rendering; a failed write returns an error, and the changed entry
  // is not returned.
  Entry updated = *it;
  Result<std::string> p = ProfilePath(kind);
  if (!p) return Fail(p.error());
  const std::string rendered = RenderProfile(file_text, kind, entries, CurrentTime());
  if (Status s = AtomicWriteFile(*p, rendered, kFileMode); !s) return Fail(s.error());
  return updated;
}

}  // namespace orvello::longmemory
