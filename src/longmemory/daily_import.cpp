/*
 * Turns each DAILY entry the store loads into an immediate add request to Ostrel and tallies the
 * outcome. ImportStoreDailyToOstrel checks the context, store and backend, loads the entries once,
 * and passes each one through NormalizeDailyImportEntry. Accepted entries go to
 * OstrelHTTPDailyBackend::ImportDailyEntry, which checks the entry again, builds the job with
 * NewDailyImportJob and sends it with SendDailyAdd. The job's metadata records the accepted
 * entry's fields under "old_" keys, each value already written as JSON text. Failures are reported
 * with SanitizeImportError's fixed texts, and an authentication or misconfiguration error stops
 * the loop.
 */
#include "longmemory/daily_import.h"

#include <utility>

#include "base/hash.h"
#include "base/text.h"
#include "longmemory/ostrel_backend.h"
#include "longmemory/ostrel_errors.h"
#include "longmemory/sanitize.h"
#include "longmemory/store.h"

namespace orvello::longmemory {
namespace {

// Shared by every import job; the prefix plus the entry id makes the idempotency key, so running
// the import again repeats the same key for the same entry.
constexpr std::string_view kImportChannel = "migration";
constexpr std::string_view kImportSource = "local_daily_import";
constexpr std::string_view kImportKeyPrefix = "orvello:daily-import:";

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// A list of texts as JSON; null when empty.
std::string ListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return "null";
  std::string out = "[";
  for (const std::string& s : list) {
    // out holds only "[" until the first element is added, and a quoted string is at least two
    // characters, so size > 1 puts a comma before every element but the first.
    if (out.size() > 1) out += ",";
    out += json::QuoteString(s);
  }
  return out + "]";
}

// When FormatDouble fails, "0" is written so the metadata key is still present.
std::string Number(double v) {
  Result<std::string> out = json::FormatDouble(v);
  return out ? *out : "0";
}

// The entry's event time: event_at, else created_at, else now (UTC).
ZonedTime ImportEventTime(const Entry& entry) {
  if (!entry.event_at.IsZero()) return entry.event_at;
  if (!entry.created_at.IsZero()) return ZonedTime{entry.created_at, 0};
  return ZonedTime{Now(), 0};
}

}  // namespace

// The four counts are written even when zero, as the empty-file test expects.
void WriteJson(json::Writer& w, const DailyImportResult& v) {
  w.BeginObject()
      .Field("scanned", v.scanned)
      .Field("imported", v.imported)
      .Field("skipped", v.skipped)
      .Field("failed", v.failed)
      .FieldOmitEmpty("diagnostics", v.diagnostics)
      .FieldOmitEmpty("imported_ids", v.imported_ids)
      .FieldOmitEmpty("skipped_ids", v.skipped_ids);
  // failures has no FieldOmitEmpty form here because each item is an {id, error} object, so it is
  // written by hand and left out when empty.
  if (!v.failures.empty()) {
    w.Key("failures").BeginArray();
    for (const DailyImportFailure& f : v.failures) {
      w.BeginObject().Field("id", f.id).Field("error", f.error).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

std::string ShortImportDigest(std::string_view text) { return Sha256Hex(text).substr(0, 16); }

// Checked in order auth, retryable, misconfigured; any other error maps to the generic text, so no
// message from the server or the error itself reaches the result.
std::string SanitizeImportError(const Error& err) {
  if (Is(err, ErrOstrelAuth)) {
    return "Ostrel rejected the token. Check ostrel_token or ostrel_token_file.";
  }
  if (Is(err, ErrOstrelRetryable)) return "Ostrel request failed and can be retried.";
  if (Is(err, ErrOstrelMisconfigured)) return "Ostrel import request is misconfigured.";
  return "daily import failed.";
}

// Returns a copy because the trimmed view points into the caller's strings.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (std::string_view trimmed = text::TrimSpace(t); !trimmed.empty()) {
      return std::string(trimmed);
    }
  }
  return "";
}

