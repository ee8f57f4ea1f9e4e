/*
 * Tests store search end to end on temporary folders with a fake clock. It covers exact BM25 and
 * blend values, the scoring helpers, the candidate filters, tokens of CJK text and punctuation,
 * tie-breaking, access recording and its failure, and whether the cached DAILY index equals a
 * fresh read after many kinds of file change. The SearchTest fixture owns a temp dir, a clock
 * fixed at kNow and a Store initialised in SetUp. Its Write defaults the kind to daily, and its
 * Find fails the test on any search error.
 */
#include "longmemory/search.h"

#include <signal.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "longmemory/atomic_file.h"
#include "longmemory/store.h"
#include "longmemory/test_support.h"

namespace orvello::longmemory {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A fixed now, so entries written in the fixture are created at it and have recency 1.
const Time kNow = Date(2024, 5, 1, 8);

class SearchTest : public ::testing::Test {
 protected:
  // The store uses the fake clock, so every entry written gets kNow as its creation time.
  SearchTest() : clock_(kNow), store_(dir_.path(), "default", &clock_) {}
  void SetUp() override { ASSERT_TRUE(store_.Init(ctx_)); }

  // Records a failed write and then returns an empty entry.
  Entry Write(WriteRequest r) {
    if (r.kind.empty()) r.kind = "daily";
    Result<WriteResult> got = store_.Write(ctx_, r);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? got->entry : Entry{};
  }
  // Any search error fails the test; the results are returned either way.
  std::vector<SearchResult> Find(SearchRequest r) {
    SearchOutcome out = store_.Search(ctx_, r);
    EXPECT_FALSE(out.error.has_value()) << out.error->Message();
    return out.results;
  }
  static std::vector<std::string> Texts(const std::vector<SearchResult>& rs) {
    std::vector<std::string> out;
    for (const SearchResult& r : rs) out.push_back(r.entry.text);
    return out;
  }
  // The DAILY store file inside the temp dir, for tests that write or read it directly.
  std::string DailyFile() const { return dir_ / "daily/memories.jsonl"; }

  TempDir dir_;
  FakeClock clock_;
  Store store_;
  ContextPtr ctx_ = Background();
};

// Three documents of 4, 2 and 2 tokens give n 3, avgdl 8/3 and df(tabs) 2, so idf is ln 1.6 for
// both matches.
TEST_F(SearchTest, Bm25Golden) {
  Write({.text = "prefers tabs over spaces"});
  Write({.text = "tabs tabs"});
  Write({.text = "uses vim"});
  std::vector<SearchResult> got = Find({.query = "tabs", .now = kNow});
  ASSERT_EQ(got.size(), 2u);
  // Two "tabs" in a short document beat one in a longer document, so this one has relevance 1 and
  // score 0.5 + 0.125 + 0.1 + 0.045 = 0.77.
  EXPECT_EQ(got[0].entry.text, "tabs tabs");
  EXPECT_THAT(got[0].score, DoubleNear(0.77, 1e-12));
  EXPECT_EQ(got[0].breakdown.at("relevance"), 1);
  EXPECT_EQ(got[1].entry.text, "prefers tabs over spaces");
  // Relevance (2.2 / 2.65) / (4.4 / 2.975) ≈ 0.5613, so 0.5 × 0.5613 + 0.27 ≈ 0.55066.
  EXPECT_THAT(got[1].score, DoubleNear(0.5506604, 5e-8));
  // The keys are in sorted order, as std::map stores them; importance 0.5 is the default, and
  // trust 0.9 is the value for the "user" source.
  EXPECT_THAT(
      got[0].breakdown,
      ElementsAre(::testing::Pair("access_strength", 0), ::testing::Pair("event_recency", 1),
                  ::testing::Pair("importance", 0.5), ::testing::Pair("invalid_or_conflict", 0),
                  ::testing::Pair("relevance", 1), ::testing::Pair("source_trust", 0.9)));

  // A tag holding the query word adds 0.15 to the raw relevance.
  TempDir other;
  // A second store, so the effect of the tag is measured against the same texts.
  Store tagged(other.path(), "default", &clock_);
  ASSERT_TRUE(tagged.Init(ctx_));
  for (const WriteRequest& r : std::vector<WriteRequest>{
           {.kind = "daily", .text = "prefers tabs over spaces", .tags = {"tabs"}},
           {.kind = "daily", .text = "tabs tabs"},
           {.kind = "daily", .text = "uses vim"}}) {
    ASSERT_TRUE(tagged.Write(ctx_, r));
  }
  SearchOutcome out = tagged.Search(ctx_, {.query = "tabs", .now = kNow});
  ASSERT_EQ(out.results.size(), 2u);
  // Tokens now: 5 + 2 + 2; df(tabs) 2.
  const double avgdl = 9.0 / 3, idf = std::log(1.6);
  // The tag token lengthens the first document to 5 tokens and raises its tf to 2, and 0.15 is
  // added on top of its BM25 term.
  const double with_tag = idf * 2 * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 5 / avgdl)) + 0.15;
  const double best = idf * 2 * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 2 / avgdl));
  EXPECT_EQ(out.results[0].entry.text, "tabs tabs");
  EXPECT_EQ(out.results[1].entry.text, "prefers tabs over spaces");
  // The tagged document still ranks second; its relevance is its boosted raw divided by the best.
  EXPECT_THAT(out.results[1].breakdown.at("relevance"), DoubleNear(with_tag / best, 1e-12));
}

