// The render_ui tool on payloads close to its 131,072-byte cap, against one json::Parse of the
// same text: the tool reads the arguments a few times (version probe, channel probe, strict
// reading of the request, the data) and should stay within 6x of one parse. The ratios are
// printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "tools/builtin/render_ui_tool.h"

namespace {

using orvello::tools::builtin::RenderUITool;

// The size limit of the render_ui arguments that every payload here is built against, in bytes.
constexpr std::size_t kCap = 131072;
// Every builder grows its payload only while the next step still fits in 131072 - 512 = 130560
// bytes, leaving 512 bytes of room below the cap.
constexpr std::size_t kTarget = kCap - 512;

// Appends fill until the string is width characters long; a prefix already at or past width comes
// back unchanged, so width is a minimum length, not an exact one.
std::string Padded(const std::string& prefix, std::size_t width, char fill) {
  std::string s = prefix;
  if (s.size() < width) s.append(width - s.size(), fill);
  return s;
}

std::string Quoted(const std::string& s) { return orvello::json::QuoteString(s); }

// 80 labels and 8 series of 80 values; the number texts are long enough (digits the model
// wrote, kept as written) to bring the call close to the cap.
std::string ChartPayload() {
  // build(digits) renders the whole call with every value given digits fractional digits; labels
  // and series names do not depend on digits, so each extra digit adds exactly 8 x 80 = 640 bytes.
  auto build = [](std::size_t digits) {
    std::string labels;
    for (int i = 0; i < 80; ++i) {
      if (i > 0) labels += ',';
      labels += Quoted(Padded("Week " + std::to_string(i + 1) + " throughput", 80, '.'));
    }
    std::string series;
    for (int s = 0; s < 8; ++s) {
      if (s > 0) series += ',';
      series += R"({"name":)" + Quoted(Padded("Region " + std::to_string(s), 80, '-')) +
                R"(,"unit":"req/s","data":[)";
      for (int i = 0; i < 80; ++i) {
        if (i > 0) series += ',';
        // Integer parts stay between 1000 and 1996, and the fraction repeats one digit chosen by
        // (i + s) % 10: i = 3, s = 1 with digits = 4 gives 4444.
        series += std::to_string(1000 + (i * 37 + s * 101) % 997) + "." +
                  std::string(digits, static_cast<char>('0' + (i + s) % 10));
      }
      series += "]}";
    }
    return R"({"version":3,"channel":"declarative-chart","uiId":"throughput","title":"Weekly",)"
           R"("data":{"summary":"Weekly throughput","kind":"line","labels":[)" +
           labels + R"(],"series":[)" + series + R"(],"stacked":false}})";
  };
  // Grows digits one step at a time until one more would pass kTarget; if even build(2) is too
  // large, digits stays 1 and build(1) is returned whatever its size.
  std::size_t digits = 1;
  while (build(digits + 1).size() <= kTarget) ++digits;
  return build(digits);
}

// n nodes, 2n edges and n groups with long texts; returns the data value.
std::string DiagramData(int n, std::size_t detail) {
  // Ids are padded with x to 80 characters, so node0_ and node12_ both become 80-character texts;
  // edges, groups and focusId refer to nodes and groups by these same texts.
  auto id = [](const char* kind, int i) {
    return Padded(std::string(kind) + std::to_string(i) + "_", 80, 'x');
  };
  std::string nodes, edges, groups;
  for (int i = 0; i < n; ++i) {
    if (i > 0) nodes += ',';
    nodes += R"({"id":)" + Quoted(id("node", i)) + R"(,"label":)" +
             Quoted(Padded("Service " + std::to_string(i), 120, ' ')) + R"(,"group":)" +
             Quoted(id("group", i % n)) + R"(,"status":"healthy","detail":)" +
             Quoted(Padded("Handles requests for shard " + std::to_string(i), detail, '.')) + "}";
  }
  // Edge i runs from node i % n to node (i * 7 + 1) % n, so edges i and i + n join the same two
  // nodes: with n = 80, edge 0 and edge 80 both go from node0 to node1.
  for (int i = 0; i < 2 * n; ++i) {
    if (i > 0) edges += ',';
    edges += R"({"from":)" + Quoted(id("node", i % n)) + R"(,"to":)" +
             Quoted(id("node", (i * 7 + 1) % n)) + R"(,"label":)" +
             Quoted(Padded("calls " + std::to_string(i), 100, ' ')) + R"(,"status":"ok"})";
  }
  for (int i = 0; i < n; ++i) {
    if (i > 0) groups += ',';
    groups += R"({"id":)" + Quoted(id("group", i)) + R"(,"label":)" +
              Quoted(Padded("Group " + std::to_string(i), 100, ' ')) + "}";
  }
  return R"({"kind":"dependency","nodes":[)" + nodes + R"(],"edges":[)" + edges +
         R"(],"groups":[)" + groups + R"(],"focusId":)" + Quoted(id("node", 0)) + "}";
}

std::string DiagramPayload() {
  // Only each node's detail text varies with detail; it grows by one character per node once
  // detail passes that node's prefix length, so a step adds up to 80 bytes, and detail stops at
  // 400 whatever room is left.
  auto build = [](std::size_t detail) {
    return R"({"version":3,"channel":"dsl-diagram","uiId":"services","title":"Services","data":)" +
           DiagramData(80, detail) + "}";
  };
  std::size_t detail = 1;
  while (detail < 400 && build(detail + 1).size() <= kTarget) ++detail;
  return build(detail);
}

// A table of 12 columns and 100 rows with filters and a chart.
std::string DataSliceData() {
  // Even columns are strings and odd ones numbers, and each row cell follows its column's type: r
  // = 3, c = 2 gives the text value 6, while c = 3 gives the number 9.
  std::string columns, rows;
  for (int c = 0; c < 12; ++c) {
    if (c > 0) columns += ',';
    columns += R"({"id":"c)" + std::to_string(c) + R"(","label":"Column )" + std::to_string(c) +
               R"(","type":")" + (c % 2 == 0 ? "string" : "number") + R"("})";
  }
  for (int r = 0; r < 100; ++r) {
    if (r > 0) rows += ',';
    rows += R"({"id":"r)" + std::to_string(r) + R"(","cells":{)";
    for (int c = 0; c < 12; ++c) {
      if (c > 0) rows += ',';
      rows += R"("c)" + std::to_string(c) + R"(":)" +
              (c % 2 == 0 ? Quoted("value " + std::to_string(r * c)) : std::to_string(r * c));
    }
    rows += "}}";
  }
  // The two filters match the types of their columns: c0 is compared with a string and c1 with a
  // number.
  return R"({"summary":"Requests by service","columns":[)" + columns + R"(],"rows":[)" + rows +
         R"(],"defaultSearch":"api","filters":[{"columnId":"c0","value":"value 0"},)"
         R"({"columnId":"c1","value":0}],"chart":{"columnId":"c0","valueColumnId":"c1",)"
         R"("aggregation":"sum"}})";
}

