/*
 * Exercises the vector index and its helpers through a FileVectorIndex over a file in a temporary
 * directory, with a fake clock so the timestamps written are fixed. Covers the content hash, the
 * dot-product score and default paths, the exact file layout and modes, and query filtering by
 * namespace, version and score. It also covers the staleness rules, deletes that leave the file
 * untouched, and how damaged, blank and repeated-id files are read.
 */
#include "longmemory/vector_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "longmemory/store.h"
#include "longmemory/test_support.h"

namespace orvello::longmemory {
namespace {

using ::testing::ElementsAre;
using testsupport::ModeOf;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Dimensions follow the vector length; hash and model are fixed so each staleness case can change
// a single field.
VectorRecord Rec(std::string id, Vector v, std::string ns = "default") {
  VectorRecord r;
  r.entry_id = std::move(id);
  r.namespace_ = std::move(ns);
  r.content_hash = "sha256:x";
  r.embedding_model = "m";
  r.dimensions = static_cast<int>(v.size());
  r.vector = std::move(v);
  return r;
}

std::vector<std::string> Ids(const std::vector<VectorHit>& hits) {
  std::vector<std::string> out;
  for (const VectorHit& h : hits) out.push_back(h.entry_id);
  return out;
}

// index_ and File() name the same path, under a subdirectory the first write must create.
class VectorIndexTest : public ::testing::Test {
 protected:
  std::string File() const { return dir_ / "idx/vector_index.json"; }
  TempDir dir_;
  FakeClock clock_{Date(2024, 5, 1, 8)};
  FileVectorIndex index_{dir_ / "idx/vector_index.json", 1, &clock_};
  ContextPtr ctx_ = Background();
};

// The golden value pins the hash material. Fields outside the five hashed ones must not change it,
// and each hashed field must.
TEST(EntryContentHashTest, Golden) {
  Entry e;
  e.namespace_ = "default";
  e.kind = "daily";
  e.text = "tea";
  e.tags = {"a", "b"};
  EXPECT_EQ(EntryContentHash(e),
            "sha256:231c439ab7b4c7604382eaa59fcfb1a2a661c6b6d07cfb55f9e273ae4a5e4457");
  Entry same = e;
  same.importance = 9;
  same.confidence = 0.1;
  same.recall_count = 4;
  EXPECT_EQ(EntryContentHash(same), EntryContentHash(e));
  for (auto change : std::vector<std::function<void(Entry&)>>{
           [](Entry& x) { x.text = "Tea"; }, [](Entry& x) { x.tags = {"a"}; },
           [](Entry& x) { x.entities = {"b"}; }, [](Entry& x) { x.kind = "user"; },
           [](Entry& x) { x.namespace_ = "work"; }}) {
    Entry changed = e;
    change(changed);
    EXPECT_NE(EntryContentHash(changed), EntryContentHash(e));
  }
}

TEST(VectorMathTest, CosineAndPaths) {
  // Only the first two components count: 1·0.6 + 0·0.8 gives 0.6.
  EXPECT_EQ(Cosine({1, 0}, {0.6, 0.8, 5}), 0.6);
  EXPECT_EQ(Cosine({-1, 0}, {1, 0}), 0);
  EXPECT_EQ(Cosine({}, {1}), 0);
  // 2·2 gives 4, which is clamped to 1.
  EXPECT_EQ(Cosine({2, 0}, {2, 0}), 1);
  std::vector<VectorHit> hits = {{"a", 0.2}, {"b", 0.9}, {"c", 0.5}};
  SortVectorHits(hits);
  EXPECT_THAT(Ids(hits), ElementsAre("b", "c", "a"));

  Store store("/m/brain", "default");
  Store none("", "default");
  EXPECT_EQ(DefaultVectorIndexPath(&store, " /x/../y/v.json ", "/d"), "/y/v.json");
  EXPECT_EQ(DefaultVectorIndexPath(&store, " ", "/d"), "/m/brain/vector_index.json");
  EXPECT_EQ(DefaultVectorIndexPath(&none, "", " /d "), "/d/vector_index.json");
  EXPECT_EQ(DefaultVectorIndexPath(nullptr, "", "/d"), "/d/vector_index.json");
}

TEST_F(VectorIndexTest, UpsertWritesTheFile) {
  // No file exists yet, which reads as an empty index.
  EXPECT_TRUE(index_.Query(ctx_, "default", {1, 0}, 5)->empty());
  // The record without an id is skipped, so the file below holds only e1.
  ASSERT_TRUE(index_.Upsert(ctx_, {Rec("e1", {0.6, 0.8}), Rec("", {1, 0})}));
  EXPECT_EQ(ModeOf(File()), 0600u);
  // The write created the missing directory with mode 0700.
  EXPECT_EQ(ModeOf(dir_ / "idx"), 0700u);
  EXPECT_EQ(ReadFile(File()), R"([
  {
    "entry_id": "e1",
    "namespace": "default",
    "content_hash": "sha256:x",
    "embedding_model": "m",
    "dimensions": 2,
    "index_version": 1,
    "vector": [
      0.6,
      0.8
    ],
    "created_at": "2024-05-01T08:00:00Z",
    "updated_at": "2024-05-01T08:00:00Z"
  }
]
)");
  // created_at stays on a later upsert; updated_at moves.
  clock_.Advance(std::chrono::hours(1));
  // The record is upserted again without a created_at, so the stored one is kept.
  ASSERT_TRUE(index_.Upsert(ctx_, {Rec("e1", {1, 0})}));
  // A second object reads the file from scratch, showing the change persisted; {1,0}·{1,0} scores
  // 1.
  FileVectorIndex fresh(File(), 1, &clock_);
  Result<std::vector<VectorHit>> hits = fresh.Query(ctx_, "default", {1, 0}, 0);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].score, 1);
  EXPECT_THAT(ReadFile(File()), ::testing::HasSubstr(R"("created_at": "2024-05-01T08:00:00Z")"));
  EXPECT_THAT(ReadFile(File()), ::testing::HasSubstr(R"("updated_at": "2024-05-01T09:00:00Z")"));

  // A whitespace-only path: Upsert fails even with no records, while the other operations answer
  // empty.
  FileVectorIndex blank("  ");
  EXPECT_EQ(blank.Upsert(ctx_, {}).error().Message(), "vector index is not configured");
  EXPECT_TRUE(blank.Delete(ctx_, {"x"}));
  EXPECT_TRUE(blank.Query(ctx_, "default", {1}, 1)->empty());
  EXPECT_TRUE(blank.Stale(ctx_, {Entry{}}, "m", 1)->empty());
}

