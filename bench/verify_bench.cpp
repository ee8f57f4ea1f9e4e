// Verification: the workspace revision and the listing of a task's cases, each against the
// cheapest way of doing the same work without our code.
//
//   revision/ours     CurrentRevision on a repository whose 50 files of 1 MiB random bytes all
//                     changed (50 MiB of changed binary content)
//   revision/anchor   `git diff --binary HEAD | sha256sum` in the same repository
//   list/ours         ListCasesByTask over 2,000 case files (100 of them in the task)
//   list/anchor       listing the folder and reading those files without decoding
//
// The peak resident size of this process is reported before and after the revision runs: the
// diff streams through a pipe into the digest, so it must not grow with the diff.
//
// Environment: ORVELLO_VERIFY_BENCH_DIR (folder for the repository and the store; default the
// temporary folder). Everything is removed at the end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "process/command.h"
#include "ratio_report.h"
#include "verify/revision.h"
#include "verify/store.h"

namespace {

namespace fs = std::filesystem;
using orvello::Background;

// Fifty files of 1 << 20 bytes (1,048,576) each are rewritten after the commit, so the diff
// against HEAD carries 50 MiB of changed binary content.
constexpr int kBinaryFiles = 50;
constexpr size_t kBinaryFileBytes = 1 << 20;
// Cases are spread over the tasks by i % kTasks, so each of the 20 tasks, including the "turn-3"
// that ListOurs asks for, owns exactly 100 cases (i = 3, 23, 43, ...).
constexpr int kCases = 2000;
constexpr int kTasks = 20;

// Prints the reason and ends the process with status 1; setup and command failures leave nothing
// to measure.
void Die(const std::string& what) {
  std::fprintf(stderr, "verify_bench: %s\n", what.c_str());
  std::exit(1);
}

// ru_maxrss is the high-water mark of the resident set, in kilobytes on Linux, so it can only
// grow: a value after the revision runs that matches the one before shows the diff was not held in
// memory.
long PeakRSSKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Writes blocks of 8192 eight-byte words (64 KiB), 16 of them per file; the loop steps by whole
// blocks, so kBinaryFileBytes must be a multiple of 65,536 to come out exact.
void WriteRandomFile(const std::string& path, std::mt19937_64& rng) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) Die("cannot write " + path);
  std::vector<uint64_t> block(8192);
  for (size_t written = 0; written < kBinaryFileBytes; written += block.size() * 8) {
    for (uint64_t& v : block) v = rng();
    std::fwrite(block.data(), 8, block.size(), f);
  }
  std::fclose(f);
}

// Output is discarded and GIT_CONFIG_NOSYSTEM=1 keeps the system git configuration out; with HOME
// and XDG_CONFIG_HOME pointed into the fixture by Generate, user configuration stays out too. argv
// needs at least two elements, because the failure message reads argv[1].
void Run(const std::vector<std::string>& argv, const std::string& dir = "") {
  orvello::process::Command cmd;
  cmd.argv = argv;
  cmd.dir = dir;
  cmd.stdout_to = orvello::process::Output::Discard();
  cmd.env_overrides = {{"GIT_CONFIG_NOSYSTEM", "1"}};
  auto r = orvello::process::Run(Background(), cmd);
  if (!r.Success()) Die(argv[0] + " " + argv[1] + ": " + r.error->Message());
}

// base is the mkdtemp folder that main removes at the end; repo and store both lie inside it.
struct Fixture {
  std::string base;
  std::string repo;
  std::string store;
};

Fixture Generate() {
  Fixture f;
  const char* dir = std::getenv("ORVELLO_VERIFY_BENCH_DIR");
  // An unset variable and an empty one both fall back to the temporary folder.
  std::string parent = dir != nullptr && *dir != '\0' ? dir : fs::temp_directory_path().string();
  std::string tmpl = parent + "/verify-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the unique folder's path.
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp failed");
  f.base = tmpl;
  f.repo = f.base + "/repo";
  f.store = f.base + "/store";
  fs::create_directories(f.repo);
  ::setenv("HOME", f.base.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (f.base + "/.config").c_str(), 1);

  // A fixed seed gives the same bytes on every run, so results compare across runs.
  std::mt19937_64 rng(7);
  Run({"git", "init", "-q"}, f.repo);
  Run({"git", "config", "user.email", "bench@example.com"}, f.repo);
  Run({"git", "config", "user.name", "bench"}, f.repo);
  for (int i = 0; i < kBinaryFiles; ++i)
    WriteRandomFile(f.repo + "/blob" + std::to_string(i) + ".bin", rng);
  Run({"git", "add", "."}, f.repo);
  Run({"git", "commit", "-q", "-m", "blobs"}, f.repo);
  // The generator continues its sequence, so the new contents differ from the committed ones and
  // every file counts as changed against HEAD.
  for (int i = 0; i < kBinaryFiles; ++i)
    WriteRandomFile(f.repo + "/blob" + std::to_string(i) + ".bin", rng);

  orvello::verify::JSONStore store(f.store);
  for (int i = 0; i < kCases; ++i) {
    char id[32];
    // Ids are i * 7919 as twelve hex digits, e.g. i = 1 gives "vc_000000001eef"; distinct i give
    // distinct ids.
    std::snprintf(id, sizeof id, "vc_%012x", i * 7919);
    // Each record carries a finished attempt with artifacts and a created one, so listing decodes
    // records of realistic size.
    orvello::verify::CaseRecord c{
        .id = id,
        .task_id = "turn-" + std::to_string(i % kTasks),
        .kind = "shell",
        .status = "failed",
        .required = true,
        .max_attempts = 3,
        .workspace_revision = "gitworkspace:" + std::string(64, 'a'),
        .target_files = {"src/verify/store.cpp", "src/verify/store.h"},
        .attempts = {orvello::verify::Attempt{
                         .attempt = 1,
                         .input = R"({"command":"ctest --test-dir build -L verify","cwd":"."})",
                         .output =
                             R"({"exit_code":1,"stdout_artifact_id":"va_0123456789ab_stdout",)"
                             R"("stderr_artifact_id":"va_0123456789ab_stderr",)"
                             R"("summary":"exit status 1","error":"exit status 1"})",
                         .status = "failed",
                         .tool_call_id = "vt_0123456789ab",
                         .exit_code = 1,
                         .started_at = orvello::Date(2024, 1, 1, 10, 0, 0, 123456789),
                         .finished_at = orvello::Date(2024, 1, 1, 10, 0, 5, 987654321),
                         .artifacts = {{"stdout", "va_0123456789ab_stdout"},
                                       {"stderr", "va_0123456789ab_stderr"}},
                         .error = "exit status 1"},
                     orvello::verify::Attempt{
                         .attempt = 2,
                         .input = R"({"command":"ctest --test-dir build -L verify","cwd":"."})",
                         .status = "created"}},
        .created_at = orvello::Date(2024, 1, 1, 10, 0, 0),
        .updated_at = orvello::Date(2024, 1, 1, 10, 0, 5)};
    if (auto st = store.CreateCase(Background(), c); !st) Die(st.error().Message());
  }
  return f;
}