// Used only for skipped entries, whose id may be blank.
std::string ImportEntryID(const Entry& entry) {
  std::string id = Trimmed(entry.id);
  return id.empty() ? std::string(kDailyImportMissingID) : id;
}

// Takes the entry by value so the caller's copy stays untouched; the first failing check sets the
// reason, and a refused entry comes back with its id trimmed and its other fields as given.
DailyImportEntryCheck NormalizeDailyImportEntry(Entry entry) {
  DailyImportEntryCheck out;
  entry.id = Trimmed(entry.id);
  if (entry.id.empty()) {
    out.reason = "missing id";
  } else if (!entry.kind.empty() && entry.kind != kKindDaily) {
    out.reason = "not a daily entry";
  } else if (!entry.status.empty() && entry.status != kStatusActive) {
    out.reason = "status is " + entry.status;
  } else if (Result<std::string> clean = SanitizeText(entry.text); !clean) {
    out.reason = clean.error().Message();
  } else {
    entry.text = std::move(*clean);
    entry.kind = kKindDaily;
    entry.status = kStatusActive;
    if (text::TrimSpace(entry.namespace_).empty()) entry.namespace_ = "default";
    // Zero or negative counts as unset, so importance 0 and confidence 0 become 5 and 0.8, as the
    // golden body's old_importance and old_confidence show.
    if (entry.importance <= 0) entry.importance = 5;
    if (entry.confidence <= 0) entry.confidence = 0.8;
    out.accepted = true;
  }
  out.entry = std::move(entry);
  return out;
}

// Expects an entry that NormalizeDailyImportEntry accepted; the fields are read as they stand,
// without further checks.
DailyOutboxJob NewDailyImportJob(const Entry& entry) {
  const ZonedTime event = ImportEventTime(entry);
  const std::string key = std::string(kImportKeyPrefix) + entry.id;

  DailyOutboxJob job;
  // Hashing namespace and id means the same entry always gets the same job id.
  job.job_id = "daily_import_" + ShortImportDigest(entry.namespace_ + "|" + entry.id);
  job.kind = kDailyImportKind;
  job.idempotency_key = key;
  // FirstNonEmpty trims, so "  s9 " becomes "s9"; the candidate below keeps the raw
  // source_session_id, which stays "" when only the fallback is used.
  job.session_id = FirstNonEmpty({entry.source_session_id, kDailyImportSession});
  job.turn_id = entry.source_turn_id;
  job.channel = kImportChannel;
  job.user_message = entry.text;
  // The candidate carries the resolved event time, not the entry's raw event_at.
  job.candidates.push_back({.kind = std::string(kKindDaily),
                            .text = entry.text,
                            .importance = entry.importance,
                            .confidence = entry.confidence,
                            .tags = entry.tags,
                            .entities = entry.entities,
                            .event_at = event,
                            .source = std::string(kImportSource),
                            .source_session_id = entry.source_session_id,
                            .source_turn_id = entry.source_turn_id});

  // Values are JSON text: strings go through QuoteString, numbers and lists are written raw, and
  // "true" is a bare literal, giving orvello_imported:true in the body.
  types::JsonMap& m = job.source_metadata;
  m["orvello_imported"] = "true";
  m["orvello_import_source"] = json::QuoteString("local_daily_jsonl");
  m["old_memory_id"] = json::QuoteString(entry.id);
  m["old_namespace"] = json::QuoteString(entry.namespace_);
  m["old_status"] = json::QuoteString(entry.status);
  m["old_importance"] = std::to_string(entry.importance);
  m["old_confidence"] = Number(entry.confidence);
  m["old_tags"] = ListOrNull(entry.tags);
  m["old_entities"] = ListOrNull(entry.entities);
  m["old_created_at"] = json::QuoteString(FormatRFC3339Nano(entry.created_at));
  m["old_updated_at"] = json::QuoteString(FormatRFC3339Nano(entry.updated_at));
  // The resolved event time, so an entry without event_at records created_at or now here.
  m["old_event_at"] = json::QuoteString(FormatRFC3339Nano(event));
  m["old_source_session_id"] = json::QuoteString(entry.source_session_id);
  m["old_source_turn_id"] = json::QuoteString(entry.source_turn_id);
  m["old_replaced_by"] = json::QuoteString(entry.replaced_by);
  m["old_replaces"] = ListOrNull(entry.replaces);
  m["old_recall_count"] = std::to_string(entry.recall_count);
  m["old_last_recalled_at"] = json::QuoteString(FormatRFC3339Nano(entry.last_recalled_at));
  m["import_idempotency_key"] = json::QuoteString(key);

  // Created, updated and first attempt all take the event time, which is also passed to the
  // normaliser; for 10:00+02:00 that is 08:00 UTC.
  job.created_at = event.time;
  job.updated_at = event.time;
  job.next_attempt_at = event.time;
  return NormalizeDailyOutboxJob(std::move(job), event.time);
}

