/*
 * Tests that NeedsConfirmation matches only exact class texts, and that assessments survive
 * encoding and decoding unchanged.
 */
#include "tools/permission.h"

#include <gtest/gtest.h>

#include <string>

namespace orvello::tools {
namespace {

// Classes that differ only in case or in surrounding spaces must not match; the brackets in the
// message make stray spaces visible.
TEST(PermissionTest, NeedsConfirmationIsExact) {
  struct Case {
    std::string_view cls;
    bool want;
  };
  const Case cases[] = {
      {"destructive", true},       {"shell_write", true},
      {"write_workspace", true},   {"shared_state", true},
      {"read_workspace", false},   {"shell_read", false},
      {"network", false},          {"", false},
      {"Destructive", false},      {"SHELL_WRITE", false},
      {" write_workspace", false}, {"shared_state ", false},
      {"unknown_class", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsConfirmation(c.cls), c.want) << "[" << c.cls << "]";
}

TEST(PermissionTest, AssessmentJson) {
  struct Case {
    PermissionAssessment in;
    std::string want;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{.permission_class = "write_workspace",
        .reason = "writes files",
        .affected_paths = {"a.txt", "b/c.txt"},
        .confirm = true,
        .summary = "write a.txt"},
       R"({"class":"write_workspace","reason":"writes files","affected_paths":["a.txt","b/c.txt"],)"
       R"("confirm":true,"summary":"write a.txt"})"},
      {{.permission_class = "network", .summary = "fetch <x>"},
       R"({"class":"network","summary":"fetch \u003cx\u003e"})"},
  };
  for (const auto& c : cases) {
    auto text = json::Encode(c.in);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
    auto back = json::Decode<PermissionAssessment>(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.in);
  }
  // A string where confirm needs a bool fails with an error naming that field; the unknown key x
  // is not what the error reports.
  auto bad = json::Decode<PermissionAssessment>(R"({"confirm":"yes","x":1})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal string into field confirm of type bool");
}

}  // namespace
}  // namespace orvello::tools
