/*
 * Tests for the relationship graph, covering the file that FileGraphIndex writes, how entries
 * become entities and relations, and the breadth-first walk that Query performs. Graph files are
 * either built from entries through Rebuild or handwritten with WriteGraph, so that walks can take
 * any shape. A fixed fake clock makes every build time, and therefore every written file,
 * repeatable byte for byte. The walk tests trace which evidence ids a query reaches, and the score
 * 1 / (hop + 1) that each id receives.
 */
#include "longmemory/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "longmemory/store.h"
#include "longmemory/test_support.h"

namespace orvello::longmemory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ModeOf;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// These are the ids that the golden file shows for the "default" user entity and for the
// "payments" entity built from one entry.
constexpr std::string_view kDefaultUser = "g_de8576ae376beee8";
constexpr std::string_view kPayments = "g_9c53ca7d645316c5";

// Builds an entry that every build accepts: it is active, has an id, and lives in "default". The
// event time is the instant 08:00Z with a zone offset of +7200 s, which the golden file writes as
// "2024-04-30T10:00:00+02:00".
Entry Active(std::string id, std::vector<std::string> entities = {},
             std::vector<std::string> tags = {}, std::string text = "note") {
  Entry e;
  e.id = std::move(id);
  e.namespace_ = "default";
  e.kind = "daily";
  e.text = std::move(text);
  e.entities = std::move(entities);
  e.tags = std::move(tags);
  // A confidence of 0.7 is at least kGraphMinConfidence (0.5), so the relations built from these
  // entries are walked. Tests lower it to 0 when they need a relation to be skipped.
  e.confidence = 0.7;
  e.status = "active";
  e.event_at = ZonedTime{Date(2024, 4, 30, 8), 7200};
  return e;
}

std::vector<std::string> Ids(const std::vector<GraphHit>& hits) {
  std::vector<std::string> out;
  for (const GraphHit& h : hits) out.push_back(h.entry_id);
  return out;
}

// This pairs each id with its score so that scores and order can be checked together. The walk
// tests compare exact doubles such as 1.0 / 3.
std::vector<std::pair<std::string, double>> Scored(const std::vector<GraphHit>& hits) {
  std::vector<std::pair<std::string, double>> out;
  for (const GraphHit& h : hits) out.emplace_back(h.entry_id, h.score);
  return out;
}

// The comparison is exact, so "Payments" and "payments" are found separately. The function returns
// the first match in id order, or nullptr when nothing matches.
const Entity* FindEntity(const GraphSnapshot& s, std::string_view canonical) {
  for (const Entity& e : s.entities) {
    if (e.canonical == canonical) return &e;
  }
  return nullptr;
}

class GraphIndexTest : public ::testing::Test {
 protected:
  // This path must name the same file as the path that index_ is built with, because the tests
  // read and damage the file the index uses.
  std::string File() const { return dir_ / "brain/relationship_index.json"; }

  // Writes a hand-made graph, so walks can be shaped freely.
  void WriteGraph(const GraphSnapshot& s) { WriteFile(File(), json::Encode(s).value()); }

  // Confidence 1 keeps a handwritten node above the 0.5 threshold, so the node is known to a walk
  // unless a test lowers it.
  static Entity Node(std::string id, std::string canonical, std::string ns = "default") {
    Entity e;
    e.id = std::move(id);
    e.namespace_ = std::move(ns);
    e.type = "topic";
    e.canonical = std::move(canonical);
    e.confidence = 1;
    return e;
  }
  // The default confidence of 0.9 and the status "active" make the edge walkable. Tests then
  // change one field at a time to find out what the walk skips.
  static Relation Edge(std::string id, std::string from, std::string to,
                       std::vector<std::string> evidence, double confidence = 0.9) {
    Relation r;
    r.id = std::move(id);
    r.namespace_ = "default";
    r.type = "mentions";
    r.from_entity = std::move(from);
    r.to_entity = std::move(to);
    r.evidence_ids = std::move(evidence);
    r.confidence = confidence;
    r.status = "active";
    return r;
  }

  TempDir dir_;
  // A fixed clock makes every build time, and so every "created_at", "updated_at" and file
  // "updated_at", come out as 2024-05-01T08:00:00Z.
  FakeClock clock_{Date(2024, 5, 1, 8)};
  // Members are constructed in declaration order, so dir_ and clock_ exist before index_ takes the
  // clock's address. They are destroyed in reverse order, so the clock outlives the index as
  // FileGraphIndex requires.
  FileGraphIndex index_{dir_ / "brain/relationship_index.json", &clock_};
  ContextPtr ctx_ = Background();
};

