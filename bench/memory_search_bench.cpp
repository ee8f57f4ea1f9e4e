// Long-term memory retrieval at 100,000 DAILY entries (about 50 MB, mixed words, some CJK):
//   1. Store::Search, a 3-word query, file unchanged (target ≤ 10 ms);
//   2. the search right after one Write by this store (≤ 2× 1);
//   3. the search after another writer replaced the file (≤ 2× BM_DecodeLines, which decodes
//      the same lines with base/json);
//   4. FileVectorIndex::Query over 100,000 records of 64 dimensions, file unchanged (≤ 2×
//      BM_DotProductPass, a plain pass over the same doubles);
//   5. FileGraphIndex::Rebuild + Query over 1,000 and 10,000 active entries (the time must grow
//      linearly with the entries);
//   6. hybrid Service::Search over the entries of 1 (hash embedder, every vector made, graph
//      off, file unchanged): ≤ 2× (1 + 4).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "longmemory/atomic_file.h"
#include "longmemory/graph.h"
#include "longmemory/service.h"
#include "longmemory/store.h"
#include "longmemory/vector_index.h"

namespace {

namespace fs = std::filesystem;
using namespace orvello;
using namespace orvello::longmemory;

constexpr int kEntries = 100000;
constexpr int kRecords = 100000;
constexpr int kDims = 64;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "memory-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why the mutable buffer of tmpl is passed;
    // with no folder no benchmark can run, so it aborts.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Pseudo-words from syllables, drawn with a skewed distribution so that a few are common.
std::string Word(size_t i) {
  // Writes i in base 16, lowest digit first, one syllable per digit: 40 = 2·16 + 8 gives "su" then
  // "mi", so Word(40) is "sumi", and Word(0) is "ka".
  static const char* kSyllables[] = {"ka", "lo",  "mi", "ren", "tas", "vo", "ni",  "der",
                                     "su", "pha", "ti", "gor", "le",  "bu", "qua", "zen"};
  std::string w;
  do {
    w += kSyllables[i % 16];
    i /= 16;
  } while (i > 0);
  return w;
}

const char* kCJK[] = {"使用中文写作", "喜欢喝绿茶", "明天开会", "日本語のテキスト", "한국어 메모"};

// Members are destroyed in reverse order, so the store goes before the clock it holds a pointer
// to, and the folder is removed last.
struct Corpus {
  TempDir dir;
  std::unique_ptr<FakeClock> clock;
  std::shared_ptr<Store> store;
  std::vector<std::string> lines;
  std::string query;
};

Corpus& TheCorpus() {
  // Destroyed at exit, which removes its folder.
  static const std::unique_ptr<Corpus> corpus = [] {
    auto c = std::make_unique<Corpus>();
    c->clock = std::make_unique<FakeClock>(Date(2024, 5, 1, 8));
    // A fixed seed makes every run write the same corpus, so the query matches the same entries
    // each time.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0, 1);
    // Cubing a uniform draw crowds indices toward zero, so short words are common and long ones
    // rare: u = 0.5 gives index 2500, and only u above about 0.79 reaches 10,000.
    auto pick = [&] { return Word(static_cast<size_t>(std::pow(u(rng), 3) * 20000)); };
    std::string file;
    for (int i = 0; i < kEntries; ++i) {
      Entry e;
      e.id = "daily_20240501_" + std::to_string(100000000000 + i);
      e.namespace_ = "default";
      e.kind = "daily";
      for (int w = 0; w < 24; ++w) e.text += (w ? " " : "") + pick();
      // Every tenth entry, 10,000 in all, gets a CJK phrase appended.
      if (i % 10 == 0) e.text += std::string(" ") + kCJK[i % 5];
      e.date = "2024-05-01";
      // Each entry is one minute later than the one before, so no two share an event time;
      // creation and update times copy it.
      e.event_at = ZonedTime{Date(2024, 1, 1).Add(std::chrono::minutes(i)), 0};
      e.created_at = e.event_at.time;
      e.updated_at = e.event_at.time;
      e.tags = {pick(), "project-" + std::to_string(i % 50)};
      e.entities = {"Person" + std::to_string(i % 300)};
      e.importance = 1 + i % 10;
      e.confidence = 0.5 + (i % 5) / 10.0;
      e.source = i % 3 ? "user" : "tool";
      e.source_session_id = "session-" + std::to_string(i % 1000);
      e.source_turn_id = "turn-" + std::to_string(i);
      // Every twentieth entry is invalid, leaving 95,000 active ones.
      e.status = i % 20 ? "active" : "invalid";
      e.recall_count = i % 7;
      // Each encoded line is kept as well as written, so BM_DecodeLines decodes exactly the bytes
      // in the file.
      std::string line = json::Encode(e).value();
      file += line + "\n";
      c->lines.push_back(std::move(line));
    }
    // The file exists before the store is built and initialised, so Init starts from all 100,000
    // entries; BM_SearchAfterOtherWriter rewrites this same path.
    if (!AtomicWriteFile(c->dir.path() + "/daily/memories.jsonl", file, 0600)) std::abort();
    c->store = std::make_shared<Store>(c->dir.path(), "default", c->clock.get());
    if (!c->store->Init(Background())) std::abort();
    // With the syllables above this is "sumi lemilo taslepha", three words of rising rarity, the
    // last being the index a median draw of pick gives.
    c->query = Word(40) + " " + Word(300) + " " + Word(2500);
    return c;
  }();
  return *corpus;
}

// Used only on the warm-up calls, so the timed loops carry no checks; an error or an empty result
// marks the whole benchmark as skipped.
void Check(const SearchOutcome& out, benchmark::State& state) {
  if (out.error) state.SkipWithError(out.error->Message().c_str());
  if (out.results.empty()) state.SkipWithError("no results");
}

void BM_SearchUnchanged(benchmark::State& state) {
  Corpus& c = TheCorpus();
  const SearchRequest req{.query = c.query, .top_k = 6};
  // The warm-up call outside the loop keeps any one-time cost of the first search out of the
  // timing.
  Check(c.store->Search(Background(), req), state);  // warm
  for (auto _ : state) {
    SearchOutcome out = c.store->Search(Background(), req);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SearchUnchanged)->Unit(benchmark::kMillisecond);

void BM_HybridSearchUnchanged(benchmark::State& state) {
  Corpus& c = TheCorpus();
  Config cfg;
  cfg.retrieval_backend = "hybrid";
  cfg.embedding_provider = "hash";
  // Static, because the framework calls a benchmark function more than once while settling its
  // iteration count, and embedding the corpus is set-up, not the search being measured.
  static const std::shared_ptr<Service> svc = [&] {
    auto s = NewService(c.store, cfg, {.clock = c.clock.get()});
    // Every vector made beforehand, as a warm index has them.
    auto all = c.store->SearchEntries(Background(), "daily");
    if (!all) std::abort();
    // Only entries with status active are embedded, 19 of every 20 in the corpus.
    std::erase_if(*all, [](const Entry& e) { return e.status != "active"; });
    if (!s->EmbedAndUpsert(Background(), *all)) std::abort();
    return s;
  }();
  const SearchRequest req{.query = c.query, .top_k = 6};
  Check(svc->Search(Background(), req), state);  // warm
  for (auto _ : state) {
    SearchOutcome out = svc->Search(Background(), req);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HybridSearchUnchanged)->Unit(benchmark::kMillisecond);

void BM_SearchAfterOwnWrite(benchmark::State& state) {
  Corpus& c = TheCorpus();
  const SearchRequest req{.query = c.query, .top_k = 6};
  Check(c.store->Search(Background(), req), state);
  // n makes each written text distinct, and every text contains the query words.
  int n = 0;
  for (auto _ : state) {
    // The write runs with timing paused, so only the search that follows it is measured; the
    // written entries stay in the shared store, so benchmarks run later see a longer file.
    state.PauseTiming();
    auto w = c.store->Write(Background(),
                            {.kind = "daily", .text = c.query + " written " + std::to_string(n++)});
    if (!w) state.SkipWithError(w.error().Message().c_str());
    state.ResumeTiming();
    SearchOutcome out = c.store->Search(Background(), req);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SearchAfterOwnWrite)->Unit(benchmark::kMillisecond);

void BM_SearchAfterOtherWriter(benchmark::State& state) {
  Corpus& c = TheCorpus();
  const SearchRequest req{.query = c.query, .top_k = 6};
  const std::string path = c.dir.path() + "/daily/memories.jsonl";
  Check(c.store->Search(Background(), req), state);  // the store has read the file before
  for (auto _ : state) {
    state.PauseTiming();
    // Another writer replaces the file (same lines, a new file).
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!AtomicWriteFile(path, data, 0600)) state.SkipWithError("rewrite failed");
    state.ResumeTiming();
    SearchOutcome out = c.store->Search(Background(), req);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SearchAfterOtherWriter)->Unit(benchmark::kMillisecond)->Iterations(5);

// The anchor of 3: base/json decoding the same lines into entries.
void BM_DecodeLines(benchmark::State& state) {
  Corpus& c = TheCorpus();
  for (auto _ : state) {
    // n counts lines that decode, and DoNotOptimize on it keeps the decoding from being dropped.
    size_t n = 0;
    for (const std::string& line : c.lines) {
      Entry e;
      if (json::DecodeInto(line, e)) ++n;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DecodeLines)->Unit(benchmark::kMillisecond)->Iterations(5);

struct Vectors {
  TempDir dir;
  std::unique_ptr<FileVectorIndex> index;
  std::vector<Vector> plain;  // the same doubles, for the anchor
  Vector query;
};

Vectors& TheVectors() {
  static const std::unique_ptr<Vectors> v = [] {
    auto out = std::make_unique<Vectors>();
    std::mt19937_64 rng(7);
    std::normal_distribution<double> n(0, 1);
    std::vector<VectorRecord> records;
    records.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      VectorRecord r;
      r.entry_id = "daily_20240501_" + std::to_string(100000000000 + i);
      r.namespace_ = "default";
      r.content_hash = "sha256:" + std::string(64, 'a');
      r.embedding_model = "local-hash-v1";
      r.dimensions = kDims;
      r.vector.resize(kDims);
      for (double& x : r.vector) x = n(rng);
      // Each vector is normalised before its copy goes into plain, so the anchor multiplies
      // exactly the values handed to the index.
      NormalizeVector(r.vector);
      out->plain.push_back(r.vector);
      records.push_back(std::move(r));
    }
    out->query.resize(kDims);
    for (double& x : out->query) x = n(rng);
    NormalizeVector(out->query);
    out->index = std::make_unique<FileVectorIndex>(out->dir.path() + "/vector_index.json");
    if (!out->index->Upsert(Background(), records)) std::abort();
    return out;
  }();
  return *v;
}

void BM_VectorQuery(benchmark::State& state) {
  Vectors& v = TheVectors();
  for (auto _ : state) {
    auto hits = v.index->Query(Background(), "default", v.query, 20);
    if (!hits) state.SkipWithError(hits.error().Message().c_str());
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_VectorQuery)->Unit(benchmark::kMillisecond);

// The anchor of 4: a plain dot product over the same doubles.
void BM_DotProductPass(benchmark::State& state) {
  Vectors& v = TheVectors();
  for (auto _ : state) {
    size_t positive = 0;
    for (const Vector& x : v.plain) {
      double s = 0;
      for (size_t i = 0; i < kDims; ++i) s += x[i] * v.query[i];
      // Counting positive sums gives the loop a result that depends on every product, so it cannot
      // be optimised away.
      positive += s > 0;
    }
    benchmark::DoNotOptimize(positive);
  }
}
BENCHMARK(BM_DotProductPass)->Unit(benchmark::kMillisecond);

// Entries as the graph sees them: a few entities each from a pool, some classifying tags, and
// text that names things only for entries without entities.
std::vector<Entry> GraphEntries(int n) {
  std::vector<Entry> out;
  out.reserve(static_cast<size_t>(n));
  static const char* kTags[] = {"work", "preference", "open-loop", "stack", "misc"};
  for (int i = 0; i < n; ++i) {
    Entry e;
    e.id = "daily_20240501_" + std::to_string(100000000000 + i);
    e.namespace_ = "default";
    e.kind = "daily";
    e.text = "the memory channel of project " + std::to_string(i % 97) + " 用户偏好";
    // Three in four entries get two entities, a person from a pool of 300 and a word from a pool
    // of 500; entry 7, for instance, gets Person7 and Word(7), which is "der".
    if (i % 4 != 0) e.entities = {"Person" + std::to_string(i % 300), Word(i % 500)};
    e.tags = {kTags[i % 5], "project-" + std::to_string(i % 50)};
    e.confidence = 0.6 + (i % 4) / 10.0;
    e.status = "active";
    e.event_at = ZonedTime{Date(2024, 1, 1).Add(std::chrono::minutes(i)), 0};
    e.created_at = e.event_at.time;
    out.push_back(std::move(e));
  }
  return out;
}

void BM_GraphRebuildQuery(benchmark::State& state) {
  TempDir dir;
  FakeClock clock(Date(2024, 5, 1, 8));
  FileGraphIndex graph(dir.path() + "/relationship_index.json", &clock);
  // range(0) is 1,000 or 10,000; the entries are built outside the loop, while Rebuild and Query
  // both run inside it, so the pair is what is timed.
  const std::vector<Entry> entries = GraphEntries(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (Status s = graph.Rebuild(Background(), entries); !s) {
      state.SkipWithError(s.error().Message().c_str());
    }
    auto hits = graph.Query(Background(), "default", "Person7 " + Word(7), {});
    if (!hits) state.SkipWithError(hits.error().Message().c_str());
    // An empty answer is reported as an error rather than timed; both sizes include entry 7, which
    // holds both names in the query.
    if (hits && hits->empty()) state.SkipWithError("no hits");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_GraphRebuildQuery)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
