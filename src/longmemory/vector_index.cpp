/*
 * Keeps the vector index as a JSON array file plus a decoded in-memory cache. Upsert, Delete,
 * Query, Stale and StalePositions each check the context first. Past their early returns, they
 * take mu_ and call LoadLocked, which reads the file again only when its identity differs from the
 * cached one. Upsert and Delete then change the cache and call WriteLocked, which replaces the
 * file atomically and records the new identity, so the next load skips the read. The cache's
 * generation moves with every change of records, and StalePositions compares it to decide whether
 * its remembered staleness answers still hold.
 */
#include "longmemory/vector_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "base/fd.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/text.h"
#include "longmemory/atomic_file.h"
#include "longmemory/daily_file.h"
#include "longmemory/store.h"
#include "types/json_fields.h"

namespace orvello::longmemory {
namespace {

// Scalar fields and times go through the reader, which takes the decoding errors. The vector is
// checked by hand, so a non-array, or an element that is not a number, produces a message naming
// the field path and expected type. A missing or null vector stays empty. The caller checks
// r.status() afterwards.
void ReadRecord(json::ObjectReader& r, VectorRecord& out) {
  r.Get("entry_id", out.entry_id);
  r.Get("namespace", out.namespace_);
  r.Get("content_hash", out.content_hash);
  r.Get("embedding_model", out.embedding_model);
  r.Get("dimensions", out.dimensions);
  r.Get("index_version", out.index_version);
  if (const nlohmann::json* v = r.Find("vector"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) {
      r.SetError(Error("json: cannot unmarshal " + std::string(v->type_name()) + " into field " +
                       r.PathOf("vector") + " of type []float64"));
    } else {
      out.vector.reserve(v->size());
      for (const nlohmann::json& x : *v) {
        if (!x.is_number()) {
          r.SetError(Error("json: cannot unmarshal " + std::string(x.type_name()) + " into field " +
                           r.PathOf("vector") + " of type float64"));
          break;
        }
        out.vector.push_back(x.get<double>());
      }
    }
  }
  types::ReadTime(r, "created_at", out.created_at);
  types::ReadTime(r, "updated_at", out.updated_at);
}

}  // namespace

// valid means the cache describes the file at identity, and present means that file existed. error
// keeps a decoding error for that identity. by_id maps each entry id to its position in records,
// so there is at most one record per id.
struct FileVectorIndex::Cache {
  // Bumped whenever the records change (read again, upserted, deleted).
  uint64_t generation = 0;
  bool valid = false;
  bool present = false;
  internal::FileIdentity identity;
  std::optional<Error> error;
  std::vector<VectorRecord> records;
  std::unordered_map<std::string, size_t> by_id;

