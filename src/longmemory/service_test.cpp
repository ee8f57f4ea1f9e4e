/*
 * Tests the memory service that NewService builds over the fixture's store. It checks which
 * embedder, vector index, graph index and daily backend each setting builds, and how the free
 * functions behave on a null service. It also checks how writes, updates and forgets drive the
 * vector and graph indexes. Scripted fakes record embedder calls and index changes, while the
 * file-backed indexes are checked by reading their JSON files in the temporary folder.
 */
#include "longmemory/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "longmemory/service_test_support.h"

namespace orvello::longmemory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ReadFile;
using testsupport::ScriptedEmbedder;
using testsupport::ScriptedVectorIndex;
using testsupport::WriteFile;

// Adds the file paths the file-backed indexes are expected to use inside the fixture's folder,
// plus a helper that turns on hybrid retrieval.
class ServiceTest : public testsupport::ServiceFixture {
 protected:
  std::string VectorFile() const { return dir_ / "vector_index.json"; }
  std::string GraphFile() const { return dir_ / "relationship_index.json"; }
  // Hybrid retrieval with the hash provider builds an embedder without any remote service; the
  // other fields of c are kept.
  static Config Hybrid(Config c = {}) {
    c.retrieval_backend = "hybrid";
    c.embedding_provider = "hash";
    return c;
  }
};

TEST_F(ServiceTest, WhatTheSettingsBuild) {
  // "hybrid" with the hash embedder: 64 dimensions whatever embedding_dimensions says.
  Config hash = Hybrid();
  // 1536 is set on purpose, so the check below shows the hash embedder ignores it.
  hash.embedding_dimensions = 1536;
  auto svc = Make(hash);
  ASSERT_NE(svc->GetEmbedder(), nullptr);
  EXPECT_EQ(svc->GetEmbedder()->Dimensions(), 64);
  EXPECT_EQ(svc->GetEmbedder()->Model(), "local-hash-v1");
  ASSERT_NE(svc->GetVectorIndex(), nullptr);
  EXPECT_EQ(dynamic_cast<FileVectorIndex&>(*svc->GetVectorIndex()).Path(), VectorFile());
  EXPECT_EQ(svc->GetGraphIndex(), nullptr);
  EXPECT_NE(dynamic_cast<LocalDailyBackend*>(svc->GetDailyBackend().get()), nullptr);
  // The model name is expected to be trimmed before use: " mine " becomes "mine".
  hash.embedding_model = " mine ";
  EXPECT_EQ(Make(hash)->GetEmbedder()->Model(), "mine");

  // "hybrid" without a known provider: no vectors; the graph is still built.
  Config no_provider;
  no_provider.retrieval_backend = "hybrid";
  no_provider.relationship_index = true;
  // The "elsewhere/.." step is expected to be collapsed, so the graph index reports
  // dir_/graph.json.
  no_provider.relationship_index_path = dir_ / "elsewhere/../graph.json";
  svc = Make(no_provider);
  EXPECT_EQ(svc->GetEmbedder(), nullptr);
  EXPECT_EQ(svc->GetVectorIndex(), nullptr);
  ASSERT_NE(svc->GetGraphIndex(), nullptr);
  EXPECT_EQ(dynamic_cast<FileGraphIndex&>(*svc->GetGraphIndex()).Path(), dir_ / "graph.json");

  // The hash provider alone means lexical retrieval: no embedder.
  Config lexical;
  lexical.embedding_provider = "hash";
  EXPECT_EQ(Make(lexical)->GetEmbedder(), nullptr);

  // No store: the local DAILY backend and nothing else.
  Config everything = Hybrid();
  everything.relationship_index = true;
  // With a null store, nothing that needs the store is built, even though the settings ask for
  // vectors and a graph.
  auto bare = NewService(nullptr, everything);
  EXPECT_EQ(bare->GetEmbedder(), nullptr);
  EXPECT_EQ(bare->GetVectorIndex(), nullptr);
  EXPECT_EQ(bare->GetGraphIndex(), nullptr);
  EXPECT_NE(dynamic_cast<LocalDailyBackend*>(bare->GetDailyBackend().get()), nullptr);
  // A write without a store fails with kServiceUnavailable.
  Result<WriteResult> w = bare->Write(ctx_, {.kind = "daily", .text = "tea"});
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), kServiceUnavailable));
  EXPECT_EQ(w.error().Message(), "long memory service is not configured");
  // The settings are normalised even without a store.
  EXPECT_EQ(bare->GetConfig().namespace_, "default");   // normalised
  EXPECT_FALSE(std::filesystem::exists(VectorFile()));  // nothing read or written
}

