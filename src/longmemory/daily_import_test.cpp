/*
 * Tests the import against a fake Ostrel server and a store in a temporary directory, writing the
 * DAILY file directly before each import. The fixture builds the store for namespace "default" and
 * makes a fixed fake clock the process clock, so the "now" fallback for event times is known.
 * Cases cover an empty file, refused entries with their reasons, the exact add body, the
 * event-time fallbacks, failures by error class, errors that stop the import from starting, and
 * cancellation partway through.
 */
#include "longmemory/daily_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "longmemory/ostrel_backend.h"
#include "longmemory/ostrel_errors.h"
#include "longmemory/store.h"
#include "longmemory/test_support.h"
#include "testing/fake_ostrel.h"

namespace orvello::longmemory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeOstrelServer;
using testing::FakeReply;
using testsupport::TempDir;
using testsupport::WriteFile;

// One line of the DAILY file; fields override the defaults of an active DAILY entry.
std::string Line(nlohmann::json fields) {
  // The defaults form an entry that passes every check, with event_at in a +02:00 zone so the
  // tests can see the offset kept.
  nlohmann::json e = {{"id", "d1"},
                      {"namespace", "default"},
                      {"kind", "daily"},
                      {"text", "shipped the release"},
                      {"event_at", "2024-05-01T10:00:00+02:00"},
                      {"created_at", "2024-05-01T08:00:00Z"},
                      {"updated_at", "2024-05-01T08:00:00Z"},
                      {"importance", 6},
                      {"confidence", 0.7},
                      {"status", "active"},
                      {"last_recalled_at", "0001-01-01T00:00:00Z"}};
  // update replaces top-level keys only, so passing {"id", "  "} changes just the id.
  e.update(fields);
  return e.dump() + "\n";
}

// A body that does not parse records a test failure and yields null JSON, so the comparison after
// it fails rather than crashing.
nlohmann::json Body(const testing::RecordedRequest& r) {
  Result<nlohmann::json> v = json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : nlohmann::json();
}

class DailyImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<Store>(dir_ / "memory", "default", &clock_);
    ASSERT_TRUE(store_->Init(ctx_));
    OstrelHTTPDailyBackendConfig cfg;
    cfg.endpoint = fake_.Endpoint();
    cfg.allow_local_endpoints = true;
    auto b = NewOstrelHTTPDailyBackend(cfg);
    ASSERT_TRUE(b) << b.error().Message();
    backend_ = *b;
  }
  // The path the store reads for its DAILY file under the temporary directory.
  void File(const std::string& content) { WriteFile(dir_ / "memory/daily/memories.jsonl", content); }
  DailyImportResult Import() {
    DailyImportOutcome out = ImportStoreDailyToOstrel(ctx_, store_, backend_);
    EXPECT_FALSE(out.error) << out.error->Message();
    return out.result;
  }

  ContextPtr ctx_ = Background();
  TempDir dir_;
  FakeClock clock_{Date(2024, 6, 1)};
  // Declared after clock_, which it takes, so the clock exists first; it makes Now() answer the
  // fake time.
  ScopedProcessClock process_clock_{clock_};
  FakeOstrelServer fake_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<OstrelHTTPDailyBackend> backend_;
};

// The counts appear at zero while every empty list is omitted, and nothing is sent.
TEST_F(DailyImportTest, EmptyFile) {
  File("");
  DailyImportResult r = Import();
  EXPECT_EQ(r.scanned, 0);
  EXPECT_EQ(r.imported + r.skipped + r.failed, 0);
  auto text = json::Encode(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"scanned":0,"imported":0,"skipped":0,"failed":0})");
  EXPECT_EQ(fake_.Requests().size(), 0u);
}