// A group of four items near the cap: a table template, a chart, a diagram and a widget
// with its code at the limits, sharing a small state.
std::string GroupPayload() {
  std::string labels, values;
  for (int i = 0; i < 80; ++i) {
    labels += (i > 0 ? "," : "") + Quoted("Week " + std::to_string(i + 1));
    values += (i > 0 ? "," : "") + std::to_string(1000 + i * 37 % 997) + ".25";
  }
  // Both series share the one values list, so the chart holds 80 labels and two series of 80
  // numbers each.
  const std::string chart = R"({"kind":"bar","labels":[)" + labels + R"(],"series":[{"data":[)" +
                            values + R"(]},{"data":[)" + values + "]}]}";
  // The html text is 5 + 19989 + 6 = 20000 characters before quoting, beside 12000 characters of
  // css and 20000 of js.
  const std::string widget = R"({"html":)" + Quoted("<div>" + std::string(19989, 'h') + "</div>") +
                             R"(,"css":)" + Quoted(std::string(12000, 'c')) + R"(,"js":)" +
                             Quoted(std::string(20000, 'j')) + "}";
  // Only the diagram item, at 30 nodes, depends on detail; the table, chart and widget come out
  // the same on every call, so the search below tunes just the diagram's detail texts.
  auto build = [&](std::size_t detail) {
    return R"({"version":4,"channel":"genui-group","uiId":"ops-review","title":"Operations review",)"
           R"("layout":"timeline","state":{"service":{"type":"string","default":"c0",)"
           R"("enum":["c0","c2"],"label":"Service"},"live":{"type":"boolean","default":true}},)"
           R"("items":[{"uiId":"table","purpose":"data","title":"Requests","render":)"
           R"({"channel":"template-component","template":"DataSliceExplorer","data":)" +
           DataSliceData() +
           R"(}},{"uiId":"trend","purpose":"chart","title":"Trend","render":)"
           R"({"channel":"declarative-chart","data":)" +
           chart +
           R"(}},{"uiId":"deps","purpose":"diagram","title":"Dependencies","render":)"
           R"({"channel":"dsl-diagram","data":)" +
           DiagramData(30, detail) +
           R"(}},{"uiId":"calc","purpose":"widget","title":"Calculator","render":)"
           R"({"channel":"sandbox-widget","data":)" +
           widget + "}}]}";
  };
  std::size_t detail = 1;
  while (detail < 400 && build(detail + 1).size() <= kTarget) ++detail;
  return build(detail);
}

