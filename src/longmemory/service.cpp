/*
 * Builds the memory service around an optional store and implements its mutations, their index
 * upkeep and the per-session record of injected ids, plus free functions that tolerate a null
 * service. The constructor chooses the embedder, vector index and graph index from the normalised
 * settings, and always starts with a local DAILY backend that points back at the service. Write,
 * Update and Forget go to the store first and only on success run AfterMemoryMutation, which
 * refreshes vectors and rebuilds the graph without ever failing the caller. Seen and MarkSeen
 * share one map under a mutex. The free functions answer a null service as a disabled one: Write,
 * Update, Forget, Search and the DAILY import report kServiceUnavailable, while recall and
 * extraction return nothing.
 */
#include "longmemory/service.h"

#include "base/path.h"
#include "base/text.h"
#include "longmemory/daily_import.h"
#include "longmemory/ostrel_backend.h"

namespace orvello::longmemory {
namespace {

// The one error for mutations on a missing service or on a service built without a store.
Error Unavailable() { return Error(kServiceUnavailable); }

}  // namespace

// cfg_ is normalised before any branch below reads it, and clock_ falls back to the system clock
// so the file indexes always have a time source. daily_ gets a local backend holding a raw pointer
// to this service, even when there is no store.
Service::Service(std::shared_ptr<Store> store, Config cfg, ServiceOptions options)
    : store_(std::move(store)),
      cfg_(NormalizeConfig(std::move(cfg))),
      clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      daily_(std::make_shared<LocalDailyBackend>(this)) {
  // Without a store, embedder_, vector_ and graph_ all stay nullptr, so every later null check of
  // them holds.
  if (store_ == nullptr) return;
  // Only the "hybrid" retrieval builds an embedder, and an injected embedder takes precedence over
  // the provider setting.
  if (cfg_.retrieval_backend == kRetrievalHybrid) {
    if (options.embedder != nullptr) {
      embedder_ = std::move(options.embedder);
    } else if (cfg_.embedding_provider == "hash" || cfg_.embedding_provider == "local") {
      embedder_ = std::make_shared<HashEmbedder>(std::string(text::TrimSpace(cfg_.embedding_model)),
                                                 kHashEmbedderDimensions);
    } else if (cfg_.embedding_provider == "openai") {
      OpenAIEmbedderOptions openai = std::move(options.openai);
      // The settings override whatever allow_local_endpoints the caller put in options.
      openai.allow_local_endpoints = cfg_.allow_local_endpoints;
      embedder_ =
          NewOpenAIEmbedder(cfg_.embedding_api_base, cfg_.embedding_api_key, cfg_.embedding_model,
                            static_cast<int>(cfg_.embedding_dimensions), std::move(openai));
    }
    // An unrecognised provider leaves embedder_ null, so no vector index is made and vector_ only
    // ever exists alongside an embedder.
    if (embedder_ != nullptr) {
      vector_ = options.vector_index != nullptr
                    ? std::move(options.vector_index)
                    : std::make_shared<FileVectorIndex>(
                          DefaultVectorIndexPath(store_.get(), cfg_.vector_index_path, cfg_.dir), 1,
                          clock_);
    }
  }
  // The graph does not depend on the retrieval backend: relationship_index alone turns it on,
  // given a store.
  if (cfg_.relationship_index) {
    graph_ = options.graph_index != nullptr
                 ? std::move(options.graph_index)
                 : std::make_shared<FileGraphIndex>(
                       DefaultGraphIndexPath(store_.get(), cfg_.relationship_index_path, cfg_.dir),
                       clock_);
  }
}

std::shared_ptr<Service> NewService(std::shared_ptr<Store> store, Config cfg,
                                    ServiceOptions options) {
  return std::make_shared<Service>(std::move(store), std::move(cfg), std::move(options));
}

void Service::SetDailyBackend(std::shared_ptr<DailyBackend> backend) {
  // A null backend is ignored, so daily_ is never null.
  if (backend != nullptr) daily_ = std::move(backend);
}

std::shared_ptr<OstrelHTTPDailyBackend> Service::GetOstrelHTTPDailyBackend() const {
  // nullptr when daily_ is the local backend or any other DailyBackend type.
  return std::dynamic_pointer_cast<OstrelHTTPDailyBackend>(daily_);
}

std::unique_ptr<DailyOutboxWorker> Service::NewDailyOutboxWorker(
    const DailyOutboxWorkerConfig& cfg) const {
  std::shared_ptr<OstrelHTTPDailyBackend> ostrel = GetOstrelHTTPDailyBackend();
  // Without the Ostrel client there is no outbox, so there is no worker to return.
  if (ostrel == nullptr) return nullptr;
  return ostrel->NewOutboxWorker(cfg);
}

DailyImportOutcome Service::ImportLocalDailyToOstrel(const ContextPtr& ctx) const {
  return ImportStoreDailyToOstrel(ctx, store_, GetOstrelHTTPDailyBackend());
}

// The store's clock wins, so times agree with what the store itself records.
Time Service::Now() const { return store_ != nullptr ? store_->CurrentTime() : clock_->Now(); }

std::string Service::SearchNamespace() const {
  // A blank or whitespace-only namespace such as "  " searches as "default"; a non-blank one is
  // returned untrimmed.
  if (store_ == nullptr || text::TrimSpace(store_->Namespace()).empty()) return "default";
  return store_->Namespace();
}

// ---------------------------------------------------------------------------------------
// Mutations and their index upkeep

Result<WriteResult> Service::Write(const ContextPtr& ctx, const WriteRequest& request) {
  if (store_ == nullptr) return Fail(Unavailable());
  Result<WriteResult> written = store_->Write(ctx, request);
  if (!written) return written;
  // A duplicate write changed nothing, so the index upkeep is skipped.
  if (!written->duplicate) AfterMemoryMutation(ctx, {written->entry});
  return written;
}

Result<Entry> Service::Update(const ContextPtr& ctx, const UpdateRequest& request) {
  if (store_ == nullptr) return Fail(Unavailable());
  Result<Entry> updated = store_->Update(ctx, request);
  if (updated) AfterMemoryMutation(ctx, {*updated});
  return updated;
}

Result<Entry> Service::Forget(const ContextPtr& ctx, std::string_view id, std::string_view mode) {
  if (store_ == nullptr) return Fail(Unavailable());
  Result<Entry> forgotten = store_->Forget(ctx, id, mode);
  // The returned entry's status decides in AfterMemoryMutation whether its vector is re-embedded
  // or dropped.
  if (forgotten) AfterMemoryMutation(ctx, {*forgotten});
  return forgotten;
}

void Service::AfterMemoryMutation(const ContextPtr& ctx, const std::vector<Entry>& entries) {
  // A cancelled or expired context skips all upkeep and leaves both indexes as they were.
  if (ctx->Err()) return;
  if (vector_ != nullptr) {
    std::vector<Entry> active;
    std::vector<std::string> others;
    // Entries are split by status: an active one is re-embedded, while one with any other status,
    // for example "invalid", only loses its vector.
    for (const Entry& e : entries) {
      if (e.status == kStatusActive) {
        active.push_back(e);
      } else {
        others.push_back(e.id);
      }
    }
    // The memory files are what counts: a vector that cannot be made or removed now is
    // found stale by a later search.
    (void)vector_->Delete(ctx, others);
    if (!active.empty()) {
      const bool embedded = embedder_ != nullptr && EmbedAndUpsert(ctx, active).has_value();
      // When there is no embedder or embedding fails, the old vector is removed rather than kept
      // for text that has changed.
      if (!embedded) {
        std::vector<std::string> ids;
        for (const Entry& e : active) ids.push_back(e.id);
        (void)vector_->Delete(ctx, ids);
      }
    }
  }
  if (graph_ != nullptr && store_ != nullptr) {
    // The graph is rebuilt from every active entry in the store, not only the changed ones; if
    // that scan fails, the previous graph stays.
    Result<std::vector<Entry>> all = store_->SearchEntries(ctx, kKindAll);
    if (!all) return;
    std::erase_if(*all, [](const Entry& e) { return e.status != kStatusActive; });
    (void)graph_->Rebuild(ctx, *all);  // the next change or search builds it again
  }
}

// ---------------------------------------------------------------------------------------
// Injected ids

std::vector<std::string> Service::Seen(std::string_view session_id) {
  std::lock_guard lock(mu_);
  // The ids are copied out so the caller can use them after the lock is released; an unknown
  // session gives an empty list.
  auto it = injected_by_.find(std::string(session_id));
  if (it == injected_by_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void Service::MarkSeen(std::string_view session_id, const std::vector<std::string>& ids) {
  // Nothing is recorded for an empty session id, so Seen("") stays empty.
  if (session_id.empty() || ids.empty()) return;
  std::lock_guard lock(mu_);
  // operator[] creates the session's set on first use; an id that is marked again is kept once by
  // the set, and sets are only ever added to here.
  std::unordered_set<std::string>& seen = injected_by_[std::string(session_id)];
  seen.insert(ids.begin(), ids.end());
}

// ---------------------------------------------------------------------------------------
// A missing service

std::shared_ptr<Store> StoreOf(const std::shared_ptr<Service>& s) {
  return s != nullptr ? s->GetStore() : nullptr;
}

Config ConfigOf(const std::shared_ptr<Service>& s) {
  // A missing service reports default-constructed settings.
  return s != nullptr ? s->GetConfig() : Config{};
}

DailyImportOutcome ImportLocalDailyToOstrel(const std::shared_ptr<Service>& s,
                                            const ContextPtr& ctx) {
  if (s == nullptr) return {.error = Error(kServiceUnavailable)};
  return s->ImportLocalDailyToOstrel(ctx);
}

std::shared_ptr<OstrelHTTPDailyBackend> OstrelHTTPDailyBackendOf(
    const std::shared_ptr<Service>& s) {
  return s != nullptr ? s->GetOstrelHTTPDailyBackend() : nullptr;
}

std::unique_ptr<DailyOutboxWorker> NewDailyOutboxWorker(const std::shared_ptr<Service>& s,
                                                        const DailyOutboxWorkerConfig& cfg) {
  return s != nullptr ? s->NewDailyOutboxWorker(cfg) : nullptr;
}

void SetDailyBackend(const std::shared_ptr<Service>& s, std::shared_ptr<DailyBackend> backend) {
  if (s != nullptr) s->SetDailyBackend(std::move(backend));
}

Result<WriteResult> Write(const std::shared_ptr<Service>& s, const ContextPtr& ctx,
                          const WriteRequest& request) {
  if (s == nullptr) return Fail(Unavailable());
  return s->Write(ctx, request);
}

Result<Entry> Update(const std::shared_ptr<Service>& s, const ContextPtr& ctx,
                     const UpdateRequest& request) {
  if (s == nullptr) return Fail(Unavailable());
  return s->Update(ctx, request);
}

Result<Entry> Forget(const std::shared_ptr<Service>& s, const ContextPtr& ctx, std::string_view id,
                     std::string_view mode) {
  if (s == nullptr) return Fail(Unavailable());
  return s->Forget(ctx, id, mode);
}

Result<std::optional<ContextBlock>> AssembleContext(const std::shared_ptr<Service>& s,
                                                    const ContextPtr& ctx,
                                                    const ContextRequest& request) {
  // Unlike the mutations, a missing service recalls nothing instead of failing.
  if (s == nullptr) return std::optional<ContextBlock>();
  return s->AssembleContext(ctx, request);
}

ExtractOutcome ExtractAndWrite(const std::shared_ptr<Service>& s, const ContextPtr& ctx,
                               const ExtractRequest& request) {
  // An empty outcome with no error, the same as when extraction is off.
  if (s == nullptr) return {};
  return s->ExtractAndWrite(ctx, request);
}

SearchOutcome Search(const std::shared_ptr<Service>& s, const ContextPtr& ctx,
                     const SearchRequest& request) {
  // The sentinel's text is wrapped in a plain Error here rather than returning the sentinel
  // itself.
  if (s == nullptr) return {{}, Error(std::string(kServiceUnavailable.text))};
  return s->Search(ctx, request);
}

}  // namespace orvello::longmemory
