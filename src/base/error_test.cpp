#include "base/error.h"

#include <gtest/gtest.h>

namespace orvello {
namespace {

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
};

inline constexpr Sentinel kBusy{"session is busy"};

TEST(ErrorTest, WrapKeepsCauseReachable) {
  Error base("disk full");
  Error wrapped = Wrap(Wrap(base, "write tape"), "append entry");
  EXPECT_EQ(wrapped.Message(), "append entry: write tape: disk full");
  EXPECT_TRUE(Is(wrapped, base));
  EXPECT_FALSE(Is(base, wrapped));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "write tape: disk full");
}

TEST(ErrorTest, SentinelsMatchThroughWrappingOnly) {
  Error err = Wrap(Error(kBusy), "send");
  EXPECT_TRUE(Is(err, kBusy));
  EXPECT_FALSE(Is(err, kCanceled));
  EXPECT_FALSE(Is(Error("session is busy"), kBusy));  // same text, other identity
  EXPECT_TRUE(Is(Wrap(Error(kCanceled), "x"), Error(kCanceled)));
  EXPECT_EQ(Error(kEndOfStream).Message(), "EOF");
}

TEST(ErrorTest, DetailFoundThroughTwoLevels) {
  Error err = Wrap(Wrap(Error("boom").WithDetail(std::make_shared<CodeDetail>(42)), "a"), "b");
  EXPECT_EQ(err.Message(), "b: a: boom");
  const auto* d = As<CodeDetail>(err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, 42);
  EXPECT_EQ(As<CodeDetail>(Error("plain")), nullptr);
}

TEST(ErrorTest, ResultHelpers) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("nope");
    return 3;
  };
  EXPECT_EQ(f(true).value(), 3);
  EXPECT_EQ(f(false).error().Message(), "nope");
  Status s = Fail(kCanceled);
  EXPECT_TRUE(Is(s.error(), kCanceled));
}

}  // namespace
}  // namespace orvello
