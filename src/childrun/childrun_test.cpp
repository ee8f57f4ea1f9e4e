/*
 * Checks the child-run records against fixed JSON texts in both directions, and checks that one
 * completion signal releases every waiter of a run handle. The golden table pins which fields are
 * always written and which are left out when empty. The decoding test covers unknown keys, nulls,
 * time-zone offsets and a type error. The handle test shares a signal between a handle and its
 * copy.
 */
#include "childrun/childrun.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvello::childrun {
namespace {

// Each case encodes one value and compares the exact text, so both key order and the omission of
// empty fields are fixed here.
TEST(ChildRunJsonTest, Goldens) {
  struct Case {
    std::string name;
    std::function<orvello::Result<std::string>()> encode;
    std::string want;
  };
  // The empty record shows which keys are always written: the ids, status, workspace and both
  // times, with a zero time as year 1. Worktree, branch, worktree_parent, sessions and error are
  // dropped when empty.
  const Case cases[] = {
      {"empty record", [] { return json::Encode(Record{}); },
       R"({"id":"","kind":"","parent_session_id":"","parent_turn_id":"","status":"",)"
       R"("workspace":"","started_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"},
      {"full record",
       [] {
         // Positional initialisation follows the field order of Record. The 500 in the second Date
         // comes out as .0000005 seconds, that is 500 nanoseconds.
         return json::Encode(Record{"run1",
                                    "team",
                                    "ps",
                                    "pt",
                                    "running",
                                    "/w",
                                    "/w/.wt/run1",
                                    "team/run1",
                                    "/w",
                                    {"s1", "s2"},
                                    Date(2025, 5, 6, 7, 8, 9),
                                    Date(2025, 5, 6, 7, 8, 9, 500),
                                    "boom"});
       },
       R"({"id":"run1","kind":"team","parent_session_id":"ps","parent_turn_id":"pt",)"
       R"("status":"running","workspace":"/w","worktree":"/w/.wt/run1","branch":"team/run1",)"
       R"("worktree_parent":"/w","sessions":["s1","s2"],"started_at":"2025-05-06T07:08:09Z",)"
       R"("updated_at":"2025-05-06T07:08:09.0000005Z","error":"boom"})"},
      {"bare result", [] { return json::Encode(Result{.status = "completed"}); },
       R"({"status":"completed"})"},
      {"result with details",
       [] {
         // Details holds raw JSON and is embedded as a value, with its spaces removed. The
         // following case shows that a details of "0" is still written, so only an empty string
         // leaves details out.
         return json::Encode(Result{"failed", "tests fail", "exit 1", R"({"changed": ["a.go"]})"});
       },
       R"({"status":"failed","summary":"tests fail","error":"exit 1","details":{"changed":["a.go"]}})"},
      {"result with zero details",
       [] { return json::Encode(Result{.status = "x", .details = "0"}); },
       R"({"status":"x","details":0})"},
      {"event", [] { return json::Encode(Event{.type = "phase"}); }, R"({"type":"phase"})"},
      {"event with note",
       [] {
         return json::Encode(Event{"phase", "review"});
       },
       R"({"type":"phase","note":"review"})"},
  };
  for (const auto& c : cases) {
    auto got = c.encode();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Decoding ignores the unknown key "x", accepts null for a list, and normalises a time-zone
// offset.
TEST(ChildRunJsonTest, Decoding) {
  auto rec = json::Decode<Record>(
      R"({"id":"r","sessions":null,"started_at":"2025-01-01T01:00:00+01:00","x":[1]})");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->id, "r");
  // 01:00 at +01:00 is midnight UTC, so it compares equal to Date(2025, 1, 1).
  EXPECT_EQ(rec->started_at, Date(2025, 1, 1));

  // A null details decodes to the empty string, so encoding the value again drops the key.
  auto res = json::Decode<Result>(R"({"status":"completed","details":null})");
  ASSERT_TRUE(res);
  EXPECT_EQ(*res, Result{.status = "completed"});
  EXPECT_EQ(json::Encode(*res).value(), R"({"status":"completed"})");

  // A string where a list is expected fails, and the message names the field and its type.
  auto bad = json::Decode<Record>(R"({"sessions":"s1"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal string into field sessions of type []string");
}

// Copying a Handle copies the shared_ptr, so the handle and its copy wait on one DoneSignal.
TEST(HandleTest, DoneReleasesEveryWaiter) {
  Handle h{.id = "run"};
  Handle copy = h;
  std::vector<std::jthread> waiters;
  std::atomic<int> released{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (copy.Done()->Wait(Background())) released++;
    });
  }
  // A 5 ms context shows that Wait returns false when the context ends before Set.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(5));
  EXPECT_FALSE(h.Done()->Wait(ctx));  // not done yet
  h.Done()->Set({});
  // Clearing the vector of jthreads joins every waiter, so released is read only after all three
  // have returned.
  waiters.clear();
  EXPECT_EQ(released.load(), 3);
  cancel();
}

}  // namespace
}  // namespace orvello::childrun