TEST_F(VectorIndexTest, QueryFilters) {
  // Against {1,0}, near scores 0.8 and far 0.2; opposite scores 0 and is dropped; work lies in
  // another namespace.
  ASSERT_TRUE(index_.Upsert(ctx_, {Rec("near", {0.8, 0.6}), Rec("far", {0.2, 0.98}),
                                   Rec("opposite", {-1, 0}), Rec("work", {1, 0}, "work")}));
  FileVectorIndex v2(File(), 2, &clock_);
  // v2 rewrites the shared file. index_ notices the new identity and reads it again, ignoring the
  // version-2 record, while v2 ignores the version-1 records.
  ASSERT_TRUE(v2.Upsert(ctx_, {Rec("v2", {1, 0})}));  // rewrites the file with version 2 for v2
  Result<std::vector<VectorHit>> hits = index_.Query(ctx_, "default", {1, 0}, 0);
  ASSERT_TRUE(hits.has_value());
  EXPECT_THAT(Ids(*hits), ElementsAre("near", "far"));
  EXPECT_THAT(Ids(index_.Query(ctx_, "default", {1, 0}, 1).value()), ElementsAre("near"));
  EXPECT_THAT(Ids(index_.Query(ctx_, "work", {1, 0}, 5).value()), ElementsAre("work"));
  // A zero query scores 0 against every record, so nothing is returned.
  EXPECT_TRUE(index_.Query(ctx_, "default", {0, 0}, 5)->empty());
  EXPECT_TRUE(index_.Query(ctx_, "default", {}, 5)->empty());
  EXPECT_THAT(Ids(v2.Query(ctx_, "default", {1, 0}, 5).value()), ElementsAre("v2"));
}

