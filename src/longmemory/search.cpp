/*
 * Ranks memory entries for a query. Store::Search reads the profile entries (USER, SOUL) first.
 * Then, holding the store mutex and a lock on the DAILY file, it syncs the cached lexical index of
 * DAILY entries and filters both kinds into one candidate set, whose size and total length feed
 * shared BM25 statistics. DAILY entries are scored through the index postings; profile entries are
 * tokenized on the spot. Raw scores are divided by the best, blended with importance, recency,
 * recall count and trust, and the top ones are copied out before the locks are dropped and, on
 * request, the DAILY recall counts are written.
 */
#include "longmemory/search.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "longmemory/daily_file.h"
#include "longmemory/store.h"
#include "longmemory/tokenize.h"

namespace orvello::longmemory {
namespace {

// Added to the raw relevance for each matching tag or entity token, before normalisation.
constexpr double kTagBoost = 0.15;

// Always positive because of the 1 +, so a token found in every document still adds a little.
// Example: n 3 and df 2 give ln(1 + 1.5 / 2.5) = ln 1.6.
double Idf(size_t n, size_t df) {
  return std::log(1 + (static_cast<double>(n) - static_cast<double>(df) + 0.5) /
                          (static_cast<double>(df) + 0.5));
}

// k1 is 1.2 and b is 0.75; 2.2 is k1 + 1. Example with tf 2, length 2 and avgdl 8/3: idf × 4.4 /
// (2 + 1.2 × 0.8125) = idf × 1.479.
double Bm25Term(double idf, double tf, double length, double avgdl) {
  return idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * length / avgdl));
}

// An entry without a status counts as active; any other status keeps it out of the search
// candidates.
bool Searchable(const Entry& e) { return e.status.empty() || e.status == kStatusActive; }

// The profile candidates of one search, tokenized on the spot (the files are small).
struct ProfileDoc {
  // Points into profile_entries of the same Search call, which outlives it.
  const Entry* entry;
  // Token counts of the entry's text, tags and entities; length is their sum.
  std::unordered_map<std::string, int> counts;
  size_t length = 0;
};

struct Candidate {
  // raw is the summed BM25 plus the tag boost; score is the blend after raw is divided by the best
  // raw.
  double raw = 0;
  double score = 0;
  // Filled only after filtering, for tie-breaking.
  Time event;
  size_t order = 0;  // DAILY entries first, in file order, then USER, then SOUL
  // Points into the DAILY cache or into profile_entries; both are held until the results are
  // copied.
  const Entry* entry = nullptr;
};

}  // namespace

// The weights sum to 1 for a valid entry. Example from the golden test: relevance 1, importance
// 0.5, recency 1, access 0 and trust 0.9 give 0.5 + 0.125 + 0.1 + 0 + 0.045 = 0.77.
double BlendScore(double relevance, const Entry& e, Time at,
                  std::map<std::string, double>* breakdown) {
  // 0 reads as the default importance; other values are clamped to 1..10, so -2 gives 0.1 and 12
  // gives 1.0.
  const int importance = e.importance == 0 ? kDefaultImportance : ClampInt(e.importance, 1, 10);
  const double importance_part = importance / 10.0;
  const double recency = RecencyScore(at, e);
  const double access = AccessStrength(e.recall_count);
  const double trust = SourceTrust(e.source);
  // Search drops non-searchable entries before blending, so there this part is always 0.
  const double invalid = Searchable(e) ? 0 : 1;
  // insert_or_assign overwrites these six keys and leaves any others in place.
  if (breakdown != nullptr) {
    breakdown->insert_or_assign("relevance", relevance);
    breakdown->insert_or_assign("importance", importance_part);
    breakdown->insert_or_assign("event_recency", recency);
    breakdown->insert_or_assign("access_strength", access);
    breakdown->insert_or_assign("source_trust", trust);
    breakdown->insert_or_assign("invalid_or_conflict", invalid);
  }
  return 0.5 * relevance + 0.25 * importance_part + 0.1 * recency + 0.1 * access + 0.05 * trust -
         0.3 * invalid;
}

// The breakdown is a std::map, so its keys come out sorted.
void WriteJson(json::Writer& w, const SearchResult& r) {
  w.BeginObject().Key("entry");
  WriteJson(w, r.entry);
  w.Field("score", r.score);
  if (!r.breakdown.empty()) {
    w.Key("score_breakdown").BeginObject();
    for (const auto& [key, value] : r.breakdown) w.Field(key, value);
    w.EndObject();
  }
  w.EndObject();
}

std::vector<std::string> EntryTokens(const Entry& e) {
  // Tags and entities are appended after the text with single spaces, so their tokens count in
  // both term frequency and document length.
  std::string joined = e.text;
  for (const auto* list : {&e.tags, &e.entities}) {
    for (const std::string& t : *list) joined.append(" ").append(t);
  }
  return Tokenize(joined);
}

