/*
 * Tests the rule-based extraction of memory candidates from one chat turn and the service path
 * that writes them. ExtractCandidates is checked as a pure function, first with one message per
 * rule and then with a message that trips four rules. The ExtractTest fixture then drives
 * Service::ExtractAndWrite against the fixture store. It checks which candidates get written and
 * in what order, how a correction supersedes earlier entries, which inputs and switches write
 * nothing, and how a failing daily backend is reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "longmemory/service.h"
#include "longmemory/service_test_support.h"

namespace orvello::longmemory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed instant, so the event_at of every candidate can be compared exactly with ZonedTime{kNow,
// 0}.
const Time kNow = Date(2024, 5, 1, 8);

// Daily backend whose recall finds nothing and whose write records each request before failing, so
// a test can see what reached the backend and how the service reports the failure.
class FailingWrites final : public DailyBackend {
 public:
  Result<std::optional<ContextBlock>> RecallDaily(const ContextPtr&,
                                                  const ContextRequest&) override {
    return std::optional<ContextBlock>();
  }
  Result<std::vector<WriteResult>> WriteDaily(const ContextPtr&,
                                              const DailyWriteRequest& r) override {
    requests.push_back(r);
    return Fail("ostrel outbox is full");
  }
  std::vector<DailyWriteRequest> requests;
};

// Reduces candidates to their texts, keeping their order, so a whole rule result compares in one
// EXPECT_EQ.
std::vector<std::string> Texts(const std::vector<WriteRequest>& rs) {
  std::vector<std::string> out;
  for (const WriteRequest& r : rs) out.push_back(r.text);
  return out;
}

// The table pins exact output. Matching ignores case ("NOT", "IT IS") and finds trigger words
// inside other words ("cannot" trips the correction rule, "stackoverflow" the stack rule).
// Surrounding spaces are trimmed from the quoted message, and a message matching no rule, or only
// spaces, gives no candidate.
TEST(ExtractCandidatesTest, Rules) {
  struct Case {
    std::string message;
    std::vector<std::string> want;  // candidate texts in rule order
  } cases[] = {
      {"不是周一，而是周二", {"用户纠正了一个先前事实：不是 周一，而是 周二。"}},
      {"不是A而是B", {"用户纠正了一个先前事实：不是 A而，而是 B。"}},
      {"cannot do this, it is hard", {"用户纠正了一个先前事实：不是 do this，而是 hard。"}},
      {"It's NOT tuesday, IT IS wednesday.",
       {"用户纠正了一个先前事实：不是 tuesday，而是 wednesday。"}},
      {"  I PREFER short answers ", {"用户表达了回答/协作偏好：I PREFER short answers"}},
      {"我不喜欢长回答", {"用户表达了回答/协作偏好：我不喜欢长回答"}},
      {"i don't like emojis", {"用户表达了回答/协作偏好：i don't like emojis"}},
      {"这个bug还没修", {"用户提到一个未完成事项：这个bug还没修"}},
      {"the crash is Not Solved", {"用户提到一个未完成事项：the crash is Not Solved"}},
      {"I read stackoverflow", {"用户提到工作技术栈相关信息：I read stackoverflow"}},
      {"我们的技术栈是Go", {"用户提到工作技术栈相关信息：我们的技术栈是Go"}},
      {"not here", {}},  // nothing after "是"/"it is"
      {"   ", {}},
      {"hello there", {}},
  };
  for (const Case& tc : cases) {
    // Labels any failing expectation with the message that produced it.
    SCOPED_TRACE(tc.message);
    EXPECT_EQ(Texts(ExtractCandidates(kNow, {.user_content = tc.message})), tc.want);
  }

  std::vector<WriteRequest> all = ExtractCandidates(
      kNow, {.user_content = "不是周一，而是周二。我喜欢简洁，这个还没解决，技术栈是Go",
             .assistant_content = "I prefer nothing",
             .session_id = "s1",
             .turn_id = "t1"});
  ASSERT_EQ(all.size(), 4u);
  // Per rule: corrections and open loops go to daily, preferences to soul, and stack facts to
  // user, each with its own importance, confidence and tags.
  struct Want {
    std::string kind;
    int importance;
    double confidence;
    std::vector<std::string> tags;
  } want[] = {{"daily", 9, 0.9, {"correction"}},
              {"soul", 8, 0.85, {"preference"}},
              {"daily", 7, 0.8, {"open-loop"}},
              {"user", 6, 0.8, {"work", "stack"}}};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].kind, want[i].kind);
    EXPECT_EQ(all[i].importance, want[i].importance);
    EXPECT_EQ(all[i].confidence, want[i].confidence);
    EXPECT_EQ(all[i].tags, want[i].tags);
    EXPECT_EQ(all[i].source, "user");
    EXPECT_EQ(all[i].source_session_id, "s1");
    EXPECT_EQ(all[i].source_turn_id, "t1");
    EXPECT_EQ(all[i].event_at, (ZonedTime{kNow, 0}));
    EXPECT_THAT(all[i].entities, IsEmpty());
    EXPECT_THAT(all[i].replaces, IsEmpty());
  }
  // HasStringTag trims and folds case before comparing, yet still needs the whole tag to match, so
  // "corrections" does not count as "correction".
  EXPECT_TRUE(HasStringTag({" Correction "}, "correction "));
  EXPECT_FALSE(HasStringTag({"corrections"}, "correction"));
}

// Runs ExtractAndWrite for session s1, turn t1 at kNow, using the fixture's context.
class ExtractTest : public testsupport::ServiceFixture {
 protected:
  ExtractOutcome Extract(const std::shared_ptr<Service>& svc, std::string text) {
    return svc->ExtractAndWrite(
        ctx_, {.user_content = std::move(text), .session_id = "s1", .turn_id = "t1", .now = kNow});
  }
};

// Of the four candidates only two are written, the soul preference before the daily correction.
// The stack fact never reaches the user profile, and only one daily entry exists.
TEST_F(ExtractTest, FirstTwoRulesAreWrittenProfileFirst) {
  auto svc = Make(Enabled());
  ExtractOutcome got = Extract(svc, "不是周一，而是周二。我喜欢简洁，这个还没解决，技术栈是Go");
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.results.size(), 2u);
  const Entry& soul = got.results[0].entry;
  const Entry& correction = got.results[1].entry;
  EXPECT_EQ(soul.kind, "soul");
  EXPECT_EQ(soul.text,
            "用户表达了回答/协作偏好：不是周一，而是周二。我喜欢简洁，这个还没解决，技术栈是Go");
  EXPECT_EQ(correction.kind, "daily");
  EXPECT_EQ(correction.text, "用户纠正了一个先前事实：不是 周一，而是 周二。");
  EXPECT_EQ(correction.source_session_id, "s1");
  EXPECT_EQ(Daily().size(), 1u);
  EXPECT_EQ(store_->ReadProfile(ctx_, "user")->find("技术栈"), std::string::npos);
  // The profile entry of the same turn holds the corrected words, so the correction
  // supersedes it and it leaves its file again.
  EXPECT_THAT(correction.replaces, ElementsAre(soul.id));
  EXPECT_EQ(store_->ReadProfile(ctx_, "soul")->find(soul.id), std::string::npos);
}

// Two entries mentioning 周一, one daily and one user, plus one that does not; only the first two
// may be superseded.
TEST_F(ExtractTest, ACorrectionSupersedesWhatItCorrects) {
  const Entry meeting = MustWrite({.kind = "daily", .text = "团队周会在周一上午"});
  const Entry gym = MustWrite({.kind = "user", .text = "每周一去健身房"});
  const Entry unrelated = MustWrite({.kind = "daily", .text = "喜欢喝茶"});
  auto svc = Make(Enabled());
  ExtractOutcome got = Extract(svc, "不是周一，而是周二");
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.results.size(), 1u);
  const Entry& correction = got.results[0].entry;
  EXPECT_THAT(correction.replaces, ::testing::UnorderedElementsAre(meeting.id, gym.id));
  EXPECT_THAT(got.results[0].replaced, ::testing::UnorderedElementsAre(meeting.id, gym.id));
  // The superseded daily entry stays listed as invalid, with replaced_by pointing at the
  // correction; the unrelated one and the correction itself stay active.
  for (const Entry& e : Daily()) {
    if (e.id == meeting.id) {
      EXPECT_EQ(e.status, "invalid");
      EXPECT_EQ(e.replaced_by, correction.id);
    } else {
      EXPECT_EQ(e.status, "active") << e.text;
    }
  }
  // The USER line leaves its file.
  EXPECT_EQ(store_->ReadProfile(ctx_, "user")->find("健身房"), std::string::npos);
  (void)unrelated;

  // A correction whose old words stand nowhere supersedes nothing.
  got = Extract(svc, "不是周三，而是周四");
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_THAT(got.results[0].entry.replaces, IsEmpty());
}

TEST_F(ExtractTest, RefusedTextsAndSwitches) {
  auto svc = Make(Enabled());
  // A secret in the message: the store refuses every candidate; no error.
  ExtractOutcome got = Extract(svc, "I prefer this, my password = hunter2hunter2 还没 stack");
  EXPECT_FALSE(got.error);
  EXPECT_THAT(got.results, IsEmpty());
  EXPECT_THAT(Daily(), IsEmpty());

  // Each switch alone, enabled off or auto_write off, turns extraction into a no-op that reports
  // no error.
  for (auto change :
       {+[](Config& c) { c.enabled = false; }, +[](Config& c) { c.auto_write = false; }}) {
    Config c = Enabled();
    change(c);
    got = Extract(Make(c), "I prefer short answers");
    EXPECT_FALSE(got.error);
    EXPECT_THAT(got.results, IsEmpty());
  }
  // A service built without a store writes nothing, and its preference never shows up in the
  // fixture's soul profile.
  EXPECT_THAT(Extract(NewService(nullptr, Enabled()), "I prefer tea").results, IsEmpty());
  EXPECT_THAT(Extract(svc, "   ").results, IsEmpty());
  EXPECT_EQ(store_->ReadProfile(ctx_, "soul")->find("tea"), std::string::npos);
}

// With three writes allowed, the open-loop candidate goes to the replaced daily backend, which
// fails. The error is returned, while the soul and user entries already written stay in the
// results.
TEST_F(ExtractTest, AFailingDailyBackendKeepsTheProfileEntries) {
  Config c = Enabled();
  c.auto_write_max_per_turn = 3;
  auto svc = Make(c);
  auto backend = std::make_shared<FailingWrites>();
  svc->SetDailyBackend(backend);
  ExtractOutcome got =
      svc->ExtractAndWrite(ctx_, {.user_content = "我喜欢简洁，这个还没解决，技术栈是Go",
                                  .session_id = "s1"});  // Now left zero
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Message(), "ostrel outbox is full");
  ASSERT_EQ(got.results.size(), 2u);  // the SOUL and USER entries, written
  EXPECT_EQ(got.results[0].entry.kind, "soul");
  EXPECT_EQ(got.results[1].entry.kind, "user");
  ASSERT_EQ(backend->requests.size(), 1u);
  const DailyWriteRequest& r = backend->requests[0];
  EXPECT_EQ(r.session_id, "s1");
  EXPECT_TRUE(r.now.IsZero());  // as received
  ASSERT_EQ(r.candidates.size(), 1u);
  EXPECT_EQ(r.candidates[0].text, "用户提到一个未完成事项：我喜欢简洁，这个还没解决，技术栈是Go");
  // Although the request's now stays zero, the candidate's event time is filled from the fixture
  // clock.
  EXPECT_EQ(r.candidates[0].event_at, (ZonedTime{clock_.Now(), 0}));
  // The store's own daily list stays empty because daily writes went to the backend.
  EXPECT_THAT(Daily(), IsEmpty());
}

}  // namespace
}  // namespace orvello::longmemory
