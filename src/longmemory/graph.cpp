/*
 * Builds a graph of entities and relations from memory entries, stores it as one indented JSON
 * file, and answers queries by a breadth-first walk. SnapshotBuilder links every active entry to a
 * per-namespace user entity. It also derives entities from the entry's entities, tags or text,
 * adding one user-to-entity relation per entity and one supersedes relation per replaced entry.
 * Ids are hashes from GraphID, so the same entries give the same ids. FileGraphIndex::Rebuild
 * writes the snapshot atomically under a mutex. Query loads it, seeds entities and relations that
 * share tokens with the query, and scores evidence entry ids by hop distance.
 */
#include "longmemory/graph.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "base/hash.h"
#include "base/path.h"
#include "base/text.h"
#include "longmemory/atomic_file.h"
#include "longmemory/store.h"
#include "longmemory/tokenize.h"
#include "types/json_fields.h"

namespace orvello::longmemory {
namespace {

// Canonical name and alias of the user entity every namespace gets.
constexpr std::string_view kUserCanonical = "user";
constexpr std::string_view kUserAlias = "用户";
constexpr std::string_view kPersonType = "person";
// Relation type linking a correcting entry to each entry it replaces; its ends are entry ids, not
// entity ids.
constexpr std::string_view kSupersedes = "supersedes";
constexpr std::string_view kDefaultNamespace = "default";

// Bounds, in runes rather than bytes, for a name taken from free text.
constexpr size_t kMinNameRunes = 2;
constexpr size_t kMaxNameRunes = 32;

// A step of the query walk. entity_id views strings of the loaded snapshot, which outlives the
// queue.
struct QueueItem {
  std::string_view entity_id;
  int hop = 0;
};

// Splits free text into candidate name fields on ASCII and full-width spaces and punctuation
// alike.
bool IsFieldSeparator(char32_t r) {
  switch (r) {
    case U' ':
    case U'\n':
    case U'\t':
    case U',':
    case U'，':
    case U'。':
    case U';':
    case U'；':
    case U':':
    case U'：':
      return true;
    default:
      return false;
  }
}

// Quotes and brackets, ASCII and full-width, stripped from both ends of a field.
bool IsNameTrim(char32_t r) {
  switch (r) {
    case U'"':
    case U'\'':
    case U'`':
    case U'(':
    case U')':
    case U'（':
    case U'）':
    case U'[':
    case U']':
    case U'【':
    case U'】':
      return true;
    default:
      return false;
  }
}

// Works rune by rune so a multi-byte bracket is removed whole: "【项目X】" becomes "项目X", while inner
// brackets stay.
std::string_view TrimNameChars(std::string_view s) {
  while (!s.empty()) {
    const text::DecodedRune d = text::DecodeRune(s);
    if (!IsNameTrim(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    const text::DecodedRune d = text::DecodeLastRune(s);
    if (!IsNameTrim(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// Tags that classify an entry and never name an entity.
bool IsReservedTag(std::string_view lowered) {
  // Expects an already lowered tag; the empty tag also counts as reserved, so a blank tag never
  // becomes an entity.
  return lowered.empty() || lowered == "work" || lowered == "stack" || lowered == "open-loop" ||
         lowered == "correction" || lowered == "preference";
}

// The entry's event time in the zone it was given, else its creation time.
ZonedTime EventTimeZoned(const Entry& e) {
  // A zero event time falls back to the creation time with a zero offset.
  if (!e.event_at.IsZero()) return e.event_at;
  return ZonedTime{e.created_at, 0};
}

// The id hashes the namespace, so each namespace has its own user entity; its confidence is always
// 1.
Entity UserEntity(std::string_view ns, Time now) {
  Entity u;
  u.id = GraphID({"entity", ns, kPersonType, kUserCanonical});
  u.namespace_ = std::string(ns);
  u.type = std::string(kPersonType);
  u.canonical = std::string(kUserCanonical);
  u.aliases = {std::string(kUserAlias)};
  u.confidence = 1;
  u.created_at = now;
  u.updated_at = now;
  return u;
}

// An entity of the table being built with the set of its evidence ids.
struct EntitySlot {
  // listed mirrors entity.evidence_ids so AppendUnique can skip ids already present without
  // scanning the vector.
  Entity entity;
  std::unordered_set<std::string> listed;
};

// The values of a table keyed by id, in ascending id order (sorting the keys, not the
// records, keeps the sort cheap).
template <class Value, class Get>
auto SortedById(std::unordered_map<std::string, Value>& table, Get get) {
  // get is only used inside decltype, which is not evaluated, so front() on an empty table never
  // runs. Values are moved out, leaving the table drained.
  std::vector<std::pair<std::string_view, Value*>> order;
  order.reserve(table.size());
  for (auto& [id, value] : table) order.emplace_back(id, &value);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::remove_reference_t<decltype(get(*order.front().second))>> out;
  out.reserve(order.size());
  for (auto& [id, value] : order) out.push_back(std::move(get(*value)));
  return out;
}

// Collects entities and relations in maps keyed by their hashed id, so entries naming the same
// thing merge into one record.
class SnapshotBuilder {
 public:
  explicit SnapshotBuilder(Time now) : now_(now) {
    // The user entity of "default" is always there; its namespace is filled by the first
    // entry of "default" that merges into it.
    Entity u = UserEntity(kDefaultNamespace, now);
    u.namespace_.clear();
    // The slot already has an id, so the first merge of a "default" entry only fills the namespace
    // and keeps this created_at.
    Slot(u.id).entity = std::move(u);
  }

  void Add(const Entry& e) {
    // Inactive or id-less entries contribute nothing, not even evidence on the user entity.
    if (e.status != kStatusActive || e.id.empty()) return;
    // An entry without a namespace belongs to "default", so it merges into the user entity made in
    // the constructor.
    const std::string& ns = e.namespace_.empty() ? default_ns_ : e.namespace_;
    auto [user_it, added] = users_.try_emplace(ns);
    if (added) user_it->second = UserEntity(ns, now_);
    const Entity& user = user_it->second;
    // Every active entry becomes evidence of its namespace's user entity, even when it yields no
    // other entity.
    Merge(e.id, user);

    std::vector<Entity> entities = EntryGraphEntities(e);
    if (entities.empty()) return;
    const std::string type = RelationTypeForEntry(e);
    // Observed time is the event time, else the creation time, else the build time.
    const ZonedTime observed = EventTimeZoned(e).IsZero() ? ZonedTime{now_, 0} : EventTimeZoned(e);
    for (Entity& entity : entities) {
      entity.namespace_ = ns;
      // The id hashes namespace, type and canonical as written. One name in two namespaces gives
      // two entities, and "Go" and "go" from different entries give two.
      entity.id = GraphID({"entity", ns, entity.type, entity.canonical});
      entity.created_at = now_;
      entity.updated_at = now_;
      Merge(e.id, entity);

      Relation r;
      // Including the entry id gives one relation per user, entity and entry, so evidence from
      // separate entries is not merged into one relation.
      r.id = GraphID({"relation", ns, type, user.id, entity.id, e.id});
      r.namespace_ = ns;
      r.type = type;
      r.from_entity = user.id;
      r.to_entity = entity.id;
      r.evidence_ids = {e.id};
      r.confidence = e.confidence;
      r.status = std::string(kStatusActive);
      r.observed_at = observed;
      r.valid_from = observed;
      Put(std::move(r));
    }
    for (const std::string& replaced : e.replaces) {
      if (replaced.empty()) continue;
      Relation r;
      // Unlike user relations, this observed time has no fallback to now and stays zero when the
      // entry has no times.
      r.id = GraphID({"relation", ns, kSupersedes, e.id, replaced});
      r.namespace_ = ns;
      r.type = std::string(kSupersedes);
      r.from_entity = e.id;
      r.to_entity = replaced;
      r.evidence_ids = {e.id, replaced};
      r.confidence = e.confidence;
      r.status = std::string(kStatusActive);
      r.observed_at = EventTimeZoned(e);
      r.valid_from = r.observed_at;
      r.replaced_by = e.id;
      Put(std::move(r));
    }
  }

  // Rvalue-qualified because SortedById moves the records out, leaving the builder unusable.
  GraphSnapshot Finish() && {
    GraphSnapshot s;
    s.updated_at = now_;
    s.entities = SortedById(entities_, [](EntitySlot& slot) -> Entity& { return slot.entity; });
    s.relations = SortedById(relations_, [](Relation& r) -> Relation& { return r; });
    return s;
  }

 private:
  // operator[] default-constructs a slot with an empty entity on first access, which
  // MergeEntityEvidence then fills whole.
  EntitySlot& Slot(const std::string& id) { return entities_[id]; }

  void Merge(const std::string& entry_id, const Entity& incoming) {
    EntitySlot& slot = Slot(incoming.id);
    MergeEntityEvidence(entry_id, slot.entity, incoming, slot.listed);
  }

  // A later relation with the same id replaces the earlier one.
  void Put(Relation r) {
    const std::string id = r.id;
    // insert_or_assign keeps the newest relation, so with equal ids the last entry added wins.
    relations_.insert_or_assign(id, std::move(r));
  }

  const Time now_;
  const std::string default_ns_{kDefaultNamespace};
  // Cache of the user entity per namespace, used only to build incoming records for Merge; the
  // merged copy lives in entities_.
  std::unordered_map<std::string, Entity> users_;  // the user entity of each namespace
  std::unordered_map<std::string, EntitySlot> entities_;
  std::unordered_map<std::string, Relation> relations_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Records

void WriteJson(json::Writer& w, const Entity& e) {
  // Aliases and evidence ids are left out when empty; times are written as RFC 3339 with
  // nanoseconds.
  w.BeginObject()
      .Field("id", e.id)
      .Field("namespace", e.namespace_)
      .Field("type", e.type)
      .Field("canonical", e.canonical)
      .FieldOmitEmpty("aliases", e.aliases)
      .Field("confidence", e.confidence)
      .FieldOmitEmpty("evidence_ids", e.evidence_ids)
      .Field("created_at", FormatRFC3339Nano(e.created_at))
      .Field("updated_at", FormatRFC3339Nano(e.updated_at))
      .EndObject();
}

void ReadJson(json::ObjectReader& r, Entity& out) {
  r.Get("id", out.id);
  r.Get("namespace", out.namespace_);
  r.Get("type", out.type);
  r.Get("canonical", out.canonical);
  r.Get("aliases", out.aliases);
  r.Get("confidence", out.confidence);
  r.Get("evidence_ids", out.evidence_ids);
  types::ReadTime(r, "created_at", out.created_at);
  types::ReadTime(r, "updated_at", out.updated_at);
}

void WriteJson(json::Writer& w, const Relation& rel) {
  w.BeginObject()
      .Field("id", rel.id)
      .Field("namespace", rel.namespace_)
      .Field("type", rel.type)
      .Field("from_entity", rel.from_entity)
      .Field("to_entity", rel.to_entity)
      .FieldOmitEmpty("evidence_ids", rel.evidence_ids)
      .Field("confidence", rel.confidence)
      .Field("status", rel.status)
      .Field("observed_at", FormatRFC3339Nano(rel.observed_at))
      .Field("valid_from", FormatRFC3339Nano(rel.valid_from))
      .Field("valid_to", FormatRFC3339Nano(rel.valid_to))
      .FieldOmitEmpty("replaced_by", rel.replaced_by)
      .EndObject();
}

// observed_at and valid_from keep their zone offset, while valid_to is read as a plain time.
void ReadJson(json::ObjectReader& r, Relation& out) {
  r.Get("id", out.id);
  r.Get("namespace", out.namespace_);
  r.Get("type", out.type);
  r.Get("from_entity", out.from_entity);
  r.Get("to_entity", out.to_entity);
  r.Get("evidence_ids", out.evidence_ids);
  r.Get("confidence", out.confidence);
  r.Get("status", out.status);
  ReadZonedTime(r, "observed_at", out.observed_at);
  ReadZonedTime(r, "valid_from", out.valid_from);
  types::ReadTime(r, "valid_to", out.valid_to);
  r.Get("replaced_by", out.replaced_by);
}

void WriteJson(json::Writer& w, const GraphSnapshot& s) {
  w.BeginObject().Key("entities").BeginArray();
  for (const Entity& e : s.entities) WriteJson(w, e);
  w.EndArray().Key("relations").BeginArray();
  for (const Relation& r : s.relations) WriteJson(w, r);
  w.EndArray().Field("updated_at", FormatRFC3339Nano(s.updated_at)).EndObject();
}

void ReadJson(json::ObjectReader& r, GraphSnapshot& out) {
  r.ForEach("entities", [&out](json::ObjectReader& item) {
    Entity e;
    ReadJson(item, e);
    out.entities.push_back(std::move(e));
  });
  r.ForEach("relations", [&out](json::ObjectReader& item) {
    Relation rel;
    ReadJson(item, rel);
    out.relations.push_back(std::move(rel));
  });
  types::ReadTime(r, "updated_at", out.updated_at);
}

// Encodes compactly, then re-indents with two spaces and adds a final newline, so the file is
// readable and ends in one.
Result<std::string> EncodeGraphSnapshot(const GraphSnapshot& s) {
  Result<std::string> compact = json::Encode(s);
  if (!compact) return compact;
  Result<std::string> text = json::Indent(*compact, "", "  ");
  if (!text) return text;
  text->push_back('\n');
  return text;
}

// ---------------------------------------------------------------------------------------
// Helpers

GraphQueryOptions NormalizeGraphQueryOptions(GraphQueryOptions o) {
  // Zero or negative limits mean the package defaults, so a default-constructed options value is
  // usable.
  if (o.max_hops <= 0) o.max_hops = kDefaultGraphMaxHops;
  if (o.max_entities <= 0) o.max_entities = kDefaultGraphMaxEntities;
  if (o.max_evidence <= 0) o.max_evidence = kDefaultGraphMaxEvidence;
  return o;
}

// Joins parts with '|' and hashes them, so the id is "g_" plus 16 hex digits from the first eight
// bytes of the SHA-256.
std::string GraphID(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) joined.push_back('|');
    joined.append(p);
    first = false;
  }
  return "g_" + HexEncode(std::string_view(Sha256(joined)).substr(0, 8));
}

// Prefers an explicit index path (cleaned), then the store's root, then the trimmed dir, each time
// using kGraphIndexFileName.
std::string DefaultGraphIndexPath(const Store* store, std::string_view relationship_index_path,
                                  std::string_view dir) {
  if (!text::TrimSpace(relationship_index_path).empty()) {
    return path::Clean(relationship_index_path);
  }
  if (store != nullptr && !store->Root().empty()) {
    return path::Join(store->Root(), kGraphIndexFileName);
  }
  return path::Join(text::TrimSpace(dir), kGraphIndexFileName);
}

std::unordered_set<std::string> TokenSet(std::string_view text) {
  std::unordered_set<std::string> out;
  ForEachToken(text, [&out](std::string_view t) {
    if (!t.empty()) out.emplace(t);
  });
  return out;
}

// The share of the text's tokens found in terms, counting repeats. A text yielding tokens a, b, c
// where only b is a term scores 1/3; a text with no tokens scores 0.
double TokenOverlapScore(std::string_view text, const std::unordered_set<std::string>& terms) {
  size_t total = 0;
  size_t matched = 0;
  std::string key;
  ForEachToken(text, [&](std::string_view t) {
    ++total;
    key.assign(t);
    if (terms.contains(key)) ++matched;
  });
  if (total == 0) return 0;
  return static_cast<double>(matched) / static_cast<double>(total);
}

// Matches on the canonical name and every alias joined with spaces.
double EntityMatchScore(const Entity& e, const std::unordered_set<std::string>& terms) {
  return TokenOverlapScore(e.canonical + " " + JoinStrings(e.aliases, " "), terms);
}

// Only the relation type is matched, so a query must contain a type token such as "prefers" to
// seed through it.
double RelationMatchScore(const Relation& r, const std::unordered_set<std::string>& terms) {
  return TokenOverlapScore(r.type, terms);
}

// Tags are tested in this order, so an entry tagged both correction and preference gets "prefers".
std::string RelationTypeForEntry(const Entry& e) {
  if (HasTag("open-loop", e)) return "open_loop_for";
  if (HasTag("preference", e)) return "prefers";
  if (HasTag("correction", e)) return "contradicts";
  if (HasTag("work", e) || HasTag("stack", e)) return "works_on";
  return "mentions";
}

// The first match wins. English words are searched in the lowered name, Chinese ones in the name
// as given; "channel" maps to component.
std::string InferEntityType(std::string_view name) {
  const std::string lower = text::ToLower(name);
  auto has = [&](std::string_view english, std::string_view chinese) {
    return lower.find(english) != std::string::npos || name.find(chinese) != std::string::npos;
  };
  if (has("preference", "偏好")) return "preference";
  if (has("channel", "组件")) return "component";
  if (has("problem", "问题")) return "problem";
  if (has("decision", "决策")) return "decision";
  if (has("project", "项目")) return "project";
  return "topic";
}

// Keeps the fields of 2 to 32 runes that contain a keyword, matched case-sensitively. Example:
// "用户偏好：简洁, memory项目" splits into "用户偏好", "简洁" and "memory项目"; the first and third are kept.
std::vector<std::string> ExtractTextEntities(std::string_view input) {
  static constexpr std::string_view kKeywords[] = {"用户", "项目", "channel", "memory", "记忆"};
  std::vector<std::string> out;
  auto take = [&out](std::string_view field) {
    field = TrimNameChars(field);
    const size_t runes = text::RuneCount(field);
    if (runes < kMinNameRunes || runes > kMaxNameRunes) return;
    for (std::string_view k : kKeywords) {
      if (field.find(k) != std::string_view::npos) {
        out.emplace_back(field);
        return;
      }
    }
  };
  size_t start = 0;
  size_t i = 0;
  while (i < input.size()) {
    const text::DecodedRune d = text::DecodeRune(input.substr(i));
    // A separator closes the current field; consecutive separators give empty fields, which are
    // skipped.
    if (IsFieldSeparator(d.rune)) {
      if (i > start) take(input.substr(start, i - start));
      start = i + d.size;
    }
    i += d.size;
  }
  // The text after the last separator is the final field.
  if (input.size() > start) take(input.substr(start));
  return out;
}

// Explicit entities and non-reserved tags are candidates; only when there are none is the text
// scanned. Returned entities carry no id or namespace, which the caller sets.
std::vector<Entity> EntryGraphEntities(const Entry& e) {
  // Views into e and from_text; from_text is declared before use so the views stay valid through
  // the loop.
  std::vector<std::string_view> candidates(e.entities.begin(), e.entities.end());
  for (const std::string& tag : e.tags) {
    const std::string_view trimmed = text::TrimSpace(tag);
    if (!IsReservedTag(text::ToLower(trimmed))) candidates.push_back(trimmed);
  }
  std::vector<std::string> from_text;
  if (candidates.empty()) {
    from_text = ExtractTextEntities(e.text);
    candidates.assign(from_text.begin(), from_text.end());
  }
  // A zero confidence defaults to 0.8, and the result is clamped to [0, 1].
  const double confidence = ClampFloat(e.confidence == 0 ? 0.8 : e.confidence, 0, 1);
  std::vector<Entity> out;
  std::unordered_set<std::string> taken;
  for (std::string_view c : candidates) {
    c = text::TrimSpace(c);
    // Case-insensitive dedupe keeps the first spelling, so tag "Go" after entity "go" adds
    // nothing.
    if (c.empty() || !taken.insert(text::ToLower(c)).second) continue;
    Entity entity;
    entity.type = InferEntityType(c);
    entity.canonical = std::string(c);
    entity.evidence_ids = {e.id};
    entity.confidence = confidence;
    out.push_back(std::move(entity));
  }
  return out;
}

// Trims the id and appends it only when non-empty and not yet in listed, keeping first-seen order.
void AppendUnique(std::vector<std::string>& ids, std::unordered_set<std::string>& listed,
                  std::string_view id) {
  id = text::TrimSpace(id);
  if (id.empty()) return;
  if (!listed.emplace(id).second) return;
  ids.emplace_back(id);
}

void MergeEntityEvidence(std::string_view entry_id, Entity& existing, const Entity& incoming,
                         std::unordered_set<std::string>& listed) {
  // The first incoming record for a slot is copied whole and its evidence ids seed listed.
  if (existing.id.empty()) {
    existing = incoming;
    listed =
        std::unordered_set<std::string>(existing.evidence_ids.begin(), existing.evidence_ids.end());
  }
  if (existing.namespace_.empty()) existing.namespace_ = incoming.namespace_;
  if (existing.type.empty()) existing.type = incoming.type;
  if (existing.canonical.empty()) existing.canonical = incoming.canonical;
  // Confidence keeps the maximum seen, created_at the first non-zero value, and updated_at the
  // latest incoming one.
  existing.confidence = std::max(existing.confidence, incoming.confidence);
  if (existing.created_at.IsZero()) existing.created_at = incoming.created_at;
  existing.updated_at = incoming.updated_at;
  AppendUnique(existing.evidence_ids, listed, entry_id);
}

// Entry order decides evidence order and which duplicate relation survives; the output is sorted
// by id.
GraphSnapshot BuildGraphSnapshot(const std::vector<Entry>& entries, Time now) {
  SnapshotBuilder b(now);
  for (const Entry& e : entries) b.Add(e);
  return std::move(b).Finish();
}

// ---------------------------------------------------------------------------------------
// The file index

FileGraphIndex::FileGraphIndex(std::string path, Clock* clock)
    : path_(text::TrimSpace(path).empty() ? std::string() : std::move(path)),
      clock_(clock != nullptr ? clock : &SystemClock()) {}

// The snapshot is built before taking mu_. The lock covers encoding and the atomic write, so two
// rebuilds in this object never interleave their files.
Status FileGraphIndex::Rebuild(const ContextPtr& ctx, const std::vector<Entry>& entries) {
  if (auto err = ctx->Err()) return Fail(*err);
  if (path_.empty()) return Fail(std::string(kErrGraphNotConfigured));
  const GraphSnapshot snapshot = BuildGraphSnapshot(entries, clock_->Now());
  std::lock_guard lock(mu_);
  Result<std::string> text = EncodeGraphSnapshot(snapshot);
  if (!text) return Fail(text.error());
  return AtomicWriteFile(path_, *text, kFileMode);
}

// Caller must hold mu_. A blank file reads as an empty snapshot rather than a parse error.
Result<GraphSnapshot> FileGraphIndex::LoadLocked() {
  Result<std::string> data = ReadFileOrEmpty(path_);
  if (!data) return Fail(data.error());
  if (text::TrimSpace(*data).empty()) return GraphSnapshot{};
  GraphSnapshot s;
  if (Status st = json::DecodeInto(*data, s); !st) return Fail(st.error());
  return s;
}

Result<std::vector<GraphHit>> FileGraphIndex::Query(const ContextPtr& ctx, std::string_view ns,
                                                    std::string_view query,
                                                    GraphQueryOptions options) {
  if (auto err = ctx->Err()) return Fail(*err);
  // An unconfigured index answers with no hits instead of the error Rebuild returns.
  if (path_.empty()) return std::vector<GraphHit>{};
  const GraphQueryOptions o = NormalizeGraphQueryOptions(options);
  // mu_ is held only for loading; the walk runs on the private copy.
  Result<GraphSnapshot> loaded = [&] {
    std::lock_guard lock(mu_);
    return LoadLocked();
  }();
  if (!loaded) return Fail(loaded.error());
  const GraphSnapshot& g = *loaded;
  if (g.entities.empty() || g.relations.empty()) return std::vector<GraphHit>{};
  const std::unordered_set<std::string> terms = TokenSet(query);
  if (terms.empty()) return std::vector<GraphHit>{};

  // Entity pass: once max_entities seeds are found, later entities stay unknown.
  std::unordered_set<std::string_view> known;
  std::vector<std::string_view> seeds;
  for (const Entity& e : g.entities) {
    // Entities of other namespaces or below kGraphMinConfidence are neither known nor seeds, so
    // the walk never enters them.
    if (e.namespace_ != ns || e.confidence < kGraphMinConfidence) continue;
    known.insert(e.id);
    if (EntityMatchScore(e, terms) > 0) {
      seeds.push_back(e.id);
      if (seeds.size() >= static_cast<size_t>(o.max_entities)) break;
    }
  }
  // Relation pass: adjacency of both ends; a relation whose type matches seeds both ends.
  std::unordered_map<std::string_view, std::vector<const Relation*>> adjacent;
  std::unordered_map<std::string_view, bool> type_matches;
  for (const Relation& r : g.relations) {
    if (r.namespace_ != ns || r.status != kStatusActive || r.confidence < kGraphMinConfidence) {
      continue;
    }
    adjacent[r.from_entity].push_back(&r);
    adjacent[r.to_entity].push_back(&r);
    // Each relation type is scored against the query once and then reused.
    auto [it, added] = type_matches.try_emplace(r.type, false);
    if (added) it->second = RelationMatchScore(r, terms) > 0;
    if (!it->second) continue;
    for (size_t i = 0; i < r.evidence_ids.size(); ++i) {
      seeds.push_back(r.from_entity);
      seeds.push_back(r.to_entity);
    }
  }
  if (seeds.empty()) return std::vector<GraphHit>{};

  std::unordered_set<std::string_view> visited;
  std::deque<QueueItem> queue;
  for (std::string_view s : seeds) {
    // Only known seeds start the walk, each at hop 0 and only once.
    if (known.contains(s) && visited.insert(s).second) queue.push_back({s, 0});
  }
  // Evidence: id → index into `hits`, which keeps the order in which ids were first scored.
  std::unordered_map<std::string_view, size_t> scored;
  std::vector<GraphHit> hits;
  const size_t max_evidence = static_cast<size_t>(o.max_evidence);
  const size_t max_entities = static_cast<size_t>(o.max_entities);
  // The walk stops when the queue drains or the evidence cap is reached.
  while (!queue.empty() && scored.size() < max_evidence) {
    const QueueItem item = queue.front();
    queue.pop_front();
    if (item.hop > o.max_hops) continue;
    auto adj = adjacent.find(item.entity_id);
    if (adj == adjacent.end()) continue;
    // Closer entities weigh more: seeds score 1.0, one hop 0.5, two hops about 0.33.
    const double score = 1.0 / (item.hop + 1);
    for (const Relation* r : adj->second) {
      for (const std::string& id : r->evidence_ids) {
        if (id.empty()) continue;
        // First sight of an id appends a hit; a later higher score raises it in place.
        auto [it, added] = scored.try_emplace(id, hits.size());
        if (added) {
          hits.push_back({id, score});
        } else if (score > hits[it->second].score) {
          hits[it->second].score = score;
        }
        if (scored.size() >= max_evidence) break;
      }
      // Neighbours past max_hops are not queued, though this entity's evidence was still scored.
      if (item.hop + 1 > o.max_hops) continue;
      const std::string_view next =
          r->to_entity == item.entity_id ? std::string_view(r->from_entity) : r->to_entity;
      if (!known.contains(next) || !visited.insert(next).second) continue;
      if (visited.size() < max_entities) queue.push_back({next, item.hop + 1});
    }
  }
  // Stable sort, so hits with equal scores keep the order in which they were first scored.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const GraphHit& a, const GraphHit& b) { return a.score > b.score; });
  return hits;
}

}  // namespace orvello::longmemory
