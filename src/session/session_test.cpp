#include "session/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/hash.h"

namespace orvello::session {
namespace {

TEST(SessionIDTest, DigestOfCleanedWorkspaceChannelAndChat) {
  EXPECT_EQ(ID("/srv/repo", "desktop", "abc"), "716d2e732462ae86");
  // The same folder written differently names the same session.
  EXPECT_EQ(ID("/srv//repo/./sub/../", "desktop", "abc"), "716d2e732462ae86");
  // Each part counts, and letter case is kept.
  EXPECT_NE(ID("/srv/Repo", "desktop", "abc"), ID("/srv/repo", "desktop", "abc"));
  EXPECT_NE(ID("/srv/repo", "wechat", "abc"), ID("/srv/repo", "desktop", "abc"));
  // The separator keeps "a"+"bc" apart from "ab"+"c".
  EXPECT_NE(ID("/srv/repo", "a", "bc"), ID("/srv/repo", "ab", "c"));
}

TEST(SessionIDTest, RelativeAndEmptyWorkspacesStandForTheCurrentFolder) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  std::string cwd = buf;
  EXPECT_EQ(ID("", "desktop", "abc"), ID(cwd, "desktop", "abc"));
  EXPECT_EQ(ID("sub/..", "desktop", "abc"), ID(cwd, "desktop", "abc"));
  EXPECT_EQ(ID("proj", "desktop", "abc"), ID(cwd + "/proj", "desktop", "abc"));
  EXPECT_EQ(ID("/x", "c", "z"), Md5Hex("/x\x1f"
                                       "c\x1f"
                                       "z")
                                    .substr(0, 16));
}

}  // namespace
}  // namespace orvello::session
