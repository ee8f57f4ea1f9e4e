/*
 * Exercises the worker against a real store in a temporary folder, with a fake clock and a
 * scripted fake sender. Single cycles through RunOnce check back-off timing, the pause on
 * authentication errors, failure on misconfiguration, trimming of done jobs and the status record.
 * Threaded cases check that Start runs one task, that Stop behaves at its deadline, and that the
 * folder lock is handed from one worker to another. FakeSender logs every send, with its job and
 * calling thread, on a buffered channel, so tests can block until a send happens and compare
 * threads.
 */
#include "longmemory/daily_outbox_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "longmemory/ostrel_errors.h"
#include "longmemory/test_support.h"

namespace orvello::longmemory {
namespace {

using ::testing::ElementsAre;
using testsupport::ReadFile;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Answers each send with the script (success "{}" without one) and reports every send on a
// queue, with the job and the sending thread.
class FakeSender final : public DailyOutboxSender {
 public:
  using Script = std::function<Result<std::string>(const ContextPtr&, const DailyOutboxJob&)>;
  // The thread id lets a test check that consecutive sends came from the same task thread.
  struct Sent {
    DailyOutboxJob job;
    std::thread::id thread;
  };

  explicit FakeSender(Script script = {}) : script_(std::move(script)) {}

  // The send is logged before the script runs, so Next sees it even while a script blocks inside
  // the send.
  Result<std::string> SendDailyAdd(const ContextPtr& ctx, const DailyOutboxJob& job) override {
    (void)sent_.TrySend({job, std::this_thread::get_id()});
    return script_ ? script_(ctx, job) : Result<std::string>(std::string("{}"));
  }

  // The next send, waiting for it at most for the test's bound.
  Sent Next() {
    // After 30s without a send, Next reports a failure and returns an empty Sent whose turn_id is
    // ""; the takeover loop below stops on that.
    auto [ctx, cancel] = WithTimeout(Background(), 30s);
    Result<Sent> s = sent_.Recv(ctx);
    cancel();
    EXPECT_TRUE(s) << "no send arrived";
    return s ? *s : Sent{};
  }
  // Counts logged sends that Next has not yet taken, so it drops to zero after they are read.
  size_t Count() const { return sent_.Size(); }

 private:
  Script script_;
  Chan<Sent> sent_{1000};
};

// Each turn gets its own content and turn_id "t<i>", which the scripts branch on.
DailyWriteRequest Turn(int i) {
  DailyWriteRequest r;
  r.user_content = "hello " + std::to_string(i);
  r.assistant_content = "world";
  r.session_id = "s1";
  r.turn_id = "t" + std::to_string(i);
  return r;
}

class DailyOutboxWorkerTest : public ::testing::Test {
 protected:
  // store_ is declared after dir_ and clock_, so both exist when the store is built over the
  // folder with the fake clock.
  DailyOutboxWorkerTest() : store_(NewDailyOutboxStore(dir_.path(), &clock_)) {}

  std::string Enqueue(int i) {
    Result<DailyOutboxEnqueued> q = store_->Enqueue(ctx_, NewDailyOutboxJob(Turn(i)));
    EXPECT_TRUE(q);
    return q ? q->job.job_id : "";
  }
  // Reads the job file from the named state folder directly, which shows where the store has put
  // the job.
  DailyOutboxJob Stored(std::string_view state, const std::string& id) {
    Result<DailyOutboxJob> job =
        DecodeDailyOutboxJob(ReadFile(dir_ / (std::string(state) + "/" + id + ".json")));
    EXPECT_TRUE(job) << state << "/" << id;
    return job ? *job : DailyOutboxJob{};
  }

