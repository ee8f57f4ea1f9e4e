// Lexical search over the memory entries of one store: BM25 (k1 1.2, b 0.75) over the tokens
// of each entry's text, tags and entities, plus 0.15 for each query token among its tags and
// entities, normalised so the best match has relevance 1, then blended with importance,
// recency (half-life 45 days), recall count and source trust:
//
//   score = 0.5 relevance + 0.25 importance/10 + 0.1 event_recency + 0.1 access_strength
//           + 0.05 source_trust − 0.3 invalid_or_conflict
//
// Ties go to the later event, then to candidate order (DAILY in file order, USER, SOUL).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "longmemory/entry.h"

namespace orvello::longmemory {

inline constexpr int kDefaultTopK = 6;
inline constexpr int kMaxTopK = 20;

struct SearchRequest {
  std::string query;
  std::string kind;            // "daily" (also when empty), "user", "soul" or "all"
  int top_k = 0;               // below 1: 6; above 20: 20
  bool record_access = false;  // count the returned DAILY entries as recalled
  bool for_injection = false;  // only then is min_confidence applied
  double min_confidence = 0;
  std::vector<std::string> exclude_ids;
  Time now;  // zero: the store's clock
};

struct SearchResult {
  Entry entry;
  double score = 0;
  // "relevance", "importance", "event_recency", "access_strength", "source_trust",
  // "invalid_or_conflict".
  std::map<std::string, double> breakdown;
};

// {"entry":…,"score":…,"score_breakdown":{…}}; the breakdown left out when empty.
void WriteJson(json::Writer& w, const SearchResult& r);

// The results, best first, with the error of a failed access count when record_access was set
// (the results are then those without the count). Any other failure gives the error alone.
struct SearchOutcome {
  std::vector<SearchResult> results;
  std::optional<Error> error;
};

// The tokens of the entry's text, tags and entities joined by single spaces.
std::vector<std::string> EntryTokens(const Entry& e);

// The blend of a relevance with the entry's importance, recency at `at`, recall count and
// source trust (see the formula above); with `breakdown`, its six parts are put there
// ("relevance", "importance", "event_recency", "access_strength", "source_trust",
// "invalid_or_conflict"), other keys kept.
double BlendScore(double relevance, const Entry& e, Time at,
                  std::map<std::string, double>* breakdown = nullptr);

// BM25 of one candidate: the sum over the distinct query tokens it holds of
// idf × tf × 2.2 / (tf + 1.2 × (0.25 + 0.75 × |d| / avgdl)), idf = ln(1 + (N − df + 0.5) /
// (df + 0.5)).
double Bm25Score(const std::vector<std::string>& distinct_query_tokens,
                 const std::unordered_map<std::string, int>& token_counts, size_t doc_length,
                 const std::unordered_map<std::string, int>& document_frequencies, size_t n,
                 double avg_doc_length);
// 0.15 for every token of every tag and entity (each tokenized alone) among the query's.
double TagEntityBoost(const std::unordered_set<std::string>& query_tokens, const Entry& e);
// 0.5^(age in days / 45), the age from EventTime to at (negative counts as 0); 0.5 for an
// entry without any time.
double RecencyScore(Time at, const Entry& e);
// manual, explicit 1.0; user 0.9; tool 0.65; assistant 0.45; anything else 0.6 (trimmed,
// lower-cased).
double SourceTrust(std::string_view source);
// ln(1 + recall_count) / ln(11), at most 1.
double AccessStrength(int64_t recall_count);

}  // namespace orvello::longmemory