TEST_F(VectorIndexTest, StaleRules) {
  Entry e;
  e.id = "e1";
  e.namespace_ = "default";
  e.kind = "daily";
  e.text = "tea";
  VectorRecord r = Rec("e1", {1, 0});
  r.content_hash = EntryContentHash(e);
  ASSERT_TRUE(index_.Upsert(ctx_, {r}));
  Entry missing = e;
  missing.id = "e2";
  Entry edited = e;
  edited.text = "coffee";
  // Each later case changes one thing: the id, the text (through the hash), the model, the
  // dimensions, or the index version.
  EXPECT_TRUE(index_.Stale(ctx_, {e}, "m", 2)->empty());
  EXPECT_EQ(index_.Stale(ctx_, {missing}, "m", 2)->size(), 1u);
  EXPECT_EQ(index_.Stale(ctx_, {edited}, "m", 2)->size(), 1u);
  EXPECT_EQ(index_.Stale(ctx_, {e}, "other", 2)->size(), 1u);
  EXPECT_EQ(index_.Stale(ctx_, {e}, "m", 3)->size(), 1u);
  FileVectorIndex v2(File(), 2, &clock_);
  EXPECT_EQ(v2.Stale(ctx_, {e}, "m", 2)->size(), 1u);
}

TEST_F(VectorIndexTest, DeleteWritesOnlyWhenSomethingGoes) {
  ASSERT_TRUE(index_.Upsert(ctx_, {Rec("a", {1, 0}), Rec("b", {0, 1})}));
  const std::string before = ReadFile(File());
  // Unknown ids leave the file byte for byte as it was.
  ASSERT_TRUE(index_.Delete(ctx_, {"x", "y"}));
  EXPECT_EQ(ReadFile(File()), before);
  ASSERT_TRUE(index_.Delete(ctx_, {"a"}));
  // Against {1,1}, b at {0,1} scores 1.
  EXPECT_THAT(Ids(index_.Query(ctx_, "default", {1, 1}, 5).value()), ElementsAre("b"));
}

TEST_F(VectorIndexTest, DamagedFileFailsEveryOperationAndStays) {
  // Truncated JSON, an object in place of the array, and a non-number in a vector.
  for (const std::string damaged : {std::string("[{\"entry_id\": "), std::string("{}"),
                                    std::string(R"([{"entry_id":"a","vector":["x"]}])")}) {
    SCOPED_TRACE(damaged);
    WriteFile(File(), damaged);
    EXPECT_FALSE(index_.Query(ctx_, "default", {1}, 1).has_value());
    EXPECT_FALSE(index_.Stale(ctx_, {Entry{}}, "m", 1).has_value());
    EXPECT_FALSE(index_.Upsert(ctx_, {Rec("a", {1})}).has_value());
    EXPECT_FALSE(index_.Delete(ctx_, {"a"}).has_value());
    // No operation rewrote the damaged file, Upsert and Delete included.
    EXPECT_EQ(ReadFile(File()), damaged);
  }
  EXPECT_EQ(index_.Query(ctx_, "default", {1}, 1).error().Message(),
            "json: cannot unmarshal string into field vector of type float64");
  // A blank file is an empty index; later records of an id replace earlier ones.
  WriteFile(File(), " \n");
  EXPECT_TRUE(index_.Query(ctx_, "default", {1}, 1)->empty());
  // The empty-id record is skipped and the third record replaces the first, so the only hit scores
  // 0.5 against {1}.
  WriteFile(File(), R"([{"entry_id":"a","namespace":"default","index_version":1,"vector":[1]},
                        {"entry_id":"","namespace":"default","index_version":1,"vector":[1]},
                        {"entry_id":"a","namespace":"default","index_version":1,"vector":[0.5]}])");
  Result<std::vector<VectorHit>> hits = index_.Query(ctx_, "default", {1}, 5);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].score, 0.5);
}

}  // namespace
}  // namespace orvello::longmemory
