/*
 * Golden tests for the workspace file views: FileInfo's exact JSON text, and for
 * LocalFileAttachment both its exact text and that decoding that text gives back an equal record.
 */
#include "desktop/views/workspace_files.h"

#include <gtest/gtest.h>

namespace orvello::desktop::views {
namespace {

TEST(WorkspaceFilesViewTest, Golden) {
  // is_dir is left at false, yet it is still written, unlike an empty support_error.
  auto info = json::Encode(FileInfo{.name = "b.txt", .rel_path = "sub/b.txt", .size = 12});
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, R"({"name":"b.txt","rel_path":"sub/b.txt","is_dir":false,"size":12})");

  struct Case {
    LocalFileAttachment view;
    const char* want;
  };
  // The first case has an empty support_error, so the key is absent from the text. The second has
  // supported false with an error, so the key is present and comes last.
  const Case cases[] = {
      {{.name = "a.png",
        .path = "/home/u/a.png",
        .size = 3,
        .mime_type = "image/png",
        .content = "iVBO",
        .encoding = "base64",
        .supported = true},
       R"({"name":"a.png","path":"/home/u/a.png","size":3,"mime_type":"image/png",)"
       R"("content":"iVBO","encoding":"base64","confirmed":false,"supported":true})"},
      {{.name = "r.pdf",
        .path = "/r.pdf",
        .size = 1,
        .mime_type = "application/pdf",
        .content = "JQ==",
        .encoding = "base64",
        .confirmed = true,
        .support_error = "only UTF-8 text and PNG, JPEG, GIF, or WEBP images can be sent directly"},
       R"({"name":"r.pdf","path":"/r.pdf","size":1,"mime_type":"application/pdf",)"
       R"("content":"JQ==","encoding":"base64","confirmed":true,"supported":false,)"
       R"("support_error":"only UTF-8 text and PNG, JPEG, GIF, or WEBP images can be sent directly"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto text = json::Encode(c.view);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
    // The page hands the record back as it got it.
    auto back = json::Decode<LocalFileAttachment>(*text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.view);
  }
}

}  // namespace
}  // namespace orvello::desktop::views
