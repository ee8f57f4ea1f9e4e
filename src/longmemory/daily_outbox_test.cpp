/*
 * Tests for the daily outbox store, which keeps each job as a JSON file in one of four state
 * folders (pending, inflight, done, failed) under a root folder, with a fake clock setting every
 * stored time. The fixture builds one store over a temporary folder, and most tests drive it
 * through Enqueue, ClaimDue and a Mark call, then read the files back to check which folder holds
 * the job and what it contains. Other tests write files by hand to check a fresh store's Init and
 * the sender lock: damaged files are set aside and half-finished moves are settled. Further tests
 * cover trimming of the done folder, blank or cancelled inputs, and which job ids are accepted.
 */
#include "longmemory/daily_outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "longmemory/test_support.h"

namespace orvello::longmemory {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ModeOf;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace fs = std::filesystem;

// The session is always "s1", so equal user, assistant and turn text give the same job identity;
// the duplicate tests rely on that, and tests that need distinct jobs vary the user text.
DailyWriteRequest Turn(std::string user, std::string assistant, std::string turn = "t1") {
  DailyWriteRequest r;
  r.user_content = std::move(user);
  r.assistant_content = std::move(assistant);
  r.session_id = "s1";
  r.turn_id = std::move(turn);
  return r;
}

// The job files of one state folder, by name.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // Directories are skipped, so a ".quarantine" folder is never listed, but dot-files such as a
    // leftover temporary write are, which lets the recovery test see that one was removed.
    if (!e.is_directory()) out.push_back(e.path().filename().string());
  }
  // Sorted so comparisons do not depend on directory iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

class DailyOutboxTest : public ::testing::Test {
 protected:
  // The store gets the fake clock, so claim, mark and quarantine times follow clock_ and not the
  // wall clock.
  DailyOutboxTest()
      : clock_(Date(2024, 5, 1, 8)), store_(NewDailyOutboxStore(dir_.path(), &clock_)) {}

  std::string State(std::string_view state) const { return dir_ / std::string(state); }
  std::string JobFile(std::string_view state, const std::string& id) const {
    return State(state) + "/" + id + ".json";
  }
  // Where the job stands: the states whose folder holds its file.
  std::vector<std::string> StatesOf(const std::string& id) const {
    std::vector<std::string> out;
    // A job copied into two folders gives two entries here, so ElementsAre with one state proves
    // there is exactly one copy.
    for (std::string_view s : {kOutboxPending, kOutboxInflight, kOutboxDone, kOutboxFailed}) {
      if (fs::exists(JobFile(s, id))) out.emplace_back(s);
    }
    return out;
  }
  // On failure the test is marked failed but goes on with an empty job instead of stopping.
  DailyOutboxJob Enqueued(DailyWriteRequest r) {
    Result<DailyOutboxEnqueued> q = store_->Enqueue(ctx_, NewDailyOutboxJob(r));
    EXPECT_TRUE(q) << q.error().Message();
    return q ? q->job : DailyOutboxJob{};
  }
  // Claims at the fixture clock's current time, so only jobs due by then can be taken.
  DailyOutboxJob Claim() {
    Result<std::optional<DailyOutboxJob>> job = store_->ClaimDue(ctx_, clock_.Now());
    EXPECT_TRUE(job && job->has_value());
    return job && job->has_value() ? **job : DailyOutboxJob{};
  }

  ContextPtr ctx_ = Background();
  TempDir dir_;
  FakeClock clock_;
  ScopedProcessClock process_clock_{clock_};  // the time of jobs made without one
  // Members are built in declaration order, so dir_ and clock_ exist before store_, whose
  // constructor uses dir_.path() and &clock_.
  std::shared_ptr<DailyOutboxStore> store_;
};

