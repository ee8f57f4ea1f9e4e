// Carries the local DAILY memory over to Ostrel: every entry of the store's namespace that
// passes the checks becomes one add request of its own, sent at once (not through the outbox)
// with an idempotency key derived from its id, so a second run sends the same requests. The
// local file is only read.
//
//   DailyImportOutcome out = ImportStoreDailyToOstrel(ctx, store, backend);
//   if (out.error) ...   // out.result holds the counts so far
//
// Failed entries carry fixed texts by error class, never the raw error. An authentication or
// misconfiguration failure ends the import (the counts show it, no error is answered); other
// failures only fail their entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "longmemory/daily_outbox.h"
#include "longmemory/entry.h"

namespace orvello::longmemory {

class OstrelHTTPDailyBackend;
class Store;

inline constexpr std::string_view kDailyImportKind = "daily_import";
inline constexpr std::string_view kDailyImportSession = "orvello-local-daily-import";
inline constexpr std::string_view kDailyImportMissingID = "<missing-id>";

struct DailyImportFailure {
  std::string id;     // trimmed
  std::string error;  // one of the fixed texts of SanitizeImportError
};

struct DailyImportResult {
  int64_t scanned = 0;
  int64_t imported = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  // The store's messages about unreadable lines, then "<id>: <reason>" per skipped entry.
  std::vector<std::string> diagnostics;
  std::vector<std::string> imported_ids;
  std::vector<std::string> skipped_ids;  // "<missing-id>" for a blank id
  std::vector<DailyImportFailure> failures;
};
// Keys scanned, imported, skipped, failed, then diagnostics, imported_ids, skipped_ids and
// failures, each left out when empty.
void WriteJson(json::Writer& w, const DailyImportResult& v);

// The result and, when the import could not start or was cancelled, the error; a cancelled
// import keeps the counts so far.
struct DailyImportOutcome {
  DailyImportResult result;
  std::optional<Error> error;
};

// Imports the DAILY entries of the store's namespace with the backend. Errors: the context's,
// "long memory store is not configured", "ostrel daily backend is not configured", the
// store's read error.
DailyImportOutcome ImportStoreDailyToOstrel(const ContextPtr& ctx,
                                            const std::shared_ptr<Store>& store,
                                            const std::shared_ptr<OstrelHTTPDailyBackend>& backend);

// What the checks make of an entry: the normalised entry when accepted, else the reason.
struct DailyImportEntryCheck {
  Entry entry;
  bool accepted = false;
  std::string reason;  // "missing id", "not a daily entry", "status is <s>", the text check's
};
// id trimmed and required; kind "" or "daily" and status "" or "active" (set to those); the
// text through SanitizeText; namespace "default", importance 5 and confidence 0.8 when unset.
DailyImportEntryCheck NormalizeDailyImportEntry(Entry entry);

// The add job of an accepted entry (never stored): job id "daily_import_" + ShortImportDigest
// of "<namespace>|<id>", idempotency key "orvello:daily-import:<id>", one candidate and the
// 19 keys of import metadata; created at the entry's event time.
DailyOutboxJob NewDailyImportJob(const Entry& entry);

// The first 16 hex digits of the SHA-256 of text.
std::string ShortImportDigest(std::string_view text);
// The fixed user-facing text of an import failure, by the error's class.
std::string SanitizeImportError(const Error& err);
// The first text that is not blank, trimmed; "" when none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);
// The trimmed id, or "<missing-id>".
std::string ImportEntryID(const Entry& entry);

}  // namespace orvello::longmemory