TEST_F(ServiceTest, AMissingServiceIsDisabled) {
  // Each mutation on a null service reports kServiceUnavailable, and Search reports the same
  // message in its outcome. AssembleContext and ExtractAndWrite succeed but return nothing.
  const std::shared_ptr<Service> none;
  for (auto err : {Write(none, ctx_, {.kind = "daily", .text = "x"}).error(),
                   Update(none, ctx_, {.id = "x"}).error(), Forget(none, ctx_, "x", "").error()}) {
    EXPECT_TRUE(Is(err, kServiceUnavailable));
  }
  SearchOutcome s = Search(none, ctx_, {.query = "tea"});
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->Message(), "long memory service is not configured");
  auto block = AssembleContext(none, ctx_, {.current_user_content = "tea", .first_turn = true});
  ASSERT_TRUE(block);
  // The result succeeds and holds an empty optional, so a missing service is not an error when
  // assembling context.
  EXPECT_FALSE(block->has_value());
  ExtractOutcome x = ExtractAndWrite(none, ctx_, {.user_content = "I prefer tea"});
  EXPECT_THAT(x.results, IsEmpty());
  EXPECT_FALSE(x.error);
  EXPECT_EQ(StoreOf(none), nullptr);
  // A null service yields a default Config, not a normalised one.
  EXPECT_EQ(ConfigOf(none), Config{});
  SetDailyBackend(none, nullptr);  // nothing happens

  // A service without a store gives Search the same error as no service at all.
  SearchOutcome no_store = Search(NewService(nullptr, Hybrid()), ctx_, {.query = "tea"});
  ASSERT_TRUE(no_store.error);
  EXPECT_EQ(no_store.error->Message(), "long memory service is not configured");
}

