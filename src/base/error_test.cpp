/*
 * Checks error chains built with Wrap and WithDetail: the composed messages, whether causes stay
 * reachable, sentinel matching by identity rather than text, lookup of details through As, and the
 * Result and Fail helpers. CodeDetail is a minimal detail carrying an int, used to tell the levels
 * apart.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // Is only walks down from err through its causes, so a cause never matches its wrapper.
  EXPECT_FALSE(Is(base, wrapped));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "write tape: disk full");
}

TEST(ErrorTest, SentinelsMatchThroughWrappingOnly) {
  Error err = Wrap(Error(kBusy), "send");
  EXPECT_TRUE(Is(err, kBusy));
  EXPECT_FALSE(Is(err, kCanceled));
  EXPECT_FALSE(Is(Error("session is busy"), kBusy));  // same text, other identity
  // Two separate Error(kCanceled) values share no Rep; they match through their common identity.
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

TEST(ErrorTest, AttachingADetailAddsNoLayer) {
  // Five wraps with a detail at each level: the chain holds exactly the five texts.
  Error err = Error("disk full").WithDetail(std::make_shared<CodeDetail>(0));
  // Each pass makes a new layer with Wrap and then gives it a detail in place, because the fresh
  // layer has none yet; that leaves five layers carrying details 0 to 4.
  for (int level = 1; level < 5; ++level) {
    err =
        Wrap(err, "step " + std::to_string(level)).WithDetail(std::make_shared<CodeDetail>(level));
  }
  const std::vector<std::string> want = {
      "step 4: step 3: step 2: step 1: disk full", "step 3: step 2: step 1: disk full",
      "step 2: step 1: disk full", "step 1: disk full", "disk full"};
  std::vector<std::string> texts;
  // level counts down from 4 as the walk goes from the outermost layer inward.
  int level = 4;
  for (const Error* e = &err; e != nullptr; e = e->Cause(), --level) {
    texts.push_back(e->Message());
    const auto* d = dynamic_cast<const CodeDetail*>(e->Detail());
    ASSERT_NE(d, nullptr) << e->Message();
    EXPECT_EQ(d->code, level);
  }
  EXPECT_EQ(texts, want);
  // As answers the first match along the chain, which is the outermost detail.
  EXPECT_EQ(As<CodeDetail>(err)->code, 4);

  // A sentinel keeps its identity at its own level.
  Error canceled = Error(kCanceled).WithDetail(std::make_shared<CodeDetail>(7));
  EXPECT_EQ(canceled.Identity(), &kCanceled);
  EXPECT_EQ(canceled.Cause(), nullptr);
  EXPECT_TRUE(Is(Wrap(canceled, "read"), kCanceled));
  EXPECT_EQ(As<CodeDetail>(canceled)->code, 7);
}

TEST(ErrorTest, ASecondDetailKeepsTheFirst) {
  struct Other : ErrorDetail {};
  // The second WithDetail meets a level that already has a detail, so it adds a layer with the
  // same text; As<Other> finds the outer layer and As<CodeDetail> the inner.
  Error err = Error("boom")
                  .WithDetail(std::make_shared<CodeDetail>(1))
                  .WithDetail(std::make_shared<Other>());
  EXPECT_EQ(err.Message(), "boom");
  EXPECT_NE(As<Other>(err), nullptr);
  ASSERT_NE(As<CodeDetail>(err), nullptr);
  EXPECT_EQ(As<CodeDetail>(err)->code, 1);
}

TEST(ErrorTest, ResultHelpers) {
  auto f = [](bool ok) -> Result<int> {
    // Fail(const char*) yields a std::unexpected, which Result accepts through its inherited
    // constructors.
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
