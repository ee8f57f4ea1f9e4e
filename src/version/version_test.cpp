#include "version/version.h"

#include <gtest/gtest.h>

namespace orvello::version {
namespace {

// One test: the version is process state, so the steps run in this order.
TEST(VersionTest, DevUntilSetAndEmptyNeverReplaces) {
  EXPECT_EQ(Get(), "dev");
  Set("");
  EXPECT_EQ(Get(), "dev");
  Set("1.4.2");
  EXPECT_EQ(Get(), "1.4.2");
  Set("");
  EXPECT_EQ(Get(), "1.4.2");
  Set("1.5.0");
  EXPECT_EQ(Get(), "1.5.0");
}

}  // namespace
}  // namespace orvello::version