// ---------------------------------------------------------------------------------------
// The file

TEST_F(GraphIndexTest, EmptyRebuildWritesOnlyTheDefaultUser) {
  // With a umask of 0, the mode checks below see the 0600 and 0700 that Rebuild sets itself rather
  // than modes reduced by the process umask.
  testsupport::ScopedUmask umask(0);
  ASSERT_TRUE(index_.Rebuild(ctx_, {}));
  // With no entries, only the "default" user entity is written. Its namespace stays empty because
  // no entry merged into it, its evidence_ids key is left out while empty, and "relations" is
  // still written as [].
  EXPECT_EQ(ReadFile(File()), R"({
  "entities": [
    {
      "id": "g_de8576ae376beee8",
      "namespace": "",
      "type": "person",
      "canonical": "user",
      "aliases": [
        "用户"
      ],
      "confidence": 1,
      "created_at": "2024-05-01T08:00:00Z",
      "updated_at": "2024-05-01T08:00:00Z"
    }
  ],
  "relations": [],
  "updated_at": "2024-05-01T08:00:00Z"
}
)");
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "brain"), 0700u);
  // The query seeds the user entity, but the entity has no relations, so no evidence is scored.
  auto hits = index_.Query(ctx_, "default", "user", {});
  ASSERT_TRUE(hits);
  EXPECT_THAT(*hits, IsEmpty());
}

// One "work" entry yields a works_on relation from the user entity to "payments". Entities are
// sorted by id, so "g_9…" comes before "g_d…".
TEST_F(GraphIndexTest, PaymentsEntryGolden) {
  ASSERT_TRUE(
      index_.Rebuild(ctx_, {Active("daily_20240501_aaaaaaaaaaaa", {"payments"}, {"work"})}));
  EXPECT_EQ(ReadFile(File()), R"({
  "entities": [
    {
      "id": "g_9c53ca7d645316c5",
      "namespace": "default",
      "type": "topic",
      "canonical": "payments",
      "confidence": 0.7,
      "evidence_ids": [
        "daily_20240501_aaaaaaaaaaaa"
      ],
      "created_at": "2024-05-01T08:00:00Z",
      "updated_at": "2024-05-01T08:00:00Z"
    },
    {
      "id": "g_de8576ae376beee8",
      "namespace": "default",
      "type": "person",
      "canonical": "user",
      "aliases": [
        "用户"
      ],
      "confidence": 1,
      "evidence_ids": [
        "daily_20240501_aaaaaaaaaaaa"
      ],
      "created_at": "2024-05-01T08:00:00Z",
      "updated_at": "2024-05-01T08:00:00Z"
    }
  ],
  "relations": [
    {
      "id": "g_903ca9faca037bcf",
      "namespace": "default",
      "type": "works_on",
      "from_entity": "g_de8576ae376beee8",
      "to_entity": "g_9c53ca7d645316c5",
      "evidence_ids": [
        "daily_20240501_aaaaaaaaaaaa"
      ],
      "confidence": 0.7,
      "status": "active",
      "observed_at": "2024-04-30T10:00:00+02:00",
      "valid_from": "2024-04-30T10:00:00+02:00",
      "valid_to": "0001-01-01T00:00:00Z"
    }
  ],
  "updated_at": "2024-05-01T08:00:00Z"
}
)");
  // What is written reads back as built.
  GraphSnapshot read;
  // Decoding the file must give back a snapshot equal, field by field through operator==, to a
  // fresh build at the same time. This checks that encoding loses nothing.
  ASSERT_TRUE(json::DecodeInto(ReadFile(File()), read));
  EXPECT_EQ(read,
            BuildGraphSnapshot({Active("daily_20240501_aaaaaaaaaaaa", {"payments"}, {"work"})},
                               Date(2024, 5, 1, 8)));
}

