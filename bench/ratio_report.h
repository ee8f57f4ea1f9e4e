// A console reporter that also keeps the real time of every run by name, so that a benchmark
// program can print how our code compares with its anchor once all runs are done.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace orvello::bench {

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// "<label>: 1.23x (12.3 ms vs 10.0 ms; target at most 3.0x)", or "<label>: not measured".
inline void PrintRatio(const Collector& c, const std::string& ours, const std::string& theirs,
                       const char* label, double target) {
  auto a = c.times.find(ours);
  auto b = c.times.find(theirs);
  if (a == c.times.end() || b == c.times.end() || b->second <= 0) {
    std::printf("%s: not measured\n", label);
    return;
  }
  std::printf("%s: %.2fx (%.1f ms vs %.1f ms; target at most %.1fx)\n", label,
              a->second / b->second, a->second, b->second, target);
}

}  // namespace orvello::bench
