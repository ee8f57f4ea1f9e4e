/*
 * Converts memory entries and write results to and from their JSON line form. It also supplies
 * small helpers for cleaning string lists, matching tags, picking an entry's event time,
 * formatting days and clamping numbers. Writing and reading use the same key names, so a field
 * added to one of WriteJson or ReadJson must be added to the other to survive a round trip.
 */
#include "longmemory/entry.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "base/text.h"
#include "types/json_fields.h"

namespace orvello::longmemory {
bool ReadZonedTime(json::ObjectReader& r, std::string_view key, ZonedTime& out) {
  std::string text;
  // When the member cannot be read, out is left unchanged.
  if (!r.Get(key, text)) return false;
  Result<ZonedTime> t = ParseRFC3339Zoned(text);
  if (!t) {
    // A present but malformed time is recorded on the reader, so the caller sees a decode error
    // rather than a silently zero time.
    r.SetError(t.error());
    return false;
  }
  out = *t;
  return true;
}

void WriteJson(json::Writer& w, const Entry& e) {
  w.BeginObject()
      .Field("id", e.id)
      .Field("namespace", e.namespace_)
      .Field("kind", e.kind)
      .Field("text", e.text)
      .FieldOmitEmpty("date", e.date)
      .Field("event_at", FormatRFC3339Nano(e.event_at))
      .Field("created_at", FormatRFC3339Nano(e.created_at))
      .Field("updated_at", FormatRFC3339Nano(e.updated_at))
      .FieldOmitEmpty("tags", e.tags)
      .FieldOmitEmpty("entities", e.entities)
      .Field("importance", e.importance)
      .Field("confidence", e.confidence)
      .FieldOmitEmpty("source", e.source)
      .FieldOmitEmpty("source_session_id", e.source_session_id)
      .FieldOmitEmpty("source_turn_id", e.source_turn_id)
      .Field("status", e.status)
      .FieldOmitEmpty("replaces", e.replaces)
      .FieldOmitEmpty("replaced_by", e.replaced_by)
      .FieldOmitEmpty("recall_count", e.recall_count)
      .Field("last_recalled_at", FormatRFC3339Nano(e.last_recalled_at))
      .EndObject();
}

// Return values are ignored. event_at goes through ReadZonedTime to keep its offset; the other
// times go through types::ReadTime.
void ReadJson(json::ObjectReader& r, Entry& out) {
  r.Get("id", out.id);
  r.Get("namespace", out.namespace_);
  r.Get("kind", out.kind);
  r.Get("text", out.text);
  r.Get("date", out.date);
  ReadZonedTime(r, "event_at", out.event_at);
  types::ReadTime(r, "created_at", out.created_at);
  types::ReadTime(r, "updated_at", out.updated_at);
  r.Get("tags", out.tags);
  r.Get("entities", out.entities);
  r.Get("importance", out.importance);
  r.Get("confidence", out.confidence);
  r.Get("source", out.source);
  r.Get("source_session_id", out.source_session_id);
  r.Get("source_turn_id", out.source_turn_id);
  r.Get("status", out.status);
  r.Get("replaces", out.replaces);
  r.Get("replaced_by", out.replaced_by);
  r.Get("recall_count", out.recall_count);
  types::ReadTime(r, "last_recalled_at", out.last_recalled_at);
}

void WriteJson(json::Writer& w, const WriteResult& r) {
  // The entry is nested under "entry" by writing the key and then the entry's own object. The
  // remaining fields go back on the outer object.
  w.BeginObject().Key("entry");
  WriteJson(w, r.entry);
  w.Field("duplicate", r.duplicate).FieldOmitEmpty("replaced", r.replaced).EndObject();
}

// Example: [" Go ", "go", "", "Rust"] gives ["Go", "Rust"]. "go" matches the lower-cased "go"
// already seen, and the blank is dropped.
std::vector<std::string> CleanStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& value : values) {
    std::string_view trimmed = text::TrimSpace(value);
    if (trimmed.empty()) continue;
    if (!seen.insert(text::ToLower(trimmed)).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

bool HasTag(std::string_view tag, const Entry& e) {
  // Tags are trimmed and lower-cased on every call, so stored tags need not be cleaned for this to
  // match.
  const std::string want = text::ToLower(text::TrimSpace(tag));
  return std::any_of(e.tags.begin(), e.tags.end(), [&want](const std::string& t) {
    return text::ToLower(text::TrimSpace(t)) == want;
  });
}

Time EventTime(const Entry& e) { return e.event_at.IsZero() ? e.created_at : e.event_at.time; }

std::string JoinStrings(const std::vector<std::string>& values, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(values[i]);
  }
  return out;
}

std::string DayText(Time t) {
  const CivilTime c = t.Civil();
  char buf[32];
  // The year is widened to long long for %lld. 32 bytes hold any such year plus the month and day.
  std::snprintf(buf, sizeof(buf), "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month,
                c.day);
  return buf;
}

// std::clamp requires that low not exceed high.
int ClampInt(int value, int low, int high) { return std::clamp(value, low, high); }

// A NaN fails both comparisons and is returned unchanged.
double ClampFloat(double value, double low, double high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}

}  // namespace orvello::longmemory