TEST_F(GraphIndexTest, DamagedMissingAndBlankFiles) {
  // Missing and blank files are an empty graph.
  auto none = index_.Query(ctx_, "default", "payments", {});
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  WriteFile(File(), " \n\t");
  none = index_.Query(ctx_, "default", "payments", {});
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());

  // A truncated file fails the query until the next rebuild replaces it.
  ASSERT_TRUE(index_.Rebuild(ctx_, {Active("d1", {"payments"})}));
  const std::string good = ReadFile(File());
  // Cutting the valid file in half leaves JSON that ends too early, so Query fails with the
  // decoder's error instead of answering no hits.
  WriteFile(File(), good.substr(0, good.size() / 2));
  auto broken = index_.Query(ctx_, "default", "payments", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "unexpected end of JSON input");
  // Here "entities" is an object where an array is expected, which gives a type error rather than
  // a syntax error.
  WriteFile(File(), R"({"entities": {"id": 1}})");
  broken = index_.Query(ctx_, "default", "payments", {});
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), ::testing::HasSubstr("json: cannot unmarshal object"));

  // A rebuild from the same entries at the same clock time reproduces the earlier file exactly and
  // replaces the damaged one, after which queries work again.
  ASSERT_TRUE(index_.Rebuild(ctx_, {Active("d1", {"payments"})}));
  EXPECT_EQ(ReadFile(File()), good);
  auto hits = index_.Query(ctx_, "default", "payments", {});
  ASSERT_TRUE(hits);
  EXPECT_THAT(Ids(*hits), ElementsAre("d1"));
}

TEST_F(GraphIndexTest, UnconfiguredAndCancelled) {
  // A path made only of blanks counts as blank. Such an index refuses to rebuild, yet its queries
  // succeed with no hits.
  FileGraphIndex blank(" ", &clock_);
  Status s = blank.Rebuild(ctx_, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "graph index is not configured");
  auto hits = blank.Query(ctx_, "default", "user", {});
  ASSERT_TRUE(hits);
  EXPECT_THAT(*hits, IsEmpty());

  // An already-cancelled context makes Rebuild fail before any work, so no file is created. Query
  // on the same context fails with the same cancellation error.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  s = index_.Rebuild(cancelled, {Active("d1", {"payments"})});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kCanceled));
  EXPECT_FALSE(std::filesystem::exists(File()));
  auto q = index_.Query(cancelled, "default", "user", {});
  ASSERT_FALSE(q);
  EXPECT_TRUE(Is(q.error(), kCanceled));
}

TEST(GraphPathTest, DefaultGraphIndexPath) {
  Store store("/m/brain", "default");
  Store none("", "default");
  // A relationship_index_path that is not blank is cleaned, so "/x/../y/g.json" becomes
  // "/y/g.json". A blank one falls back to the store's root, and a store with an empty root falls
  // back to the trimmed dir.
  EXPECT_EQ(DefaultGraphIndexPath(&store, "/x/../y/g.json", "/d"), "/y/g.json");
  EXPECT_EQ(DefaultGraphIndexPath(&store, " ", "/d"), "/m/brain/relationship_index.json");
  EXPECT_EQ(DefaultGraphIndexPath(&none, "", " /d "), "/d/relationship_index.json");
  EXPECT_EQ(DefaultGraphIndexPath(nullptr, "", "/d"), "/d/relationship_index.json");
}

// ---------------------------------------------------------------------------------------
// Entities of an entry

TEST(GraphEntitiesTest, TextEntities) {
  // This name is 32 characters long ("用户" plus 30 "字"), the longest that is accepted, even though
  // it takes 96 bytes in UTF-8. One more "字" makes 33 characters and drops the name. "Memory
  // system" yields nothing because keywords are matched case-sensitively. "(m)" trims to one
  // character with no keyword. The 33-character run ending in "xxx" is dropped, while the
  // 32-character run ending in "xx" is kept.
  const std::string han32 = "用户" + [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "字";
    return s;
  }();
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"记忆 系统", {"记忆"}},
      {"desktop channel", {"channel"}},
      {"Memory system", {}},
      {"the memory system", {"memory"}},
      {R"("memory" 'channel' `memory-x` (项目A) （项目B） [用户] 【记忆库】)",
       {"memory", "channel", "memory-x", "项目A", "项目B", "用户", "记忆库"}},
      {"项目A，项目B；memory:x\tchannel；记忆：好。用户甲\nmemory,,;;  memory",
       {"项目A", "项目B", "memory", "channel", "记忆", "用户甲", "memory", "memory"}},
      {han32 + " " + han32 + "字", {han32}},
      {"(m) memorymemorymemorymemorymemoryxxx memorymemorymemorymemorymemoryxx",
       {"memorymemorymemorymemorymemoryxx"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtractTextEntities(c.text), c.want);
  }
}