TEST_F(DailyOutboxTest, JobFileGolden) {
  DailyWriteRequest r = Turn("hello", "world");
  r.channel = "desktop";
  r.workspace = "/w";
  // Half a second past the hour, so the golden file shows that fractional seconds are kept, as
  // "08:00:00.5Z".
  r.now = Date(2024, 5, 1, 8, 0, 0, 500000000);
  // Non-ASCII text and angle brackets check how candidate text is escaped in the file.
  r.candidates.push_back({.kind = "daily",
                          .text = "待办: <x>",
                          .importance = 6,
                          .confidence = 0.75,
                          .tags = {"open-loop"},
                          .source = "user",
                          .source_session_id = "s1",
                          .source_turn_id = "t1"});
  DailyOutboxJob job = Enqueued(r);
  // In this case the id repeats the first 16 hex digits of the key's digest.
  EXPECT_EQ(job.job_id, "daily_0742920428fe2e2b");
  EXPECT_EQ(job.idempotency_key,
            "sha256:0742920428fe2e2baeab3900bd2b7fb62e3ee02077d9105072874d9697f10209");

  const std::string file = JobFile(kOutboxPending, job.job_id);
  EXPECT_EQ(ReadFile(file), R"({
  "schema_version": "orvello.daily_outbox.v1",
  "job_id": "daily_0742920428fe2e2b",
  "kind": "daily_write",
  "idempotency_key": "sha256:0742920428fe2e2baeab3900bd2b7fb62e3ee02077d9105072874d9697f10209",
  "session_id": "s1",
  "turn_id": "t1",
  "channel": "desktop",
  "workspace": "/w",
  "user_message": "hello",
  "assistant_message": "world",
  "candidates": [
    {
      "Kind": "daily",
      "Text": "待办: \u003cx\u003e",
      "Importance": 6,
      "Confidence": 0.75,
      "Tags": [
        "open-loop"
      ],
      "Entities": null,
      "EventAt": "0001-01-01T00:00:00Z",
      "Source": "user",
      "SourceSessionID": "s1",
      "SourceTurnID": "t1",
      "Replaces": null
    }
  ],
  "created_at": "2024-05-01T08:00:00.5Z",
  "updated_at": "2024-05-01T08:00:00.5Z",
  "next_attempt_at": "2024-05-01T08:00:00.5Z",
  "attempts": 0
}
)");
  // Job files are readable by the owner only, and every state folder has mode 0700.
  EXPECT_EQ(ModeOf(file), 0600u);
  for (std::string_view s : {kOutboxPending, kOutboxInflight, kOutboxDone, kOutboxFailed}) {
    EXPECT_EQ(ModeOf(State(s)), 0700u) << s;
  }
  // What is read back is what was written.
  Result<DailyOutboxJob> back = DecodeDailyOutboxJob(ReadFile(file));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, job);
}

TEST_F(DailyOutboxTest, QueuedResultDescribesTheJob) {
  DailyOutboxJob job = NewDailyOutboxJob(Turn("hello", "world"));
  // The second argument is copied into duplicate; the other fields are fixed values or come from
  // the job.
  WriteResult r = DailyOutboxQueuedResult(job, true);
  EXPECT_TRUE(r.duplicate);
  EXPECT_EQ(r.entry.id, job.job_id);
  EXPECT_EQ(r.entry.kind, "daily");
  // The text names the turn id.
  EXPECT_EQ(r.entry.text, "queued Ostrel daily write for turn t1");
  EXPECT_EQ(r.entry.status, "active");
  EXPECT_EQ(r.entry.source, "outbox");
  EXPECT_EQ(r.entry.importance, 5);
  EXPECT_EQ(r.entry.confidence, 0.8);
  EXPECT_EQ(r.entry.event_at.time, job.created_at);
  EXPECT_EQ(r.entry.source_session_id, "s1");
  EXPECT_EQ(r.entry.source_turn_id, "t1");
}

