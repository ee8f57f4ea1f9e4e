// Test program of the DAILY outbox crash tests: queues one job after another into the outbox
// folder while a worker sends them through a fake sender, and prints each job id on standard
// output once its Enqueue has returned. It runs until it is killed: from outside, or by itself
// at the n-th step of the file writes and removals.
//
//   daily_outbox_child <folder> <sends log> <n or 0>
//
// The fake sender appends "<job id> <idempotency key>\n" to the sends log for every send and
// fails every third send as a transient error.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "longmemory/atomic_file.h"
#include "longmemory/daily_outbox.h"
#include "longmemory/daily_outbox_worker.h"
#include "longmemory/ostrel_errors.h"

namespace {

using namespace orvello;
using namespace orvello::longmemory;

std::atomic<long> steps{0};
long kill_at = 0;

void CountStep() {
  if (steps.fetch_add(1) + 1 == kill_at) ::raise(SIGKILL);
}

void WriteWhole(int fd, const std::string& line) {
  // One write: an O_APPEND line lands whole or not at all.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
}

class LoggingSender final : public DailyOutboxSender {
 public:
  explicit LoggingSender(int log_fd) : log_fd_(log_fd) {}
  Result<std::string> SendDailyAdd(const ContextPtr&, const DailyOutboxJob& job) override {
    WriteWhole(log_fd_, job.job_id + " " + job.idempotency_key + "\n");
    if (++sends_ % 3 == 0) return Fail(OstrelError(ErrOstrelRetryable, "503 Service Unavailable"));
    return std::string(R"({"decisions":[]})");
  }

 private:
  int log_fd_;
  std::atomic<int> sends_{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: daily_outbox_child <folder> <sends log> <n or 0>\n", stderr);
    return 2;
  }
  kill_at = std::atol(argv[3]);
  if (kill_at > 0) longmemory::internal::SetFileStepHook(&CountStep);
  const int log_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return 2;

  const ContextPtr ctx = Background();
  auto store = NewDailyOutboxStore(argv[1]);
  auto worker = NewDailyOutboxWorker(store, std::make_shared<LoggingSender>(log_fd),
                                     {.poll_interval = std::chrono::milliseconds(1),
                                      .backoff_base = std::chrono::milliseconds(1),
                                      .backoff_max = std::chrono::milliseconds(4)});
  worker->Start(ctx);
  for (int i = 0; i < 100000; ++i) {
    DailyWriteRequest turn;
    turn.session_id = "s";
    turn.turn_id = "t" + std::to_string(i);
    turn.user_content = "user " + std::to_string(i);
    turn.assistant_content = "assistant";
    Result<DailyOutboxEnqueued> queued = store->Enqueue(ctx, NewDailyOutboxJob(turn));
    if (!queued) {
      std::fprintf(stderr, "enqueue: %s\n", queued.error().Message().c_str());
      return 1;
    }
    WriteWhole(STDOUT_FILENO, queued->job.job_id + "\n");
  }
  return 3;  // never reached in a trial
}