// "偏好 channel" is a preference, not a component, because preference is checked first. "Channel"
// and "DECISION log" match only after lower-casing.
TEST(GraphEntitiesTest, EntityTypes) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"desktop channel", "component"},
      {"Channel", "component"},
      {"UI 组件", "component"},
      {"偏好 channel", "preference"},
      {"Problem list", "problem"},
      {"性能问题", "problem"},
      {"DECISION log", "decision"},
      {"决策", "decision"},
      {"project X", "project"},
      {"项目A", "project"},
      {"memory", "topic"},
      {"payments", "topic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InferEntityType(c.name), c.want);
  }
  // Tags are trimmed and compared without regard to case, and the first rule that holds wins. So
  // "work" with " Open-Loop " gives open_loop_for, and "stack" with "PREFERENCE" gives prefers.
  struct TagCase {
    std::vector<std::string> tags;
    std::string want;
  } tag_cases[] = {
      {{"work", " Open-Loop "}, "open_loop_for"},
      {{"stack", "PREFERENCE"}, "prefers"},
      {{"correction", "work"}, "contradicts"},
      {{"Stack"}, "works_on"},
      {{"work"}, "works_on"},
      {{"misc"}, "mentions"},
      {{}, "mentions"},
  };
  for (const TagCase& c : tag_cases) {
    EXPECT_EQ(RelationTypeForEntry(Active("d", {}, c.tags)), c.want);
  }
}

TEST(GraphEntitiesTest, EntryEntities) {
  // Entities, then tags that do not classify the entry; case repeats within the entry dropped.
  Entry e = Active("d1", {" Payments ", "payments", " ", "Ledger"},
                   {"work", " Stack ", "open-loop", "Correction", "preference", " billing "},
                   "the memory system");
  // A confidence of 0 becomes 0.8 on each entity. No id or namespace is set here, because the
  // build assigns them.
  e.confidence = 0;
  std::vector<Entity> got = EntryGraphEntities(e);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].canonical, "Payments");
  EXPECT_EQ(got[1].canonical, "Ledger");
  EXPECT_EQ(got[2].canonical, "billing");
  for (const Entity& x : got) {
    EXPECT_EQ(x.confidence, 0.8);
    EXPECT_THAT(x.evidence_ids, ElementsAre("d1"));
    EXPECT_TRUE(x.id.empty());
    EXPECT_TRUE(x.namespace_.empty());
  }

  // Only reserved tags: the names come from the text; reserved tags never become entities.
  Entry reserved = Active("d2", {}, {"work", "preference"}, "desktop channel and memory");
  got = EntryGraphEntities(reserved);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].canonical, "channel");
  EXPECT_EQ(got[0].type, "component");
  EXPECT_EQ(got[1].canonical, "memory");

  reserved.text = "nothing to name";
  EXPECT_THAT(EntryGraphEntities(reserved), IsEmpty());
}

// ---------------------------------------------------------------------------------------
// Building

