// The relationship graph: the third retrieval signal of long-term memory. Memory entries become
// a small entity–relation graph (the user works on a project, prefers a style; one entry
// supersedes another), kept in relationship_index.json beside the memory store; a query walks
// it breadth-first from the entities its text names and answers the ids of the entries met on
// the way, scored 1, 1/2, 1/3 … by the hop at which they were reached.
//
//   FileGraphIndex graph(DefaultGraphIndexPath(store.get(), cfg.relationship_index_path, cfg.dir));
//   if (Status s = graph.Rebuild(ctx, active_entries); !s) ...
//   auto hits = graph.Query(ctx, "default", "payments service", {});
//
// The graph is derived data: every Rebuild recomputes it from the entries it is given and
// replaces the file whole (AtomicWriteFile, 0600); every Query reads the file again.
//
// File: {"entities": [...], "relations": [...], "updated_at": ...}, both arrays always present,
// entities and relations sorted by id (byte order), two-space indentation, a final line feed.
//
// Thread safety: thread-safe. One mutex per index serialises reading the file (Query) with
// encoding and writing it (Rebuild); building a graph and walking it run outside the lock.
// Two indexes over one file share no lock; the atomic replacement lets a reader see the old
// or the new file, never a mix.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "longmemory/entry.h"

namespace orvello::longmemory {

class Store;

inline constexpr std::string_view kErrGraphNotConfigured = "graph index is not configured";
inline constexpr std::string_view kGraphIndexFileName = "relationship_index.json";

inline constexpr int kDefaultGraphMaxHops = 2;
inline constexpr int kDefaultGraphMaxEntities = 12;
inline constexpr int kDefaultGraphMaxEvidence = 24;

// Entities and relations below this confidence are left out of a walk.
inline constexpr double kGraphMinConfidence = 0.5;

struct GraphQueryOptions {
  int max_hops = 0;      // 0 or below: 2
  int max_entities = 0;  // 0 or below: 12
  int max_evidence = 0;  // 0 or below: 24
};

GraphQueryOptions NormalizeGraphQueryOptions(GraphQueryOptions o);

struct GraphHit {
  std::string entry_id;
  double score = 0;  // in (0, 1]: 1 / (hop + 1)
};

// A graph node. Only the user entity has aliases ("用户").
struct Entity {
  std::string id;          // GraphID("entity", namespace, type, canonical)
  std::string namespace_;  // JSON key "namespace"
  // "person", "preference", "component", "problem", "decision", "project" or "topic".
  std::string type;
  std::string canonical;  // the name as first seen, trimmed, case kept
  std::vector<std::string> aliases;
  double confidence = 0;                  // the highest merged into it
  std::vector<std::string> evidence_ids;  // entries that mention it, first seen first
  Time created_at;
  Time updated_at;

  friend bool operator==(const Entity&, const Entity&) = default;
};

// A directed edge: from the user entity of a namespace to an entity the entry names, or, for
// "supersedes", from the superseding entry's id to the superseded one's (entry ids, which are
// never entities, so walks never cross it).
struct Relation {
  std::string id;
  std::string namespace_;  // JSON key "namespace"
  // "open_loop_for", "prefers", "contradicts", "works_on", "mentions" or "supersedes".
  std::string type;
  std::string from_entity;
  std::string to_entity;
  std::vector<std::string> evidence_ids;
  double confidence = 0;  // the entry's own, neither defaulted nor clamped
  std::string status;
  ZonedTime observed_at;  // the entry's event time, in its zone
  ZonedTime valid_from;
  Time valid_to;            // never set; always written (the zero time)
  std::string replaced_by;  // "supersedes" only: the superseding entry's id

  friend bool operator==(const Relation&, const Relation&) = default;
};

struct GraphSnapshot {
  std::vector<Entity> entities;     // sorted by id
  std::vector<Relation> relations;  // sorted by id
  Time updated_at;                  // the build time

  friend bool operator==(const GraphSnapshot&, const GraphSnapshot&) = default;
};

void WriteJson(json::Writer& w, const Entity& e);
void ReadJson(json::ObjectReader& r, Entity& out);
void WriteJson(json::Writer& w, const Relation& rel);
void ReadJson(json::ObjectReader& r, Relation& out);
void WriteJson(json::Writer& w, const GraphSnapshot& s);
void ReadJson(json::ObjectReader& r, GraphSnapshot& out);

// The file text: the indented snapshot and a line feed.
Result<std::string> EncodeGraphSnapshot(const GraphSnapshot& s);

class GraphIndex {
 public:
  virtual ~GraphIndex() = default;
  // The entries reached from the entities the query names, best first.
  virtual Result<std::vector<GraphHit>> Query(const ContextPtr& ctx, std::string_view ns,
                                              std::string_view query,
                                              GraphQueryOptions options) = 0;
  // Replaces the graph with one built from the entries.
  virtual Status Rebuild(const ContextPtr& ctx, const std::vector<Entry>& entries) = 0;
};

class FileGraphIndex final : public GraphIndex {
 public:
  // A blank path gives an index that holds nothing: Rebuild answers "graph index is not
  // configured", Query answers no hits. The clock gives the build time (nullptr: the system
  // clock) and must outlive the index.
  explicit FileGraphIndex(std::string path, Clock* clock = nullptr);