  // A known id is replaced in place, so the record keeps its position in the written file; a new
  // id is appended. For example, Put(a') on records [a, b] gives [a', b] and leaves by_id
  // unchanged.
  void Put(VectorRecord r) {
    ++generation;
    auto [it, added] = by_id.try_emplace(r.entry_id, records.size());
    if (added) {
      records.push_back(std::move(r));
    } else {
      records[it->second] = std::move(r);
    }
  }
  // Leaves valid, present and identity untouched; callers set those themselves.
  void Clear() {
    ++generation;
    records.clear();
    by_id.clear();
    error.reset();
  }
};

// Holds the list key, cache generation, model and dimensions that the flags were worked out for.
// stale[i] is 1 when entry i of that list was stale.
struct FileVectorIndex::StaleMemo {
  uint64_t key = 0;
  uint64_t generation = 0;
  std::string model;
  int dimensions = 0;
  std::vector<uint8_t> stale;  // per entry of the list
};

void WriteJson(json::Writer& w, const VectorRecord& r) {
  w.BeginObject()
      .Field("entry_id", r.entry_id)
      .Field("namespace", r.namespace_)
      .Field("content_hash", r.content_hash)
      .Field("embedding_model", r.embedding_model)
      .Field("dimensions", r.dimensions)
      .Field("index_version", r.index_version)
      .Key("vector")
      .BeginArray();
  for (double x : r.vector) w.Double(x);
  w.EndArray()
      .Field("created_at", FormatRFC3339Nano(r.created_at))
      .Field("updated_at", FormatRFC3339Nano(r.updated_at))
      .EndObject();
}

// Only these five fields enter the hash, so importance, confidence or recall counts never change
// it. For example, namespace "default", kind "daily", text "tea", tags a and b, and no entities
// give the material "default|daily|tea|a,b|".
std::string EntryContentHash(const Entry& e) {
  std::string material = e.namespace_;
  material.append("|").append(e.kind).append("|").append(e.text);
  material.append("|").append(JoinStrings(e.tags, ","));
  material.append("|").append(JoinStrings(e.entities, ","));
  return "sha256:" + Sha256Hex(material);
}

std::string DefaultVectorIndexPath(const Store* store, std::string_view vector_index_path,
                                   std::string_view dir) {
  // An explicit path wins after trimming and cleaning, so " /x/../y/v.json " becomes "/y/v.json".
  if (std::string_view p = text::TrimSpace(vector_index_path); !p.empty()) return path::Clean(p);
  if (store != nullptr && !store->Root().empty()) {
    return path::Join(store->Root(), kVectorIndexFileName);
  }
  return path::Join(text::TrimSpace(dir), kVectorIndexFileName);
}

// A plain dot product with no division by the lengths, so it equals the cosine only for
// unit-length vectors. {2,0}·{2,0} gives 4, which is clamped to 1; negative sums become 0.
double Cosine(const Vector& a, const Vector& b) {
  const size_t m = std::min(a.size(), b.size());
  double sum = 0;
  for (size_t i = 0; i < m; ++i) sum += a[i] * b[i];
  return std::clamp(sum, 0.0, 1.0);
}

void SortVectorHits(std::vector<VectorHit>& hits) {
  // std::sort is not stable, so hits with equal scores may come out in any order.
  std::sort(hits.begin(), hits.end(),
            [](const VectorHit& a, const VectorHit& b) { return a.score > b.score; });
}

// A whitespace-only path is stored as empty, which every operation treats as not configured.
FileVectorIndex::FileVectorIndex(std::string path, int index_version, Clock* clock)
    : path_(text::TrimSpace(path).empty() ? std::string() : std::move(path)),
      version_(index_version),
      clock_(clock != nullptr ? clock : &SystemClock()),
      cache_(std::make_unique<Cache>()),
      memo_(std::make_unique<StaleMemo>()) {}

FileVectorIndex::~FileVectorIndex() = default;

Status FileVectorIndex::LoadLocked() {
  Cache& c = *cache_;
  UniqueFd fd(OpenRetry(path_, O_RDONLY | O_CLOEXEC));
  // A missing file (ENOENT) is an empty index. Any other open failure marks the cache invalid, so
  // the next call tries again.
  if (!fd.Valid()) {
    const int err = errno;
    if (err != ENOENT) {
      c.valid = false;
      return Fail(PathError("open", path_, err));
    }
    // Clears only when the cache did not already describe a missing file. Repeated loads of a
    // missing file therefore keep the generation, and with it the StalePositions memo.
    if (!c.valid || c.present) {
      c.Clear();
      c.valid = true;
      c.present = false;
    }
    return Ok();
  }
  Result<internal::FileIdentity> id = internal::IdentityOf(fd.Get(), path_);
  if (!id) return Fail(id.error());
  // Same file identity: reuse the decoded records, or repeat the cached decoding error without
  // reading again.
  if (c.valid && c.present && c.identity == *id) {
    if (c.error) return Fail(*c.error);
    return Ok();
  }
  c.Clear();
  // valid stays false until the read completes, so a failed read forces a fresh read on the next
  // call.
  c.valid = false;
  // Reads at most the size recorded in the identity; a shorter read stops at end of file and the
  // resize trims the buffer.
  std::string data(static_cast<size_t>(id->size), '\0');
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", path_, errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  data.resize(done);
  c.valid = true;
  c.present = true;
  c.identity = *id;
  // A blank file is an empty index without error.
  if (text::TrimSpace(data).empty()) return Ok();
  Result<nlohmann::json> parsed = json::Parse(data);
  if (!parsed) {
    c.error = parsed.error();
  } else if (!parsed->is_array()) {
    c.error = Error("json: cannot unmarshal " + std::string(parsed->type_name()) +
                    " into value of type []longmemory.VectorRecord");
  } else {
    for (const nlohmann::json& item : *parsed) {
      json::ObjectReader r(item);
      VectorRecord rec;
      ReadRecord(r, rec);
      if (Status st = r.status(); !st) {
        c.error = st.error();
        break;
      }
      // Records without an id are skipped, and a later record of an id replaces an earlier one
      // through Put.
      if (rec.entry_id.empty()) continue;
      c.Put(std::move(rec));
    }
  }
  // Drops the records but keeps the identity and error, so every call fails with the same error
  // until the file changes.
  if (c.error) {
    Error err = *c.error;
    c.records.clear();
    c.by_id.clear();
    return Fail(err);
  }
  return Ok();
}

// Serializes records in cache order, indents with two spaces, adds a final line feed and replaces
// the file atomically. Any failure marks the cache invalid so the next load reads the file.
Status FileVectorIndex::WriteLocked() {
  Cache& c = *cache_;
  json::Writer w;
  w.BeginArray();
  for (const VectorRecord& r : c.records) WriteJson(w, r);
  w.EndArray();
  Result<std::string> compact = w.Finish();
  if (!compact) {
    c.valid = false;
    return Fail(compact.error());
  }
  Result<std::string> text = json::Indent(*compact, "", "  ");
  if (!text) {
    c.valid = false;
    return Fail(text.error());
  }
  text->push_back('\n');
  if (Status s = AtomicWriteFile(path_, *text, kFileMode); !s) {
    c.valid = false;
    return s;
  }
  // Reopens the written file to learn its identity, so the next LoadLocked recognizes it and skips
  // decoding. If that fails the write still stood, so the result is Ok, but the cache is left
  // invalid.
  UniqueFd fd(OpenRetry(path_, O_RDONLY | O_CLOEXEC));
  Result<internal::FileIdentity> id =
      fd.Valid() ? internal::IdentityOf(fd.Get(), path_) : Fail(PathError("open", path_, errno));
  if (!id) {
    c.valid = false;
    return Ok();
  }
  c.identity = *id;
  c.present = true;
  c.valid = true;
  return Ok();
}

Status FileVectorIndex::Upsert(const ContextPtr& ctx, const std::vector<VectorRecord>& records) {
  if (auto err = ctx->Err()) return Fail(*err);
  if (path_.empty()) return Fail(std::string(kErrVectorIndexNotConfigured));
  if (records.empty()) return Ok();
  std::lock_guard lock(mu_);
  if (Status s = LoadLocked(); !s) return s;
  const Time now = clock_->Now();
  Cache& c = *cache_;
  // Each record is taken by copy because its timestamps and version are overwritten before
  // storing.
  for (VectorRecord r : records) {
    if (r.entry_id.empty()) continue;
    // A zero created_at takes the stored record's non-zero one, otherwise now; a non-zero given
    // value is kept as is.
    if (r.created_at.IsZero()) {
      auto it = c.by_id.find(r.entry_id);
      r.created_at = it != c.by_id.end() && !c.records[it->second].created_at.IsZero()
                         ? c.records[it->second].created_at
                         : now;
    }
    r.updated_at = now;
    r.index_version = version_;
    c.Put(std::move(r));
  }
  // The whole batch is merged into the cache first, then the file is written once.
  return WriteLocked();
}

Status FileVectorIndex::Delete(const ContextPtr& ctx, const std::vector<std::string>& ids) {
  if (auto err = ctx->Err()) return Fail(*err);
  if (path_.empty() || ids.empty()) return Ok();
  std::lock_guard lock(mu_);
  if (Status s = LoadLocked(); !s) return s;
  Cache& c = *cache_;
  const std::unordered_set<std::string> gone(ids.begin(), ids.end());
  const size_t before = c.records.size();
  std::erase_if(c.records, [&](const VectorRecord& r) { return gone.contains(r.entry_id); });
  // Nothing matched, so the file is left unwritten.
  if (c.records.size() == before) return Ok();
  // erase_if shifts positions, so by_id is rebuilt and the generation bumped.
  ++c.generation;
  c.by_id.clear();
  for (size_t i = 0; i < c.records.size(); ++i) c.by_id.emplace(c.records[i].entry_id, i);
  return WriteLocked();
}

Result<std::vector<VectorHit>> FileVectorIndex::Query(const ContextPtr& ctx, std::string_view ns,
                                                      const Vector& query, int k) {
  if (auto err = ctx->Err()) return Fail(*err);
  if (path_.empty() || query.empty()) return std::vector<VectorHit>{};
  std::lock_guard lock(mu_);
  if (Status s = LoadLocked(); !s) return Fail(s.error());
  std::vector<std::pair<double, size_t>> scored;
  const std::vector<VectorRecord>& records = cache_->records;
  for (size_t i = 0; i < records.size(); ++i) {
    const VectorRecord& r = records[i];
    // Records of another index version or namespace never score, even when the file holds them.
    if (r.index_version != version_ || r.namespace_ != ns) continue;
    const double score = Cosine(query, r.vector);
    // Only positive scores count, so opposite or all-zero vectors are never returned.
    if (score > 0) scored.emplace_back(score, i);
  }
  // k below 1 means 20. For example, with 4 scored records and k = 1, keep is 1, and partial_sort
  // orders only that first slot.
  const size_t keep = std::min(scored.size(), static_cast<size_t>(k < 1 ? kDefaultVectorHits : k));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(keep), scored.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<VectorHit> hits;
  hits.reserve(keep);
  for (size_t i = 0; i < keep; ++i)
    hits.push_back({records[scored[i].second].entry_id, scored[i].first});
  return hits;
}

bool FileVectorIndex::IsStaleLocked(const Entry& e, std::string_view content_hash,
                                    std::string_view model, int dimensions) const {
  // An entry with no record, or whose record differs in hash, model, dimensions or version, is
  // stale.
  auto it = cache_->by_id.find(e.id);
  if (it == cache_->by_id.end()) return true;
  const VectorRecord& r = cache_->records[it->second];
  return r.content_hash != content_hash || r.embedding_model != model ||
         r.dimensions != dimensions || r.index_version != version_;
}

Result<std::vector<Entry>> FileVectorIndex::Stale(const ContextPtr& ctx,
                                                  const std::vector<Entry>& entries,
                                                  std::string_view model, int dimensions) {
  if (auto err = ctx->Err()) return Fail(*err);
  if (path_.empty()) return std::vector<Entry>{};
  std::lock_guard lock(mu_);
  if (Status s = LoadLocked(); !s) return Fail(s.error());
  std::vector<Entry> out;
  for (const Entry& e : entries) {
    // Hashes each entry on every call; StalePositions takes precomputed hashes instead.
    if (IsStaleLocked(e, EntryContentHash(e), model, dimensions)) out.push_back(e);
  }
  return out;
}

Result<std::vector<uint32_t>> FileVectorIndex::StalePositions(
    const ContextPtr& ctx, const std::vector<Entry>& entries,
    const std::vector<std::string>& hashes, uint64_t key, std::span<const uint32_t> positions,
    std::string_view model, int dimensions) {
  if (auto err = ctx->Err()) return Fail(*err);
  if (path_.empty()) return std::vector<uint32_t>{};
  std::lock_guard lock(mu_);
  if (Status s = LoadLocked(); !s) return Fail(s.error());
  StaleMemo& m = *memo_;
  // Entries beyond the shorter of the two lists are not judged.
  const size_t n = std::min(entries.size(), hashes.size());
  // Starts over on key 0, a different key, changed records, a different model or dimensions, or a
  // list shorter than the remembered flags.
  if (key == 0 || m.key != key || m.generation != cache_->generation || m.model != model ||
      m.dimensions != dimensions || m.stale.size() > n) {
    m.key = key;
    m.generation = cache_->generation;
    m.model = std::string(model);
    m.dimensions = dimensions;
    m.stale.clear();
  }
  m.stale.reserve(n);
  // Only entries past those already judged are looked up. If 100 flags are remembered and the same
  // key now brings 103 entries, just 3 look-ups run.
  for (size_t i = m.stale.size(); i < n; ++i) {
    m.stale.push_back(IsStaleLocked(entries[i], hashes[i], model, dimensions) ? 1 : 0);
  }
  std::vector<uint32_t> out;
  for (uint32_t p : positions) {
    // Positions at or past n are dropped rather than judged.
    if (p < n && m.stale[p]) out.push_back(p);
  }
  return out;
}

}  // namespace orvello::longmemory
