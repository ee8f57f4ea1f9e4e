/*
 * Tests Service::Search through a fixture that writes entries to a real store and builds services
 * with scripted embedder, vector and graph indexes. The fakes are shared pointers held on the
 * fixture, so a test sets their hits or modes before a search and reads their recorded calls after
 * it. The cases check several behaviours: non-hybrid settings defer to the store's search, and
 * reciprocal ranks add up across legs. They also cover the ranking weights, called directly on
 * RankCandidates, and the pool sizes. The rest check degradation when the vector leg fails,
 * batched refresh of stale vectors, candidate filtering and access counting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/log.h"
#include "longmemory/service.h"
#include "longmemory/service_test_support.h"
#include "testing/fake_embeddings.h"

namespace orvello::longmemory {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ScriptedEmbedder;
using testsupport::ScriptedGraphIndex;
using testsupport::ScriptedVectorIndex;

// A fixed time keeps blended scores and recency ordering the same on every run.
const Time kNow = Date(2024, 5, 1, 8);

std::vector<std::string> Ids(const std::vector<SearchResult>& rs) {
  std::vector<std::string> out;
  for (const SearchResult& r : rs) out.push_back(r.entry.id);
  return out;
}

class HybridSearchTest : public testsupport::ServiceFixture {
 protected:
  // Uses the hash embedding provider; the graph flag turns on the relationship index, which also
  // sends searches down the hybrid path.
  static Config Hybrid(bool graph = false) {
    Config c;
    c.retrieval_backend = "hybrid";
    c.embedding_provider = "hash";
    c.relationship_index = graph;
    return c;
  }
  // Fills a zero request time with kNow so every search ranks at the same moment.
  SearchOutcome Find(const std::shared_ptr<Service>& svc, SearchRequest r) {
    if (r.now.IsZero()) r.now = kNow;
    return svc->Search(ctx_, r);
  }

  std::shared_ptr<ScriptedEmbedder> embedder_ = std::make_shared<ScriptedEmbedder>();
  std::shared_ptr<ScriptedVectorIndex> vectors_ = std::make_shared<ScriptedVectorIndex>();
  std::shared_ptr<ScriptedGraphIndex> graph_ = std::make_shared<ScriptedGraphIndex>();
};

// Default settings are neither hybrid nor relationship-indexed, so Search must pass the request to
// the store unchanged, down to the store's six-field breakdown.
TEST_F(HybridSearchTest, LexicalSettingsUseTheStoresSearch) {
  MustWrite({.kind = "daily", .text = "prefers tabs over spaces"});
  MustWrite({.kind = "daily", .text = "tabs tabs"});
  MustWrite({.kind = "user", .text = "likes tabs"});
  auto svc = Make({});
  const SearchRequest r{.query = "tabs", .kind = "all", .record_access = true, .now = kNow};
  SearchOutcome got = svc->Search(ctx_, r);
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.results.size(), 3u);
  EXPECT_EQ(got.results[0].breakdown.size(), 6u);
  // The same answer as the store's own search, counting included.
  SearchOutcome direct = store_->Search(ctx_, r);
  ASSERT_FALSE(direct.error);
  EXPECT_EQ(Ids(direct.results), Ids(got.results));
  // Each search counts its hits once, so the direct search, run second, reports one more recall
  // than the service's.
  EXPECT_EQ(direct.results[0].entry.recall_count, got.results[0].entry.recall_count + 1);
}

// Lexical order for alpha is a, then b. In the vector list the excluded entry and the unknown id
// hold positions 1 and 4 but add nothing, so a, b, zeta and omega add 1/62, 1/63, 1/65 and 1/66;
// the graph gives a 1/61.
TEST_F(HybridSearchTest, PositionsInEachListAddUp) {
  const Entry a = MustWrite({.kind = "daily", .text = "alpha alpha beta"});
  const Entry b = MustWrite({.kind = "daily", .text = "alpha gamma"});
  const Entry excluded = MustWrite({.kind = "daily", .text = "delta"});
  const Entry zeta = MustWrite({.kind = "daily", .text = "zeta"});
  const Entry omega = MustWrite({.kind = "user", .text = "omega"});
  // Hits that are no candidate keep their place: a stands second in the vector list.
  vectors_->hits = {{excluded.id, 0.99},    {a.id, 0.8},    {b.id, 0.5},
                    {"daily_unknown", 0.4}, {zeta.id, 0.7}, {omega.id, 0.6}};
  graph_->hits = {{a.id, 1}};
  auto svc =
      Make(Hybrid(true), {.embedder = embedder_, .vector_index = vectors_, .graph_index = graph_});
  SearchOutcome got = Find(svc, {.query = "alpha", .kind = "all", .exclude_ids = {excluded.id}});
  ASSERT_FALSE(got.error);
  ASSERT_THAT(Ids(got.results), ::testing::UnorderedElementsAre(a.id, b.id, zeta.id, omega.id));
  EXPECT_EQ(got.results[0].entry.id, a.id);
  std::map<std::string, std::map<std::string, double>> by_id;
  for (const SearchResult& r : got.results) by_id[r.entry.id] = r.breakdown;

  const double fusion_a = 1.0 / 61 + 1.0 / 62 + 1.0 / 61;  // lexical 1, vector 2, graph 1
  const double fusion_b = 1.0 / 62 + 1.0 / 63;             // lexical 2, vector 3
  const auto& ba = by_id[a.id];
  const auto& bb = by_id[b.id];
  // Ten fields: BlendScore's breakdown plus the four signal fields.
  EXPECT_EQ(ba.size(), 10u);
  EXPECT_DOUBLE_EQ(ba.at("fusion_score"), 1);
  EXPECT_DOUBLE_EQ(bb.at("fusion_score"), fusion_b / fusion_a);
  EXPECT_DOUBLE_EQ(ba.at("lexical_relevance"), 1);
  EXPECT_DOUBLE_EQ(ba.at("vector_relevance"), 0.8);
  EXPECT_DOUBLE_EQ(ba.at("graph_relevance"), 1);
  // a has the best fusion, so f = 1 and the relevance is 0.4 + 0.35 × 0.8 + 0.2 × 1 + 0.05 × 1 =
  // 0.93.
  EXPECT_DOUBLE_EQ(ba.at("relevance"), 0.4 + 0.35 * 0.8 + 0.2 + 0.05);
  EXPECT_DOUBLE_EQ(bb.at("relevance"),
                   0.4 * fusion_b / fusion_a + 0.35 * 0.5 + 0.2 * bb.at("lexical_relevance"));
  EXPECT_DOUBLE_EQ(got.results[0].score, BlendScore(ba.at("relevance"), a, kNow));
  // Found by the vector search alone, a DAILY and a USER entry.
  EXPECT_DOUBLE_EQ(by_id[zeta.id].at("relevance"), 0.6 * (1.0 / 65) / fusion_a + 0.4 * 0.7);
  EXPECT_DOUBLE_EQ(by_id[omega.id].at("relevance"), 0.6 * (1.0 / 66) / fusion_a + 0.4 * 0.6);
  // The graph was rebuilt from the candidates: the excluded entry is not among them.
  EXPECT_THAT(graph_->rebuilt, ElementsAre(ElementsAre(a.id, b.id, zeta.id, omega.id)));
}

// Calls RankCandidates directly with hand-made signals. A leg counts as hit when its score is
// positive, and every entry shares the same importance and event time, so only the weights tell
// the entries apart.
TEST_F(HybridSearchTest, RankingWeights) {
  auto signals = [](std::string id, double fusion, double l, double v, double g) {
    CandidateSignals s;
    s.entry.id = std::move(id);
    s.entry.kind = "daily";
    s.entry.status = "active";
    s.entry.importance = 5;
    s.entry.event_at = ZonedTime{kNow, 0};
    s.fusion = fusion;
    s.lexical = l;
    s.vector = v;
    s.graph = g;
    s.lexical_hit = l > 0;
    s.vector_hit = v > 0;
    s.graph_hit = g > 0;
    return s;
  };
  // Returns -1 when the id is not among the results.
  auto relevance = [](const std::vector<SearchResult>& rs, std::string_view id) {
    for (const SearchResult& r : rs) {
      if (r.entry.id == id) return r.breakdown.at("relevance");
    }
    return -1.0;
  };
  // All three lists at position 1 beside an entry only at lexical position 1: f = 1/3.
  std::vector<SearchResult> got = Service::RankCandidates(
      {signals("all", 3.0 / 61, 1, 0.8, 1), signals("lex", 1.0 / 61, 0.5, 0, 0)}, 6, kNow, true);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(got[1].breakdown.at("fusion_score"), 1.0 / 3);
  EXPECT_DOUBLE_EQ(relevance(got, "lex"), 0.4 / 3 + 0.2 * 0.5);
  // Alone, lex has f = 1, and without the vector leg its lexical weight rises to 0.3: 0.4 + 0.15 =
  // 0.55.
  got = Service::RankCandidates({signals("lex", 1.0 / 61, 0.5, 0, 0)}, 6, kNow, false);
  EXPECT_DOUBLE_EQ(relevance(got, "lex"), 0.4 + 0.3 * 0.5);

  // Found by one list only.
  got = Service::RankCandidates(
      {signals("vec", 2.0 / 61, 0, 0.9, 0), signals("graph", 1.0 / 61, 0, 0, 0.5)}, 6, kNow, true);
  // vec has the higher fusion (2/61), so f = 1 and 0.6 + 0.4 × 0.9 = 0.96; graph has f = 1/2,
  // giving 0.3 + 0.2 = 0.5.
  EXPECT_DOUBLE_EQ(relevance(got, "vec"), 0.96);
  EXPECT_DOUBLE_EQ(relevance(got, "graph"), 0.6 * 0.5 + 0.4 * 0.5);
  got = Service::RankCandidates({signals("vec", 1.0 / 61, 0, 0.9, 0)}, 6, kNow, false);
  // The single-leg formula ignores vector_available, so the same 0.96 comes back.
  EXPECT_DOUBLE_EQ(relevance(got, "vec"), 0.96);

  // Nothing to go on: dropped. No candidates: nothing.
  EXPECT_THAT(Service::RankCandidates({signals("none", 0, 0, 0, 0)}, 6, kNow, true), IsEmpty());
  EXPECT_THAT(Service::RankCandidates({}, 6, kNow, true), IsEmpty());

  // Equal scores: the later event, then the order first seen; then the first k.
  CandidateSignals older = signals("older", 1.0 / 61, 0.5, 0, 0);
  older.entry.event_at = ZonedTime{kNow.Add(-std::chrono::hours(1)), 0};
  // Ranked a year after kNow, the three tie on relevance at 0.55. older's event is an hour
  // earlier, so it comes last, and first stays ahead of second by input order.
  got = Service::RankCandidates(
      {signals("first", 1.0 / 61, 0.5, 0, 0), older, signals("second", 1.0 / 61, 0.5, 0, 0)}, 6,
      kNow.Add(std::chrono::hours(24 * 365)), false);
  EXPECT_THAT(Ids(got), ElementsAre("first", "second", "older"));
  got = Service::RankCandidates(
      {signals("first", 1.0 / 61, 0.5, 0, 0), older, signals("second", 1.0 / 61, 0.5, 0, 0)}, 2,
      kNow.Add(std::chrono::hours(24 * 365)), false);
  // With k = 2 the cut is made after sorting, so older is the one left out.
  EXPECT_THAT(Ids(got), ElementsAre("first", "second"));
}

// The vector query's k is the pool, 4 × top_k held between 20 and 80: 3 gives 20, 10 gives 40, 20
// and 50 give 80. A top_k of 0 falls back to the default, which gives 24.
TEST_F(HybridSearchTest, PoolSizes) {
  MustWrite({.kind = "daily", .text = "alpha"});
  auto svc = Make(Hybrid(), {.embedder = embedder_, .vector_index = vectors_});
  for (auto [top_k, pool] :
       std::vector<std::pair<int, int>>{{0, 24}, {3, 20}, {10, 40}, {20, 80}, {50, 80}}) {
    ASSERT_FALSE(Find(svc, {.query = "alpha", .top_k = top_k}).error);
    EXPECT_EQ(vectors_->query_ks.back(), pool) << top_k;
  }
}

TEST_F(HybridSearchTest, TheVectorLegDecidesTheWeights) {
  const Entry a = MustWrite({.kind = "daily", .text = "alpha"});
  auto svc = Make(Hybrid(), {.embedder = embedder_, .vector_index = vectors_});
  log::CaptureForTest logs;

  // A vector search that succeeds without a hit still counts.
  SearchOutcome got = Find(svc, {.query = "alpha"});
  ASSERT_EQ(got.results.size(), 1u);
  // An empty vector leg still counts as available, so the lexical weight is 0.2: 0.4 × 1 + 0.2 × 1
  // = 0.6.
  EXPECT_DOUBLE_EQ(got.results[0].breakdown.at("relevance"), 0.4 + 0.2);
  EXPECT_THAT(logs.WithMessage(kVectorDegradedWarning), IsEmpty());

  // A failing one is left out, with one warning per search.
  for (int i = 0; i < 2; ++i) {
    // First the index query fails while the embedder works, then the embedder fails; each drops to
    // the 0.4 + 0.3 weights and leaves one warning.
    vectors_->fail_query = i == 0;
    embedder_->SetMode(i == 0 ? ScriptedEmbedder::Mode::kWorks : ScriptedEmbedder::Mode::kFails);
    got = Find(svc, {.query = "alpha"});
    ASSERT_FALSE(got.error);
    ASSERT_THAT(Ids(got.results), ElementsAre(a.id));
    EXPECT_DOUBLE_EQ(got.results[0].breakdown.at("relevance"), 0.4 + 0.3);
  }
  std::vector<log::Record> warned = logs.WithMessage(kVectorDegradedWarning);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(*warned[0].Get("error"), "vector index is damaged");
  EXPECT_EQ(*warned[1].Get("error"), "embedding service unavailable");

  // Without an embedder there is no vector leg and no warning.
  Config none = Hybrid();
  none.embedding_provider = "unknown";
  got = Find(Make(none), {.query = "alpha"});
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_DOUBLE_EQ(got.results[0].breakdown.at("relevance"), 0.4 + 0.3);
  EXPECT_EQ(logs.WithMessage(kVectorDegradedWarning).size(), 2u);
}

// Runs a fake embeddings HTTP service that misbehaves in two ways. In each case the search still
// succeeds on its lexical hit and logs a warning that names the cause.
TEST_F(HybridSearchTest, BadEmbeddingServicesDegradeToLexical) {
  const Entry a = MustWrite({.kind = "daily", .text = "alpha"});
  testing::FakeEmbeddingsServer fake;
  Config c;
  c.retrieval_backend = "hybrid";
  c.embedding_provider = "openai";
  c.embedding_api_base = fake.BaseURL();
  c.embedding_api_key = "test-key";
  c.allow_local_endpoints = true;
  c.vector_index_path = dir_ / "v.json";
  log::CaptureForTest logs;
  // The delayed service outlasts a short client deadline; the miscounting one answers at once
  // and gets a deadline no busy machine reaches, so each case fails for its own reason.
  struct Case {
    testing::EmbeddingsFault fault;
    std::chrono::milliseconds timeout;
    std::string error_part;
  } cases[] = {
      {testing::EmbeddingsFault::kDelay, std::chrono::milliseconds(200),
       "embedding request failed"},
      {testing::EmbeddingsFault::kCountMismatch, std::chrono::milliseconds(30000),
       "embedding response count mismatch"},
  };
  for (const Case& tc : cases) {
    // The fake waits 2000 ms, ten times the first case's 200 ms deadline.
    fake.SetFault(tc.fault, std::chrono::milliseconds(2000));
    auto svc = Make(c, {.openai = {.lookup_env = [](std::string_view) { return std::nullopt; },
                                   .timeout = tc.timeout}});
    SearchOutcome got = Find(svc, {.query = "alpha"});
    ASSERT_FALSE(got.error);
    EXPECT_THAT(Ids(got.results), ElementsAre(a.id));
    ASSERT_FALSE(logs.WithMessage(kVectorDegradedWarning).empty());
    EXPECT_THAT(*logs.WithMessage(kVectorDegradedWarning).back().Get("error"),
                ::testing::HasSubstr(tc.error_part));
  }
  EXPECT_EQ(logs.WithMessage(kVectorDegradedWarning).size(), 2u);

  // An embedder that answers one vector too few.
  embedder_->SetMode(ScriptedEmbedder::Mode::kShort);
  Config hash = Hybrid();
  // A fresh index file keeps records from the earlier cases out of this one.
  hash.vector_index_path = dir_ / "v2.json";
  SearchOutcome got = Find(Make(hash, {.embedder = embedder_}), {.query = "alpha"});
  ASSERT_FALSE(got.error);
  EXPECT_THAT(Ids(got.results), ElementsAre(a.id));
  EXPECT_EQ(*logs.WithMessage(kVectorDegradedWarning).back().Get("error"),
            "embedder returned mismatched vector count");

  // A damaged index file.
  testsupport::WriteFile(dir_ / "v3.json", "[{\"entry_id\": 5}]");
  // An index file whose record has a numeric entry_id fails the leg, giving the fourth warning.
  hash.vector_index_path = dir_ / "v3.json";
  got = Find(Make(hash), {.query = "alpha"});
  ASSERT_FALSE(got.error);
  EXPECT_THAT(Ids(got.results), ElementsAre(a.id));
  EXPECT_EQ(logs.WithMessage(kVectorDegradedWarning).size(), 4u);
}

// With a batch of 16 per search, each search makes two embedding calls, the stale texts and then
// the query. So after the nth of the first three searches there are 2n calls, and the stale call
// holds entries from 16(n − 1) on; the third search has only 8 left.
TEST_F(HybridSearchTest, StaleVectorsAreMadeSixteenPerSearchInCandidateOrder) {
  std::vector<Entry> entries;
  for (int i = 0; i < 40; ++i) {
    entries.push_back(MustWrite({.kind = "daily", .text = "note " + std::to_string(i)}));
  }
  auto svc = Make(Hybrid(), {.embedder = embedder_});
  std::vector<std::string> want;
  for (size_t from : {0, 16, 32}) {
    ASSERT_FALSE(Find(svc, {.query = "note"}).error);
    std::vector<std::vector<std::string>> calls = embedder_->Calls();
    ASSERT_EQ(calls.size(), 2 * (from / 16 + 1));
    std::vector<std::string> texts = calls[calls.size() - 2];
    want.clear();
    for (size_t i = from; i < std::min<size_t>(from + 16, 40); ++i) want.push_back(entries[i].text);
    EXPECT_EQ(texts, want) << from;
    EXPECT_THAT(calls.back(), ElementsAre("note"));  // the query alone
  }
  // Every vector made: only the query is embedded now, and an entry changed since is again.
  ASSERT_FALSE(Find(svc, {.query = "note"}).error);
  EXPECT_THAT(embedder_->Calls().back(), ElementsAre("note"));
  EXPECT_EQ(embedder_->Calls().size(), 7u);
  // Changing entry 5's text makes its vector stale, so the next search embeds it alone (call 8)
  // before the query (call 9).
  ASSERT_TRUE(store_->Update(ctx_, {.id = entries[5].id, .text = "note five"}));
  ASSERT_FALSE(Find(svc, {.query = "note"}).error);
  ASSERT_EQ(embedder_->Calls().size(), 9u);
  EXPECT_THAT(embedder_->Calls()[7], ElementsAre("note five"));
  // An entry appended since: only it.
  MustWrite({.kind = "daily", .text = "note 40"});
  ASSERT_FALSE(Find(svc, {.query = "note"}).error);
  EXPECT_THAT(embedder_->Calls()[9], ElementsAre("note 40"));
}

// weak passes every search except the injection one, whose minimum of 0.5 is above its 0.3; gone
// is forgotten, so its status keeps it out of every search.
TEST_F(HybridSearchTest, CandidatesAndCounting) {
  const Entry a = MustWrite({.kind = "daily", .text = "green tea", .confidence = 0.9});
  const Entry weak = MustWrite({.kind = "daily", .text = "black tea", .confidence = 0.3});
  const Entry gone = MustWrite({.kind = "daily", .text = "mate tea"});
  ASSERT_TRUE(store_->Forget(ctx_, gone.id, ""));
  const Entry user = MustWrite({.kind = "user", .text = "drinks tea daily"});
  auto svc = Make(Hybrid(), {.embedder = embedder_});

  SearchOutcome got = Find(svc, {.query = "tea", .kind = "all", .top_k = 10});
  ASSERT_FALSE(got.error);
  EXPECT_THAT(Ids(got.results), ::testing::UnorderedElementsAre(a.id, weak.id, user.id));
  got = Find(svc, {.query = "tea", .kind = "daily", .for_injection = true, .min_confidence = 0.5});
  EXPECT_THAT(Ids(got.results), ElementsAre(a.id));
  got = Find(svc, {.query = "tea", .kind = "user"});
  EXPECT_THAT(Ids(got.results), ElementsAre(user.id));

  // Counting: the DAILY results in the results and in the file, never the USER ones.
  got = Find(svc, {.query = "tea", .kind = "all", .record_access = true});
  ASSERT_FALSE(got.error);
  for (const SearchResult& r : got.results) {
    EXPECT_EQ(r.entry.recall_count, r.entry.kind == "daily" ? 1 : 0) << r.entry.text;
  }
  // The store agrees: each active DAILY entry was a result and was counted once, while the
  // forgotten one never was a candidate.
  for (const Entry& e : Daily()) {
    EXPECT_EQ(e.recall_count, e.status == "active" ? 1 : 0) << e.text;
  }

  // A query without words finds nothing; a cancelled search fails.
  got = Find(svc, {.query = " ,. "});
  EXPECT_FALSE(got.error);
  EXPECT_THAT(got.results, IsEmpty());
  // A context cancelled before the call fails at the first check, before any store work.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  got = svc->Search(cancelled, {.query = "tea"});
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(Is(*got.error, kCanceled));
}

}  // namespace
}  // namespace orvello::longmemory