// Runs the tool once before timing; a failing call marks the benchmark as errored, so its time
// never reaches the Collector and its ratio prints as not measured. Every timed call reuses the
// same tool object and context.
void Run(benchmark::State& state, const std::string* payload) {
  RenderUITool tool;
  auto ctx = orvello::Background();
  auto check = tool.Run(ctx, *payload);
  if (check.failed()) {
    state.SkipWithError(check.error->Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = tool.Run(ctx, *payload);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload->size()));
}

// The baseline: one json::Parse of the same text per iteration, the time each render_ui time is
// divided by.
void Parse(benchmark::State& state, const std::string* payload) {
  for (auto _ : state) {
    auto value = orvello::json::Parse(*payload);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload->size()));
}

// Keeps the per-iteration real time of every benchmark that ran without error, keyed by its
// registered name, while still printing the usual console output.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows such as mean or median, made when repetitions are asked for, are left out;
      // a later run under the same name replaces the time stored earlier.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // The adjusted time is per iteration and in the unit set at registration, microseconds for
        // every benchmark in this program.
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// Prints render_ui time over parse time for one payload; when either time is missing or the parse
// time is not positive, it prints not measured instead of dividing. Example: 900 us against 180 us
// prints 5.00x.
void PrintRatio(const Collector& c, const std::string& name, std::size_t bytes) {
  auto a = c.times.find("render_ui/" + name);
  auto b = c.times.find("json_parse/" + name);
  if (a == c.times.end() || b == c.times.end() || b->second <= 0) {
    std::printf("%s: not measured\n", name.c_str());
    return;
  }
  std::printf(
      "%s (%zu bytes): render_ui / json::Parse = %.2fx (%.1f us vs %.1f us; target at "
      "most 6x)\n",
      name.c_str(), bytes, a->second / b->second, a->second, b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The map owns the payloads for all of main; its elements do not move, so the pointers handed to
  // each benchmark stay valid until the benchmarks have run.
  const std::map<std::string, std::string> payloads = {
      {"chart", ChartPayload()},
      {"diagram", DiagramPayload()},
      {"group", GroupPayload()},
  };
  // Each payload gets a render_ui/ and a json_parse/ benchmark; PrintRatio later looks both up
  // under these same prefixes.
  for (const auto& [name, payload] : payloads) {
    benchmark::RegisterBenchmark(("render_ui/" + name).c_str(), Run, &payload)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("json_parse/" + name).c_str(), Parse, &payload)
        ->Unit(benchmark::kMicrosecond);
  }
  Collector collector;
  // The Collector must be passed here, as the display reporter, for the times to be recorded
  // before PrintRatio reads them.
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  for (const auto& [name, payload] : payloads) PrintRatio(collector, name, payload.size());
  return 0;
}