TEST_F(ServiceTest, UpkeepAfterMutations) {
  auto embedder = std::make_shared<ScriptedEmbedder>();
  auto vectors = std::make_shared<ScriptedVectorIndex>();
  auto svc = Make(Hybrid(), {.embedder = embedder, .vector_index = vectors});

  // The embedded text joins the entry text and its tags with a space: "tea" with the tag "drinks"
  // is embedded as "tea drinks".
  Result<WriteResult> w = svc->Write(ctx_, {.kind = "daily", .text = "tea", .tags = {"drinks"}});
  ASSERT_TRUE(w);
  ASSERT_EQ(embedder->Calls().size(), 1u);
  EXPECT_THAT(embedder->Calls()[0], ElementsAre("tea drinks"));
  EXPECT_THAT(vectors->upserted, ElementsAre(ElementsAre(w->entry.id)));

  // A duplicate writes nothing and touches no index.
  Result<WriteResult> again = svc->Write(ctx_, {.kind = "daily", .text = " tea "});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(embedder->Calls().size(), 1u);
  EXPECT_EQ(vectors->upserted.size(), 1u);
  EXPECT_THAT(vectors->deleted, IsEmpty());

  // Forgetting removes the vector.
  ASSERT_TRUE(svc->Forget(ctx_, w->entry.id, "hard"));
  EXPECT_THAT(vectors->deleted, ElementsAre(ElementsAre(w->entry.id)));

  // A store error comes back unchanged, with no index work.
  Result<Entry> missing = svc->Update(ctx_, {.id = "daily_nope", .text = "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "memory \"daily_nope\" not found");
  EXPECT_EQ(vectors->deleted.size(), 1u);
}

TEST_F(ServiceTest, AFailedEmbeddingLeavesTheEntryWithoutAVector) {
  auto embedder = std::make_shared<ScriptedEmbedder>();
  auto svc = Make(Hybrid(), {.embedder = embedder});
  // A separate FileVectorIndex over the same file reads what the service persisted.
  FileVectorIndex reader(VectorFile());
  // Returns true when the entry has no stored vector matching the embedder's model and dimensions.
  auto stale = [&](const Entry& e) {
    auto got = reader.Stale(ctx_, {e}, embedder->Model(), embedder->Dimensions());
    EXPECT_TRUE(got);
    return got ? got->size() == 1 : false;
  };

  Result<WriteResult> kept = svc->Write(ctx_, {.kind = "daily", .text = "tea"});
  ASSERT_TRUE(kept);
  EXPECT_FALSE(stale(kept->entry));

  // kFails returns an error, and kShort drops the last vector. In both modes the entry is written
  // but gets no vector.
  for (auto mode : {ScriptedEmbedder::Mode::kFails, ScriptedEmbedder::Mode::kShort}) {
    embedder->SetMode(mode);
    Result<WriteResult> w = svc->Write(
        ctx_,
        {.kind = "daily", .text = mode == ScriptedEmbedder::Mode::kFails ? "coffee" : "mate"});
    ASSERT_TRUE(w);  // the write stands
    EXPECT_FALSE(w->duplicate);
    EXPECT_TRUE(stale(w->entry));
  }
  // A changed entry whose new vector cannot be made loses the old one rather than keeping a
  // vector of the old text.
  embedder->SetMode(ScriptedEmbedder::Mode::kFails);
  // The update succeeds even though embedding fails, and the entry's old vector is removed from
  // the file.
  Result<Entry> updated = svc->Update(ctx_, {.id = kept->entry.id, .text = "green tea"});
  ASSERT_TRUE(updated);
  EXPECT_EQ(ReadFile(VectorFile()).find(kept->entry.id), std::string::npos);
  // Three entries remain: the updated tea entry, coffee and mate.
  EXPECT_EQ(Daily().size(), 3u);

  // A damaged index file never loses a write.
  WriteFile(VectorFile(), "{not json");
  embedder->SetMode(ScriptedEmbedder::Mode::kWorks);
  Result<WriteResult> w = svc->Write(ctx_, {.kind = "daily", .text = "rooibos"});
  ASSERT_TRUE(w);
  EXPECT_EQ(Daily().back().text, "rooibos");
}

TEST_F(ServiceTest, TheGraphFollowsEveryMutation) {
  Config c;
  c.relationship_index = true;
  auto svc = Make(c);
  Result<WriteResult> a =
      svc->Write(ctx_, {.kind = "daily", .text = "x", .entities = {"payments"}});
  Result<WriteResult> u =
      svc->Write(ctx_, {.kind = "user", .text = "likes the ledger", .entities = {"ledger"}});
  ASSERT_TRUE(a && u);
  GraphSnapshot g;
  ASSERT_TRUE(json::DecodeInto(ReadFile(GraphFile()), g));
  // Only the daily entry's entity forms a relation; the user entry's "ledger" is not recorded as
  // one.
  ASSERT_EQ(g.relations.size(), 1u);  // profile lines keep no entities
  EXPECT_THAT(g.relations[0].evidence_ids, ElementsAre(a->entry.id));

  // Forgetting with an empty mode still takes the entry out of the graph file, while the user
  // entry's id remains in it.
  ASSERT_TRUE(svc->Forget(ctx_, a->entry.id, ""));
  g = {};
  ASSERT_TRUE(json::DecodeInto(ReadFile(GraphFile()), g));
  EXPECT_THAT(g.relations, IsEmpty());
  EXPECT_EQ(ReadFile(GraphFile()).find(a->entry.id), std::string::npos);
  EXPECT_NE(ReadFile(GraphFile()).find(u->entry.id), std::string::npos);
}

TEST_F(ServiceTest, SeenIdsPerSession) {
  auto svc = Make({});
  // Marks for one session are merged as a set, so "b", given twice, appears once.
  svc->MarkSeen("s1", {"a", "b"});
  svc->MarkSeen("s1", {"b", "c"});
  // An empty session id records nothing, and marking an empty list leaves s2 empty.
  svc->MarkSeen("", {"x"});
  svc->MarkSeen("s2", {});
  EXPECT_THAT(svc->Seen("s1"), ::testing::UnorderedElementsAre("a", "b", "c"));
  EXPECT_THAT(svc->Seen("s2"), IsEmpty());
  EXPECT_THAT(svc->Seen(""), IsEmpty());
}

}  // namespace
}  // namespace orvello::longmemory