TEST(SearchScoresTest, BlendParts) {
  const Time at = Date(2024, 6, 15);
  auto with_event = [](Time t) {
    Entry e;
    // The zone offset does not change the instant from which the age is measured.
    e.event_at = ZonedTime{t, 3600};
    return e;
  };
  EXPECT_THAT(RecencyScore(at, with_event(at.Add(-std::chrono::hours(24 * 45)))),
              DoubleNear(0.5, 1e-12));
  EXPECT_THAT(RecencyScore(at, with_event(at.Add(-std::chrono::hours(24 * 90)))),
              DoubleNear(0.25, 1e-12));
  // An event five hours ahead is clamped to age 0.
  EXPECT_EQ(RecencyScore(at, with_event(at.Add(std::chrono::hours(5)))), 1);
  // With neither an event nor a creation time, the score is the fixed 0.5.
  EXPECT_EQ(RecencyScore(at, Entry{}), 0.5);
  Entry created;
  created.created_at = at.Add(-std::chrono::hours(24 * 45));
  // Without event_at, the age starts at the creation time.
  EXPECT_THAT(RecencyScore(at, created), DoubleNear(0.5, 1e-12));

  EXPECT_EQ(AccessStrength(0), 0);
  EXPECT_THAT(AccessStrength(3), DoubleNear(std::log(4) / std::log(11), 1e-15));
  // 10 recalls already reach the cap of 1.
  EXPECT_EQ(AccessStrength(10), 1);
  EXPECT_EQ(AccessStrength(500), 1);

  struct Trust {
    std::string source;
    double want;
  };
  for (const Trust& t : std::vector<Trust>{{" Manual ", 1.0},
                                           {"EXPLICIT", 1.0},
                                           {"user", 0.9},
                                           {"tool", 0.65},
                                           {"assistant", 0.45},
                                           {"", 0.6},
                                           {"web", 0.6}}) {
    // Sources are trimmed and case-folded; empty and unknown sources fall to 0.6.
    EXPECT_EQ(SourceTrust(t.source), t.want) << t.source;
  }
}

TEST_F(SearchTest, ImportanceAsStoredIsClamped) {
  // Importances outside 1..10 can only come from a hand-edited file.
  std::string lines;
  // Each entry is encoded straight into the DAILY file, bypassing Write.
  for (int importance : {0, -2, 12}) {
    Entry e;
    e.id = "d" + std::to_string(importance);
    e.namespace_ = "default";
    e.kind = "daily";
    e.text = "imp " + std::to_string(importance) + " tea";
    e.importance = importance;
    e.status = "active";
    lines += json::Encode(e).value() + "\n";
  }
  WriteFile(DailyFile(), lines);
  std::map<std::string, double> got;
  for (const SearchResult& r : Find({.query = "tea"}))
    got[r.entry.id] = r.breakdown.at("importance");
  // -2 is clamped to 1 (0.1), 0 reads as the default (0.5), and 12 is clamped to 10 (1.0).
  EXPECT_THAT(got, ElementsAre(::testing::Pair("d-2", 0.1), ::testing::Pair("d0", 0.5),
                               ::testing::Pair("d12", 1.0)));
}

