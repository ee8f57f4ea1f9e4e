// Hostile .gitignore files against the find tool: each call must stay well under a second.
//   huge_file:     one .gitignore of 100,000 lines of every form over 5,000 files
//   nested_chain:  30 nested folders, each with a .gitignore of 20,000 lines
//   star_heavy:    10,000 lines full of "*" against 2,000 names of 200 characters
//   pathological:  "**/**/**/a*b*c*d" forms, lines of 60 KiB, invalid UTF-8 and a last line
//                  of 4 MiB (a line over 64 KiB ends the reading)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/context.h"
#include "tools/builtin/ls.h"

namespace {

namespace fs = std::filesystem;

// Creates a uniquely named folder under the system temporary directory, aborting if mkdtemp fails.
// The destructor removes the whole tree.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "gitignore-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the parent folders first, so nested paths can be written in one call.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A line of one of the common forms, numbered so that none repeats.
std::string MixedLine(int i) {
  // i % 8 picks the form and i makes it unique. For example, i = 13 gives 13 % 8 = 5, so the line
  // is "a*b13*.c".
  const std::string n = std::to_string(i);
  switch (i % 8) {
    case 0: return "name" + n + ".txt";
    case 1: return "*.ext" + n;
    case 2: return "dir" + n + "/";
    case 3: return "/top/path" + n + "/file";
    case 4: return "pre" + n + "*";
    case 5: return "a*b" + n + "*.c";
    case 6: return "!keep" + n + ".txt";
    default: return "**/deep" + n + "/**";
  }
}

// A name of size random lowercase letters.
std::string RandomName(std::mt19937_64& rng, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) out += static_cast<char>('a' + rng() % 26);
  return out;
}

// Lists everything with "*" and a limit of one million, so the count is not capped. The first
// failure, or a count below want_min, ends the benchmark with an error.
void RunFind(benchmark::State& state, const fs::path& root, int64_t want_min) {
  orvello::tools::builtin::FindTool tool(root.string(), false);
  // The arguments are encoded once, outside the timed loop.
  const std::string args = nlohmann::json{{"pattern", "*"}, {"limit", 1000000}}.dump();
  auto ctx = orvello::Background();
  for (auto _ : state) {
    auto r = tool.Run(ctx, args);
    if (r.failed()) {
      state.SkipWithError(r.error->Message().c_str());
      return;
    }
    auto data = nlohmann::json::parse(r.text)["data"];
    if (data["returned_matches"].get<int64_t>() < want_min) {
      state.SkipWithError("too few files found");
      return;
    }
  }
}

// 5,000 ".c" files spread over 50 folders of 100 each. A want_min of 5,000 means none of them may
// be hidden by the rules.
void BM_HugeFile(benchmark::State& state) {
  TempDir dir;
  std::string lines;
  for (int i = 0; i < 100000; ++i) lines += MixedLine(i) + "\n";
  Write(dir.path() / ".gitignore", lines);
  for (int i = 0; i < 5000; ++i) {
    Write(dir.path() / ("d" + std::to_string(i % 50)) / ("file" + std::to_string(i) + ".c"), "x");
  }
  RunFind(state, dir.path(), 5000);
}
BENCHMARK(BM_HugeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// 30 levels of 100 files each give the 3,000 expected. The offset level * 20000 keeps the
// numbering unique across the levels' files.
void BM_NestedChain(benchmark::State& state) {
  TempDir dir;
  fs::path d = dir.path();
  for (int level = 0; level < 30; ++level) {
    std::string lines;
    for (int i = 0; i < 20000; ++i) lines += MixedLine(level * 20000 + i) + "\n";
    Write(d / ".gitignore", lines);
    for (int i = 0; i < 100; ++i) Write(d / ("f" + std::to_string(i) + ".c"), "x");
    // Each level's folder becomes the parent of the next one.
    d /= "sub";
  }
  RunFind(state, dir.path(), 3000);
}
BENCHMARK(BM_NestedChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each line has eight random letters between stars. Such lines may ignore many of the random
// names, so no minimum is required.
void BM_StarHeavy(benchmark::State& state) {
  TempDir dir;
  std::mt19937_64 rng(3);
  std::string lines;
  for (int i = 0; i < 10000; ++i) {
    std::string line = "*";
    for (int k = 0; k < 8; ++k) line += std::string(1, static_cast<char>('a' + rng() % 26)) + "*";
    lines += line + "\n";
  }
  Write(dir.path() / ".gitignore", lines);
  for (int i = 0; i < 2000; ++i) {
    Write(dir.path() / ("d" + std::to_string(i % 20)) / (RandomName(rng, 200)), "x");
  }
  RunFind(state, dir.path(), 0);
}
BENCHMARK(BM_StarHeavy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pathological(benchmark::State& state) {
  TempDir dir;
  std::mt19937_64 rng(5);
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "**/**/**/a*b*c*d" + std::to_string(i) + "\n";
  // Ten lines of 60 KiB stay below the 64 KiB limit, so each is still read.
  for (int i = 0; i < 10; ++i) lines += std::string(60 * 1024, '*') + "x\n";
  // A line of invalid UTF-8 bytes.
  lines += "\xff\xfe*\xc3(\n";
  // The last line is 4 MiB, well past 64 KiB.
  lines += std::string(4 << 20, '*') + "y\n";
  Write(dir.path() / ".gitignore", lines);
  // 2,000 files in 20 folders, each with 7 subfolders, named by 200 random letters.
  for (int i = 0; i < 2000; ++i) {
    Write(dir.path() / ("d" + std::to_string(i % 20)) / ("s" + std::to_string(i % 7)) /
              (RandomName(rng, 200)),
          "x");
  }
  RunFind(state, dir.path(), 0);
}
BENCHMARK(BM_Pathological)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
