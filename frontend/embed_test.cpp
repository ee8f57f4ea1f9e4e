// The bundle embedded into the program is a page the shell can serve: an index document whose
// scripts and style sheets all lie in the table under /assets/, and no inline script (the
// page's Content-Security-Policy would refuse it).
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_frontend/desktop_frontend.h"

namespace orvello::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Looks up "/" rather than "/index.html"; a missing entry gives an empty string, which the first
// test reports.
std::string IndexHtml() {
  const shell::Asset* index = FrontendAssets().Find("/");
  if (index == nullptr) return "";
  return std::string(index->bytes);
}

TEST(FrontendBundle, IndexIsThePageDocument) {
  const std::string html = IndexHtml();
  ASSERT_FALSE(html.empty()) << "no /index.html in the embedded table";
  EXPECT_THAT(html, HasSubstr("<html lang=\"en\">"));
  EXPECT_THAT(html, HasSubstr("<title>Orvello</title>"));
  EXPECT_THAT(html, HasSubstr("<div id=\"root\"></div>"));
  // The MIME type comes from the embedded table, not from the document.
  EXPECT_EQ(FrontendAssets().Find("/index.html")->mime, "text/html; charset=utf-8");
}

TEST(FrontendBundle, EveryReferencedFileIsEmbeddedUnderAssets) {
  const std::string html = IndexHtml();
  // Captures the value of every src and href attribute in the document.
  const std::regex ref(R"re((src|href)="([^"]*)")re");
  int scripts = 0;
  int styles = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it) {
    const std::string path = (*it)[2];
    SCOPED_TRACE(path);
    EXPECT_THAT(path, StartsWith("/assets/"));
    const shell::Asset* asset = FrontendAssets().Find(path);
    ASSERT_NE(asset, nullptr);
    EXPECT_FALSE(asset->bytes.empty());
    if (path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(asset->mime, "text/javascript; charset=utf-8");
    } else if (path.ends_with(".css")) {
      ++styles;
      EXPECT_EQ(asset->mime, "text/css; charset=utf-8");
    }
  }
  // HasNoInlineScript allows exactly one script tag, so the second script reference has to come
  // from an href attribute.
  EXPECT_GE(scripts, 2) << "the application and its framework chunk";
  EXPECT_EQ(styles, 1);
  // Apart from the index, the table must hold nothing outside /assets/.
  for (const shell::Asset& a : FrontendAssets().All()) {
    if (a.path != "/index.html") {
      EXPECT_THAT(std::string(a.path), StartsWith("/assets/"));
    }
  }
}

TEST(FrontendBundle, HasNoInlineScript) {
  const std::string html = IndexHtml();
  // Captures each opening script tag's attributes; a tag without a src under /assets/ fails the
  // check.
  const std::regex script_tag(R"re(<script\b([^>]*)>)re");
  int tags = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), script_tag), end; it != end; ++it) {
    ++tags;
    EXPECT_THAT(std::string((*it)[1]), HasSubstr("src=\"/assets/"));
  }
  EXPECT_EQ(tags, 1) << "one module script";
}

}  // namespace
}  // namespace orvello::desktop