TEST_F(SearchTest, CandidatesAndFilters) {
  // Confidences 0.6 and 0.59 sit on either side of the minimum used below.
  Write({.text = "tea sure", .confidence = 0.6});
  Write({.text = "tea unsure", .confidence = 0.59});
  Entry gone = Write({.text = "tea forgotten"});
  // Soft forgetting and the "invalid" status both take entries out of the candidates.
  ASSERT_TRUE(store_.Forget(ctx_, gone.id, "soft"));
  Entry wrong = Write({.text = "tea wrong"});
  ASSERT_TRUE(store_.Update(ctx_, {.id = wrong.id, .status = "invalid"}));
  Entry skip = Write({.text = "tea excluded"});
  Write({.text = "coffee only"});

  // Excluded, forgotten and invalid entries drop out; "coffee only" does not hold the token.
  EXPECT_THAT(Texts(Find({.query = "tea", .exclude_ids = {skip.id}})),
              ::testing::UnorderedElementsAre("tea sure", "tea unsure"));
  // With for_injection, 0.59 is below the minimum and drops out.
  EXPECT_THAT(Texts(Find({.query = "tea",
                          .for_injection = true,
                          .min_confidence = 0.6,
                          .exclude_ids = {skip.id}})),
              ElementsAre("tea sure"));
  // Without for_injection, the minimum is ignored.
  EXPECT_THAT(Texts(Find({.query = "tea", .min_confidence = 0.6, .exclude_ids = {skip.id}})),
              ::testing::UnorderedElementsAre("tea sure", "tea unsure"));

  for (int i = 0; i < 30; ++i) Write({.text = "bulk " + std::to_string(i)});
  // 0 falls back to 6, and 100 is capped at 20.
  EXPECT_EQ(Find({.query = "bulk", .top_k = 0}).size(), 6u);
  EXPECT_EQ(Find({.query = "bulk", .top_k = 100}).size(), 20u);
  EXPECT_EQ(Find({.query = "bulk", .top_k = 3}).size(), 3u);
  // The kind is case-sensitive, so "Daily" matches no kind.
  EXPECT_TRUE(Find({.query = "bulk", .kind = "Daily"}).empty());
  // No USER entries exist, so a USER search is empty.
  EXPECT_TRUE(Find({.query = "bulk", .kind = "user"}).empty());
  // No token of the query appears in any entry.
  EXPECT_TRUE(Find({.query = "nothing matches"}).empty());
}

TEST_F(SearchTest, CJKAndHyphenTokens) {
  Write({.text = "我们使用中文"});
  Write({.text = "文 alone"});
  Write({.text = "a - b"});
  // The expectations show "中文" matching only the longer text, "文" matching only the text where it
  // stands alone, and a lone hyphen counting as a token of its own.
  EXPECT_THAT(Texts(Find({.query = "中文"})), ElementsAre("我们使用中文"));
  EXPECT_THAT(Texts(Find({.query = "文"})), ElementsAre("文 alone"));
  EXPECT_THAT(Texts(Find({.query = "-"})), ElementsAre("a - b"));
}

TEST_F(SearchTest, PunctuationOnlyQueryReadsNothing) {
  // A line the reader refuses: any search that reads the file fails.
  WriteFile(DailyFile(), std::string(kMaxDailyLine, 'x') + "\n");
  // A query made only of punctuation has no tokens, so the search returns before reading the file
  // and reports no error.
  SearchOutcome none = store_.Search(ctx_, {.query = " ,.;!? "});
  EXPECT_FALSE(none.error.has_value());
  EXPECT_TRUE(none.results.empty());
  // A real token makes the search read the file and report the load error.
  SearchOutcome read = store_.Search(ctx_, {.query = "x"});
  ASSERT_TRUE(read.error.has_value());
  EXPECT_TRUE(Is(*read.error, kDailyLineTooLong));

  // A cancelled context fails with the context's message before anything is read.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_EQ(store_.Search(cancelled, {.query = "x"}).error->Message(), "context canceled");
}