TEST_F(DailyOutboxTest, SameTurnIsOneJobInEveryState) {
  struct Case {
    const char* state;
    std::function<void(DailyOutboxStore&, const DailyOutboxJob&)> move;
  };
  // A local copy lets the lambdas capture the context by reference.
  const ContextPtr ctx = ctx_;
  const std::vector<Case> cases = {
      {"pending", [](DailyOutboxStore&, const DailyOutboxJob&) {}},
      {"inflight", [&](DailyOutboxStore& s, const DailyOutboxJob&) { (void)s.ClaimDue(ctx, {}); }},
      {"done",
       [&](DailyOutboxStore& s, const DailyOutboxJob&) {
         auto job = s.ClaimDue(ctx, {});
         ASSERT_TRUE(s.MarkDone(ctx, **job, R"({"ok":true})"));
       }},
      {"failed",
       [&](DailyOutboxStore& s, const DailyOutboxJob&) {
         auto job = s.ClaimDue(ctx, {});
         ASSERT_TRUE(s.MarkFailed(ctx, **job, "bad request"));
       }},
  };
  // Each state gets its own folder and store, so one case's file cannot count toward another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    TempDir dir;
    auto store = NewDailyOutboxStore(dir.path(), &clock_);
    auto first = store->Enqueue(ctx_, NewDailyOutboxJob(Turn("hello", "world")));
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->duplicate);
    c.move(*store, first->job);
    // NewDailyOutboxJob takes its time from the process clock, so after this step the second job
    // would carry a later created_at; an equal created_at below shows the stored copy was returned
    // and not the new one.
    clock_.Advance(std::chrono::seconds(1));
    auto again = store->Enqueue(ctx_, NewDailyOutboxJob(Turn("hello", "world")));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->duplicate);
    // The duplicate answer is the stored copy, byte for byte, whichever state folder holds it.
    EXPECT_EQ(*EncodeDailyOutboxJob(again->job),
              ReadFile(dir / (std::string(c.state) + "/" + first->job.job_id + ".json")));
    EXPECT_EQ(again->job.created_at, first->job.created_at);
    size_t files = 0;
    for (const char* s : {"pending", "inflight", "done", "failed"}) files += Files(dir / s).size();
    // Re-enqueueing wrote no second file in any state.
    EXPECT_EQ(files, 1u);
  }
}

TEST_F(DailyOutboxTest, IdentityFollowsTheContentUnlessPreset) {
  DailyOutboxJob a = NewDailyOutboxJob(Turn("hello", "world"));
  DailyOutboxJob b = NewDailyOutboxJob(Turn("hello", "world!"));
  EXPECT_NE(a.job_id, b.job_id);
  EXPECT_NE(a.idempotency_key, b.idempotency_key);

  DailyOutboxJob preset = NewDailyOutboxJob(Turn("hello", "world"));
  preset.job_id = "daily_preset";
  preset.idempotency_key = "sha256:preset";
  // A caller's own id and key are kept and name the file.
  Result<DailyOutboxEnqueued> q = store_->Enqueue(ctx_, preset);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->job.job_id, "daily_preset");
  EXPECT_EQ(q->job.idempotency_key, "sha256:preset");
  EXPECT_TRUE(fs::exists(JobFile(kOutboxPending, "daily_preset")));

  // One empty half is derived, the other kept.
  DailyOutboxJob half;
  half.session_id = "s1";
  half.turn_id = "t1";
  half.user_message = "hello";
  half.assistant_message = "world";
  half.job_id = "daily_mine";
  // The id is kept and the key is derived; it equals a's key because the content matches, so the
  // key does not depend on the job id.
  half = NormalizeDailyOutboxJob(half, clock_.Now());
  EXPECT_EQ(half.job_id, "daily_mine");
  EXPECT_EQ(half.idempotency_key, a.idempotency_key);
  EXPECT_EQ(half.schema_version, "orvello.daily_outbox.v1");
  EXPECT_EQ(half.kind, "daily_write");
  EXPECT_EQ(half.created_at, clock_.Now());
  EXPECT_EQ(half.next_attempt_at, clock_.Now());
}