TEST_F(DailyImportTest, ChecksSkipWithReasons) {
  // Seven lines: the other namespace's entry and the broken seventh line never reach the loop,
  // which is why only five are scanned.
  File(Line({{"id", "  "}}) + Line({{"id", "d2"}, {"status", "deleted"}}) +
       Line({{"id", "d3"}, {"kind", "user"}}) +
       Line({{"id", "d4"}, {"text", "my password=hunter2"}}) +
       Line({{"id", "o1"}, {"namespace", "other"}}) +
       Line({{"id", " d5 "}, {"kind", ""}, {"status", ""}}) + "{broken\n");
  DailyImportResult r = Import();
  EXPECT_EQ(r.scanned, 5);
  EXPECT_EQ(r.skipped, 4);
  EXPECT_EQ(r.imported, 1);
  EXPECT_EQ(r.failed, 0);
  EXPECT_THAT(r.skipped_ids, ElementsAre("<missing-id>", "d2", "d3", "d4"));
  EXPECT_THAT(r.imported_ids, ElementsAre("d5"));
  // The store's warning for the broken line comes first, then one "<id>: <reason>" per skip in
  // file order.
  ASSERT_EQ(r.diagnostics.size(), 5u);
  EXPECT_THAT(r.diagnostics[0], ::testing::StartsWith("line 7: "));
  EXPECT_THAT(std::vector<std::string>(r.diagnostics.begin() + 1, r.diagnostics.end()),
              ElementsAre("<missing-id>: missing id", "d2: status is deleted",
                          "d3: not a daily entry", "d4: memory text is unsafe"));
  std::vector<testing::FakeOstrelAdd> adds = fake_.Adds();
  ASSERT_EQ(adds.size(), 1u);  // neither the refused entries nor the other namespace
  EXPECT_EQ(adds[0].idempotency_key, "orvello:daily-import:d5");
  nlohmann::json meta = nlohmann::json::parse(adds[0].body)["source_metadata"];
  EXPECT_EQ(meta["old_status"], "active");
  EXPECT_EQ(meta["old_memory_id"], "d5");
  // The refused d4 text never leaves the machine.
  EXPECT_EQ(adds[0].body.find("password"), std::string::npos);

  // A direct backend call with a non-daily kind is refused with the misconfigured class, its
  // message prefixed by the backend's wording.
  auto refused = backend_->ImportDailyEntry(ctx_, Entry{.id = "x", .kind = "soul", .text = "t"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrOstrelMisconfigured));
  EXPECT_EQ(refused.error().Message(),
            "ostrel memory backend is misconfigured: skip daily import: not a daily entry");
}

TEST_F(DailyImportTest, AddBodyGolden) {
  // importance 0, confidence 0 and blank status exercise the defaults, and the missing
  // source_session_id makes the session fall back.
  File(Line({{"id", "daily_20240501_x"},
             {"importance", 0},
             {"confidence", 0},
             {"status", ""},
             {"tags", {"release"}},
             {"source_turn_id", "t7"},
             {"replaced_by", "d9"},
             {"recall_count", 2}}));
  DailyImportResult r = Import();
  ASSERT_EQ(r.imported, 1);
  std::vector<testing::RecordedRequest> reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Parsed JSON is compared, so the key order of the body does not matter.
  EXPECT_EQ(Body(reqs[0]), nlohmann::json::parse(R"({
    "tenant_id":"tenant_local","user_id":"orvello_desktop_user","agent_id":"orvello-desktop",
    "messages":["shipped the release"],"event_type":"message","domain":"coding",
    "risk_level":"low","scenario_id":"orvello-local-daily-import",
    "idempotency_key":"orvello:daily-import:daily_20240501_x",
    "source_metadata":{
      "orvello_job_id":"daily_import_33135ab54f7de3bf","session_id":"orvello-local-daily-import",
      "turn_id":"t7","channel":"migration","workspace":"","candidate_count":1,
      "created_at":"2024-05-01T08:00:00Z",
      "orvello_imported":true,"orvello_import_source":"local_daily_jsonl",
      "old_memory_id":"daily_20240501_x","old_namespace":"default","old_status":"active",
      "old_importance":5,"old_confidence":0.8,"old_tags":["release"],"old_entities":null,
      "old_created_at":"2024-05-01T08:00:00Z","old_updated_at":"2024-05-01T08:00:00Z",
      "old_event_at":"2024-05-01T10:00:00+02:00","old_source_session_id":"",
      "old_source_turn_id":"t7","old_replaced_by":"d9","old_replaces":null,
      "old_recall_count":2,"old_last_recalled_at":"0001-01-01T00:00:00Z",
      "import_idempotency_key":"orvello:daily-import:daily_20240501_x"}})"));

  // Builds the job locally to check fields that the request body does not carry.
  Result<std::vector<Entry>> entries = [&]() -> Result<std::vector<Entry>> {
    DailyLoad l = store_->LoadDaily(ctx_);
    return l.entries;
  }();
  DailyImportEntryCheck check = NormalizeDailyImportEntry((*entries)[0]);
  ASSERT_TRUE(check.accepted);
  DailyOutboxJob job = NewDailyImportJob(check.entry);
  EXPECT_EQ(job.kind, "daily_import");
  EXPECT_EQ(job.schema_version, "orvello.daily_outbox.v1");
  ASSERT_EQ(job.candidates.size(), 1u);
  EXPECT_EQ(job.candidates[0].importance, 5);
  EXPECT_EQ(job.candidates[0].confidence, 0.8);
  EXPECT_EQ(job.candidates[0].source, "local_daily_import");
  EXPECT_EQ(job.candidates[0].source_session_id, "");  // the fallback is the job's only
  EXPECT_EQ(FormatRFC3339Nano(job.candidates[0].event_at), "2024-05-01T10:00:00+02:00");
  // The event time 10:00+02:00 is 08:00 UTC, which becomes created_at.
  EXPECT_EQ(job.created_at, Date(2024, 5, 1, 8, 0, 0));
}

