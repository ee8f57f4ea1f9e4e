// Service::Search and its parts: the hybrid search over lexical, vector and graph rankings.

#include <algorithm>
#include <numeric>

#include "base/log.h"
#include "base/text.h"
#include "longmemory/service.h"
#include "longmemory/tokenize.h"

namespace orvello::longmemory {
namespace {

// The lexical and vector legs each ask for a pool of 4 × top_k hits, held between these bounds:
// top_k 3 gives 12, raised to 20; top_k 10 gives 40; top_k 30 gives 120, cut to 80.
constexpr int kMinPool = 20;
constexpr int kMaxPool = 80;

// Only entries with no status or the active status can be candidates; any other status keeps an
// entry out of every search.
bool Searchable(const Entry& e) { return e.status.empty() || e.status == kStatusActive; }

// The signals of one search, in the order the candidates were first seen.
class SignalTable {
 public:
  // Returns the signals for e, adding a fresh record at the end the first time its id is seen;
  // index_ keeps each id's position in signals_. The order of first sight is therefore the order
  // RankCandidates receives and keeps on ties. Adding may reallocate signals_, so a reference or
  // pointer from For or Find is good only until the next new id.
  CandidateSignals& For(const Entry& e) {
    auto [it, added] = index_.try_emplace(e.id, signals_.size());
    if (added) signals_.push_back({.entry = e});
    return signals_[it->second];
  }
  // Looks up an id without adding it; null when the id was never passed to For.
  CandidateSignals* Find(const std::string& id) {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &signals_[it->second];
  }
  const std::vector<CandidateSignals>& All() const { return signals_; }