Result<DailyAddResponse> OstrelHTTPDailyBackend::ImportDailyEntry(const ContextPtr& ctx,
                                                                  const Entry& entry) {
  // Checked again so a direct call with an unchecked entry is refused as misconfigured, which the
  // import loop treats as a reason to stop.
  DailyImportEntryCheck check = NormalizeDailyImportEntry(entry);
  if (!check.accepted) {
    return Fail(OstrelError(ErrOstrelMisconfigured, "skip daily import: " + check.reason));
  }
  Result<std::string> answer = SendDailyAdd(ctx, NewDailyImportJob(check.entry));
  if (!answer) return Fail(answer.error());
  DailyAddResponse out;
  // An empty body leaves the default response; a body that fails to decode clears decisions; raw
  // always keeps the body as received.
  if (!answer->empty()) {
    if (Status s = json::DecodeInto(*answer, out); !s) out.decisions.clear();
  }
  out.raw = std::move(*answer);
  return out;
}

DailyImportOutcome ImportStoreDailyToOstrel(const ContextPtr& ctx,
                                            const std::shared_ptr<Store>& store,
                                            const std::shared_ptr<OstrelHTTPDailyBackend>& backend) {
  DailyImportOutcome out;
  // Cancellation is checked before the store and backend, so a cancelled context reports its own
  // error even when both are null.
  if (std::optional<Error> err = ctx->Err()) {
    out.error = *err;
    return out;
  }
  if (store == nullptr) {
    out.error = Error(std::string(kErrNotConfigured));
    return out;
  }
  if (backend == nullptr) {
    out.error = Error("ostrel daily backend is not configured");
    return out;
  }
  // Entries are loaded once; the store's warnings about unreadable lines go first in diagnostics,
  // ahead of the skip reasons added below.
  DailyLoad load = store->LoadDaily(ctx);
  if (load.error) {
    out.error = *load.error;
    return out;
  }
  DailyImportResult& r = out.result;
  r.diagnostics = std::move(load.warnings);
  for (const Entry& entry : load.entries) {
    // Checked before each entry, so an entry already sent is counted and the next turn returns the
    // error with the counts so far.
    if (std::optional<Error> err = ctx->Err()) {
      out.error = *err;
      return out;
    }
    ++r.scanned;
    DailyImportEntryCheck check = NormalizeDailyImportEntry(entry);
    if (!check.accepted) {
      ++r.skipped;
      // Taken from the unnormalised entry, so a blank id shows as "<missing-id>".
      const std::string id = ImportEntryID(entry);
      r.skipped_ids.push_back(id);
      r.diagnostics.push_back(id + ": " + check.reason);
      continue;
    }
    Result<DailyAddResponse> sent = backend->ImportDailyEntry(ctx, check.entry);
    if (sent) {
      ++r.imported;
      r.imported_ids.push_back(check.entry.id);
      continue;
    }
    ++r.failed;
    r.failures.push_back({check.entry.id, SanitizeImportError(sent.error())});
    // Leaves without setting an error, so the later entries are neither scanned nor counted.
    if (Is(sent.error(), ErrOstrelAuth) || Is(sent.error(), ErrOstrelMisconfigured)) break;
  }
  return out;
}

}  // namespace orvello::longmemory
