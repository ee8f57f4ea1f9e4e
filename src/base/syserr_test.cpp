/*
 * Checks the texts PathError and LinkError build from an errno, the fallback for an unknown code,
 * and that the errno stays reachable through a wrapping error.
 */
#include "base/syserr.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvello {
namespace {

TEST(PathErrorTest, TextsAndErrno) {
  EXPECT_EQ(PathError("open", "/x/y", EACCES).Message(), "open /x/y: permission denied");
  EXPECT_EQ(PathError("read", "/x", EISDIR).Message(), "read /x: is a directory");
  EXPECT_EQ(PathError("mkdir", "/x", ELOOP).Message(),
            "mkdir /x: too many levels of symbolic links");
  EXPECT_EQ(LinkError("rename", "/a.tmp", "/a", EXDEV).Message(),
            "rename /a.tmp /a: invalid cross-device link");
  EXPECT_EQ(ErrnoText(99999), "errno 99999");

  // Wrap adds outer context, yet IsNotExist still finds the ENOENT of the inner cause.
  Error wrapped = Wrap(PathError("open", "/x", ENOENT), "storage: write tmp /y");
  EXPECT_TRUE(IsNotExist(wrapped));
  EXPECT_FALSE(IsNotExist(PathError("open", "/x", EACCES)));
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
}

}  // namespace
}  // namespace orvello
