// The grep and find tools against ripgrep and find(1) on one generated tree: about 50,000
// source-like files, 500 MB, a handful of matching lines. Each side searches the way the
// tool does (.gitignore honoured, hidden files left out) with the same pattern.
//
// The grep tool stops reading once 64 MiB have been searched, so on the whole tree it reads
// far less than ripgrep; the "part" benchmarks search one folder below that budget, where
// both read every byte. The ratios are printed at the end.
//
// Environment: ORVELLO_GREP_BENCH_DIR (folder to build the tree in; default: the temporary
// folder), ORVELLO_GREP_BENCH_BYTES (default 500000000), ORVELLO_GREP_BENCH_FILES (default
// 50000). The tree is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "ratio_report.h"
#include "tools/builtin/grep.h"
#include "tools/builtin/ls.h"

namespace {

namespace fs = std::filesystem;

extern "C" char** environ;

constexpr const char* kPattern = "needle_[0-9]+";
constexpr int kFilesPerDir = 250;
constexpr int kParts = 10;

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoll(v, nullptr, 10);
}

struct Tree {
  std::string base;  // removed at the end
  std::string root;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t needles = 0;       // matching lines outside ignored files
  int64_t part_needles = 0;  // those in part00
};

// Lines that look like source code, so that the expression engines see ordinary text.
std::vector<std::string> LinePool(std::mt19937_64& rng) {
  const char* words[] = {"return", "value",  "config", "index", "buffer", "error",  "result",
                         "client", "handle", "string", "count", "params", "offset", "stream",
                         "const",  "auto",   "struct", "while", "update", "render", "status"};
  std::vector<std::string> pool;
  for (int i = 0; i < 4096; ++i) {
    std::string line(static_cast<size_t>(rng() % 4) * 2, ' ');
    const int n = 3 + static_cast<int>(rng() % 8);
    for (int w = 0; w < n; ++w) {
      line += words[rng() % std::size(words)];
      line += (w + 1 == n) ? ";" : (rng() % 3 == 0 ? "(" : " ");
    }
    pool.push_back(std::move(line));
  }
  return pool;
}