TEST(GraphBuildTest, EntriesToGraph) {
  const Time now = Date(2024, 5, 1, 8);
  Entry zero = Active("d1", {"Payments"}, {"work"});
  zero.confidence = 0;
  Entry upper = Active("d2", {"payments"});
  Entry other_ns = Active("w1", {"payments"});
  other_ns.namespace_ = "work";
  Entry inactive = Active("d3", {"ghost"});
  inactive.status = "invalid";
  Entry no_id = Active("", {"ghost"});
  // d4 names nothing, so it gets no relation and no supersedes edge for d1, yet it still counts as
  // evidence for the user entity.
  Entry replaces_only = Active("d4", {}, {"work"}, "nothing to name");
  replaces_only.replaces = {"d1"};
  Entry replacing = Active("d5", {"ledger"});
  // The empty id in replaces is skipped. Because event_at is cleared, the supersedes edge is
  // observed at created_at, in zone offset 0.
  replacing.replaces = {"", "d2"};
  replacing.event_at = {};
  replacing.created_at = Date(2024, 4, 2);

  const GraphSnapshot s =
      BuildGraphSnapshot({zero, upper, other_ns, inactive, no_id, replaces_only, replacing}, now);

  // Namespaces: each has its own user entity, evidence of every active entry with an id.
  const std::string work_user = GraphID({"entity", "work", "person", "user"});
  std::vector<std::string> users;
  for (const Entity& e : s.entities) {
    if (e.canonical == "user") users.push_back(e.id + "/" + e.namespace_);
  }
  EXPECT_THAT(users, ::testing::UnorderedElementsAre(std::string(kDefaultUser) + "/default",
                                                     work_user + "/work"));
  for (const Entity& e : s.entities) {
    if (e.id == kDefaultUser) {
      // Evidence follows entry order. d3 (inactive) and the entry without an id add nothing.
      EXPECT_THAT(e.evidence_ids, ElementsAre("d1", "d2", "d4", "d5"));
    }
    if (e.id == work_user) {
      EXPECT_THAT(e.evidence_ids, ElementsAre("w1"));
    }
  }
  EXPECT_EQ(FindEntity(s, "ghost"), nullptr);

  // Case variants in two entries: two entities; confidence 0 gives 0.8, the relation keeps 0.
  const Entity* upper_e = FindEntity(s, "Payments");
  ASSERT_NE(upper_e, nullptr);
  EXPECT_EQ(upper_e->confidence, 0.8);
  EXPECT_THAT(upper_e->evidence_ids, ElementsAre("d1"));
  // One lowercase "payments" exists per namespace: d2's in "default" and w1's in "work".
  int payments = 0;
  for (const Entity& e : s.entities) payments += e.canonical == "payments";
  EXPECT_EQ(payments, 2);  // "default" and "work"

  // Sorted by id; supersedes only for an entry that names an entity, skipping empty ids.
  EXPECT_TRUE(std::is_sorted(s.entities.begin(), s.entities.end(),
                             [](const Entity& a, const Entity& b) { return a.id < b.id; }));
  EXPECT_TRUE(std::is_sorted(s.relations.begin(), s.relations.end(),
                             [](const Relation& a, const Relation& b) { return a.id < b.id; }));
  std::vector<const Relation*> supersedes;
  for (const Relation& r : s.relations) {
    if (r.type == "supersedes") supersedes.push_back(&r);
    if (r.type == "works_on" && r.to_entity == upper_e->id) {
      // The relation keeps the entry's own confidence of 0, while the entity built from the same
      // entry was raised to 0.8.
      EXPECT_EQ(r.confidence, 0);
    }
  }
  ASSERT_EQ(supersedes.size(), 1u);
  const Relation& sup = *supersedes[0];
  EXPECT_EQ(sup.id, GraphID({"relation", "default", "supersedes", "d5", "d2"}));
  EXPECT_EQ(sup.from_entity, "d5");
  EXPECT_EQ(sup.to_entity, "d2");
  EXPECT_THAT(sup.evidence_ids, ElementsAre("d5", "d2"));
  EXPECT_EQ(sup.replaced_by, "d5");
  EXPECT_EQ(sup.observed_at, (ZonedTime{Date(2024, 4, 2), 0}));
  // The relations are: d1 works_on, d2 mentions, w1 mentions, d5 mentions ledger, and d5
  // supersedes d2.
  EXPECT_EQ(s.relations.size(), 5u);  // d1, d2, w1, d5 and the supersedes edge

  // An entry without any time is observed at the build time, and valid from then.
  Entry timeless = Active("d6", {"ledger"});
  timeless.event_at = {};
  const GraphSnapshot t = BuildGraphSnapshot({timeless}, now);
  ASSERT_EQ(t.relations.size(), 1u);
  EXPECT_EQ(t.relations[0].observed_at, (ZonedTime{now, 0}));
  EXPECT_EQ(t.relations[0].valid_from, (ZonedTime{now, 0}));
  EXPECT_TRUE(t.relations[0].valid_to.IsZero());
}

// ---------------------------------------------------------------------------------------
// Walking