double Bm25Score(const std::vector<std::string>& distinct_query_tokens,
                 const std::unordered_map<std::string, int>& token_counts, size_t doc_length,
                 const std::unordered_map<std::string, int>& document_frequencies, size_t n,
                 double avg_doc_length) {
  // An empty document has no tokens to match, so it scores 0 at once.
  if (doc_length == 0) return 0;
  double score = 0;
  // Each query token counts once, however often it appears in the query.
  for (const std::string& t : distinct_query_tokens) {
    auto tf = token_counts.find(t);
    if (tf == token_counts.end() || tf->second <= 0) continue;
    auto df = document_frequencies.find(t);
    // A token missing from the frequencies is taken as df 0, which gives the largest idf.
    const size_t d = df == document_frequencies.end() ? 0 : static_cast<size_t>(df->second);
    score += Bm25Term(Idf(n, d), tf->second, static_cast<double>(doc_length), avg_doc_length);
  }
  return score;
}

double TagEntityBoost(const std::unordered_set<std::string>& query_tokens, const Entry& e) {
  if (query_tokens.empty()) return 0;
  double boost = 0;
  for (const auto* list : {&e.tags, &e.entities}) {
    for (const std::string& t : *list) {
      // Each tag and entity is tokenized alone, so a query token found in two tags, or twice in
      // one, adds 0.15 each time.
      ForEachToken(t, [&](std::string_view token) {
        if (query_tokens.contains(std::string(token))) boost += kTagBoost;
      });
    }
  }
  return boost;
}

double RecencyScore(Time at, const Entry& e) {
  // As the tests show, EventTime falls back to the creation time when there is no event; a zero
  // time means neither is known.
  const Time event = EventTime(e);
  if (event.IsZero()) return 0.5;
  // Hours from the event to at, divided by 24, so an age of 45 days gives 0.5 and 90 days gives
  // 0.25.
  double days = std::chrono::duration<double, std::ratio<3600>>(at.Sub(event)).count() / 24;
  // Events in the future count as age 0, which gives recency 1.
  if (days < 0) days = 0;
  return std::pow(0.5, days / 45);
}

double SourceTrust(std::string_view source) {
  // Trimmed and lower-cased, so " Manual " scores 1.0.
  const std::string s = text::ToLower(text::TrimSpace(source));
  if (s == "manual" || s == "explicit") return 1.0;
  if (s == "user") return 0.9;
  if (s == "tool") return 0.65;
  if (s == "assistant") return 0.45;
  return 0.6;
}

double AccessStrength(int64_t recall_count) {
  // 10 recalls reach ln 11 / ln 11 = 1, and min caps anything above that; 3 recalls give ln 4 / ln
  // 11 ≈ 0.578.
  return std::min(1.0, std::log1p(static_cast<double>(recall_count)) / std::log(11.0));
}

// Returns the entries of a kind without ranking and without any status filter. For "all" the order
// is DAILY in file order, then USER, then SOUL. An unknown kind matches no branch and gives an
// empty list.
Result<std::vector<Entry>> Store::SearchEntries(const ContextPtr& ctx, std::string_view kind) {
  if (kind.empty()) kind = kKindDaily;
  const bool all = kind == kKindAll;
  std::vector<Entry> out;
  if (kind == kKindDaily || all) {
    DailyLoad loaded = LoadDaily(ctx);
    // A DAILY load error fails the whole call, even for "all".
    if (loaded.error) return Fail(*loaded.error);
    out = std::move(loaded.entries);
  }
  for (std::string_view profile : {kKindUser, kKindSoul}) {
    if (kind != profile && !all) continue;
    Result<std::vector<Entry>> entries = ProfileEntries(ctx, profile);
    // A failing profile read discards whatever was already collected.
    if (!entries) return Fail(entries.error());
    std::move(entries->begin(), entries->end(), std::back_inserter(out));
  }
  return out;
}