  const std::string& Path() const { return path_; }

  // Fails with the context's error before any work. A missing or blank file is an empty graph;
  // a file that does not decode fails with the decoding error. A query without tokens, or a
  // graph without entities or relations, answers no hits.
  //
  // The walk: entities and relations of the namespace with confidence 0.5 or more (relations
  // also "active") are known; entities whose name and aliases share a token with the query
  // seed it (the entity pass ends once max_entities seeds are found: later entities are
  // unknown to this query), and so do both ends of a relation whose type does, once per
  // evidence id. From the seeds (hop 0), breadth first, every relation of a visited entity
  // scores its evidence ids 1 / (hop + 1), each id keeping its best, and leads to the next
  // entity while hop + 1 ≤ max_hops; an entity enters the queue only while fewer than
  // max_entities are visited. The walk stops once max_evidence ids are scored (checked before
  // each queue item and after each evidence id, so a few more may come in). Hits are ordered
  // by score, then by when the walk first scored them.
  Result<std::vector<GraphHit>> Query(const ContextPtr& ctx, std::string_view ns,
                                      std::string_view query, GraphQueryOptions options) override;

  // Fails with the context's error before any work, "graph index is not configured" for a
  // blank path, or the encoding or file-system error (the previous file then stays).
  Status Rebuild(const ContextPtr& ctx, const std::vector<Entry>& entries) override;

 private:
  // With mu_ held.
  Result<GraphSnapshot> LoadLocked();

  const std::string path_;
  Clock* const clock_;
  std::mutex mu_;  // serialises the file read and write
};

// The cleaned relationship_index_path when it is not blank (the text as given, not trimmed);
// else relationship_index.json in the store's root, or, without a store or root, in the
// trimmed dir.
std::string DefaultGraphIndexPath(const Store* store, std::string_view relationship_index_path,
                                  std::string_view dir);

// "g_" + the first 16 hex digits of the SHA-256 of the parts joined by "|".
std::string GraphID(std::initializer_list<std::string_view> parts);

// The set of the text's tokens.
std::unordered_set<std::string> TokenSet(std::string_view text);
// The share of the text's tokens (repeats counted) that are in the set; 0 without tokens.
double TokenOverlapScore(std::string_view text, const std::unordered_set<std::string>& terms);
// TokenOverlapScore of the canonical name, a blank and the aliases joined by blanks.
double EntityMatchScore(const Entity& e, const std::unordered_set<std::string>& terms);
// TokenOverlapScore of the relation's type alone.
double RelationMatchScore(const Relation& r, const std::unordered_set<std::string>& terms);

// By the entry's tags: "open-loop" → "open_loop_for", "preference" → "prefers", "correction"
// → "contradicts", "work" or "stack" → "works_on", else "mentions" (the first that holds).
std::string RelationTypeForEntry(const Entry& e);
// By keywords of the name, the first that holds: "preference"/"偏好" → "preference",
// "channel"/"组件" → "component", "problem"/"问题" → "problem", "decision"/"决策" →
// "decision", "project"/"项目" → "project", else "topic". English keywords are sought in the
// lower-cased name, Chinese ones as they stand.
std::string InferEntityType(std::string_view name);
// Names found in free text: the fields between blanks, line breaks, tabs and the ASCII and
// full-width , ; : and 。, with quotes and brackets trimmed off, of 2 to 32 characters, that
// contain "用户", "项目", "channel", "memory" or "记忆" (case-sensitive). Repeats kept.
std::vector<std::string> ExtractTextEntities(std::string_view text);
// The entities the entry names (without id, namespace or times): its entities, then its tags
// that do not classify it ("work", "stack", "open-loop", "correction", "preference"), or
// else the names found in its text; trimmed, the first of names equal apart from case kept.
// Each has the entry's id as evidence and its confidence (0 → 0.8, limited to [0, 1]).
std::vector<Entity> EntryGraphEntities(const Entry& e);

// Appends the trimmed id unless it is empty or listed already. `listed` holds the ids of
// `ids`, so long lists are not searched.
void AppendUnique(std::vector<std::string>& ids, std::unordered_set<std::string>& listed,
                  std::string_view id);
// Merges `incoming` into `existing` (an entity without id takes `incoming` as it is): empty
// namespace, type and name filled, the higher confidence, creation time kept unless zero,
// update time taken, and the entry id added to the evidence. Aliases and the incoming
// evidence are not merged. `listed` holds existing's evidence ids.
void MergeEntityEvidence(std::string_view entry_id, Entity& existing, const Entity& incoming,
                         std::unordered_set<std::string>& listed);

// The graph of the entries at build time `now` (UTC). Entries that are not "active" or have no
// id contribute nothing. The user entity of "default" is always present; its namespace stays
// empty until an entry of "default" merges into it.
GraphSnapshot BuildGraphSnapshot(const std::vector<Entry>& entries, Time now);

}  // namespace orvello::longmemory
