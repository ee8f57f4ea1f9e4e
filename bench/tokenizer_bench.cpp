// Token counting speed of both encodings on a mixed corpus (code, prose, CJK, JSON, base64),
// measured beside the reference encoder (the tokenizer package's WebAssembly encode_ordinary
// under node) on the same text in the same run. Prints the ratio ours / reference.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/text.h"
#include "process/command.h"
#include "tokenizer/tokenizer.h"

namespace {

using orvello::tokenizer::GetEncoding;

// About 1 MB, in 1 KB texts: what the agent counts is messages and tool results.
const std::vector<std::string>& Corpus() {
  // Built once on first use and shared by the benchmarks and the comparison, so both count the
  // same texts.
  static const std::vector<std::string> texts = [] {
    const std::vector<std::string> parts = {
        "int main(int argc, char** argv) {\n  for (int i = 0; i < argc; ++i) printf(\"%s\\n\", argv[i]);\n  return 0;\n}\n",
        "The agent reads the workspace, runs the tests and reports what it changed. It keeps the "
        "user's style and explains each step in plain words. ",
        "def handler(event, context):\n    items = [x.strip() for x in event['body'].split(',')]\n    return {'count': len(items)}\n",
        "会话记录保存在本地磁盘上，每个会话一个文件。用户可以随时恢复之前的对话。",
        "{\"id\":\"call_81f2\",\"name\":\"read\",\"args\":{\"path\":\"src/main.cpp\",\"offset\":120}}",
        "aGVsbG8gd29ybGQgdGhpcyBpcyBiYXNlNjQgZW5jb2RlZCB0ZXh0IGFuZCBpdCBnb2VzIG9uIGFuZCBvbg==",
        "    at Object.<anonymous> (/srv/app/node_modules/pkg/index.js:42:17)\n",
        "Ünïcödé résumé naïve café — 1234567 3.14159 ",
    };
    std::vector<std::string> out;
    std::string cur;
    size_t total = 0;
    // Parts are taken in the order (i * 5 + i / 3) % 8, so i = 0 to 4 gives parts 0, 5, 2, 0, 5; a
    // text is closed as soon as it reaches 1024 bytes, and building stops once the closed texts
    // total 1 MiB, dropping the unfinished remainder.
    for (size_t i = 0; total < (1 << 20); i++) {
      cur += parts[(i * 5 + i / 3) % parts.size()];
      if (cur.size() >= 1024) {
        total += cur.size();
        out.push_back(std::move(cur));
        cur.clear();
      }
    }
    return out;
  }();
  return texts;
}

// Sums the corpus sizes again on each call; used for the bytes rate.
size_t TotalBytes() {
  size_t n = 0;
  for (const auto& t : Corpus()) n += t.size();
  return n;
}

// A missing encoding makes the benchmark report an error instead of running.
void BM_Count(benchmark::State& state, const char* encoding) {
  const auto* enc = GetEncoding(encoding);
  if (enc == nullptr) {
    state.SkipWithError("no encoder tables in this build");
    return;
  }
  size_t tokens = 0;
  for (auto _ : state) {
    // Reset on each pass, so after the loop tokens holds the count of one pass, which the rate
    // counter multiplies by the iterations.
    tokens = 0;
    for (const auto& t : Corpus()) tokens += enc->CountOrdinary(t);
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(TotalBytes()) * state.iterations());
}
BENCHMARK_CAPTURE(BM_Count, cl100k_base, "cl100k_base")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Count, o200k_base, "o200k_base")->Unit(benchmark::kMillisecond);

// Tokens per second of the reference encoder on the corpus, or 0 when node is missing.
double ReferenceTokensPerSecond(const char* encoding, size_t* tokens_out) {
  // The request carries each text base64-encoded and asks the script for five repeats; the reply
  // is expected to hold a counts array and the seconds taken.
  orvello::json::Writer w;
  w.BeginObject().Field("encoding", encoding).Field("repeat", 5).Key("texts").BeginArray();
  for (const auto& t : Corpus()) w.String(orvello::Base64Encode(t));
  w.EndArray().EndObject();
  orvello::process::Command cmd;
  cmd.argv = {"node", ORVELLO_SOURCE_DIR "/src/tokenizer/oracle.js"};
  cmd.stdin_data = w.Take();
  cmd.stdout_to = orvello::process::Output::Capture();
  auto run = orvello::process::Run(orvello::Background(), cmd);
  // A failed run or a reply that is not a JSON object gives 0, which main prints as reference not
  // available; tokens_out is then left unchanged.
  if (!run.Success()) return 0;
  auto doc = orvello::json::Parse(run.stdout_buf.String());
  if (!doc || !doc->is_object()) return 0;
  size_t tokens = 0;
  for (const auto& c : (*doc)["counts"]) tokens += c.get<size_t>();
  *tokens_out = tokens;
  // The counted tokens times the five repeats, over the reported seconds: 300000 tokens in 0.5 s
  // gives 3 M tokens/s.
  return static_cast<double>(tokens) * 5 / (*doc)["seconds"].get<double>();
}

double OurTokensPerSecond(const char* encoding) {
  const auto* enc = GetEncoding(encoding);
  if (enc == nullptr) return 0;
  size_t tokens = 0;
  // The untimed first pass gives the token count and keeps first-use cost out of the timed loop,
  // which then runs the same five passes as the reference.
  for (const auto& t : Corpus()) tokens += enc->CountOrdinary(t);  // warm: tables loaded
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < 5; r++) {
    for (const auto& t : Corpus()) benchmark::DoNotOptimize(enc->CountOrdinary(t));
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(tokens) * 5 / s;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The comparison runs after the registered benchmarks, outside the framework's timing, and
  // prints each encoding's figures on a line of its own.
  benchmark::RunSpecifiedBenchmarks();
  for (const char* enc : {"cl100k_base", "o200k_base"}) {
    size_t ref_tokens = 0;
    const double ref = ReferenceTokensPerSecond(enc, &ref_tokens);
    const double ours = OurTokensPerSecond(enc);
    if (ref <= 0) {
      std::printf("%s: ours %.2f M tokens/s; reference not available (node)\n", enc, ours / 1e6);
      continue;
    }
    std::printf("%s: ours %.2f M tokens/s, reference (WASM under node) %.2f M tokens/s, ratio %.2fx\n",
                enc, ours / 1e6, ref / 1e6, ours / ref);
  }
  benchmark::Shutdown();
  return 0;
}