 private:
  std::vector<CandidateSignals> signals_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace

// Lists the DAILY candidates in ascending position order, then the profile entries; GraphHits
// rebuilds the graph from this list in this order.
std::vector<Entry> SearchCandidates::Copy() const {
  std::vector<Entry> out;
  out.reserve(size());
  for (size_t i = 0; i < daily_positions.size(); ++i) out.push_back(Daily(i));
  out.insert(out.end(), profiles.begin(), profiles.end());
  return out;
}

// Reciprocal-rank fusion with the usual constant 60 and one-based positions: first place adds
// 1/61, second 1/62, so a candidate first in two lists sums 2/61.
double ReciprocalRank(size_t position) { return 1.0 / (60.0 + static_cast<double>(position)); }

// Builds the text that is embedded for an entry: its text, then every tag, then every entity,
// joined by single spaces, e.g. text "green tea" with tag "drink" gives "green tea drink".
std::string VectorText(const Entry& e) {
  std::string out = e.text;
  for (const auto* list : {&e.tags, &e.entities}) {
    for (const std::string& t : *list) out.append(" ").append(t);
  }
  return out;
}

// A missing store is an error. The hybrid path runs when the backend is hybrid or when the
// relationship index is on, even with a lexical backend; otherwise the store's own search answers
// alone.
SearchOutcome Service::Search(const ContextPtr& ctx, const SearchRequest& request) {
  if (store_ == nullptr) return {{}, Error(std::string(kServiceUnavailable.text))};
  if (cfg_.retrieval_backend == kRetrievalHybrid || cfg_.relationship_index) {
    return HybridSearch(ctx, request);
  }
  return store_->Search(ctx, request);
}

// Runs the store's lexical search, then the vector and graph legs, each adding a score and a
// reciprocal rank to one SignalTable, then ranks the table. Candidate filtering and the lexical
// leg must succeed; a failing vector leg only logs a warning, and a failing graph leg is passed
// over.
SearchOutcome Service::HybridSearch(const ContextPtr& ctx, const SearchRequest& request) {
  SearchOutcome out;
  // A context that already reports an error fails the search before any store work.
  if (auto err = ctx->Err()) {
    out.error = *err;
    return out;
  }
  const int top_k = request.top_k < 1 ? kDefaultTopK : std::min(request.top_k, kMaxTopK);
  const Time at = request.now.IsZero() ? Now() : request.now;
  bool has_token = false;
  // A query with no tokens, e.g. " ,. ", returns no results and no error.
  ForEachToken(request.query, [&](std::string_view) { has_token = true; });
  if (!has_token) return out;

  Result<SearchCandidates> candidates = FilteredSearchEntries(ctx, request);
  if (!candidates) {
    out.error = candidates.error();
    return out;
  }
  const int pool = std::clamp(4 * top_k, kMinPool, kMaxPool);

  // The lexical leg asks for the whole pool and must not count access itself: only the final top_k
  // results are counted, once, at the end.
  SearchRequest lexical_request = request;
  lexical_request.top_k = pool;
  lexical_request.record_access = false;
  SearchOutcome lexical = store_->Search(ctx, lexical_request);
  if (lexical.error) {
    out.error = lexical.error;
    return out;
  }
  SignalTable signals;
  for (size_t i = 0; i < lexical.results.size(); ++i) {
    const SearchResult& r = lexical.results[i];
    CandidateSignals& s = signals.For(r.entry);
    s.lexical_hit = true;
    // The lexical score is the store's relevance when it is positive, else the store's blended
    // score.
    auto relevance = r.breakdown.find("relevance");
    s.lexical =
        relevance != r.breakdown.end() && relevance->second > 0 ? relevance->second : r.score;
    s.fusion += ReciprocalRank(i + 1);
  }

  // Adds one ranked list of (id, score) to the signals; ids that are no candidate keep their
  // place in the list but add nothing.
  auto add_ranked = [&](const std::vector<std::pair<std::string, double>>& ranked,
                        auto apply) -> Status {
    // Ids already in the table need no lookup; the rest are resolved in one batch. This is the
    // only step that can fail, and it comes before any signal changes, so a failing leg leaves the
    // table as it was.
    std::vector<std::string> unknown;
    for (const auto& [id, score] : ranked) {
      if (signals.Find(id) == nullptr) unknown.push_back(id);
    }
    Result<std::vector<const Entry*>> resolved = ResolveCandidates(ctx, *candidates, unknown);
    if (!resolved) return Fail(resolved.error());
    std::unordered_map<std::string_view, const Entry*> found;
    // Keys view the strings in unknown, which outlives the loop below; on a duplicate id the first
    // resolution is kept.
    for (size_t i = 0; i < unknown.size(); ++i) found.emplace(unknown[i], (*resolved)[i]);
    for (size_t i = 0; i < ranked.size(); ++i) {
      const auto& [id, score] = ranked[i];
      CandidateSignals* s = signals.Find(id);
      if (s == nullptr) {
        auto e = found.find(id);
        // An id that is no candidate is skipped, but i still advances: after a skipped first hit,
        // the next id gets 1/62, not 1/61.
        if (e == found.end() || e->second == nullptr) continue;
        s = &signals.For(*e->second);
      }
      apply(*s, score);
      s->fusion += ReciprocalRank(i + 1);
    }
    return Ok();
  };

  bool vector_available = false;
  // The vector leg needs the hybrid backend plus both an embedder and a vector index; a
  // relationship-only setup never sets vector_available.
  if (cfg_.retrieval_backend == kRetrievalHybrid && embedder_ != nullptr && vector_ != nullptr) {
    Result<std::vector<VectorHit>> hits = VectorHits(ctx, *candidates, request.query, pool);
    Status added = hits ? Ok() : Fail(hits.error());
    if (hits) {
      std::vector<std::pair<std::string, double>> ranked;
      for (const VectorHit& h : *hits) ranked.emplace_back(h.entry_id, h.score);
      added = add_ranked(ranked, [](CandidateSignals& s, double score) {
        s.vector_hit = true;
        s.vector = std::max(s.vector, score);
      });
    }
    // Any successful leg, even one with no hits, sets vector_available, which picks the weights in
    // RankCandidates; a failure logs one warning with its error and ranks as if there were no
    // vector leg.
    if (added) {
      vector_available = true;
    } else {
      log::Warn(kVectorDegradedWarning, {{"error", added.error()}});
    }
  }
  // The graph leg runs whenever the relationship index is on, whatever the backend; its hits are
  // resolved and fused the same way.
  if (cfg_.relationship_index && graph_ != nullptr) {
    Result<std::vector<GraphHit>> hits = GraphHits(ctx, *candidates, request.query);
    if (hits) {
      std::vector<std::pair<std::string, double>> ranked;
      for (const GraphHit& h : *hits) ranked.emplace_back(h.entry_id, h.score);
      // A graph that fails leaves the search without its signal.
      (void)add_ranked(ranked, [](CandidateSignals& s, double score) {
        s.graph_hit = true;
        s.graph = std::max(s.graph, score);
      });
    }
  }
  // The store copies its list on the next change while the search still holds it.
  candidates->daily = {};

  // The DAILY list is released only after both legs, since resolving hits and rebuilding the graph
  // read its entries.
  out.results = RankCandidates(signals.All(), top_k, at, vector_available);
  // Access is recorded only when asked; if recording fails, its error is set while the ranked
  // results are still returned.
  if (request.record_access) {
    if (Status s = RecordAccess(ctx, out.results, at); !s) out.error = s.error();
  }
  return out;
}

Result<SearchCandidates> Service::FilteredSearchEntries(const ContextPtr& ctx,
                                                        const SearchRequest& request) {
  // An empty kind means DAILY; kKindAll takes DAILY and both profile kinds.
  const std::string_view kind = request.kind.empty() ? kKindDaily : std::string_view(request.kind);
  const bool all = kind == kKindAll;
  const std::unordered_set<std::string> excluded(request.exclude_ids.begin(),
                                                 request.exclude_ids.end());
  // Eligible means a non-empty id, a searchable status and, for injection only, a confidence of at
  // least min_confidence: a minimum of 0.5 keeps 0.9 and drops 0.3.
  auto eligible = [&](const Entry& e) {
    return !e.id.empty() && Searchable(e) &&
           !(request.for_injection && request.min_confidence > e.confidence);
  };
  SearchCandidates out;
  if (kind == kKindDaily || all) {
    Result<DailyShare> share = store_->ShareDaily(ctx);
    if (!share) return Fail(share.error());
    out.daily = std::move(*share);
    const std::vector<Entry>& entries = *out.daily.entries;
    // One flag per position of the shared list; the loop at the end turns the flags into
    // daily_positions, which is therefore ascending, as ResolveCandidates' binary search needs.
    std::vector<uint8_t> ok(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) ok[i] = eligible(entries[i]);
    if (!excluded.empty()) {
      // The store's id index spares a look at every id; a list changed meanwhile is searched.
      Result<std::optional<std::vector<std::vector<uint32_t>>>> positions =
          store_->DailyPositions(ctx, out.daily.key, request.exclude_ids);
      if (!positions) return Fail(positions.error());
      // A value means the store matched the share's key, so each excluded id's positions are
      // cleared, ignoring any out of range; no value means every eligible entry is checked against
      // the set instead.
      if (*positions) {
        for (const std::vector<uint32_t>& list : **positions) {
          for (uint32_t p : list) {
            if (p < ok.size()) ok[p] = 0;
          }
        }
      } else {
        for (size_t i = 0; i < entries.size(); ++i) {
          if (ok[i] && excluded.contains(entries[i].id)) ok[i] = 0;
        }
      }
    }
    for (size_t i = 0; i < ok.size(); ++i) {
      if (ok[i]) out.daily_positions.push_back(static_cast<uint32_t>(i));
    }
  }
  for (std::string_view profile : {kKindUser, kKindSoul}) {
    if (kind != profile && !all) continue;
    Result<std::vector<Entry>> entries = store_->ProfileEntries(ctx, profile);
    if (!entries) return Fail(entries.error());
    for (Entry& e : *entries) {
      if (eligible(e) && !excluded.contains(e.id)) out.profiles.push_back(std::move(e));
    }
  }
  return out;
}

// Returns one pointer per id, in order, null where the id is no candidate. The pointers point into
// candidates, so they stay valid only while candidates and its DAILY list do.
Result<std::vector<const Entry*>> Service::ResolveCandidates(const ContextPtr& ctx,
                                                             const SearchCandidates& candidates,
                                                             const std::vector<std::string>& ids) {
  std::vector<const Entry*> out(ids.size(), nullptr);
  std::vector<std::string> daily_ids;
  std::vector<size_t> daily_slots;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Profile candidates come after the DAILY ones, so a match there is the later one.
    for (auto it = candidates.profiles.rbegin(); it != candidates.profiles.rend(); ++it) {
      if (it->id == ids[i]) {
        out[i] = &*it;
        break;
      }
    }
    // Only unmatched ids go on to the DAILY lookup, and only when there are DAILY candidates.
    if (out[i] == nullptr && !candidates.daily_positions.empty()) {
      daily_ids.push_back(ids[i]);
      daily_slots.push_back(i);
    }
  }
  if (daily_ids.empty()) return out;
  const std::vector<uint32_t>& chosen = candidates.daily_positions;
  const std::vector<Entry>& entries = *candidates.daily.entries;
  Result<std::optional<std::vector<std::vector<uint32_t>>>> positions =
      store_->DailyPositions(ctx, candidates.daily.key, daily_ids);
  if (!positions) return Fail(positions.error());
  if (!*positions) {
    // The store's list changed since the candidates were taken: look through them.
    std::unordered_map<std::string_view, size_t> wanted;
    for (size_t j = 0; j < daily_ids.size(); ++j) wanted.emplace(daily_ids[j], daily_slots[j]);
    // chosen is ascending, so a later position with the same id overwrites an earlier one, the
    // same choice as the reverse walk below.
    for (uint32_t p : chosen) {
      auto it = wanted.find(entries[p].id);
      if (it != wanted.end()) out[it->second] = &entries[p];
    }
    return out;
  }
  // Each id's positions are walked from the highest, and the first one in range and among the
  // chosen positions wins.
  for (size_t j = 0; j < daily_ids.size(); ++j) {
    const std::vector<uint32_t>& list = (**positions)[j];
    for (auto p = list.rbegin(); p != list.rend(); ++p) {
      if (*p < entries.size() && std::binary_search(chosen.begin(), chosen.end(), *p)) {
        out[daily_slots[j]] = &entries[*p];
        break;
      }
    }
  }
  return out;
}

// Before the query, refreshes at most vector_stale_batch stale vectors, DAILY candidates first and
// profiles only with room left. With a batch of 16 and 40 stale entries, successive searches embed
// entries 0–15, then 16–31, then 32–39. The query is then embedded alone, and the index returns k
// hits for the search namespace; the caller skips hits that are not candidates.
Result<std::vector<VectorHit>> Service::VectorHits(const ContextPtr& ctx,
                                                   const SearchCandidates& candidates,
                                                   std::string_view query, int k) {
  // With nothing to search or nothing to search with, the result is no hits and no error, so the
  // leg still counts as available.
  if (candidates.empty() || embedder_ == nullptr || vector_ == nullptr) {
    return std::vector<VectorHit>{};
  }
  const std::string model = embedder_->Model();
  const int dimensions = embedder_->Dimensions();
  std::vector<Entry> stale;
  if (!candidates.daily_positions.empty()) {
    Result<std::vector<uint32_t>> positions = vector_->StalePositions(
        ctx, *candidates.daily.entries, *candidates.daily.content_hashes, candidates.daily.key,
        candidates.daily_positions, model, dimensions);
    if (!positions) return Fail(positions.error());
    for (uint32_t p : *positions) {
      if (stale.size() >= static_cast<size_t>(cfg_.vector_stale_batch)) break;
      stale.push_back((*candidates.daily.entries)[p]);
    }
  }
  if (!candidates.profiles.empty() && stale.size() < static_cast<size_t>(cfg_.vector_stale_batch)) {
    Result<std::vector<Entry>> more = vector_->Stale(ctx, candidates.profiles, model, dimensions);
    if (!more) return Fail(more.error());
    for (Entry& e : *more) {
      if (stale.size() >= static_cast<size_t>(cfg_.vector_stale_batch)) break;
      stale.push_back(std::move(e));
    }
  }
  if (!stale.empty()) {
    // A failed refresh fails the whole leg before the query is embedded.
    if (Status s = EmbedAndUpsert(ctx, stale); !s) return Fail(s.error());
  }
  Result<std::vector<Vector>> embedded = embedder_->Embed(ctx, {std::string(query)});
  if (!embedded) return Fail(embedded.error());
  // An embedder that returns no vector for the query gives no hits rather than an error.
  if (embedded->empty()) return std::vector<VectorHit>{};
  return vector_->Query(ctx, SearchNamespace(), embedded->front(), k);
}

// Embeds all entries in one call. A vector count that differs from the entry count fails with
// kErrMismatchedVectors before anything is written. Each record carries the entry's content hash
// with the model and dimensions that VectorHits passes when asking for stale entries, and its
// timestamps come from the service clock, not the request's time.
Status Service::EmbedAndUpsert(const ContextPtr& ctx, const std::vector<Entry>& entries) {
  if (embedder_ == nullptr || vector_ == nullptr || entries.empty()) return Ok();
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const Entry& e : entries) texts.push_back(VectorText(e));
  Result<std::vector<Vector>> vectors = embedder_->Embed(ctx, texts);
  if (!vectors) return Fail(vectors.error());
  if (vectors->size() != entries.size()) return Fail(std::string(kErrMismatchedVectors));
  const Time now = clock_->Now();
  std::vector<VectorRecord> records;
  records.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    records.push_back({.entry_id = e.id,
                       .namespace_ = e.namespace_,
                       .content_hash = EntryContentHash(e),
                       .embedding_model = embedder_->Model(),
                       .dimensions = embedder_->Dimensions(),
                       .index_version = 1,
                       .vector = std::move((*vectors)[i]),
                       .created_at = now,
                       .updated_at = now});
  }
  return vector_->Upsert(ctx, records);
}