  ContextPtr ctx_ = Background();
  TempDir dir_;
  FakeClock clock_{Date(2024, 5, 1, 8)};
  ScopedProcessClock process_clock_{clock_};
  std::shared_ptr<DailyOutboxStore> store_;
};

TEST(DailyOutboxWorkerConfigTest, DefaultsAndRetryDelays) {
  // A negative poll interval and four zero fields must all come back as the defaults.
  auto defaults = NewDailyOutboxWorker(nullptr, nullptr, {.poll_interval = -1s});
  EXPECT_EQ(defaults->Config().poll_interval, 5s);
  EXPECT_EQ(defaults->Config().backoff_base, 1s);
  EXPECT_EQ(defaults->Config().backoff_max, 60s);
  EXPECT_EQ(defaults->Config().done_retention, 168h);
  EXPECT_EQ(defaults->Config().done_max, 1000);

  struct Case {
    DailyOutboxWorkerConfig cfg;
    std::vector<Duration> delays;  // for attempts 0, 1, 2, ...
  };
  // Each vector lists delays for attempts 0, 1, 2 and so on; attempt 0 counts as 1. In the third
  // case the base exceeds the max, so the base is kept for the first attempt and the max applies
  // from the second.
  const std::vector<Case> cases = {
      {{}, {1s, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {{.backoff_base = 1s, .backoff_max = 5s}, {1s, 1s, 2s, 4s, 5s, 5s}},
      {{.backoff_base = 10s, .backoff_max = 5s}, {10s, 10s, 5s}},
  };
  for (const Case& c : cases) {
    auto worker = NewDailyOutboxWorker(nullptr, nullptr, c.cfg);
    for (size_t attempt = 0; attempt < c.delays.size(); ++attempt) {
      EXPECT_EQ(worker->RetryDelay(static_cast<int64_t>(attempt)), c.delays[attempt])
          << "attempt " << attempt << " base " << FormatDuration(c.cfg.backoff_base);
    }
    // A huge attempt count must return the cap, without the doubling overflowing.
    EXPECT_EQ(worker->RetryDelay(1'000'000), worker->Config().backoff_max);
  }
}

TEST_F(DailyOutboxWorkerTest, TransientFailuresBackOff) {
  auto sender = std::make_shared<FakeSender>([](const ContextPtr&, const DailyOutboxJob&) {
    return Result<std::string>(Fail(OstrelError(ErrOstrelRetryable, "503 Service Unavailable")));
  });
  auto worker = NewDailyOutboxWorker(store_, sender, {.backoff_base = 1s, .backoff_max = 5s});
  const std::string id = Enqueue(1);
  // Attempts 1 to 4 get 1s, 2s, 4s and then 8s capped to 5s.
  for (Duration want : {1s, 2s, 4s, 5s}) {
    Result<bool> handled = worker->RunOnce(ctx_);
    ASSERT_TRUE(handled && *handled);
    DailyOutboxJob job = Stored(kOutboxPending, id);
    EXPECT_EQ(job.next_attempt_at, clock_.Now().Add(want));
    EXPECT_EQ(job.last_error, "ostrel request failed and can be retried: 503 Service Unavailable");
    // Not due a moment before.
    clock_.Advance(want - 1ns);
    ASSERT_TRUE(worker->RunOnce(ctx_));
    clock_.Advance(1ns);
  }
  // Four rounds, four sends: the extra RunOnce calls in between sent nothing.
  EXPECT_EQ(sender->Count(), 4u);
  EXPECT_EQ(Stored(kOutboxPending, id).attempts, 4);
  DailyOutboxStatus status = worker->Status(ctx_);
  EXPECT_FALSE(status.paused);
  EXPECT_EQ(status.pending, 1);
  EXPECT_EQ(status.last_job_id, id);
  EXPECT_EQ(status.last_error, "ostrel request failed and can be retried: 503 Service Unavailable");
}

TEST_F(DailyOutboxWorkerTest, AuthenticationFailurePausesTheWorker) {
  auto sender = std::make_shared<FakeSender>([](const ContextPtr&, const DailyOutboxJob&) {
    return Result<std::string>(Fail(OstrelError(ErrOstrelAuth, "401 Unauthorized")));
  });
  auto worker = NewDailyOutboxWorker(store_, sender);
  const std::string id = Enqueue(1);
  const Time sent_at = clock_.Now();
  ASSERT_TRUE(*worker->RunOnce(ctx_));

  DailyOutboxJob job = Stored(kOutboxPending, id);
  // An authentication failure delays the job by the default backoff_max of 60s and still counts
  // the attempt.
  EXPECT_EQ(job.next_attempt_at, sent_at.Add(60s));
  EXPECT_EQ(job.attempts, 1);
  DailyOutboxStatus status = worker->Status(ctx_);
  EXPECT_TRUE(status.paused);
  EXPECT_EQ(status.last_error, "ostrel authentication failed: 401 Unauthorized");
  EXPECT_EQ(status.last_job_id, id);
  EXPECT_EQ(status.last_attempt_at, sent_at);

  // Paused: nothing is claimed, not even once the job is due again.
  clock_.Advance(61s);
  Result<bool> later = worker->RunOnce(ctx_);
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  EXPECT_EQ(sender->Count(), 1u);
  EXPECT_EQ(worker->Status(ctx_).pending, 1);

  // Resume alone re-enables claiming; the due job is sent at the next RunOnce.
  worker->Resume();
  EXPECT_FALSE(worker->Status(ctx_).paused);
  EXPECT_TRUE(*worker->RunOnce(ctx_));
  EXPECT_EQ(sender->Count(), 2u);
}

TEST_F(DailyOutboxWorkerTest, MisconfigurationFailsTheJobAndTheWorkerGoesOn) {
  auto sender = std::make_shared<FakeSender>([](const ContextPtr&, const DailyOutboxJob& job) {
    if (job.turn_id == "t1") {
      return Result<std::string>(
          Fail(OstrelError(ErrOstrelMisconfigured, "422 Unprocessable Entity")));
    }
    return Result<std::string>(std::string(R"({"decisions":[]})"));
  });
  auto worker = NewDailyOutboxWorker(store_, sender);
  // The two jobs are enqueued 1s apart, and the test expects the earlier one, t1, to be claimed by
  // the first RunOnce.
  const std::string bad = Enqueue(1);
  clock_.Advance(1s);
  const std::string good = Enqueue(2);
  clock_.Advance(1s);

  ASSERT_TRUE(*worker->RunOnce(ctx_));
  EXPECT_EQ(Stored(kOutboxFailed, bad).last_error,
            "ostrel memory backend is misconfigured: 422 Unprocessable Entity");
  EXPECT_EQ(Stored(kOutboxFailed, bad).attempts, 1);
  DailyOutboxStatus failed = worker->Status(ctx_);
  EXPECT_FALSE(failed.paused);
  EXPECT_EQ(failed.failed, 1);

  ASSERT_TRUE(*worker->RunOnce(ctx_));
  EXPECT_EQ(Stored(kOutboxDone, good).ostrel_response, R"({"decisions":[]})");
  DailyOutboxStatus status = worker->Status(ctx_);
  EXPECT_EQ(status.last_error, "");
  EXPECT_EQ(status.last_job_id, good);
  EXPECT_EQ(status.last_success_at, clock_.Now());
  // A full comparison: running stays false without Start, and no counters other than done and
  // failed are set.
  EXPECT_EQ(status, (DailyOutboxStatus{.enabled = true,
                                       .done = 1,
                                       .failed = 1,
                                       .last_job_id = good,
                                       .last_attempt_at = clock_.Now(),
                                       .last_success_at = clock_.Now()}));

  // Nothing due: the cycle only counts.
  Result<bool> idle = worker->RunOnce(ctx_);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_EQ(sender->Count(), 2u);
}

TEST_F(DailyOutboxWorkerTest, SuccessTrimsTheDoneFolder) {
  auto sender = std::make_shared<FakeSender>();
  // With done_max 2, the cleanup after each success keeps the done count at no more than two.
  auto worker = NewDailyOutboxWorker(store_, sender, {.done_max = 2});
  for (int i = 0; i < 4; ++i) {
    Enqueue(i);
    clock_.Advance(1s);
    ASSERT_TRUE(*worker->RunOnce(ctx_));
  }
  EXPECT_EQ(worker->Status(ctx_).done, 2);
}

TEST_F(DailyOutboxWorkerTest, StatusWithAnEndedContextKeepsTheLastCounts) {
  auto worker = NewDailyOutboxWorker(store_, std::make_shared<FakeSender>());
  Enqueue(1);
  EXPECT_EQ(worker->Status(ctx_).pending, 1);
  Enqueue(2);
  // An already-cancelled context makes the count refresh fail, so Status keeps the pending count
  // of 1 from before the second Enqueue.
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  DailyOutboxStatus status = worker->Status(ended);
  EXPECT_EQ(status.pending, 1);
  EXPECT_TRUE(status.enabled);
  EXPECT_FALSE(status.running);
}

TEST_F(DailyOutboxWorkerTest, WithoutStoreOrSenderNothingRuns) {
  // Without a sender, Start creates no thread, RunOnce returns false with no error, and Stop finds
  // nothing to cancel.
  auto no_sender = NewDailyOutboxWorker(store_, nullptr);
  no_sender->Start(ctx_);
  EXPECT_FALSE(no_sender->Status(ctx_).running);
  Result<bool> once = no_sender->RunOnce(ctx_);
  ASSERT_TRUE(once);
  EXPECT_FALSE(*once);
  EXPECT_TRUE(no_sender->Stop(ctx_));
  auto no_store = NewDailyOutboxWorker(nullptr, std::make_shared<FakeSender>());
  // Without a store, RefreshCounts returns early, so the status is exactly the constructor's:
  // enabled and nothing else.
  EXPECT_EQ(no_store->Status(ctx_), DailyOutboxStatus{.enabled = true});
}

TEST_F(DailyOutboxWorkerTest, StartTwiceRunsOneTask) {
  OneShot<bool> release;
  // The first send blocks until release is set, keeping the task busy while Start is called again.
  auto sender = std::make_shared<FakeSender>([&](const ContextPtr&, const DailyOutboxJob& job) {
    if (job.turn_id == "t1") (void)release.Wait(Background());
    return Result<std::string>(std::string("{}"));
  });
  auto worker = NewDailyOutboxWorker(store_, sender, {.poll_interval = 1ms});
  Enqueue(1);
  worker->Start(ctx_);
  FakeSender::Sent first = sender->Next();  // the task is inside the first send
  worker->Start(ctx_);                      // returns at once: the task runs already
  EXPECT_TRUE(worker->Status(ctx_).running);
  release.Set(true);
  Enqueue(2);
  // Moves the fake clock so the second job is due for the task's next cycle.
  clock_.Advance(1s);
  FakeSender::Sent second = sender->Next();
  EXPECT_EQ(second.job.turn_id, "t2");
  // Same thread id: the second Start did not launch another task.
  EXPECT_EQ(second.thread, first.thread);

  ASSERT_TRUE(worker->Stop(ctx_));
  EXPECT_FALSE(worker->Status(ctx_).running);
  EXPECT_TRUE(worker->Stop(ctx_));  // again: at once

  // Started again after a stop, it runs a new task.
  Enqueue(3);
  clock_.Advance(1s);
  worker->Start(ctx_);
  EXPECT_EQ(sender->Next().job.turn_id, "t3");
}

TEST_F(DailyOutboxWorkerTest, StopWithoutStartAndAtItsDeadline) {
  auto idle = NewDailyOutboxWorker(store_, std::make_shared<FakeSender>());
  EXPECT_TRUE(idle->Stop(ctx_));

  // A send that does not notice its cancellation holds the task past Stop's deadline.
  OneShot<bool> release;
  auto sender = std::make_shared<FakeSender>([&](const ContextPtr&, const DailyOutboxJob&) {
    (void)release.Wait(Background());
    return Result<std::string>(std::string("{}"));
  });
  auto worker = NewDailyOutboxWorker(store_, sender, {.poll_interval = 1ms});
  const std::string id = Enqueue(1);
  worker->Start(ctx_);
  FakeSender::Sent sent = sender->Next();
  // A deadline that has already passed makes Stop return kDeadlineExceeded while the send is still
  // blocked.
  auto [expired, cancel] = WithDeadline(ctx_, Context::Clock::now());
  orvello::Status late = worker->Stop(expired);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kDeadlineExceeded));
  release.Set(true);
  // Once the send is released, a second Stop waits until the task has ended.
  ASSERT_TRUE(worker->Stop(ctx_));

  // The outcome could not be recorded after the cancellation: the job waits inflight, and the
  // next worker over the folder sends it again with the same key.
  EXPECT_EQ(Stored(kOutboxInflight, id).idempotency_key, sent.job.idempotency_key);
  auto next_sender = std::make_shared<FakeSender>();
  // A second store over the same folder; taking its sender lock returns the inflight job to
  // pending.
  auto next = NewDailyOutboxWorker(NewDailyOutboxStore(dir_.path(), &clock_), next_sender);
  ASSERT_TRUE(*next->RunOnce(ctx_));
  EXPECT_EQ(next_sender->Next().job.idempotency_key, sent.job.idempotency_key);
  // attempts is still 0 because the cut-off send was never recorded as a failure.
  EXPECT_EQ(Stored(kOutboxDone, id).attempts, 0);
}

TEST_F(DailyOutboxWorkerTest, OneSenderPerFolder) {
  auto sender_a = std::make_shared<FakeSender>();
  auto sender_b = std::make_shared<FakeSender>();
  auto a = NewDailyOutboxWorker(store_, sender_a, {.poll_interval = 1ms});
  auto b = NewDailyOutboxWorker(NewDailyOutboxStore(dir_.path(), &clock_), sender_b,
                                {.poll_interval = 1ms});
  Enqueue(1);
  a->Start(ctx_);
  // Waiting for a's first send shows that a's task has taken the folder's sender lock.
  EXPECT_EQ(sender_a->Next().job.turn_id, "t1");  // a holds the folder now

  // b's task keeps retrying the lock, and c's direct RunOnce fails at once with the busy text.
  b->Start(ctx_);
  auto c = NewDailyOutboxWorker(NewDailyOutboxStore(dir_.path(), &clock_), sender_b);
  Result<bool> direct = c->RunOnce(ctx_);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(), kErrOutboxBusy);
  EXPECT_EQ(c->Status(ctx_).last_error, kErrOutboxBusy);
  for (int i = 2; i <= 4; ++i) {
    Enqueue(i);
    clock_.Advance(1s);
    EXPECT_EQ(sender_a->Next().job.turn_id, "t" + std::to_string(i));
  }
  // While a holds the folder, every send goes through a.
  EXPECT_EQ(sender_b->Count(), 0u);

