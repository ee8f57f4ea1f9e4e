// Session tapes: append throughput (each append is flushed to disk) and loading tapes of
// 1,000 to 100,000 entries; the load time must grow linearly with the file size.
//
// On a generated tape of about 100 MB (100,000 entries of about 1 KB), Load and
// LoadWithRecovery are set against the anchor of one nlohmann parse per line, which builds a
// document and copies nothing out; loading must run well above it (MB/s). Large tapes are read
// by several threads, so every load figure is wall-clock time.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "tape/jsonl/store.h"
#include "tape/tape.h"

namespace {

namespace fs = std::filesystem;
using orvello::Background;
using orvello::tape::Entry;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tape-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A typical assistant message with one tool call: about 600 bytes a line.
Entry SampleEntry(int i, int repeat = 1) {
  orvello::types::Message m;
  m.id = "msg-" + std::to_string(i);
  m.turn_id = "turn-0042";
  m.session_id = "sess-20240611-9f3c2a";
  m.channel = "desktop";
  m.role = "assistant";
  m.content =
      "I read src/main.cpp and the helper in src/util/strings.h; the parser splits on "
      "commas & trims <spaces> before comparing. 中文 ✓ Next I will run the tests.";
  for (int k = 1; k < repeat; ++k) m.content += "\n" + m.content.substr(0, 170);
  m.tool_calls = {{"call_8b1d5c7e", "read", R"({"path":"src/main.cpp","offset":120,"limit":200})"}};
  m.usage = orvello::types::Usage{.prompt_tokens = 1200, .completion_tokens = 80};
  m.metadata = {{"workspace", "/home/user/project"}};
  m.created_at = orvello::Date(2025, 1, 2, 3, 4, 5, 123456789);
  auto entry = orvello::tape::NewMessageEntry(m);
  if (!entry) std::abort();
  return *entry;
}

void BM_Append(benchmark::State& state) {
  TempDir dir;
  auto store = orvello::tape::jsonl::NewStore(dir.path());
  auto ctx = Background();
  const Entry entry = SampleEntry(0);
  for (auto _ : state) {
    if (!store->Append(ctx, "bench", entry)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append)->UseRealTime();

void BM_Load(benchmark::State& state) {
  TempDir dir;
  const int n = static_cast<int>(state.range(0));
  {
    // Written directly (same bytes as Append) to keep the set-up free of n disk flushes.
    std::ofstream out(dir.path() + "/bench.jsonl", std::ios::binary);
    for (int i = 0; i < n; ++i) out << *orvello::json::Encode(SampleEntry(i)) << '\n';
  }
  const auto bytes = static_cast<int64_t>(fs::file_size(dir.path() + "/bench.jsonl"));
  auto store = orvello::tape::jsonl::NewStore(dir.path());
  auto ctx = Background();
  for (auto _ : state) {
    auto entries = store->Load(ctx, "bench");
    if (!entries || static_cast<int>(entries->size()) != n) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(bytes);
}
BENCHMARK(BM_Load)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity(benchmark::oN);

// The 100 MB tape, written once.
class BigTape {
 public:
  static BigTape& Get() {
    static BigTape tape;
    return tape;
  }
  const std::string& dir() const { return dir_.path(); }
  int64_t bytes() const { return bytes_; }
  static constexpr int kEntries = 100000;

 private:
  BigTape() {
    std::ofstream out(dir_.path() + "/big.jsonl", std::ios::binary);
    for (int i = 0; i < kEntries; ++i) out << *orvello::json::Encode(SampleEntry(i, 3)) << '\n';
    out.close();
    bytes_ = static_cast<int64_t>(fs::file_size(dir_.path() + "/big.jsonl"));
  }
  TempDir dir_;
  int64_t bytes_ = 0;
};

void BM_Load100MB(benchmark::State& state) {
  BigTape& tape = BigTape::Get();
  auto store = orvello::tape::jsonl::NewStore(tape.dir());
  auto ctx = Background();
  for (auto _ : state) {
    auto entries = store->Load(ctx, "big");
    if (!entries || entries->size() != BigTape::kEntries) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(state.iterations() * tape.bytes());
}
BENCHMARK(BM_Load100MB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_LoadWithRecovery100MB(benchmark::State& state) {
  BigTape& tape = BigTape::Get();
  auto store = orvello::tape::jsonl::NewStore(tape.dir());
  auto ctx = Background();
  for (auto _ : state) {
    auto [result, status] = store->LoadWithRecovery(ctx, "big");
    if (!status || result.values.size() != BigTape::kEntries) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * tape.bytes());
}
BENCHMARK(BM_LoadWithRecovery100MB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The anchor: each line read and parsed into a nlohmann document, nothing kept.
void BM_NlohmannParsePerLine100MB(benchmark::State& state) {
  BigTape& tape = BigTape::Get();
  for (auto _ : state) {
    std::ifstream in(tape.dir() + "/big.jsonl", std::ios::binary);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
      auto doc = nlohmann::json::parse(line, nullptr, false);
      if (doc.is_discarded()) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(doc);
      ++n;
    }
    if (n != BigTape::kEntries) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * tape.bytes());
}
BENCHMARK(BM_NlohmannParsePerLine100MB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
