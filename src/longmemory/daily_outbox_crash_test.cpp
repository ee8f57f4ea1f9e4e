// The outbox across SIGKILL: a child program queues jobs while its worker sends them, and is
// killed at each step of its file work in turn, or from outside at a random moment. A fresh
// store and worker then drain the folder; every job the child acknowledged must be done exactly
// once, every file must decode, and every send of a job must carry the same key.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "longmemory/daily_outbox.h"
#include "longmemory/daily_outbox_worker.h"
#include "longmemory/test_support.h"
#include "process/command.h"

namespace orvello::longmemory {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

constexpr int kShards = 10;
constexpr int kTrialsPerShard = 100;
constexpr int kSelfKillSteps = 60;  // the file steps the self-killing trials cycle through

class RecordingSender final : public DailyOutboxSender {
 public:
  Result<std::string> SendDailyAdd(const ContextPtr&, const DailyOutboxJob& job) override {
    std::lock_guard lock(mu_);
    sends.emplace_back(job.job_id, job.idempotency_key);
    return std::string("{}");
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> sends;
};

// Lines read from a descriptor, whole lines only.
class LineSource {
 public:
  explicit LineSource(int fd) : fd_(fd) {}
  // The next line without its "\n"; nullopt at the end of the stream.
  std::optional<std::string> Next() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// A fresh folder in shared memory where there is one: a kill tests what the process leaves
// behind, not the disk, and the trials then cost no disk flushes.
class ShmTempDir {
 public:
  ShmTempDir() {
    const std::string base = ::access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm")
                                                             : fs::temp_directory_path().string();
    std::string tmpl = base + "/outbox-crash-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ShmTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

struct TrialResult {
  int acknowledged = 0;
  int lost = 0;
  int corrupt = 0;
};

// One trial: the child is killed at its n-th file step (n > 0), else from outside after it
// acknowledged `acks` jobs.
TrialResult Trial(int self_kill_step, int acks) {
  TrialResult out;
  ShmTempDir dir;
  const std::string folder = dir / "outbox";
  const std::string sends_log = dir / "sends.log";

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  process::Command cmd;
  cmd.argv = {DAILY_OUTBOX_CHILD, folder, sends_log, std::to_string(self_kill_step)};
  cmd.stdout_to = process::Output::File(write_end.Get());
  cmd.stderr_to = process::Output::Capture();
  Result<std::unique_ptr<process::Process>> child = process::Start(Background(), cmd);
  if (!child) {
    ADD_FAILURE() << child.error().Message();
    return out;
  }
  write_end.Close();

  std::set<std::string> acknowledged;
  LineSource lines(read_end.Get());
  if (self_kill_step == 0) {
    while (static_cast<int>(acknowledged.size()) < acks) {
      std::optional<std::string> id = lines.Next();
      if (!id) break;
      acknowledged.insert(*id);
    }
    (void)(*child)->Kill();
  }
  while (std::optional<std::string> id = lines.Next()) acknowledged.insert(*id);
  Result<process::RunResult> ended = (*child)->Wait(Background());
  if (!ended || ended->signal != SIGKILL) {
    ADD_FAILURE() << "the child did not die by SIGKILL: "
                  << (ended ? ended->stderr_buf.String() : ended.error().Message());
  }
  out.acknowledged = static_cast<int>(acknowledged.size());

  // Drain with a fresh store and worker, an hour later.
  FakeClock later(Now().Add(std::chrono::hours(1)));
  auto store = NewDailyOutboxStore(folder, &later);
  auto sender = std::make_shared<RecordingSender>();
  auto worker = NewDailyOutboxWorker(store, sender);
  for (;;) {
    Result<bool> handled = worker->RunOnce(Background());
    if (!handled) {
      ADD_FAILURE() << "drain: " << handled.error().Message();
      break;
    }
    if (!*handled) break;
  }

  // Every file decodes, and each job stands in one state.
  std::map<std::string, std::vector<std::string>> states;  // job id → states
  std::map<std::string, std::string> keys;                 // job id → stored key
  for (const char* state : {"pending", "inflight", "done", "failed"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder + "/" + state, ec)) {
      const std::string name = e.path().filename().string();
      if (e.is_directory() || !name.ends_with(".json")) {
        ++out.corrupt;  // a quarantine folder or a leftover temporary file
        ADD_FAILURE() << state << "/" << name;
        continue;
      }
      Result<DailyOutboxJob> job = DecodeDailyOutboxJob(ReadFile(e.path().string()));
      if (!job || job->idempotency_key != "sha256:" + DailyOutboxDigest(*job) ||
          name != job->job_id + ".json") {
        ++out.corrupt;
        ADD_FAILURE() << "damaged " << state << "/" << name;
        continue;
      }
      states[job->job_id].push_back(state);
      keys[job->job_id] = job->idempotency_key;
    }
  }
  for (const auto& [id, where] : states) {
    EXPECT_EQ(where, std::vector<std::string>{"done"}) << id;
  }
  for (const std::string& id : acknowledged) {
    if (states[id] != std::vector<std::string>{"done"}) ++out.lost;
  }
  EXPECT_EQ(out.lost, 0);

  // Every send of a job, by the child or the drain, carried the job's own key.
  std::vector<std::pair<std::string, std::string>> sends = sender->sends;
  std::istringstream log(ReadFile(sends_log));
  for (std::string line; std::getline(log, line);) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    sends.emplace_back(line.substr(0, space), line.substr(space + 1));
  }
  for (const auto& [id, key] : sends) {
    if (keys.contains(id)) {
      EXPECT_EQ(key, keys[id]) << id;
    }
  }
  return out;
}

class DailyOutboxCrashTest : public ::testing::TestWithParam<int> {};

TEST_P(DailyOutboxCrashTest, NothingAcknowledgedIsLostOrDamaged) {
  const int shard = GetParam();
  std::mt19937 random(static_cast<uint32_t>(shard) * 7919u + 17u);
  TrialResult total;
  for (int t = 0; t < kTrialsPerShard; ++t) {
    const int trial = shard * kTrialsPerShard + t;
    const bool self_kill = trial % 2 == 0;
    const int step = self_kill ? (trial / 2) % kSelfKillSteps + 1 : 0;
    const int acks = self_kill ? 0 : static_cast<int>(random() % 8);
    SCOPED_TRACE(self_kill ? "killed itself at file step " + std::to_string(step)
                           : "killed after " + std::to_string(acks) + " acknowledged jobs");
    TrialResult r = Trial(step, acks);
    total.acknowledged += r.acknowledged;
    total.lost += r.lost;
    total.corrupt += r.corrupt;
    if (::testing::Test::HasFailure()) break;
  }
  RecordProperty("acknowledged", total.acknowledged);
  RecordProperty("lost", total.lost);
  RecordProperty("corrupt", total.corrupt);
  std::printf("shard %d: %d lost, %d corrupt over %d trials (%d acknowledged jobs)\n", shard,
              total.lost, total.corrupt, kTrialsPerShard, total.acknowledged);
}

INSTANTIATE_TEST_SUITE_P(Shards, DailyOutboxCrashTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace orvello::longmemory
