// The memory service: the one object through which the rest of the system reaches long-term
// memory. It holds the normalised settings, the local store, the DAILY backend (the local one
// below, or a remote one set while the service is built), and, as the settings ask, an embedder
// with a vector index and a relationship graph. It also remembers, per session, the memories
// already put into that session's context.
//
//   auto svc = NewService(store, FromConfig(cfg.memory));
//   auto block = svc->AssembleContext(ctx, {.current_user_content = text, .session_id = id,
//                                           .first_turn = true});
//   auto written = svc->ExtractAndWrite(ctx, {.user_content = text, .session_id = id});
//
// A missing service is a null std::shared_ptr<Service>; the free functions at the end answer
// for it as a disabled service would.
//
// Thread safety: thread-safe; every session's agent, the memory tools and the host call one
// service at once. The service locks only around the per-session injected ids; the store and
// the indexes serialise themselves. The DAILY backend and the indexes are fixed once the
// service is built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "longmemory/embed.h"
#include "longmemory/entry.h"
#include "longmemory/graph.h"
#include "longmemory/search.h"
#include "longmemory/service_config.h"
#include "longmemory/store.h"
#include "longmemory/vector_index.h"

namespace orvello::longmemory {

class DailyOutboxWorker;
struct DailyOutboxWorkerConfig;
struct DailyImportOutcome;
class OstrelHTTPDailyBackend;

// The error of the mutations of a missing service (or one without a store).
inline constexpr Sentinel kServiceUnavailable{"long memory service is not configured"};

inline constexpr std::string_view kVectorDegradedWarning =
    "long memory vector recall degraded to lexical";
inline constexpr std::string_view kErrMismatchedVectors =
    "embedder returned mismatched vector count";

// What recall is asked for, before a user turn.
struct ContextRequest {
  std::string current_user_content;
  std::string session_id;
  std::string turn_id;
  std::string channel;
  std::string workspace;
  bool first_turn = false;  // the session's context holds no user or assistant message yet
  std::vector<std::string> exclude_ids;
  Time now;  // zero: the current time
};

// Recalled memory for the model's context. Never empty: nothing to recall is no block.
struct ContextBlock {
  std::string content;
  std::vector<std::string> refs;  // the memory ids the content cites, in order (repeats kept)
  int64_t bytes = 0;              // of content
};

// The exchange of a finished turn, to extract memories from.
struct ExtractRequest {
  std::string user_content;
  std::string assistant_content;
  std::string session_id;
  std::string turn_id;
  std::string channel;
  std::string workspace;
  Time now;  // zero: the current time
};

// DAILY candidates of one extraction, for the DAILY backend.
struct DailyWriteRequest : ExtractRequest {
  std::vector<WriteRequest> candidates;  // all of kind "daily"
};

// Where DAILY memory is recalled from and written to.
class DailyBackend {
 public:
  virtual ~DailyBackend() = default;
  // The DAILY part of the memory block, or nullopt when there is nothing to recall.
  virtual Result<std::optional<ContextBlock>> RecallDaily(const ContextPtr& ctx,
                                                          const ContextRequest& request) = 0;
  virtual Result<std::vector<WriteResult>> WriteDaily(const ContextPtr& ctx,
                                                      const DailyWriteRequest& request) = 0;
};

// Results of an extraction: the entries written (profile ones first), with the DAILY backend's
// error when it failed (the profile entries stay written).
struct ExtractOutcome {
  std::vector<WriteResult> results;
  std::optional<Error> error;
};

// The candidates of one hybrid search, in load order (DAILY entries in file order, then USER,
// then SOUL): active entries with an id, not excluded, and confident enough for injection. The
// store's DAILY list is shared, not copied.
struct SearchCandidates {
  DailyShare daily;                       // the store's DAILY entries; empty for a profile kind
  std::vector<uint32_t> daily_positions;  // the DAILY candidates, ascending
  std::vector<Entry> profiles;            // the USER and SOUL candidates, in order