TEST_F(SearchTest, TiesGoToTheLaterEventThenCandidateOrder) {
  // The same text as SOUL, USER and DAILY; the three must tie on score.
  ASSERT_TRUE(store_.Write(ctx_, {.kind = "soul", .text = "likes green tea"}));
  ASSERT_TRUE(store_.Write(ctx_, {.kind = "user", .text = "likes green tea"}));
  // Profile entries read as importance 7, confidence 0.9, source user, created now.
  Write({.text = "likes green tea", .importance = 7, .event_at = {kNow, 0}});
  // Differs only in spacing, so the normalised form makes it a duplicate.
  Write({.text = "likes  green tea ", .importance = 7});  // a duplicate: not stored again
  std::vector<SearchResult> got = Find({.query = "green tea", .kind = "all"});
  ASSERT_EQ(got.size(), 3u);
  // With equal scores and events, candidate order decides: DAILY, then USER, then SOUL.
  EXPECT_EQ(got[0].entry.kind, "daily");
  EXPECT_EQ(got[1].entry.kind, "user");
  EXPECT_EQ(got[2].entry.kind, "soul");
  EXPECT_EQ(got[0].score, got[2].score);

  // The same score with a later event comes first.
  TempDir other;
  Store s(other.path(), "default", &clock_);
  ASSERT_TRUE(s.Init(ctx_));
  // Events at now and one hour after now both count as age 0, so only the event time breaks the
  // tie.
  ASSERT_TRUE(s.Write(ctx_, {.kind = "daily", .text = "tea one", .event_at = {kNow, 0}}));
  ASSERT_TRUE(s.Write(
      ctx_,
      {.kind = "daily", .text = "tea two", .event_at = {kNow.Add(std::chrono::hours(1)), 0}}));
  SearchOutcome out = s.Search(ctx_, {.query = "tea", .now = kNow});
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[0].score, out.results[1].score);  // both from the future: recency 1
  EXPECT_EQ(out.results[0].entry.text, "tea two");
}

TEST_F(SearchTest, RecordAccessCountsDailyOnly) {
  // A USER entry also matches, but its count must stay unchanged.
  ASSERT_TRUE(store_.Write(ctx_, {.kind = "user", .text = "drinks tea"}));
  Entry daily = Write({.text = "tea at noon"});
  const Time at = kNow.Add(std::chrono::hours(2));
  std::vector<SearchResult> got =
      Find({.query = "tea", .kind = "all", .record_access = true, .now = at});
  ASSERT_EQ(got.size(), 2u);
  for (const SearchResult& r : got) {
    if (r.entry.kind == "daily") {
      EXPECT_EQ(r.entry.recall_count, 1);
      EXPECT_EQ(r.entry.last_recalled_at, at);
      EXPECT_EQ(r.entry.updated_at, at);
    } else {
      EXPECT_EQ(r.entry.recall_count, 0);
    }
  }
  // The count is kept in the DAILY file, not only in the returned copy.
  DailyLoad l = store_.LoadDaily(ctx_);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].recall_count, 1);
  EXPECT_EQ(l.entries[0].last_recalled_at, at);
  EXPECT_THAT(ReadFile(dir_ / "USER.md"), ::testing::HasSubstr("drinks tea"));

  // A USER-only result list does not touch the DAILY file.
  const std::string before = ReadFile(DailyFile());
  // The only result is a USER entry, so there is no DAILY id to update and the file stays byte for
  // byte the same.
  Find({.query = "drinks", .kind = "all", .record_access = true});
  EXPECT_EQ(ReadFile(DailyFile()), before);
}

TEST_F(SearchTest, FailedAccessCountKeepsTheResults) {
  Write({.text = "tea at noon"});
  // The filler makes the file large enough that a rewrite cannot fit under half its current size.
  for (int i = 0; i < 50; ++i) Write({.text = "filler " + std::to_string(i)});
  const size_t size = ReadFile(DailyFile()).size();
  // Writing the DAILY file anew fails once files may not grow past half its size.
  struct sigaction ignore {};
  struct sigaction old {};
  // SIGXFSZ is ignored so that exceeding the size limit makes the write return an error instead of
  // ending the process.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // The limit is half the file's current size, so rewriting the DAILY file fails, while the search
  // itself, which only reads, does not.
  small.rlim_cur = size / 2;
  ::setrlimit(RLIMIT_FSIZE, &small);
  SearchOutcome out = store_.Search(ctx_, {.query = "tea", .record_access = true});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  // The write error comes back together with the results.
  ASSERT_TRUE(out.error.has_value());
  EXPECT_THAT(out.error->Message(), ::testing::HasSubstr("file too large"));
  ASSERT_EQ(out.results.size(), 1u);
  // The returned copy keeps count 0, and so does the file.
  EXPECT_EQ(out.results[0].entry.recall_count, 0);
  EXPECT_EQ(store_.LoadDaily(ctx_).entries.at(0).recall_count, 0);
}

