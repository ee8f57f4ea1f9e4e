// The long-term memory record and the requests that write and change it.
//
// An Entry is one memory: a USER or SOUL fact (kept in USER.md / SOUL.md) or a DAILY episode
// (one JSON line of daily/memories.jsonl). Entries handed out by the store are copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace orvello::longmemory {

// Kinds. Searches also take "all".
inline constexpr std::string_view kKindUser = "user";
inline constexpr std::string_view kKindSoul = "soul";
inline constexpr std::string_view kKindDaily = "daily";
inline constexpr std::string_view kKindAll = "all";

// Statuses: in force, superseded by a correction, forgotten.
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusInvalid = "invalid";
inline constexpr std::string_view kStatusDeleted = "deleted";

// Forget modes: "hard" also replaces the text with kForgottenText; any other mode only marks
// the entry deleted.
inline constexpr std::string_view kForgetHard = "hard";
inline constexpr std::string_view kForgottenText = "[forgotten]";

// Defaults of a new entry.
inline constexpr int kDefaultImportance = 5;
inline constexpr double kDefaultConfidence = 0.8;
inline constexpr std::string_view kDefaultSource = "user";

struct Entry {
  std::string id;
  std::string namespace_;  // JSON key "namespace"
  std::string kind;
  std::string text;
  std::string date;    // YYYY-MM-DD (UTC day of creation); left out when empty
  ZonedTime event_at;  // in the zone the caller gave it
  Time created_at;
  Time updated_at;
  std::vector<std::string> tags;
  std::vector<std::string> entities;
  int importance = 0;
  double confidence = 0;
  std::string source;
  std::string source_session_id;
  std::string source_turn_id;
  std::string status;
  std::vector<std::string> replaces;
  std::string replaced_by;
  int64_t recall_count = 0;
  Time last_recalled_at;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The DAILY line form: compact, keys in the order above; event_at and last_recalled_at are
// always written (the zero time as 0001-01-01T00:00:00Z).
void WriteJson(json::Writer& w, const Entry& e);
void ReadJson(json::ObjectReader& r, Entry& out);

// Reads an RFC 3339 member keeping its offset; a text that is not RFC 3339 records a decode
// error.
bool ReadZonedTime(json::ObjectReader& r, std::string_view key, ZonedTime& out);

struct WriteRequest {
  std::string kind;
  std::string text;
  int importance = 0;     // 0: the default
  double confidence = 0;  // 0: the default
  std::vector<std::string> tags;
  std::vector<std::string> entities;
  ZonedTime event_at;  // zero: none
  std::string source;
  std::string source_session_id;
  std::string source_turn_id;
  std::vector<std::string> replaces;

  friend bool operator==(const WriteRequest&, const WriteRequest&) = default;
};

// Empty texts and zero numbers leave a value as it is; an absent list leaves it, a present
// but empty one clears it. `reason` is accepted and not stored.
struct UpdateRequest {
  std::string id;
  std::string text;
  std::string status;
  int importance = 0;
  double confidence = 0;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> entities;
  std::string reason;
  std::string replaced_by;
};

struct WriteResult {
  Entry entry;
  bool duplicate = false;             // the text was stored already; nothing was written
  std::vector<std::string> replaced;  // ids the new entry supersedes; left out when empty
};

void WriteJson(json::Writer& w, const WriteResult& r);

// Each value trimmed; empty values dropped; later values equal to an earlier one apart from
// letter case dropped; the first form kept, in input order.
std::vector<std::string> CleanStrings(const std::vector<std::string>& values);
// Whether one of the entry's tags equals tag, both trimmed and lower-cased.
bool HasTag(std::string_view tag, const Entry& e);
// event_at, else created_at (zero when neither is set).
Time EventTime(const Entry& e);

// The values joined by sep.
std::string JoinStrings(const std::vector<std::string>& values, std::string_view sep);

// The UTC day of t as YYYY-MM-DD.
std::string DayText(Time t);

int ClampInt(int value, int low, int high);
double ClampFloat(double value, double low, double high);

}  // namespace orvello::longmemory