// Without event_at the created time is used; once that is zeroed too, the fake clock's time is
// used.
TEST_F(DailyImportTest, EventTimeFallsBackToCreationThenNow) {
  Entry e{.id = "d1", .namespace_ = "default", .kind = "daily", .text = "x"};
  e.created_at = Date(2024, 3, 1);
  EXPECT_EQ(NewDailyImportJob(e).created_at, Date(2024, 3, 1));
  e.created_at = Time();
  EXPECT_EQ(NewDailyImportJob(e).created_at, Date(2024, 6, 1));
  e.source_session_id = "  s9 ";
  EXPECT_EQ(NewDailyImportJob(e).session_id, "s9");
}

// Each case gets a new fake server with faults queued for its first requests; a request past them,
// like the third in the 503 case, succeeds.
TEST_F(DailyImportTest, FailuresByClass) {
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;  // for the first requests, in order
    int64_t scanned, imported, failed;
    std::vector<std::string> texts;
    size_t requests;
  } cases[] = {
      {"401 ends the import", {FakeReply::Text(401, "no")}, 1, 0, 1,
       {"Ostrel rejected the token. Check ostrel_token or ostrel_token_file."}, 1},
      {"422 ends the import", {FakeReply::Text(422, "bad")}, 1, 0, 1,
       {"Ostrel import request is misconfigured."}, 1},
      {"503 fails one entry", {FakeReply::Json(200, "{}"), FakeReply::Text(503, "busy")}, 3, 2, 1,
       {"Ostrel request failed and can be retried."}, 3},
  };
  // The import only reads the file, so every case sees the same three entries.
  File(Line({{"id", "d1"}}) + Line({{"id", "d2"}, {"text", "two"}}) +
       Line({{"id", "d3"}, {"text", "three"}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOstrelServer fake;
    for (const FakeReply& reply : c.replies) fake.Fault("POST", "/v1/memories/add", reply);
    auto b = NewOstrelHTTPDailyBackend(
        {.endpoint = fake.Endpoint(), .token = "tok", .allow_local_endpoints = true});
    ASSERT_TRUE(b);
    // A 401 or 422 stops after the first entry with no error, while a 503 fails only the second
    // entry and the third is still sent.
    DailyImportOutcome out = ImportStoreDailyToOstrel(ctx_, store_, *b);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.result.scanned, c.scanned);
    EXPECT_EQ(out.result.imported, c.imported);
    EXPECT_EQ(out.result.failed, c.failed);
    std::vector<std::string> texts;
    for (const DailyImportFailure& f : out.result.failures) texts.push_back(f.error);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(fake.Requests().size(), c.requests);
  }
  // An error of no known class gets the generic text, never its own message.
  EXPECT_EQ(SanitizeImportError(Error("secret detail")), "daily import failed.");
}

TEST_F(DailyImportTest, CannotStart) {
  auto [cancelled, cancel] = WithCancel(Background());
  cancel();
  struct Case {
    std::string name;
    ContextPtr ctx;
    std::shared_ptr<Store> store;
    std::shared_ptr<OstrelHTTPDailyBackend> backend;
    std::string error;
  } cases[] = {
      {"cancelled", cancelled, store_, backend_, "context canceled"},
      {"no store", ctx_, nullptr, backend_, "long memory store is not configured"},
      {"no backend", ctx_, store_, nullptr, "ostrel daily backend is not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DailyImportOutcome out = ImportStoreDailyToOstrel(c.ctx, c.store, c.backend);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->Message(), c.error);
    EXPECT_EQ(out.result.scanned, 0);
  }
  // The service-level entry point answers its own error for a null service.
  DailyImportOutcome none = ImportLocalDailyToOstrel(nullptr, ctx_);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->Message(), "long memory service is not configured");
}

TEST_F(DailyImportTest, CancellationKeepsTheCountsSoFar) {
  File(Line({{"id", "d1"}}) + Line({{"id", "d2"}, {"text", "two"}}) +
       Line({{"id", "d3"}, {"text", "three"}}));
  auto [ctx, cancel] = WithCancel(Background());
  // The handler cancels while the first request is in flight and still replies, so the loop's next
  // check sees the cancellation.
  fake_.Server().Route("POST", "/v1/memories/add", [cancel](const testing::RecordedRequest&) {
    cancel();  // the user gives up while the first entry is on its way
    return FakeReply::Json(200, "{}");
  });
  DailyImportOutcome out = ImportStoreDailyToOstrel(ctx, store_, backend_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Message(), "context canceled");
  EXPECT_EQ(out.result.scanned, 1);
  // Either outcome of that first request is accepted; what matters is that it is counted and no
  // second request is made.
  EXPECT_EQ(out.result.imported + out.result.failed, 1);
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

}  // namespace
}  // namespace orvello::longmemory