TEST_F(SearchTest, FollowsEveryChangeOfTheFile) {
  Entry tea = Write({.text = "green tea"});
  EXPECT_THAT(Texts(Find({.query = "tea"})), ElementsAre("green tea"));
  // Importance 9 puts "black tea" ahead of "green tea", which is equally relevant.
  Write({.text = "black tea", .importance = 9});
  EXPECT_THAT(Texts(Find({.query = "tea"})), ElementsAre("black tea", "green tea"));
  // Changing a text reindexes it: "tea" no longer finds it and "coffee" does.
  ASSERT_TRUE(store_.Update(ctx_, {.id = tea.id, .text = "green coffee"}));
  EXPECT_THAT(Texts(Find({.query = "tea"})), ElementsAre("black tea"));
  EXPECT_THAT(Texts(Find({.query = "coffee"})), ElementsAre("green coffee"));

  // Another store over the folder appends; this one sees it.
  Store other(dir_.path(), "default", &clock_);
  // An append by another store over the same folder must show up in this store's next search;
  // importance 10 puts it first.
  ASSERT_TRUE(other.Write(ctx_, {.kind = "daily", .text = "oolong tea", .importance = 10}));
  EXPECT_THAT(Texts(Find({.query = "tea"})), ElementsAre("oolong tea", "black tea"));
  // ... and rewrites.
  ASSERT_TRUE(other.Forget(ctx_, Find({.query = "oolong"}).at(0).entry.id, "hard"));
  // After the other store's hard forget rewrites the file, "oolong tea" is gone here too.
  EXPECT_THAT(Texts(Find({.query = "tea"})), ElementsAre("black tea"));
}

// Another writer replaces the file: what a store that had read the old file holds and finds
// afterwards is what a store reading the new file for the first time holds and finds, however
// the lines moved. The file spans several read blocks.
TEST(SearchReloadTest, AReloadEqualsAFreshRead) {
  // Builds one encoded DAILY line. Every third note mentions green tea and the others black
  // coffee, and the padding of 120 x lengthens each line.
  auto line = [](int i, std::string ns = "default", std::string extra = "") {
    Entry e;
    e.id = "daily_20240501_" + std::to_string(100000 + i);
    e.namespace_ = std::move(ns);
    e.kind = "daily";
    e.text = "note " + std::to_string(i) + (i % 3 == 0 ? " green tea" : " black coffee") +
             " with words to fill the line " + std::string(120, 'x') + extra;
    // Tags alternate, so odd lines carry "work", which adds the tag boost for the second query.
    e.tags = {i % 2 == 0 ? "drinks" : "work"};
    e.importance = 1 + i % 9;
    e.confidence = 0.8;
    e.status = "active";
    e.recall_count = i % 4;
    return json::Encode(e).value();
  };
  std::vector<std::string> base;
  for (int i = 0; i < 2400; ++i) base.push_back(line(i));
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&)> change;
    bool final_feed = true;
    bool read_between = false;  // the store reads the changed file, then it changes again
  } cases[] = {
      {"the same lines", [](auto&) {}},
      {"one text changed", [&](auto& l) { l[700] = line(700, "default", " tea now"); }},
      {"a count changed",
       [&](auto& l) { l[5].replace(l[5].find("\"recall_count\":1"), 16, "\"recall_count\":7"); }},
      {"two lines swapped", [](auto& l) { std::swap(l[1], l[2000]); }},
      {"the first removed", [](auto& l) { l.erase(l.begin()); }},
      {"one inserted first", [&](auto& l) { l.insert(l.begin(), line(9000)); }},
      {"a line twice", [](auto& l) { l.push_back(l[10]); }},
      {"others and damage",
       [&](auto& l) {
         l.insert(l.begin() + 1200, line(9001, "work", " tea"));
         l.insert(l.begin() + 1300, "{not json");
       }},
      {"blanks around", [](auto& l) { l[3] = "  " + l[3] + " \t"; }},
      {"no final line feed", [](auto&) {}, false},
      {"a line too long", [](auto& l) { l.insert(l.begin() + 1500, std::string(70000, 'z')); }},
      {"two reloads before a search", [](auto& l) { std::reverse(l.begin(), l.end()); }, true,
       true},
  };
  // Three queries: a single token, a mix of text and tag tokens, and a top_k below the default.
  const std::vector<SearchRequest> searches = {
      {.query = "tea", .top_k = 20},
      {.query = "coffee work", .top_k = 20},
      {.query = "note 700", .top_k = 5},
  };
  ContextPtr ctx = Background();
  FakeClock clock(kNow);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir / "daily/memories.jsonl";
    auto join = [](const std::vector<std::string>& lines, bool final_feed) {
      std::string out;
      for (size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        if (i + 1 < lines.size() || final_feed) out += "\n";
      }
      return out;
    };
    WriteFile(path, join(base, true));
    Store seen(dir.path(), "default", &clock);
    // A search before the change builds the store's cache and index, so the later load is a
    // reload.
    ASSERT_FALSE(seen.Search(ctx, searches[0]).error);
    // ShareDaily must succeed on the cached state before the change.
    ASSERT_TRUE(seen.ShareDaily(ctx));
    std::vector<std::string> changed = base;
    tc.change(changed);
    // The file is replaced atomically, as another writer would replace it.
    ASSERT_TRUE(AtomicWriteFile(path, join(changed, tc.final_feed), 0600));
    // The store loads the first changed file, then a rotation by 7 replaces it again, so two
    // reloads stack up before the next search.
    if (tc.read_between) {
      ASSERT_FALSE(seen.LoadDaily(ctx).error);
      std::rotate(changed.begin(), changed.begin() + 7, changed.end());
      ASSERT_TRUE(AtomicWriteFile(path, join(changed, tc.final_feed), 0600));
    }

    // A store that has never seen the file serves as the reference.
    Store fresh(dir.path(), "default", &clock);
    DailyLoad a = seen.LoadDaily(ctx);
    DailyLoad b = fresh.LoadDaily(ctx);
    EXPECT_EQ(a.entries, b.entries);
    EXPECT_EQ(a.warnings, b.warnings);
    // When the changed file cannot be loaded, both stores must fail with the same message, and the
    // searches are skipped.
    ASSERT_EQ(a.error.has_value(), b.error.has_value());
    if (a.error) {
      EXPECT_EQ(a.error->Message(), b.error->Message());
      continue;
    }
    for (const SearchRequest& r : searches) {
      SearchOutcome x = seen.Search(ctx, r);
      SearchOutcome y = fresh.Search(ctx, r);
      // Entries and scores must match exactly, result by result.
      ASSERT_FALSE(x.error || y.error);
      ASSERT_EQ(x.results.size(), y.results.size()) << r.query;
      for (size_t i = 0; i < x.results.size(); ++i) {
        EXPECT_EQ(x.results[i].entry, y.results[i].entry) << r.query << " " << i;
        EXPECT_EQ(x.results[i].score, y.results[i].score) << r.query << " " << i;
      }
    }
    Result<DailyShare> hx = seen.ShareDaily(ctx);
    Result<DailyShare> hy = fresh.ShareDaily(ctx);
    ASSERT_TRUE(hx && hy);
    // The content hashes must match too, so the shared state equals the state after a fresh read.
    EXPECT_EQ(*hx->content_hashes, *hy->content_hashes);
  }
}

