/*
 * Table tests for the message-road helpers. They cover byte formatting at each unit boundary, the
 * attachment footer, the attachment checks with their messages, and title cleaning and cutting.
 * One title request is also made against a fake OpenAI-compatible server, and the request body it
 * records is then inspected.
 */
#include "desktop/message_road.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "provider/openai/openai.h"
#include "testing/fake_openai.h"

namespace orvello::desktop {
namespace {

TEST(MessageRoadTest, FormatBytes) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // one division leaves 1023.999…, printed with one decimal
      {1048576, "1.0 MB"},
      {int64_t{1} << 30, "1.0 GB"},
      {int64_t{1} << 40, "1.0 TB"},
      {int64_t{1} << 50, "1024.0 TB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(formatBytes(c.n), c.want);
  }
}

TEST(MessageRoadTest, DisplayContentNamesTheFilesAndTheirTotal) {
  EXPECT_EQ(displayContentWithAttachments("hi", {}), "hi");
  // 1000 + 2048 = 3048 bytes; 3048 / 1024 is about 2.98, printed with one decimal as 3.0 KB.
  std::vector<types::Attachment> two{{.name = "a.txt", .size = 1000}, {.name = "b.png", .size = 2048}};
  EXPECT_EQ(displayContentWithAttachments("look", two),
            "look\n\n附件：2 个文件，a.txt、b.png（总计 3.0 KB）");
}

TEST(MessageRoadTest, AttachmentsAreCheckedBeforeAnythingIsSent) {
  // Every field passes the checks; each case copies it and changes one or two fields through
  // `with`.
  const views::LocalFileAttachment ok{.name = "a.txt", .size = 2, .mime_type = "text/plain",
                                      .content = "aGk=", .encoding = "base64",
                                      .confirmed = true, .supported = true};
  auto with = [&](auto edit) {
    views::LocalFileAttachment a = ok;
    edit(a);
    return a;
  };
  struct Case {
    const char* what;
    std::vector<views::LocalFileAttachment> in;
    size_t kept;
    const char* err;
  };
  const Case cases[] = {
      {"one kept", {ok}, 1, ""},
      {"nameless and empty ones are passed over",
       {with([](auto& a) { a.name = ""; a.confirmed = false; }),
        with([](auto& a) { a.content = ""; a.supported = false; }), ok},
       1, ""},
      {"unconfirmed", {ok, with([](auto& a) { a.confirmed = false; })}, 0,
       R"(attachment "a.txt" must be confirmed before sending)"},
      {"unsupported with a reason",
       {with([](auto& a) { a.supported = false; a.support_error = "images need a vision model"; })},
       0, R"(attachment "a.txt" is not supported: images need a vision model)"},
      {"unsupported without a reason", {with([](auto& a) { a.supported = false; })}, 0,
       R"(attachment "a.txt" is not supported by the current provider path)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto kept = keptAttachments(c.in);
    // An empty err marks a case that must succeed.
    if (*c.err != '\0') {
      ASSERT_FALSE(kept.has_value());
      EXPECT_EQ(kept.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->size(), c.kept);
    // The kept attachment carries every field of ok, including the encoding.
    EXPECT_EQ(kept->back(), (types::Attachment{.name = "a.txt", .mime_type = "text/plain",
                                               .size = 2, .content = "aGk=",
                                               .encoding = "base64"}));
  }
}

TEST(MessageRoadTest, SanitizeTitle) {
  const std::string eighty(80, 'x');
  const std::string cjk70 = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "题";
    return s;
  }();
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\"Rename settings page\"\n", "Rename settings page"},
      {"  '\"Fix  the\tbuild\"'  ", "Fix the build"},
      {"Line one\nline two", "Line one line two"},
      {"\"\"", ""},
      {"   ", ""},
      {eighty, std::string(60, 'x')},
      {cjk70, std::string(text::TruncateRunes(cjk70, 60))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeTitle(c.in), c.want);
  }
  EXPECT_EQ(text::RuneCount(sanitizeTitle(cjk70)), 60u);
}

TEST(MessageRoadTest, TitleInputNeverSplitsACharacter) {
  // 499 ASCII bytes, then a three-byte character across the 500-byte mark.
  const std::string text = "  " + std::string(499, 'a') + "中文";
  const std::string cut = titleInput(text);
  // The two leading spaces are trimmed first, so the 499 'a's take bytes 0–498 and 中 would need
  // bytes 499–501; it is dropped whole.
  EXPECT_EQ(cut, std::string(499, 'a'));
  EXPECT_TRUE(text::ValidUTF8(cut));
  EXPECT_EQ(titleInput(" short \n"), "short");
}

TEST(MessageRoadTest, GenerateSessionTitleAsksOnceWithTheFixedPrompt) {
  testing::FakeOpenAIServer model;
  // allow_local_endpoints lets the provider reach the fake server on a local address.
  auto p = provider::openai::New({.api_key = "sk", .api_base = model.BaseURL(),
                                  .model = "test-model", .allow_local_endpoints = true});

  // A blank text asks nothing.
  EXPECT_EQ(generateSessionTitle(Background(), *p, " \n ").value(), "");
  // A blank text must not reach the server.
  EXPECT_EQ(model.RequestCount(), 0u);

  // The queued reply holds quotes and a line feed, which sanitizeTitle removes.
  model.Push({.content = "\"Rename settings page\"\n"});
  // The same 499-byte cut as in the test above: only the 'a's are sent as the user message.
  const std::string long_text = std::string(499, 'a') + "中文 and more";
  EXPECT_EQ(generateSessionTitle(Background(), *p, long_text).value(), "Rename settings page");
  ASSERT_EQ(model.RequestCount(), 1u);
  auto body = nlohmann::json::parse(model.Requests()[0].body);
  EXPECT_EQ(body["max_tokens"], 32);
  EXPECT_FALSE(body.contains("tools"));
  // Exactly two messages are sent: the fixed system prompt, then the cut user text.
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], kTitlePrompt);
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_EQ(body["messages"][1]["content"], std::string(499, 'a'));

  // The provider's error is answered (the empty queue answers 400).
  auto failed = generateSessionTitle(Background(), *p, "hello");
  // With nothing queued, the fake server's 400 reply must surface as an error.
  EXPECT_FALSE(failed.has_value());
}

}  // namespace
}  // namespace orvello::desktop