void WriteFile(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size()) {
    std::fprintf(stderr, "grep_bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::fclose(f);
}

Tree Generate() {
  Tree t;
  const int64_t total_bytes = EnvInt("ORVELLO_GREP_BENCH_BYTES", 500'000'000);
  const int64_t files = std::max<int64_t>(EnvInt("ORVELLO_GREP_BENCH_FILES", 50'000), kParts);
  const char* dir = std::getenv("ORVELLO_GREP_BENCH_DIR");
  std::string parent = dir != nullptr && *dir != '\0' ? dir : fs::temp_directory_path().string();
  std::string tmpl = parent + "/grep-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("grep_bench: mkdtemp");
    std::exit(1);
  }
  t.base = tmpl;
  t.root = t.base + "/ws";
  fs::create_directories(t.root);
  // The tools honour .gitignore files from the folder they search down, so every part has its
  // own copy as well.
  WriteFile(t.root + "/.gitignore", "*.log\n");

  std::mt19937_64 rng(42);
  const std::vector<std::string> pool = LinePool(rng);
  const int64_t per_file = std::max<int64_t>(total_bytes / files, 64);
  const int64_t needle_every = std::max<int64_t>(files / 24, 1);
  std::string content;
  for (int64_t i = 0; i < files; ++i) {
    const int64_t per_part = files / kParts;
    const int64_t part = std::min<int64_t>(i / per_part, kParts - 1);
    const int64_t in_part = i - part * per_part;
    char folder[64];
    std::snprintf(folder, sizeof folder, "/part%02lld/pkg%03lld", static_cast<long long>(part),
                  static_cast<long long>(in_part / kFilesPerDir));
    const std::string d = t.root + folder;
    if (in_part % kFilesPerDir == 0) fs::create_directories(d);
    if (in_part == 0) {
      char part_dir[32];
      std::snprintf(part_dir, sizeof part_dir, "/part%02lld", static_cast<long long>(part));
      WriteFile(t.root + part_dir + "/.gitignore", "*.log\n");
    }
    content.clear();
    bool needle = i % needle_every == needle_every / 2;
    const int64_t needle_at = per_file / 2;
    while (static_cast<int64_t>(content.size()) < per_file) {
      if (needle && static_cast<int64_t>(content.size()) >= needle_at) {
        content += "    // needle_" + std::to_string(i) + " marks this line\n";
        ++t.needles;
        if (part == 0) ++t.part_needles;
        content += pool[rng() % pool.size()] + "\n";
        needle = false;
        continue;
      }
      content += pool[rng() % pool.size()];
      content += '\n';
    }
    char name[32];
    std::snprintf(name, sizeof name, "/file%05lld.%s", static_cast<long long>(i),
                  i % 5 == 0 ? "go" : "txt");
    WriteFile(d + name, content);
    t.bytes += static_cast<int64_t>(content.size());
    ++t.files;
    // A few ignored files with a match, and a few names for find.
    if (i % 5000 == 7) WriteFile(d + "/debug.log", "needle_0 in an ignored file\n");
    if (i % 5000 == 11) WriteFile(d + "/README.md", "# readme\n");
  }
  return t;
}

// Runs argv with stdout read back; the number of output lines, or -1 when it failed.
int64_t RunCountingLines(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return -1;
  }
  int64_t lines = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // ripgrep answers 1 when nothing matched.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return lines;
}

void GrepTool(benchmark::State& state, const Tree* tree, std::string path, int64_t want) {
  orvello::tools::builtin::GrepTool tool(tree->root, false);
  const std::string args = nlohmann::json{{"pattern", kPattern}, {"path", path}}.dump();
  auto ctx = orvello::Background();
  int64_t scanned = 0;
  for (auto _ : state) {
    auto r = tool.Run(ctx, args);
    if (r.failed()) {
      state.SkipWithError(r.error->Message().c_str());
      return;
    }
    auto data = nlohmann::json::parse(r.text)["data"];
    scanned = data["scanned_bytes"].get<int64_t>();
    if (want >= 0 && data["returned_matches"].get<int64_t>() != want) {
      static std::string message;
      message = "unexpected number of matches: " + data["returned_matches"].dump() + " of " +
                std::to_string(want);
      state.SkipWithError(message.c_str());
      return;
    }
  }
  state.counters["scanned_MB"] = static_cast<double>(scanned) / 1e6;
}

void Ripgrep(benchmark::State& state, const Tree* tree, std::string path, int64_t want) {
  const std::vector<std::string> argv = {"rg", "--no-config",  "--no-require-git",
                                         "-n", "--no-heading", "--color=never",
                                         "-e", kPattern,       tree->root + path};
  for (auto _ : state) {
    int64_t lines = RunCountingLines(argv);
    if (lines < 0) {
      state.SkipWithError("rg failed (is ripgrep installed?)");
      return;
    }
    if (want >= 0 && lines != want) {
      state.SkipWithError("unexpected number of matches");
      return;
    }
  }
}

void FindTool(benchmark::State& state, const Tree* tree) {
  orvello::tools::builtin::FindTool tool(tree->root, false);
  const std::string args = nlohmann::json{{"pattern", "*.md"}}.dump();
  auto ctx = orvello::Background();
  for (auto _ : state) {
    auto r = tool.Run(ctx, args);
    if (r.failed()) {
      state.SkipWithError(r.error->Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r.text);
  }
}

void FindCommand(benchmark::State& state, const Tree* tree) {
  const std::vector<std::string> argv = {"find", tree->root, "-name", "*.md"};
  for (auto _ : state) {
    if (RunCountingLines(argv) < 0) {
      state.SkipWithError("find failed");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Tree tree = Generate();
  std::printf("tree: %lld files, %.1f MB, %lld matching lines (%lld in part00)\n",
              static_cast<long long>(tree.files), static_cast<double>(tree.bytes) / 1e6,
              static_cast<long long>(tree.needles), static_cast<long long>(tree.part_needles));
  std::fflush(stdout);

  // On the whole tree the tool stops at its 64 MiB budget and so finds only some lines.
  auto tune = [](benchmark::internal::Benchmark* b) {
    b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
  };
  tune(benchmark::RegisterBenchmark("grep_tool/whole_tree", GrepTool, &tree, "", -1));
  tune(benchmark::RegisterBenchmark("ripgrep/whole_tree", Ripgrep, &tree, "", tree.needles));
  tune(benchmark::RegisterBenchmark("grep_tool/part00", GrepTool, &tree, "part00",
                                    tree.part_needles));
  tune(
      benchmark::RegisterBenchmark("ripgrep/part00", Ripgrep, &tree, "/part00", tree.part_needles));
  tune(benchmark::RegisterBenchmark("find_tool/whole_tree", FindTool, &tree));
  tune(benchmark::RegisterBenchmark("find/whole_tree", FindCommand, &tree));

  orvello::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  orvello::bench::PrintRatio(collector, "grep_tool/whole_tree", "ripgrep/whole_tree",
                             "grep tool / ripgrep, whole tree (tool stops at 64 MiB)", 3.0);
  orvello::bench::PrintRatio(collector, "grep_tool/part00", "ripgrep/part00",
                             "grep tool / ripgrep, part00 (both read everything)", 3.0);
  orvello::bench::PrintRatio(collector, "find_tool/whole_tree", "find/whole_tree",
                             "find tool / find", 3.0);

  std::error_code ec;
  fs::remove_all(tree.base, ec);
  return 0;
}