TEST_F(GraphIndexTest, ScoresFallWithTheHopAndTheBestIsKept) {
  // a → b → c → d, with "both" on the first and the last edge.
  WriteGraph(
      {{Node("g_a", "alpha"), Node("g_b", "beta"), Node("g_c", "gamma"), Node("g_d", "delta")},
       {Edge("r1", "g_a", "g_b", {"e1", "both"}), Edge("r2", "g_b", "g_c", {"e2"}),
        Edge("r3", "g_c", "g_d", {"e3", "both"}), Edge("r4", "g_d", "g_d", {"e4"})},
       Date(2024, 5, 1)});
  // Tracing the query "alpha": g_a seeds at hop 0, and r1 scores e1 and "both" at 1. g_b enters at
  // hop 1, and r2 scores e2 at 1/2. g_c enters at hop 2, and r3 scores e3 at 1/3 while "both"
  // keeps its 1. g_d would be hop 3, beyond the 2 hops, so r4's e4 is never scored.
  auto hits = index_.Query(ctx_, "default", "alpha", {});
  ASSERT_TRUE(hits);
  EXPECT_THAT(Scored(*hits), ElementsAre(std::pair<std::string, double>("e1", 1),
                                         std::pair<std::string, double>("both", 1),
                                         std::pair<std::string, double>("e2", 0.5),
                                         std::pair<std::string, double>("e3", 1.0 / 3)));
  // Options of 0 are 2 hops, 12 entities, 24 ids; one hop less stops before e3.
  auto same = index_.Query(ctx_, "default", "alpha", {2, 12, 24});
  ASSERT_TRUE(same);
  EXPECT_EQ(Scored(*same), Scored(*hits));
  // With max_hops 1, g_b still enters at hop 1 and its r2 scores e2 at 1/2. g_c would be hop 2, so
  // e3 is never reached.
  auto one_hop = index_.Query(ctx_, "default", "alpha", {1, 0, 0});
  ASSERT_TRUE(one_hop);
  EXPECT_THAT(Ids(*one_hop), ElementsAre("e1", "both", "e2"));

  // From the self-related end: the loop and the walk back end (visited set).
  auto back = index_.Query(ctx_, "default", "delta", {5, 0, 0});
  ASSERT_TRUE(back);
  EXPECT_THAT(Scored(*back), ElementsAre(std::pair<std::string, double>("e3", 1),
                                         std::pair<std::string, double>("both", 1),
                                         std::pair<std::string, double>("e4", 1),
                                         std::pair<std::string, double>("e2", 0.5),
                                         std::pair<std::string, double>("e1", 1.0 / 3)));
}

TEST_F(GraphIndexTest, WhatTheWalkSkips) {
  Entity low = Node("g_low", "alpha low");
  low.confidence = 0.4;
  Relation weak = Edge("r_weak", "g_a", "g_x", {"weak"}, 0.49);
  Relation zero = Edge("r_zero", "g_a", "g_x", {"zero"}, 0);
  Relation invalid = Edge("r_invalid", "g_a", "g_x", {"invalid"});
  invalid.status = "invalid";
  Relation elsewhere = Edge("r_ns", "g_a", "g_x", {"elsewhere"});
  elsewhere.namespace_ = "work";
  // The empty evidence id on r_ok is never scored. Only the id "ok" comes back from that edge.
  WriteGraph({{Node("g_a", "alpha"), low, Node("g_w", "alpha", "work"), Node("g_x", "xi")},
              {Edge("r_ok", "g_a", "g_x", {"ok", ""}), Edge("r_low", "g_low", "g_x", {"lowev"}),
               weak, zero, invalid, elsewhere},
              {}});
  auto hits = index_.Query(ctx_, "default", "alpha", {});
  ASSERT_TRUE(hits);
  // g_low is unknown (confidence), so only its relation's evidence reached through g_x counts.
  EXPECT_THAT(Scored(*hits), ElementsAre(std::pair<std::string, double>("ok", 1),
                                         std::pair<std::string, double>("lowev", 0.5)));

  // The first two queries have no tokens. The third has tokens that match no name, so no entity
  // seeds the walk.
  for (std::string_view q : {"", "  ,.!", "nothing matches"}) {
    auto none = index_.Query(ctx_, "default", q, {});
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty()) << q;
  }
  // No entity or relation belongs to the namespace "nowhere", so nothing seeds the walk.
  auto other = index_.Query(ctx_, "nowhere", "alpha", {});
  ASSERT_TRUE(other);
  EXPECT_THAT(*other, IsEmpty());
}

TEST_F(GraphIndexTest, RelationTypeSeedsBothEndsPerEvidence) {
  Relation typed = Edge("r1", "g_a", "g_b", {"e1"});
  typed.type = "works_on";
  Relation bare = Edge("r2", "g_c", "g_d", {});
  bare.type = "works_on";
  WriteGraph(
      {{Node("g_a", "alpha"), Node("g_b", "beta"), Node("g_c", "gamma"), Node("g_d", "delta")},
       {typed, bare, Edge("r3", "g_d", "g_c", {"e3"})},
       {}});
  // The query matches r1's type, so g_a and g_b seed at hop 0. r1 then scores e1 at 1, and r3
  // stays out of reach.
  auto hits = index_.Query(ctx_, "default", "works_on", {1, 0, 0});
  ASSERT_TRUE(hits);
  // r2 has no evidence, so it seeds nothing: g_c and g_d are never reached.
  EXPECT_THAT(Scored(*hits), ElementsAre(std::pair<std::string, double>("e1", 1)));
}