// SearchEntries applies no status filter, so the soft-forgotten DAILY entry is still listed.
TEST_F(SearchTest, SearchEntriesByKind) {
  ASSERT_TRUE(store_.Write(ctx_, {.kind = "soul", .text = "be brief"}));
  ASSERT_TRUE(store_.Write(ctx_, {.kind = "user", .text = "likes tea"}));
  Entry d = Write({.text = "met Bob"});
  ASSERT_TRUE(store_.Forget(ctx_, d.id, "soft"));
  auto texts = [&](std::string kind) {
    std::vector<std::string> out;
    // Held by name: a range over value() of the temporary would dangle.
    Result<std::vector<Entry>> found = store_.SearchEntries(ctx_, kind);
    for (const Entry& e : found.value()) out.push_back(e.text);
    return out;
  };
  // An empty kind means daily.
  EXPECT_THAT(texts(""), ElementsAre("met Bob"));
  // DAILY first, then USER, then SOUL.
  EXPECT_THAT(texts("all"), ElementsAre("met Bob", "likes tea", "be brief"));
  EXPECT_THAT(texts("soul"), ElementsAre("be brief"));
  // An unknown kind gives an empty list, not an error.
  EXPECT_TRUE(texts("other").empty());
}

TEST(SearchResultJsonTest, Golden) {
  SearchResult r;
  r.entry.id = "x";
  r.entry.kind = "user";
  r.score = 0.5;
  // The breakdown keys come out sorted, with importance before relevance.
  r.breakdown = {{"relevance", 1}, {"importance", 0.7}};
  EXPECT_THAT(
      json::Encode(r).value(),
      ::testing::EndsWith(R"(},"score":0.5,"score_breakdown":{"importance":0.7,"relevance":1}})"));
  r.breakdown.clear();
  // With an empty breakdown, the key is left out.
  EXPECT_THAT(json::Encode(r).value(), ::testing::EndsWith(R"(},"score":0.5})"));
}

}  // namespace
}  // namespace orvello::longmemory