SearchOutcome Store::Search(const ContextPtr& ctx, const SearchRequest& request) {
  SearchOutcome out;
  // A cancelled context fails before any file is read.
  if (auto err = ctx->Err()) {
    out.error = *err;
    return out;
  }
  // A top_k below 1 falls back to 6; one above 20 is capped at 20.
  const int top_k = request.top_k < 1 ? kDefaultTopK : std::min(request.top_k, kMaxTopK);
  const Time at = request.now.IsZero() ? clock_->Now() : request.now;

  // The query's distinct tokens, in query order.
  std::vector<std::string> query;
  std::unordered_set<std::string> query_set;
  ForEachToken(request.query, [&](std::string_view t) {
    // Only the first occurrence of a token is kept, so query order is preserved without repeats.
    if (query_set.emplace(t).second) query.emplace_back(t);
  });
  // A query with no tokens, such as one made only of punctuation, returns no results without
  // touching any file.
  if (query.empty()) return out;

  const std::string_view kind = request.kind.empty() ? kKindDaily : std::string_view(request.kind);
  const bool all = kind == kKindAll;
  const bool want_daily = kind == kKindDaily || all;
  // The kind is compared exactly, so "Daily" or an unknown kind returns nothing.
  if (!want_daily && kind != kKindUser && kind != kKindSoul) return out;

  const std::unordered_set<std::string> excluded(request.exclude_ids.begin(),
                                                 request.exclude_ids.end());
  auto eligible = [&](const Entry& e) {
    // min_confidence applies only with for_injection; an entry at 0.59 is then dropped for a
    // minimum of 0.6.
    return Searchable(e) && !(request.for_injection && request.min_confidence > e.confidence);
  };

  // Profile candidates; a read failure counts after the DAILY one.
  std::vector<Entry> profile_entries;
  std::optional<Error> profile_error;
  // Profiles are read before the locks are taken. After the first failure no further profile is
  // read, and the error waits until DAILY errors have been checked.
  for (std::string_view profile : {kKindUser, kKindSoul}) {
    if ((kind != profile && !all) || profile_error) continue;
    Result<std::vector<Entry>> entries = ProfileEntries(ctx, profile);
    if (!entries) {
      profile_error = entries.error();
      continue;
    }
    std::move(entries->begin(), entries->end(), std::back_inserter(profile_entries));
  }

  Result<std::string> daily_path = DailyPath();
  // The path only matters when DAILY is searched.
  if (want_daily && !daily_path) {
    out.error = daily_path.error();
    return out;
  }
  // The mutex is taken first and the file lock second; both stay held while candidates point into
  // the DAILY cache.
  std::unique_lock lock(mu_, std::defer_lock);
  std::optional<Result<internal::FileLock>> flock;
  internal::DailyState& daily = *daily_;
  std::vector<uint8_t> daily_ok;  // per DAILY entry: a candidate
  size_t n = 0;
  double total_length = 0;
  if (want_daily) {
    lock.lock();
    // Kept in an optional so it exists only for DAILY searches and can be reset before the access
    // update.
    flock.emplace(LockDaily(*daily_path, false));
    if (!*flock) {
      out.error = flock->error();
      return out;
    }
    // A load error kept in the shared state is reported as is.
    if (daily.error) {
      out.error = *daily.error;
      return out;
    }
    const std::vector<Entry>& entries = *daily.entries;
    // Brings the index in line with the cached entries before its postings are used; the reload
    // test checks that the result equals a fresh read.
    daily.index.Sync(entries, daily.content_version, daily.reused, daily.reused_from);
    daily_ok.resize(entries.size());
    // daily_ok also serves as the per-document filter for the postings and tag boosts below.
    for (size_t i = 0; i < entries.size(); ++i) daily_ok[i] = eligible(entries[i]);
    for (const std::string& id : excluded) {
      // DocsOf can give several documents for one id, as with a line repeated in the file, and all
      // of them are dropped.
      for (uint32_t doc : daily.index.DocsOf(entries, id)) daily_ok[doc] = 0;
    }
    // Only eligible documents count toward n and the total length. Profile documents are added to
    // the same sums, so DAILY and profile scores share one idf and one average length.
    for (size_t i = 0; i < daily_ok.size(); ++i) {
      if (!daily_ok[i]) continue;
      ++n;
      total_length += daily.index.Length(i);
    }
  }
  // Reported only after DAILY errors, so a broken DAILY file takes precedence over a broken
  // profile.
  if (profile_error) {
    out.error = *profile_error;
    return out;
  }

  std::vector<ProfileDoc> profile;
  for (const Entry& e : profile_entries) {
    // The same eligibility and exclusion rules as for DAILY entries.
    if (!eligible(e) || excluded.contains(e.id)) continue;
    ProfileDoc d{&e, {}, 0};
    for (const std::string& t : EntryTokens(e)) {
      ++d.counts[t];
      ++d.length;
    }
    ++n;
    total_length += static_cast<double>(d.length);
    profile.push_back(std::move(d));
  }
  // No eligible document of any kind gives no results and no error.
  if (n == 0) return out;
  // Guards the division when every eligible document is empty.
  const double avgdl = total_length == 0 ? 1 : total_length / static_cast<double>(n);

  // BM25, token by token; DAILY sums land in `raw`, indexed by entry.
  std::vector<double> raw(daily_ok.size(), 0.0);
  std::vector<uint32_t> touched;
  std::vector<uint32_t> query_ids;
  std::unordered_map<std::string, int> dfs;
  // df sums the eligible DAILY postings and the profile documents that hold the token. It is saved
  // in dfs so the profile scores below use the same value.
  for (const std::string& t : query) {
    size_t df = 0;
    const uint32_t id = want_daily ? daily.index.Find(t) : internal::LexicalIndex::kNoToken;
    if (id != internal::LexicalIndex::kNoToken) {
      query_ids.push_back(id);
      for (const internal::Posting& p : daily.index.PostingsOf(id)) df += daily_ok[p.doc];
    }
    for (const ProfileDoc& d : profile) df += d.counts.contains(t) ? 1 : 0;
    dfs[t] = static_cast<int>(df);
    // A token that no eligible candidate holds adds nothing to any score.
    if (df == 0) continue;
    const double idf = Idf(n, df);
    if (id != internal::LexicalIndex::kNoToken) {
      for (const internal::Posting& p : daily.index.PostingsOf(id)) {
        if (!daily_ok[p.doc]) continue;
        // A raw of zero marks a document not yet seen; each addition is positive, so a document
        // enters touched only once.
        if (raw[p.doc] == 0) touched.push_back(p.doc);
        raw[p.doc] += Bm25Term(idf, p.tf, daily.index.Length(p.doc), avgdl);
      }
    }
  }
  std::vector<Candidate> candidates;
  candidates.reserve(touched.size() + profile.size());
  // touched was filled in token order; sorting restores file order, which the tie-break relies on.
  std::sort(touched.begin(), touched.end());
  for (uint32_t doc : touched) {
    double boost = 0;
    // Each tag token of the document that is also a query token adds 0.15.
    for (uint32_t t : daily.index.TagTokens(doc)) {
      if (std::find(query_ids.begin(), query_ids.end(), t) != query_ids.end()) boost += kTagBoost;
    }
    // order is the document index, so DAILY candidates rank by file position on full ties.
    candidates.push_back({raw[doc] + boost, 0, {}, doc, &(*daily.entries)[doc]});
  }
  // Profile BM25 with the shared statistics.
  for (size_t i = 0; i < profile.size(); ++i) {
    const ProfileDoc& d = profile[i];
    const double r =
        Bm25Score(query, d.counts, d.length, dfs, n, avgdl) + TagEntityBoost(query_set, *d.entry);
    // Profile orders start after the last DAILY index, which keeps USER before SOUL and both after
    // DAILY.
    candidates.push_back({r, 0, {}, daily_ok.size() + i, d.entry});
  }
  // Drops profile candidates with no matching token; DAILY ones entered touched only with a
  // positive sum.
  std::erase_if(candidates, [](const Candidate& c) { return c.raw <= 0; });
  if (candidates.empty()) return out;

  // best is positive after the erase, so the division below cannot be by zero.
  double best = 0;
  for (const Candidate& c : candidates) best = std::max(best, c.raw);
  for (Candidate& c : candidates) {
    // Normalised so the best candidate has relevance 1. In the golden test, "tabs tabs" gets 1 and
    // "prefers tabs over spaces" gets 0.561.
    c.score = BlendScore(c.raw / best, *c.entry, at);
    c.event = EventTime(*c.entry);
  }
  // Higher score first, then the later event, then the lower order.
  auto better = [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.event != b.event) return a.event > b.event;
    return a.order < b.order;
  };
  const size_t keep = std::min(candidates.size(), static_cast<size_t>(top_k));
  // Only the first keep positions are sorted; the rest are cut off.
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(keep),
                    candidates.end(), better);
  candidates.resize(keep);
  for (const Candidate& c : candidates) {
    SearchResult r{*c.entry, 0, {}};
    // Recomputed with the breakdown for the kept results only; the inputs are the same, so the
    // score matches the one used for ranking.
    r.score = BlendScore(c.raw / best, r.entry, at, &r.breakdown);
    out.results.push_back(std::move(r));
  }
  // The results are copies now, so the locks can be released before UpdateAccess.
  flock.reset();
  if (lock.owns_lock()) lock.unlock();

  // Only DAILY results are counted; USER and SOUL entries are never updated here.
  if (request.record_access) {
    std::vector<std::string> ids;
    for (const SearchResult& r : out.results) {
      if (r.entry.kind == kKindDaily) ids.push_back(r.entry.id);
    }
    if (!ids.empty()) {
      // On failure, the results are returned with the error and without the increments.
      if (Status s = UpdateAccess(ctx, ids, at); !s) {
        out.error = s.error();
        return out;
      }
      // The returned copies are updated to match what was written, so the caller sees the new
      // counts without a reload.
      for (SearchResult& r : out.results) {
        if (r.entry.kind != kKindDaily) continue;
        r.entry.recall_count += 1;
        r.entry.last_recalled_at = at;
        r.entry.updated_at = at;
      }
    }
  }
  return out;
}

}  // namespace orvello::longmemory