TEST_F(DailyOutboxTest, ClaimTakesTheMostOverdueJob) {
  // Each job gets its own user text, so the three are distinct jobs rather than duplicates.
  auto job = [&](std::string id, Time next, Time created) {
    DailyOutboxJob j = NewDailyOutboxJob(Turn("u " + id, "a"));
    j.job_id = id;
    j.next_attempt_at = next;
    j.created_at = created;
    ASSERT_TRUE(store_->Enqueue(ctx_, j));
  };
  // a is due at 10:00; b and c are both due at 9:00, and c was created earlier (8:00 against
  // 8:30).
  job("daily_a", Date(2024, 5, 1, 10), Date(2024, 5, 1, 7));
  job("daily_b", Date(2024, 5, 1, 9), Date(2024, 5, 1, 8, 30));
  job("daily_c", Date(2024, 5, 1, 9), Date(2024, 5, 1, 8));

  // At 8:59 no job is due yet, and the claim returns an empty optional, not an error.
  auto none = store_->ClaimDue(ctx_, Date(2024, 5, 1, 8, 59));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // At 9:30 b and c are both due; the tie on next_attempt_at goes to the earlier created_at, so c
  // is claimed.
  auto claimed = store_->ClaimDue(ctx_, Date(2024, 5, 1, 9, 30));
  ASSERT_TRUE(claimed && claimed->has_value());
  EXPECT_EQ((*claimed)->job_id, "daily_c");
  EXPECT_EQ((*claimed)->updated_at, Date(2024, 5, 1, 9, 30));
  // Claiming stamps updated_at with the claim time but does not count an attempt.
  EXPECT_EQ((*claimed)->attempts, 0);
  EXPECT_THAT(StatesOf("daily_c"), ElementsAre("inflight"));
  EXPECT_EQ(*DecodeDailyOutboxJob(ReadFile(JobFile(kOutboxInflight, "daily_c"))), **claimed);
}

TEST_F(DailyOutboxTest, RetryComesBackAfterItsDelay) {
  Enqueued(Turn("hello", "world"));
  DailyOutboxJob job = Claim();
  // A retry moves the job back to pending, counts one attempt, trims whitespace from the error and
  // sets the next attempt to now plus the delay.
  ASSERT_TRUE(
      store_->MarkRetry(ctx_, job, "  503 Service Unavailable \n", std::chrono::seconds(4)));
  EXPECT_THAT(StatesOf(job.job_id), ElementsAre("pending"));
  DailyOutboxJob stored = *DecodeDailyOutboxJob(ReadFile(JobFile(kOutboxPending, job.job_id)));
  EXPECT_EQ(stored.attempts, 1);
  EXPECT_EQ(stored.last_error, "503 Service Unavailable");
  EXPECT_EQ(stored.next_attempt_at, clock_.Now().Add(std::chrono::seconds(4)));

  // One millisecond short of the delay the job is not due; at exactly four seconds it is, so the
  // due time is inclusive.
  auto early = store_->ClaimDue(ctx_, clock_.Now().Add(std::chrono::milliseconds(3999)));
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  auto due = store_->ClaimDue(ctx_, clock_.Now().Add(std::chrono::seconds(4)));
  ASSERT_TRUE(due && due->has_value());
  EXPECT_EQ((*due)->attempts, 1);
}

