// The vector index: one record per memory entry in a JSON file beside the memory store
// (vector_index.json), holding the entry's vector, the embedder that made it and a hash of the
// content it was made from, so stale vectors are found and made again.
//
// File: one JSON array of records, two-space indentation, a final line feed, replaced whole
// through AtomicWriteFile (0600). At most one record per entry id across all namespaces.
//
// Thread safety: thread-safe; one lock per index object is held from reading the file to the
// end of writing it. Separate objects over one file are not coordinated beyond the atomic
// replacement. The decoded file is kept between calls, keyed by the file's identity (device,
// inode, size, modification time); any change of the file is read again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "longmemory/embed.h"
#include "longmemory/entry.h"

namespace orvello::longmemory {

class Store;

inline constexpr std::string_view kErrVectorIndexNotConfigured = "vector index is not configured";
inline constexpr std::string_view kVectorIndexFileName = "vector_index.json";
inline constexpr int kDefaultVectorHits = 20;

struct VectorRecord {
  std::string entry_id;
  std::string namespace_;  // JSON key "namespace"
  std::string content_hash;
  std::string embedding_model;
  int dimensions = 0;
  int index_version = 0;
  Vector vector;
  Time created_at;
  Time updated_at;

  friend bool operator==(const VectorRecord&, const VectorRecord&) = default;
};

void WriteJson(json::Writer& w, const VectorRecord& r);

struct VectorHit {
  std::string entry_id;
  double score = 0;  // the similarity, in (0, 1]
};

class VectorIndex {
 public:
  virtual ~VectorIndex() = default;
  virtual Status Delete(const ContextPtr& ctx, const std::vector<std::string>& ids) = 0;
  virtual Result<std::vector<VectorHit>> Query(const ContextPtr& ctx, std::string_view ns,
                                               const Vector& query, int k) = 0;
  virtual Result<std::vector<Entry>> Stale(const ContextPtr& ctx, const std::vector<Entry>& entries,
                                           std::string_view model, int dimensions) = 0;
  // Stale for a long list that changes little between calls: `hashes` holds EntryContentHash
  // of each entry, and `key` names the list (the same key promises the same entries in the
  // same places, perhaps with more appended; 0 promises nothing). The answer is the positions,
  // among `positions`, of the stale entries; it may be worked out from what the last call with
  // the key found, as long as the records have not changed since.
  virtual Result<std::vector<uint32_t>> StalePositions(const ContextPtr& ctx,
                                                       const std::vector<Entry>& entries,
                                                       const std::vector<std::string>& hashes,
                                                       uint64_t key,
                                                       std::span<const uint32_t> positions,
                                                       std::string_view model, int dimensions) = 0;
  virtual Status Upsert(const ContextPtr& ctx, const std::vector<VectorRecord>& records) = 0;
};

class FileVectorIndex final : public VectorIndex {
 public:
  // A blank path gives an index that holds nothing: Upsert answers "vector index is not
  // configured", the other operations do nothing. The clock stamps records (nullptr: the
  // system clock) and must outlive the index.
  explicit FileVectorIndex(std::string path, int index_version = 1, Clock* clock = nullptr);
  ~FileVectorIndex() override;

  const std::string& Path() const { return path_; }

  // Removes the records of the ids; writes the file only when one was removed.
  Status Delete(const ContextPtr& ctx, const std::vector<std::string>& ids) override;
  // The records of namespace ns and this index version whose cosine with query (over the
  // shorter length, limited to [0, 1]) is above 0, best first, at most k (20 when k < 1). An
  // empty query gives none.
  Result<std::vector<VectorHit>> Query(const ContextPtr& ctx, std::string_view ns,
                                       const Vector& query, int k) override;
  // The entries, in order, that have no record, or one whose content hash, model, dimensions
  // or index version differ.
  Result<std::vector<Entry>> Stale(const ContextPtr& ctx, const std::vector<Entry>& entries,
                                   std::string_view model, int dimensions) override;
  // Remembers, for the last key, which entries are stale, and reuses that while the records
  // stay as they were, so an unchanged list costs no look-up per entry.
  Result<std::vector<uint32_t>> StalePositions(const ContextPtr& ctx,
                                               const std::vector<Entry>& entries,
                                               const std::vector<std::string>& hashes, uint64_t key,
                                               std::span<const uint32_t> positions,
                                               std::string_view model, int dimensions) override;
  // Stores the records by entry id (records without one are skipped): created_at kept from the
  // stored record when the given one is zero, updated_at now, index_version this index's.
  Status Upsert(const ContextPtr& ctx, const std::vector<VectorRecord>& records) override;

 private:
  struct Cache;
  // With mu_ held: the records as the file holds them (a missing or blank file: none), or the
  // decoding error.
  Status LoadLocked();
  Status WriteLocked();
  // With mu_ held: whether the record of the entry is missing or differs.
  bool IsStaleLocked(const Entry& e, std::string_view content_hash, std::string_view model,
                     int dimensions) const;

  const std::string path_;
  const int version_;
  Clock* const clock_;
  std::mutex mu_;
  std::unique_ptr<Cache> cache_;  // guarded by mu_
  struct StaleMemo;
  std::unique_ptr<StaleMemo> memo_;  // guarded by mu_
};

// "sha256:" + the hex SHA-256 of namespace|kind|text|tags joined by ","|entities joined by ",".
std::string EntryContentHash(const Entry& e);

// The trimmed, cleaned vector_index_path when not blank; else vector_index.json in the store's
// root, or, without a store or root, in the trimmed dir.
std::string DefaultVectorIndexPath(const Store* store, std::string_view vector_index_path,
                                   std::string_view dir);

// The sum of the products of the first min(|a|, |b|) components, limited to [0, 1].
double Cosine(const Vector& a, const Vector& b);
// Highest score first.
void SortVectorHits(std::vector<VectorHit>& hits);

}  // namespace orvello::longmemory