  size_t size() const { return daily_positions.size() + profiles.size(); }
  bool empty() const { return size() == 0; }
  const Entry& Daily(size_t i) const { return (*daily.entries)[daily_positions[i]]; }
  // Copies of all candidates, in order.
  std::vector<Entry> Copy() const;
};

// What one hybrid search knows of one candidate.
struct CandidateSignals {
  Entry entry;         // as first seen: from the lexical result or the candidates
  double lexical = 0;  // lexical relevance
  double vector = 0;   // best vector similarity
  double graph = 0;    // best graph score
  double fusion = 0;   // sum of 1 / (60 + position) over the lists that hold it
  bool lexical_hit = false;
  bool vector_hit = false;
  bool graph_hit = false;
};

// 1 / (60 + position), position counted from 1.
double ReciprocalRank(size_t position);
// The entry's text, tags and entities joined by single spaces: what is embedded for it.
std::string VectorText(const Entry& e);

// How NewService builds the parts the settings ask for.
struct ServiceOptions {
  // The time of index records and graph builds; nullptr: the system clock. Must outlive the
  // service.
  Clock* clock = nullptr;
  // Environment look-up, time-out and waits of the OpenAI embedder (allow_local_endpoints is
  // taken from the settings).
  OpenAIEmbedderOptions openai;
  // Used instead of what the settings would build, where the settings call for the part (an
  // embedder and a vector index for the "hybrid" retrieval with a store, a graph with
  // relationship_index on and a store).
  std::shared_ptr<Embedder> embedder;
  std::shared_ptr<VectorIndex> vector_index;
  std::shared_ptr<GraphIndex> graph_index;
};

class Service {
 public:
  // Use NewService.
  Service(std::shared_ptr<Store> store, Config cfg, ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::shared_ptr<Store>& GetStore() const { return store_; }
  const Config& GetConfig() const { return cfg_; }
  const std::shared_ptr<DailyBackend>& GetDailyBackend() const { return daily_; }
  const std::shared_ptr<Embedder>& GetEmbedder() const { return embedder_; }
  const std::shared_ptr<VectorIndex>& GetVectorIndex() const { return vector_; }
  const std::shared_ptr<GraphIndex>& GetGraphIndex() const { return graph_; }
  // Replaces the DAILY backend; only while the service is being built (not synchronised).
  void SetDailyBackend(std::shared_ptr<DailyBackend> backend);
  // The DAILY backend when it is the Ostrel client (ostrel_backend.h), else nullptr.
  std::shared_ptr<OstrelHTTPDailyBackend> GetOstrelHTTPDailyBackend() const;
  // The Ostrel client's DAILY outbox worker with these settings (zero fields take the
  // defaults); nullptr unless the DAILY backend is the Ostrel client with an outbox folder.
  // The host starts it once the service is in place and stops it before a reload.
  std::unique_ptr<DailyOutboxWorker> NewDailyOutboxWorker(const DailyOutboxWorkerConfig& cfg) const;
  // Sends the store's DAILY entries to the Ostrel client (daily_import.h); without the client
  // the error "ostrel daily backend is not configured".
  DailyImportOutcome ImportLocalDailyToOstrel(const ContextPtr& ctx) const;

  // The store's Write, Update and Forget, each followed by the index upkeep of the entry
  // (AfterMemoryMutation) when the store succeeded and the write was no duplicate. The upkeep
  // never fails a mutation. Without a store: "long memory service is not configured"
  // (kServiceUnavailable). Store errors come back unchanged.
  Result<WriteResult> Write(const ContextPtr& ctx, const WriteRequest& request);
  Result<Entry> Update(const ContextPtr& ctx, const UpdateRequest& request);
  Result<Entry> Forget(const ContextPtr& ctx, std::string_view id, std::string_view mode);

  // The memory block of a user turn: a fixed header, then, on a session's first turn, the USER
  // and SOUL profile sections, then what the DAILY backend recalls (minus the memories already
  // given to the session). nullopt when there is nothing, when memory or auto_recall is off or
  // without a store. A recall failure fails the whole block; nothing is marked as given then.
  Result<std::optional<ContextBlock>> AssembleContext(const ContextPtr& ctx,
                                                      const ContextRequest& request);

  // Rule-based extraction from the user's words after a successful turn (nothing when memory
  // or auto_write is off or without a store): at most auto_write_max_per_turn candidates;
  // USER and SOUL ones are written to the store, DAILY ones go to the DAILY backend, whose
  // error is the only one answered.
  ExtractOutcome ExtractAndWrite(const ContextPtr& ctx, const ExtractRequest& request);

  // Searches local memory: the store's lexical search for the "lexical" retrieval with the
  // graph off, else the hybrid search, which fuses the lexical, vector and graph rankings of
  // the candidates by reciprocal rank and scores them with the lexical search's blend. A
  // vector leg that fails logs "long memory vector recall degraded to lexical" and is left
  // out; a graph leg that fails is left out silently. With record_access, the DAILY results
  // are counted; a failed count comes back with the results.
  SearchOutcome Search(const ContextPtr& ctx, const SearchRequest& request);

  // --- The parts of the above, for the DAILY backends and tests. ---

  // The index upkeep after a change of these entries: vectors of inactive entries removed,
  // active ones embedded again (removed when that fails), the graph rebuilt from every active
  // entry. Nothing is reported.
  void AfterMemoryMutation(const ContextPtr& ctx, const std::vector<Entry>& entries);

  Result<SearchCandidates> FilteredSearchEntries(const ContextPtr& ctx,
                                                 const SearchRequest& request);
  // Embeds at most vector_stale_batch of the stale candidates (in candidate order), then the
  // query, and asks the vector index for k hits in the store's namespace.
  Result<std::vector<VectorHit>> VectorHits(const ContextPtr& ctx,
                                            const SearchCandidates& candidates,
                                            std::string_view query, int k);
  // Embeds the entries' VectorText in one call and stores their vectors.
  Status EmbedAndUpsert(const ContextPtr& ctx, const std::vector<Entry>& entries);
  // Rebuilds the graph from the candidates and queries it.
  Result<std::vector<GraphHit>> GraphHits(const ContextPtr& ctx, const SearchCandidates& candidates,
                                          std::string_view query);
  // The fused ranking: best first (score, then the later event, then the order in which the
  // candidates were first seen), at most k, with ten breakdown keys.
  static std::vector<SearchResult> RankCandidates(const std::vector<CandidateSignals>& signals,
                                                  int k, Time at, bool vector_available);
  // Counts the recall of the DAILY results, in the store and in the results.
  Status RecordAccess(const ContextPtr& ctx, std::vector<SearchResult>& results, Time at);

  // The memories already given to a session (in no particular order), and adding to them.
  std::vector<std::string> Seen(std::string_view session_id);
  void MarkSeen(std::string_view session_id, const std::vector<std::string>& ids);

  // Writes extracted candidates one by one through Write: corrections first learn what they
  // replace (CorrectionTargets of the user's message); refused candidates are dropped; the
  // entries a written one replaces are marked "invalid". Never fails.
  std::vector<WriteResult> WriteLocalCandidates(const ContextPtr& ctx,
                                                std::vector<WriteRequest> candidates, Time now,
                                                const ExtractRequest& request);
  // The ids, in rank order, of the memories (all kinds) whose text holds the corrected words
  // of a "not X but Y" message.
  std::vector<std::string> CorrectionTargets(const ContextPtr& ctx, std::string_view message,
                                             Time now);

 private:
  Time Now() const;
  SearchOutcome HybridSearch(const ContextPtr& ctx, const SearchRequest& request);
  // The candidate entries with these ids (the last candidate of an id), nullptr where none.
  Result<std::vector<const Entry*>> ResolveCandidates(const ContextPtr& ctx,
                                                      const SearchCandidates& candidates,
                                                      const std::vector<std::string>& ids);
  std::string SearchNamespace() const;

  // Constant after construction.
  const std::shared_ptr<Store> store_;
  const Config cfg_;
  Clock* const clock_;
  std::shared_ptr<DailyBackend> daily_;  // set during construction only
  std::shared_ptr<Embedder> embedder_;
  std::shared_ptr<VectorIndex> vector_;  // only with an embedder
  std::shared_ptr<GraphIndex> graph_;

  std::mutex mu_;
  std::unordered_map<std::string, std::unordered_set<std::string>> injected_by_;  // guarded by mu_
};

// The local DAILY backend: recall from the store's recent entries and the service's search,
// writes through the service. It refers to the service without owning it; the service owns
// it and outlives it.
class LocalDailyBackend final : public DailyBackend {
 public:
  explicit LocalDailyBackend(Service* service) : service_(service) {}
  Result<std::optional<ContextBlock>> RecallDaily(const ContextPtr& ctx,
                                                  const ContextRequest& request) override;
  Result<std::vector<WriteResult>> WriteDaily(const ContextPtr& ctx,
                                              const DailyWriteRequest& request) override;

