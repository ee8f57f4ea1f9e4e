// The local long-term memory of one user: USER and SOUL profile memory in USER.md and SOUL.md
// (see profile.h) and DAILY episodic memory in daily/memories.jsonl, one compact JSON entry per
// line, in one folder (the memory root). Entries of several namespaces may share the DAILY
// file; a store reads and changes only those of its own namespace and leaves every other line
// (other namespaces, lines that do not decode) byte for byte where it stands.
//
//   auto store = NewStore("/home/u/.config/orvello/brain", "default");
//   if (Status s = store->Init(ctx); !s) ...
//   auto written = store->Write(ctx, {.kind = "daily", .text = "Prefers tabs"});
//
// Files: folders 0700, files 0600 (modes set whatever the umask). A DAILY line, its line feed
// included, must fit in 65,536 bytes to be read; a longer line makes every DAILY read fail
// until it is removed, so Write and Update refuse a text whose line would not fit ("memory
// text is too long").
//
// Thread safety: thread-safe. One mutex serialises every change and every DAILY read of a
// store; besides, every change holds an exclusive flock on <root>/.lock and every DAILY read a
// shared one, so two stores over one folder (a settings reload, a second program instance)
// never lose each other's entries. Profile reads take no lock: files are replaced whole.
//
// The DAILY file is kept decoded between calls, keyed by the file's identity (device, inode,
// size, modification time): an unchanged file is not read again, and a file that only grew
// is read from where the last read ended.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "longmemory/entry.h"
#include "longmemory/search.h"

namespace orvello::longmemory {

inline constexpr std::string_view kErrNotConfigured = "long memory store is not configured";
inline constexpr std::string_view kErrIDRequired = "memory id is required";
inline constexpr std::string_view kErrTextTooLong = "memory text is too long";
// A DAILY line and its line feed must fit in this many bytes to be read.
inline constexpr size_t kMaxDailyLine = 65536;
// The identity of the error a longer DAILY line gives.
inline constexpr Sentinel kDailyLineTooLong{"daily memory line too long"};

inline constexpr std::string_view kDailyFolder = "daily";
inline constexpr std::string_view kDailyFileName = "memories.jsonl";
inline constexpr std::string_view kLockFileName = ".lock";
inline constexpr int kDefaultRecentDays = 3;

// What reading the DAILY file gives: the namespace's entries in file order, a warning
// "line %d: %v" per line that does not decode, and the error that ended the read (a line too
// long, a read failure), with the entries read until then.
struct DailyLoad {
  std::vector<Entry> entries;
  std::vector<std::string> warnings;
  std::optional<Error> error;
};

// The DAILY entries as they stand, shared without copying: `entries` and `content_hashes`
// (EntryContentHash of each) stay as they are while held, whatever the store does meanwhile.
// `key` names the list: it changes whenever an entry's content or place may have changed and
// stays while entries are only appended or change in status, counts or times. Keys are unique
// in the process.
struct DailyShare {
  std::shared_ptr<const std::vector<Entry>> entries;
  std::shared_ptr<const std::vector<std::string>> content_hashes;
  uint64_t key = 0;
};

namespace internal {
struct DailyState;
class FileLock;
}  // namespace internal

class Store {
 public:
  // root cleaned (blank: a store without root, whose operations answer "long memory store is
  // not configured"); namespace trimmed, "default" when blank. The clock gives the current
  // time (UTC); nullptr means the system clock. It must outlive the store.
  Store(std::string_view root, std::string_view ns, Clock* clock = nullptr);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Root() const { return root_; }
  const std::string& Namespace() const { return namespace_; }

  // Creates the root and <root>/daily, USER.md and SOUL.md with their default content and an
  // empty DAILY file, each only when missing. Idempotent.
  Status Init(const ContextPtr& ctx);

  // Checks the text (SanitizeText), builds the entry (importance 0 → 5, else 1..10;
  // confidence 0 → 0.8, else 0..1; source "user" when blank; tags, entities and replaces
  // cleaned; times from the event time when given, else the clock) and stores it by kind:
  // "user"/"soul" in the profile file, "daily" in the DAILY file. A text already stored as an
  // active entry of the kind (NormalizeMemoryText equal) answers that entry with duplicate
  // set and writes nothing. A DAILY entry with `replaces` marks those entries "invalid".
  // Errors: "invalid memory kind %q", "memory text is required", "memory text is unsafe",
  // "memory text is too long", the DAILY read error, file-system errors.
  Result<WriteResult> Write(const ContextPtr& ctx, const WriteRequest& request);

  // Changes the entry with the id ("user_…"/"soul_…" in the profiles, any other in the DAILY
  // file) and stamps updated_at. Errors: "memory id is required", "memory %q not found",
  // the text check's errors, file-system errors.
  Result<Entry> Update(const ContextPtr& ctx, const UpdateRequest& request);

