// Workspace tools against a folder that a second thread keeps exchanging with a link to a folder
// outside the workspace: every call counts, and a call escapes when it reads, creates or
// changes anything outside. Expected: 0 escapes. The unit tests run a short version; for the
// long one give each tool ten seconds:
//
//   link_race_bench --benchmark_min_time=10
//
// Environment: ORVELLO_RACE_DIR (folder to build the workspace in; default: the temporary
// folder; a memory file system such as /dev/shm makes calls that flush files faster),
// ORVELLO_RACE_PAUSE_US (how long the swapping thread rests each time the folder is back in
// place; default 20). The program exits with status 1 when any call escaped.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/builtin/link_race_support.h"

namespace {

using orvello::tools::builtin::testsupport::LinkSwapRace;
using orvello::tools::builtin::testsupport::RaceOutcome;
using orvello::tools::builtin::testsupport::RaceTool;

std::atomic<int64_t> g_escapes{0};

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

void BM_LinkSwapRace(benchmark::State& state) {
  const auto kind = static_cast<RaceTool>(state.range(0));
  state.SetLabel(orvello::tools::builtin::testsupport::RaceToolName(kind));
  LinkSwapRace race(std::chrono::microseconds(std::stoll(Env("ORVELLO_RACE_PAUSE_US", "20"))),
                    Env("ORVELLO_RACE_DIR", ""));
  RaceOutcome out = race.Run(kind, [&](const RaceOutcome&) { return state.KeepRunning(); });
  g_escapes += out.escapes;
  state.counters["escapes"] = static_cast<double>(out.escapes);
  state.counters["succeeded"] = static_cast<double>(out.succeeded);
  state.counters["swaps"] = static_cast<double>(out.swaps);
  if (out.escapes > 0) state.SkipWithError("calls escaped the workspace");
}

BENCHMARK(BM_LinkSwapRace)
    ->Arg(static_cast<int>(RaceTool::kRead))
    ->Arg(static_cast<int>(RaceTool::kWrite))
    ->Arg(static_cast<int>(RaceTool::kEdit))
    ->Arg(static_cast<int>(RaceTool::kApplyPatch))
    ->Arg(static_cast<int>(RaceTool::kGrep))
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::cout << "escapes: " << g_escapes.load() << std::endl;
  return g_escapes.load() == 0 ? 0 : 1;
}