Result<std::vector<GraphHit>> Service::GraphHits(const ContextPtr& ctx,
                                                 const SearchCandidates& candidates,
                                                 std::string_view query) {
  // The graph is rebuilt from every candidate on each search, so exclusions and filters limit what
  // it can return; a failed rebuild fails the leg.
  if (candidates.empty() || graph_ == nullptr) return std::vector<GraphHit>{};
  if (Status s = graph_->Rebuild(ctx, candidates.Copy()); !s) return Fail(s.error());
  return graph_->Query(ctx, SearchNamespace(), query,
                       {.max_hops = static_cast<int>(cfg_.graph_max_hops),
                        .max_entities = static_cast<int>(cfg_.graph_max_entities),
                        .max_evidence = static_cast<int>(cfg_.graph_max_evidence)});
}

std::vector<SearchResult> Service::RankCandidates(const std::vector<CandidateSignals>& signals,
                                                  int k, Time at, bool vector_available) {
  // Fusion is scaled by the best candidate's sum, so the top fused candidate gets f = 1 and one
  // with a third of that sum gets 1/3; with no positive fusion every f is 0.
  double best = 0;
  for (const CandidateSignals& s : signals) best = std::max(best, s.fusion);
  struct Ranked {
    size_t index;
    double relevance;
    double fusion;
    double score;
    Time event;
  };
  std::vector<Ranked> ranked;
  for (size_t i = 0; i < signals.size(); ++i) {
    const CandidateSignals& s = signals[i];
    const double f = best > 0 ? s.fusion / best : 0;
    double relevance;
    // A candidate found by only one non-lexical leg blends f with that leg's score alone: f 1 and
    // vector 0.9 give 0.6 + 0.36 = 0.96, whether or not the vector leg ran. Otherwise
    // vector_available picks the weights: f 1/3 with lexical 0.5 gives 0.4/3 + 0.1 when it is set
    // and 0.4/3 + 0.15 when it is not.
    if (s.vector_hit && !s.lexical_hit && !s.graph_hit) {
      relevance = 0.6 * f + 0.4 * s.vector;
    } else if (s.graph_hit && !s.lexical_hit && !s.vector_hit) {
      relevance = 0.6 * f + 0.4 * s.graph;
    } else if (vector_available) {
      relevance = 0.4 * f + 0.35 * s.vector + 0.2 * s.lexical + 0.05 * s.graph;
    } else {
      relevance = 0.4 * f + 0.3 * s.lexical + 0.2 * s.vector + 0.1 * s.graph;
    }
    if (relevance <= 0) continue;
    // BlendScore is computed here without a breakdown, for sorting; the breakdown is built below
    // only for the kept results.
    ranked.push_back({i, relevance, f, BlendScore(relevance, s.entry, at), EventTime(s.entry)});
  }
  // Equal scores: the later event first, then the candidate seen first.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.event > b.event;
  });
  if (ranked.size() > static_cast<size_t>(std::max(k, 0))) ranked.resize(static_cast<size_t>(k));
  std::vector<SearchResult> out;
  out.reserve(ranked.size());
  for (const Ranked& r : ranked) {
    const CandidateSignals& s = signals[r.index];
    // The breakdown holds what BlendScore writes plus the four signals, with the fusion stored as
    // the scaled f.
    SearchResult result{s.entry, 0, {}};
    result.score = BlendScore(r.relevance, s.entry, at, &result.breakdown);
    result.breakdown["lexical_relevance"] = s.lexical;
    result.breakdown["vector_relevance"] = s.vector;
    result.breakdown["graph_relevance"] = s.graph;
    result.breakdown["fusion_score"] = r.fusion;
    out.push_back(std::move(result));
  }
  return out;
}

// Counts only DAILY results. The store is updated first, and the returned results get recall_count
// + 1 and both times set to at only after it succeeds, so on failure they stay as they were.
Status Service::RecordAccess(const ContextPtr& ctx, std::vector<SearchResult>& results, Time at) {
  std::vector<std::string> ids;
  for (const SearchResult& r : results) {
    if (r.entry.kind == kKindDaily) ids.push_back(r.entry.id);
  }
  if (ids.empty()) return Ok();
  if (Status s = store_->UpdateAccess(ctx, ids, at); !s) return s;
  for (SearchResult& r : results) {
    if (r.entry.kind != kKindDaily) continue;
    r.entry.recall_count += 1;
    r.entry.last_recalled_at = at;
    r.entry.updated_at = at;
  }
  return Ok();
}

}  // namespace orvello::longmemory