  // Update to status "deleted"; mode "hard" also replaces the text with "[forgotten]". A
  // forgotten profile entry leaves its file, a DAILY one stays with its status.
  Result<Entry> Forget(const ContextPtr& ctx, std::string_view id, std::string_view mode);

  DailyLoad LoadDaily(const ContextPtr& ctx);

  // The DAILY entries without copying them (see DailyShare), or the error that ended the
  // read. The content hashes are made once per content, so the first call after a change of
  // content hashes every entry. Holding a share makes the next change of the store copy its
  // list: release it before changing the store.
  Result<DailyShare> ShareDaily(const ContextPtr& ctx);
  // For each id, the positions of the DAILY entries with that id in the list named `key`
  // (ascending); nullopt when the store's list is no longer that one.
  Result<std::optional<std::vector<std::vector<uint32_t>>>> DailyPositions(
      const ContextPtr& ctx, uint64_t key, const std::vector<std::string>& ids);

  // Counts a recall of the DAILY entries with these ids: recall_count + 1, last_recalled_at
  // and updated_at = at (UTC). Writes nothing when no id matches.
  Status UpdateAccess(const ContextPtr& ctx, const std::vector<std::string>& ids, Time at);

  // Active DAILY entries with confidence >= min_confidence whose event time lies after
  // now − days (3 when days < 1; now: the clock when zero) or that are tagged "open-loop";
  // higher importance first, then the later event first.
  Result<std::vector<Entry>> Recent(const ContextPtr& ctx, int days, double min_confidence,
                                    Time now);

  // The whole profile file of "user" or "soul"; "" for a missing file. No lock.
  Result<std::string> ReadProfile(const ContextPtr& ctx, std::string_view kind);
  // The profile's entries (ParseProfileEntries at the current time). No lock.
  Result<std::vector<Entry>> ProfileEntries(const ContextPtr& ctx, std::string_view kind);

  // Lexical search (see search.h) over the candidates of the request's kind: the active
  // entries not excluded (and, for injection, confident enough). Reads no file for a query
  // without tokens. With record_access, the DAILY results are counted (UpdateAccess at the
  // search time) in the file and in the returned copies.
  SearchOutcome Search(const ContextPtr& ctx, const SearchRequest& request);

  // The entries of a kind, unfiltered: for "daily" (also empty) and "all" the DAILY entries,
  // then for "user" and "all" the USER entries, then for "soul" and "all" the SOUL entries.
  // Another kind gives none. The first loader error is returned.
  Result<std::vector<Entry>> SearchEntries(const ContextPtr& ctx, std::string_view kind);

  // root joined with the parts, cleaned; it must be the root or lie below it ("path escapes
  // memory root: %s").
  Result<std::string> Path(std::initializer_list<std::string_view> parts) const;
  Result<std::string> DailyPath() const;
  Result<std::string> ProfilePath(std::string_view kind) const;

  // The given time in UTC when it is not zero, else the clock's.
  Time CurrentTime(Time t = {}) const;

 private:
  Result<WriteResult> AppendDaily(const ContextPtr& ctx, Entry entry,
                                  const std::vector<std::string>& replaces);
  Result<WriteResult> UpsertProfileEntry(const ContextPtr& ctx, Entry entry);
  Result<Entry> UpdateDaily(const ContextPtr& ctx, const UpdateRequest& request);
  Result<Entry> UpdateProfileEntry(const ContextPtr& ctx, std::string_view kind,
                                   const UpdateRequest& request);
  // The profile's entries and its current text (the default content for a missing file).
  Result<std::pair<std::vector<Entry>, std::string>> ProfileEntriesLocked(const ContextPtr& ctx,
                                                                          std::string_view kind);
  Status CheckConfigured() const;
  // With mu_ held: takes the file lock and brings daily_ up to date with the file. An
  // exclusive lock (for a change) fails with the error that ended the read.
  Result<internal::FileLock> LockDaily(const std::string& path, bool exclusive);
  // With mu_ and the exclusive file lock held: appends one line (terminating a last line left
  // without its line feed first, so only that damaged line is lost) and keeps daily_ in step.
  Status AppendLine(const std::string& path, const std::string& line, const Entry& entry);
  // With mu_ and the exclusive file lock held: writes daily_'s entries (the first `original`
  // of them in their places) through AtomicWriteFile.
  Status RewriteDaily(const std::string& path, size_t original);

  const std::string root_;
  const std::string namespace_;
  Clock* const clock_;

  std::mutex mu_;
  std::unique_ptr<internal::DailyState> daily_;  // guarded by mu_
};

std::shared_ptr<Store> NewStore(std::string_view root, std::string_view ns, Clock* clock = nullptr);

// "user_" / "soul_" + 12 hex digits, or "daily_<YYYYMMDD>_" + 12 hex digits, of the SHA-256
// of namespace|kind|text|created (RFC 3339 in UTC, trailing fraction zeros dropped).
std::string NewID(std::string_view ns, std::string_view kind, std::string_view text, Time created);

}  // namespace orvello::longmemory