 private:
  Service* const service_;
};

// Normalises the settings and builds the service: the local DAILY backend, and, with a store,
// an embedder and vector index (retrieval "hybrid" with the embedding_provider "hash"/"local"
// or "openai") and a graph index (relationship_index on). Reads nothing; never fails.
std::shared_ptr<Service> NewService(std::shared_ptr<Store> store, Config cfg,
                                    ServiceOptions options = {});

// The first rules that fire on the trimmed user message, one candidate each, in rule order:
// a correction ("not X but Y", DAILY), a preference (SOUL), an open loop (DAILY), the stack
// (USER). Nothing for a blank message.
std::vector<WriteRequest> ExtractCandidates(Time now, const ExtractRequest& request);
// Whether a tag equals the wanted one, both trimmed and lower-cased.
bool HasStringTag(const std::vector<std::string>& tags, std::string_view wanted);

// --- A missing service (null) answers as a disabled one. ---

std::shared_ptr<Store> StoreOf(const std::shared_ptr<Service>& s);
// The zero settings for a missing service.
Config ConfigOf(const std::shared_ptr<Service>& s);
void SetDailyBackend(const std::shared_ptr<Service>& s, std::shared_ptr<DailyBackend> backend);
Result<WriteResult> Write(const std::shared_ptr<Service>& s, const ContextPtr& ctx,
                          const WriteRequest& request);
Result<Entry> Update(const std::shared_ptr<Service>& s, const ContextPtr& ctx,
                     const UpdateRequest& request);
Result<Entry> Forget(const std::shared_ptr<Service>& s, const ContextPtr& ctx, std::string_view id,
                     std::string_view mode);
Result<std::optional<ContextBlock>> AssembleContext(const std::shared_ptr<Service>& s,
                                                    const ContextPtr& ctx,
                                                    const ContextRequest& request);
ExtractOutcome ExtractAndWrite(const std::shared_ptr<Service>& s, const ContextPtr& ctx,
                               const ExtractRequest& request);
std::shared_ptr<OstrelHTTPDailyBackend> OstrelHTTPDailyBackendOf(const std::shared_ptr<Service>& s);
std::unique_ptr<DailyOutboxWorker> NewDailyOutboxWorker(const std::shared_ptr<Service>& s,
                                                        const DailyOutboxWorkerConfig& cfg);
// Without a service: an empty result and "long memory service is not configured".
DailyImportOutcome ImportLocalDailyToOstrel(const std::shared_ptr<Service>& s,
                                            const ContextPtr& ctx);
// "long memory service is not configured" (a plain error) without a service or store.
SearchOutcome Search(const std::shared_ptr<Service>& s, const ContextPtr& ctx,
                     const SearchRequest& request);

}  // namespace orvello::longmemory
