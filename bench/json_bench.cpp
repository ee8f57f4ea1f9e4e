// Writer throughput for a typical event record, and Compact over a document of about 1 MB.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json.h"

namespace {

using orvello::json::Writer;

std::string WriteToolCallRecord(Writer& w) {
  // BM_WriterRecord passes the same Writer every iteration, so each record starts from whatever
  // state Take leaves it in; the fields mix strings, a string vector, an integer, a boolean and an
  // empty field given to FieldOmitEmpty.
  w.BeginObject()
      .Field("type", "tool.call")
      .Field("session_id", "sess-20240611-9f3c2a")
      .Field("turn_id", "turn-0042")
      .Field("tool_call_id", "call_8b1d5c7e")
      .Field("name", "read_file")
      .FieldOmitEmpty("permission_class", "read_workspace")
      .FieldOmitEmpty("permission_reason", "")
      .Field("affected_paths", std::vector<std::string>{"src/main.cpp", "src/util/strings.h"})
      .Field("created_at", "2024-06-11T09:14:03.123456789Z")
      .Field("duration_ms", 1234)
      .Field("ok", true);
  (void)w.RawField("args", R"({"path":"src/main.cpp","offset":120,"limit":200})");
  // The summary holds angle brackets, an ampersand and multibyte UTF-8, so the timed path includes
  // whatever Writer does with such characters before EndObject closes the record.
  w.Field("summary", "read src/main.cpp <lines 120-320> & more — 中文 ✓").EndObject();
  return w.Take();
}

void BM_WriterRecord(benchmark::State& state) {
  Writer w;
  // Sum of output sizes over all iterations, so the reported byte rate is for JSON produced, while
  // items per second counts one record per iteration.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = WriteToolCallRecord(w);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriterRecord);

std::string MakeDocument(std::size_t target) {
  std::string doc = "[\n";
  // Appends records until the size reaches target, so the result overshoots by up to one record
  // plus the closing bracket; the separator goes only before the second and later records, which
  // keeps the array valid.
  for (int i = 0; doc.size() < target; ++i) {
    if (i > 0) doc += ",\n";
    doc += "  { \"id\" : " + std::to_string(i) + ", \"name\" : \"item <" + std::to_string(i) +
           "> & friends\", \"score\" : 12.5e-3, \"tags\" : [ \"a\", \"b\", \"中文\" ],"
           " \"nested\" : { \"ok\" : true, \"none\" : null, \"text\" : \"line\\nnext\\u00e9\" } }";
  }
  doc += "\n]\n";
  return doc;
}

void BM_Compact1MB(benchmark::State& state) {
  const std::string doc = MakeDocument(1 << 20);
  for (auto _ : state) {
    auto out = orvello::json::Compact(doc);
    if (!out) state.SkipWithError("invalid document");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Compact1MB)->Unit(benchmark::kMillisecond);

void BM_Parse1MB(benchmark::State& state) {
  const std::string doc = MakeDocument(1 << 20);
  for (auto _ : state) {
    auto out = orvello::json::Parse(doc);
    if (!out) state.SkipWithError("invalid document");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Parse1MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
