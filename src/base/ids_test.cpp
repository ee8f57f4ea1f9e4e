/*
 * Checks the identifier helpers by the shape of their output and by uniqueness over 1000 draws,
 * and checks that RandomInt64n stays in range under concurrent use from four threads.
 */
#include "base/ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvello {
namespace {

using ::testing::MatchesRegex;

TEST(IdsTest, RandomBytesAndHex) {
  auto bytes = RandomBytes(32);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 32u);
  // Two independent 32-byte draws match with negligible probability, so inequality is expected.
  EXPECT_NE(*bytes, *RandomBytes(32));
  EXPECT_EQ(RandomBytes(0).value(), "");

  auto hex = RandomHex(6);
  ASSERT_TRUE(hex.has_value());
  EXPECT_THAT(*hex, MatchesRegex("[0-9a-f]{12}"));
}

TEST(IdsTest, RandomIDsAreDistinctHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; i++) {
    const std::string id = NewRandomID();
    ASSERT_THAT(id, MatchesRegex("[0-9a-f]{16}"));
    seen.insert(id);
  }
  // Any repeated identifier would shrink the set below 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(IdsTest, UUIDsAreVersion4Canonical) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; i++) {
    const std::string id = NewUUID();
    ASSERT_THAT(
        id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(IdsTest, RandomInt64nStaysInRangeAcrossThreads) {
  EXPECT_EQ(RandomInt64n(0), 0);
  EXPECT_EQ(RandomInt64n(-5), 0);
  EXPECT_EQ(RandomInt64n(1), 0);

  std::vector<std::jthread> threads;
  // Each thread writes only its own set, so the sets need no locking.
  std::vector<std::set<int64_t>> seen(4);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 2000; i++) {
        const int64_t v = RandomInt64n(10);
        if (v < 0 || v >= 10) {
          // -1 marks an out-of-range draw without failing inside the thread.
          seen[t].insert(-1);
        } else {
          seen[t].insert(v);
        }
      }
    });
  }
  // Destroying the jthreads joins them, so every set is complete before the checks run.
  threads.clear();
  for (const auto& s : seen) {
    EXPECT_EQ(s.count(-1), 0u);
    EXPECT_EQ(s.size(), 10u);  // every value shows up in 2000 draws
  }
}

}  // namespace
}  // namespace orvello