TEST_F(GraphIndexTest, MaxEntitiesCutsTheEntityPassInIdOrder) {
  WriteGraph({{Node("g_0", "user"), Node("g_1", "shared one"), Node("g_2", "shared two")},
              {Edge("r1", "g_0", "g_1", {"e1"}), Edge("r2", "g_0", "g_2", {"e2"})},
              {}});
  // With max_entities 1, the entity pass takes g_1 first in id order and stops, so g_2 is unknown.
  // g_0 cannot enter the queue because one entity has already been visited, so r2's e2 is never
  // met.
  auto cut = index_.Query(ctx_, "default", "shared", {0, 1, 0});
  ASSERT_TRUE(cut);
  EXPECT_THAT(Scored(*cut), ElementsAre(std::pair<std::string, double>("e1", 1)));
  auto all = index_.Query(ctx_, "default", "shared", {});
  ASSERT_TRUE(all);
  EXPECT_THAT(Scored(*all), ElementsAre(std::pair<std::string, double>("e1", 1),
                                        std::pair<std::string, double>("e2", 1)));
}

TEST_F(GraphIndexTest, MaxEvidenceIsASoftLimit) {
  WriteGraph({{Node("g_a", "alpha"), Node("g_b", "beta"), Node("g_c", "gamma")},
              {Edge("r1", "g_a", "g_b", {"e1", "e2", "e3"}), Edge("r2", "g_a", "g_c", {"e4"}),
               Edge("r3", "g_b", "g_c", {"e5"})},
              {}});
  // Two ids end r1's evidence, r2 is still looked at, then the walk stops.
  auto hits = index_.Query(ctx_, "default", "alpha", {0, 0, 2});
  ASSERT_TRUE(hits);
  EXPECT_THAT(Ids(*hits), ElementsAre("e1", "e2", "e4"));
}

TEST_F(GraphIndexTest, UserQueriesSeedTheUserEntity) {
  std::vector<Entry> entries = {Active("d1", {"payments"}, {"work"}), Active("d2", {"ledger"}),
                                Active("d3", {}, {}, "nothing to name")};
  ASSERT_TRUE(index_.Rebuild(ctx_, entries));
  // The token "user" matches the user entity's name, and "用户" matches its alias. Either one seeds
  // the user entity, whose two relations score d1 and d2 at 1. Both share that score, so the order
  // is left unchecked.
  for (std::string_view q : {"what does the user do", "用户"}) {
    SCOPED_TRACE(q);
    auto hits = index_.Query(ctx_, "default", q, {});
    ASSERT_TRUE(hits);
    // d3 names nothing: it has no relation, so the walk never meets it.
    EXPECT_THAT(Scored(*hits),
                ::testing::UnorderedElementsAre(std::pair<std::string, double>("d1", 1),
                                                std::pair<std::string, double>("d2", 1)));
    // Query keeps no state and reads the file again, so repeating it gives the same hits.
    auto again = index_.Query(ctx_, "default", q, {});
    ASSERT_TRUE(again);
    EXPECT_EQ(Scored(*again), Scored(*hits));
  }
  // The entity of one entry scores its own entry 1 and the others, through the user, 1/2.
  auto ledger = index_.Query(ctx_, "default", "ledger", {});
  ASSERT_TRUE(ledger);
  EXPECT_THAT(Scored(*ledger), ElementsAre(std::pair<std::string, double>("d2", 1),
                                           std::pair<std::string, double>("d1", 0.5)));

  // Confidence 0: the relation is skipped, so the entity is reached but scores nothing.
  Entry zero = Active("d4", {"ledger"});
  zero.confidence = 0;
  ASSERT_TRUE(index_.Rebuild(ctx_, {zero}));
  auto skipped = index_.Query(ctx_, "default", "ledger", {});
  ASSERT_TRUE(skipped);
  EXPECT_THAT(*skipped, IsEmpty());
}

}  // namespace
}  // namespace orvello::longmemory