// The peak is read before the first iteration and after the last. A result without the
// "gitworkspace:" prefix skips the benchmark rather than timing some other kind of revision.
void RevisionOurs(benchmark::State& state, const Fixture* f) {
  const long before = PeakRSSKiB();
  for (auto _ : state) {
    std::string rev = orvello::verify::CurrentRevision(Background(), f->repo);
    if (!rev.starts_with("gitworkspace:")) {
      state.SkipWithError("no git revision");
      return;
    }
  }
  state.counters["peak_rss_before_KiB"] = static_cast<double>(before);
  state.counters["peak_rss_after_KiB"] = static_cast<double>(PeakRSSKiB());
}

// Runs through bash to get the same pipe into a digest; the time includes starting bash, git and
// sha256sum. The path sits in single quotes, so it must not contain one.
void RevisionAnchor(benchmark::State& state, const Fixture* f) {
  for (auto _ : state) {
    Run({"bash", "-c", "git -C '" + f->repo + "' diff --binary HEAD | sha256sum"});
  }
}

void ListOurs(benchmark::State& state, const Fixture* f) {
  // The store is opened outside the timed loop, so only the listing is measured.
  orvello::verify::JSONStore store(f->store);
  size_t found = 0;
  for (auto _ : state) {
    auto cases = store.ListCasesByTask(Background(), "turn-3");
    if (!cases) {
      state.SkipWithError(cases.error().Message().c_str());
      return;
    }
    found = cases->size();
  }
  // Holds the size of the last listing, expected to be 100.
  state.counters["cases"] = static_cast<double>(found);
}

// The same file work without decoding: list the cases folder, keep names ending in .json, sort
// them, and read each file whole, for every such file rather than only the task's.
void ListAnchor(benchmark::State& state, const Fixture* f) {
  const std::string folder = f->store + "/cases";
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.ends_with(".json")) names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    // Reset each iteration, so the counter reports the bytes of one listing.
    bytes = 0;
    char buf[64 * 1024];
    for (const std::string& name : names) {
      int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      std::string data;
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) data.append(buf, n);
      ::close(fd);
      bytes += data.size();
      // Keeps the reads from being optimised away, since nothing else uses data.
      benchmark::DoNotOptimize(data);
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The fixture is built before any benchmark is registered, because each one receives a pointer
  // to it; f lives until main returns.
  Fixture f = Generate();
  std::fflush(stdout);

  auto tune = [](benchmark::internal::Benchmark* b) {
    // Real time, because most of the anchors' work happens in child processes whose CPU time this
    // process's clock would not count.
    b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
  };
  tune(benchmark::RegisterBenchmark("revision/ours", RevisionOurs, &f));
  tune(benchmark::RegisterBenchmark("revision/anchor", RevisionAnchor, &f));
  tune(benchmark::RegisterBenchmark("list/ours", ListOurs, &f));
  tune(benchmark::RegisterBenchmark("list/anchor", ListAnchor, &f));

  orvello::bench::Collector collector;
  // The collector acts as the reporter and keeps the results that PrintRatio pairs by benchmark
  // name.
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  orvello::bench::PrintRatio(collector, "revision/ours", "revision/anchor",
                             "CurrentRevision / git diff --binary HEAD | sha256sum", 1.2);
  orvello::bench::PrintRatio(collector, "list/ours", "list/anchor",
                             "ListCasesByTask / reading the case files", 3.0);

  // The error_code overload does not throw, so a failed cleanup still ends with status 0.
  std::error_code ec;
  fs::remove_all(f.base, ec);
  return 0;
}