TEST_F(DailyOutboxTest, DoneKeepsTheAnswerWhateverItsShape) {
  struct Case {
    const char* answer;
    const char* stored;  // ostrel_response as read back
    const char* in_file;
  };
  // An empty answer is left out of the file; a JSON answer is stored compact and written nested in
  // the pretty-printed file; plain text is stored as a JSON string.
  const std::vector<Case> cases = {
      {"", "", nullptr},
      {R"({"decisions": [{"memory_id": "m1"}]})", R"({"decisions":[{"memory_id":"m1"}]})",
       "  \"ostrel_response\": {\n    \"decisions\": [\n      {\n        \"memory_id\": \"m1\"\n"
       "      }\n    ]\n  }\n}\n"},
      {"accepted", R"("accepted")", "  \"ostrel_response\": \"accepted\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The answer is part of the user text so each case is a new job and not a duplicate of the
    // last.
    Enqueued(Turn(std::string("hello ") + c.answer, "world"));
    DailyOutboxJob job = Claim();
    // MarkDone clears an earlier error, as checked below.
    job.last_error = "earlier failure";
    clock_.Advance(std::chrono::seconds(2));
    ASSERT_TRUE(store_->MarkDone(ctx_, job, c.answer));
    EXPECT_THAT(StatesOf(job.job_id), ElementsAre("done"));
    const std::string text = ReadFile(JobFile(kOutboxDone, job.job_id));
    DailyOutboxJob stored = *DecodeDailyOutboxJob(text);
    EXPECT_EQ(stored.ostrel_response, c.stored);
    EXPECT_EQ(stored.last_error, "");
    EXPECT_EQ(stored.updated_at, clock_.Now());
    if (c.in_file == nullptr) {
      EXPECT_THAT(text, ::testing::Not(HasSubstr("ostrel_response")));
    } else {
      EXPECT_TRUE(text.ends_with(c.in_file)) << text;
    }
  }
}

TEST_F(DailyOutboxTest, DamagedFileIsSetAsideAndTheClaimGoesOn) {
  log::CaptureForTest logs;
  ASSERT_TRUE(store_->Init(ctx_));
  WriteFile(JobFile(kOutboxPending, "daily_broken"), "{not json");
  // A non-JSON file in the folder is neither claimed nor set aside.
  WriteFile(State(kOutboxPending) + "/notes.txt", "ignored");
  DailyOutboxJob good = Enqueued(Turn("hello", "world"));
  // Nanoseconds past the hour, so the quarantine name shows the store clock's full precision.
  clock_.Set(Date(2024, 5, 1, 8, 0, 0, 5));

  // The unreadable job does not stop the claim; the good job is still taken.
  EXPECT_EQ(Claim().job_id, good.job_id);
  const std::string moved =
      State(kOutboxPending) + "/.quarantine/daily_broken.20240501T080000.000000005Z.json";
  EXPECT_EQ(ReadFile(moved), "{not json");
  EXPECT_EQ(ModeOf(State(kOutboxPending) + "/.quarantine"), 0700u);
  // Only notes.txt stays in pending: the broken file has moved, and Files skips the .quarantine
  // folder.
  EXPECT_THAT(Files(State(kOutboxPending)), ElementsAre("notes.txt"));
  std::vector<log::Record> warned = logs.WithMessage("outbox job quarantined");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(*warned[0].Get("state"), "pending");
  EXPECT_EQ(*warned[0].Get("file"), "daily_broken.json");
  EXPECT_EQ(*warned[0].Get("quarantine"), moved);
  EXPECT_FALSE(warned[0].Get("error")->empty());

  // The quarantine folder and other files are not counted.
  auto counts = store_->Counts(ctx_);
  ASSERT_TRUE(counts);
  // The claimed job counts as inflight; the quarantined file and notes.txt count nowhere.
  EXPECT_EQ(*counts, (DailyOutboxCounts{.pending = 0, .inflight = 1}));
}

TEST_F(DailyOutboxTest, EnqueueRefusesWhenTheStoredCopyCannotBeRead) {
  DailyOutboxJob job = NewDailyOutboxJob(Turn("hello", "world"));
  // A matching id in done that cannot be decoded makes Enqueue return an error rather than write a
  // second copy in pending.
  WriteFile(JobFile(kOutboxDone, job.job_id), "{broken");
  auto q = store_->Enqueue(ctx_, job);
  ASSERT_FALSE(q);
  EXPECT_THAT(q.error().Message(), HasSubstr("decode outbox job"));
  EXPECT_FALSE(fs::exists(JobFile(kOutboxPending, job.job_id)));
}

// What a crash between writing a job's new copy and removing its old one leaves, and where
// the job stands once a store over the folder has started.
TEST_F(DailyOutboxTest, InitSettlesEveryJobInOneState) {
  // Each case places the job in inflight plus the listed copies, and names the one folder it must
  // end up in.
  struct Case {
    const char* name;
    std::vector<std::string_view> copies;  // besides inflight
    std::string_view settles_in;
  };
  const std::vector<Case> cases = {
      {"inflight alone", {}, kOutboxPending},
      {"pending and inflight", {kOutboxPending}, kOutboxPending},
      {"inflight and done", {kOutboxDone}, kOutboxDone},
      {"inflight and failed", {kOutboxFailed}, kOutboxFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DailyOutboxJob job = NewDailyOutboxJob(Turn("hello", "world"));
    // Two attempts mark the job as already tried; settling keeps the count.
    job.attempts = 2;
    DailyOutboxJob other = job;
    other.last_error = "the copy that stands";
    auto write = [&](std::string_view state, const DailyOutboxJob& j) {
      WriteFile(dir / (std::string(state) + "/" + j.job_id + ".json"), *EncodeDailyOutboxJob(j));
    };
    write(kOutboxInflight, job);
    for (std::string_view s : c.copies) write(s, other);
    // An atomic write cut off before its rename.
    WriteFile(dir / "pending/.daily_x.json.tmp-0123456789abcdef", "{\"job_id\":");

    // One minute later than the written times, so a reset of next_attempt_at and updated_at to now
    // is visible.
    clock_.Advance(std::chrono::minutes(1));
    auto store = NewDailyOutboxStore(dir.path(), &clock_);
    ASSERT_TRUE(store->Init(ctx_));
    for (const char* s : {"pending", "inflight", "done", "failed"}) {
      // Every other folder ends empty, and pending holds only the settled job when it settles
      // there, so the cut-off temporary file was removed too.
      EXPECT_EQ(Files(dir / s).size(), s == c.settles_in ? 1u : 0u) << s;
    }
    DailyOutboxJob stored = *DecodeDailyOutboxJob(
        ReadFile(dir / (std::string(c.settles_in) + "/" + job.job_id + ".json")));
    EXPECT_EQ(stored.attempts, 2);
    // An inflight copy alone goes back to pending, due now; when another copy exists, that copy
    // stands unchanged and the inflight one is dropped.
    if (c.copies.empty()) {
      EXPECT_EQ(stored.next_attempt_at, clock_.Now());
      EXPECT_EQ(stored.updated_at, clock_.Now());
    } else {
      EXPECT_EQ(stored, other);
    }
  }
}

TEST_F(DailyOutboxTest, RecoveryWaitsForTheSender) {
  ASSERT_TRUE(store_->Init(ctx_));
  Enqueued(Turn("hello", "world"));
  // A sender holds the folder and is sending the job: a second store leaves it where it is.
  auto lock = store_->TryLockSender(ctx_);
  ASSERT_TRUE(lock && lock->has_value());
  DailyOutboxJob job = Claim();
  auto second = NewDailyOutboxStore(dir_.path(), &clock_);
  ASSERT_TRUE(second->Init(ctx_));
  EXPECT_THAT(StatesOf(job.job_id), ElementsAre("inflight"));
  auto busy = second->TryLockSender(ctx_);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value());

  // Once it has stopped, the next sender takes the folder and the job goes back to pending.
  lock->reset();
  auto taken = second->TryLockSender(ctx_);
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_THAT(StatesOf(job.job_id), ElementsAre("pending"));
}

TEST_F(DailyOutboxTest, CleanupTrimsTheDoneFolder) {
  auto done_job = [&](int i, Time updated) {
    DailyOutboxJob j = NewDailyOutboxJob(Turn("hello " + std::to_string(i), "world"));
    j.updated_at = updated;
    WriteFile(JobFile(kOutboxDone, j.job_id), *EncodeDailyOutboxJob(j));
    return j.job_id;
  };
  ASSERT_TRUE(store_->Init(ctx_));
  std::vector<std::string> ids;  // oldest first
  // Updated at minutes 0 to 4 past 8:00; the clock then moves to 9:00.
  for (int i = 0; i < 5; ++i) ids.push_back(done_job(i, clock_.Now().Add(std::chrono::minutes(i))));
  clock_.Advance(std::chrono::hours(1));

  // Zero retention and a zero cap remove nothing.
  DailyOutboxCleanup none = store_->CleanupDone(ctx_, Duration(0), 0);
  EXPECT_TRUE(none.status);
  EXPECT_EQ(none.removed, 0);
  EXPECT_EQ(Files(State(kOutboxDone)).size(), 5u);

  // A cap of two removes the three oldest, ids[0] to ids[2].
  DailyOutboxCleanup most = store_->CleanupDone(ctx_, Duration(0), 2);
  EXPECT_TRUE(most.status);
  EXPECT_EQ(most.removed, 3);
  std::vector<std::string> left = {ids[3] + ".json", ids[4] + ".json"};
  // Job ids do not sort in age order, so the expected names are sorted like Files' output.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Files(State(kOutboxDone)), left);

  // Older than the retention: the job updated at minute 3 of the last hour goes.
  DailyOutboxCleanup old =
      store_->CleanupDone(ctx_, std::chrono::minutes(57) - std::chrono::seconds(1), 0);
  EXPECT_TRUE(old.status);
  EXPECT_EQ(old.removed, 1);
  EXPECT_THAT(Files(State(kOutboxDone)), ElementsAre(ids[4] + ".json"));
}

TEST_F(DailyOutboxTest, UnconfiguredStoresAndEndedContexts) {
  // A blank or all-whitespace root leaves the store unconfigured: Root is empty and every call
  // fails with the same message.
  for (std::string_view root : {"", "   "}) {
    auto blank = NewDailyOutboxStore(root, &clock_);
    EXPECT_EQ(blank->Root(), "");
    auto st = blank->Init(ctx_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "daily outbox store is not configured");
    auto q = blank->Enqueue(ctx_, NewDailyOutboxJob(Turn("a", "b")));
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().Message(), "daily outbox store is not configured");
  }
  // The root is normalized: "y/.." collapses and the trailing slash is dropped.
  EXPECT_EQ(NewDailyOutboxStore("/x/y/../z/")->Root(), "/x/z");

  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  const std::string fresh = dir_ / "fresh";
  auto store = NewDailyOutboxStore(fresh, &clock_);
  // With a cancelled context each call returns kCanceled, and the folder is never created.
  EXPECT_TRUE(Is(store->Init(ended).error(), kCanceled));
  EXPECT_TRUE(Is(store->Enqueue(ended, NewDailyOutboxJob(Turn("a", "b"))).error(), kCanceled));
  EXPECT_TRUE(Is(store->Counts(ended).error(), kCanceled));
  EXPECT_TRUE(Is(store->CleanupDone(ended, Duration(1), 1).status.error(), kCanceled));
  EXPECT_FALSE(fs::exists(fresh));

  // A folder that does not exist has no jobs.
  auto counts = store->Counts(ctx_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, DailyOutboxCounts{});
  auto pending = store->PendingJobs(ctx_);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
}

TEST_F(DailyOutboxTest, JobIdsNameFilesOfTheStateFolderOnly) {
  // Ids with a slash or a parent step are refused before any file is written.
  for (std::string id : {"../escape", "a/b", ".."}) {
    SCOPED_TRACE(id);
    DailyOutboxJob job = NewDailyOutboxJob(Turn("hello", "world"));
    job.job_id = id;
    auto q = store_->Enqueue(ctx_, job);
    ASSERT_FALSE(q);
    EXPECT_THAT(q.error().Message(), HasSubstr("invalid outbox job id"));
  }
  // No file was written outside the state folder.
  EXPECT_FALSE(fs::exists(dir_ / "escape.json"));
}

}  // namespace
}  // namespace orvello::longmemory