  // Once a has stopped, b takes over; a job that a's stop cut off (t4, when a had not yet
  // recorded it) is sent again first.
  ASSERT_TRUE(a->Stop(ctx_));
  Enqueue(5);
  clock_.Advance(1s);
  std::vector<std::string> taken_over;
  // b may first resend t4, if a's Stop cut that send off before it was recorded; an empty turn_id
  // from Next ends the loop.
  do {
    taken_over.push_back(sender_b->Next().job.turn_id);
  } while (taken_over.back() != "t5" && !taken_over.back().empty());
  EXPECT_THAT(taken_over, ::testing::AnyOf(ElementsAre("t5"), ElementsAre("t4", "t5")));
  ASSERT_TRUE(b->Stop(ctx_));
  EXPECT_EQ(sender_a->Count(), 0u);
  // b cleared its busy message once it got the lock, so no error remains.
  EXPECT_EQ(b->Status(ctx_).last_error, "");
}

TEST(DailyOutboxStatusTest, JsonGolden) {
  DailyOutboxStatus s{.enabled = true,
                      .running = true,
                      .pending = 2,
                      .failed = 1,
                      .last_error = "x",
                      .last_job_id = "daily_1",
                      .last_attempt_at = Date(2024, 5, 1, 8)};
  // paused, inflight and done appear even at false or zero, and the zero last_success_at is
  // written as a year-1 time.
  EXPECT_EQ(
      *json::Encode(s),
      R"({"enabled":true,"running":true,"paused":false,"pending":2,"inflight":0,"done":0,)"
      R"("failed":1,"last_error":"x","last_job_id":"daily_1",)"
      R"("last_attempt_at":"2024-05-01T08:00:00Z","last_success_at":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace orvello::longmemory
