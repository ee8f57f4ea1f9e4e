/*
 * A golden test that pins the exact JSON text of both git records, including escaping.
 */
#include "desktop/views/git_changes.h"

#include <gtest/gtest.h>

namespace orvello::desktop::views {
namespace {

TEST(GitChangesViewTest, Golden) {
  auto change = json::Encode(GitChange{.path = "a -> \"b\".txt", .status = "??"});
  ASSERT_TRUE(change);
  EXPECT_EQ(*change, R"({"path":"a -\u003e \"b\".txt","status":"??"})");

  auto diff = json::Encode(
      GitFileDiff{.path = "src/a.go", .status = "", .old_content = "x\n", .new_content = ""});
  ASSERT_TRUE(diff);
  // Empty status and new_content still appear as "" rather than being left out.
  EXPECT_EQ(*diff, R"({"path":"src/a.go","status":"","old_content":"x\n","new_content":""})");
}

}  // namespace
}  // namespace orvello::desktop::views
