/*
 * Checks the test-page table embedded at build time against the same files read from disk. It also
 * covers the exact-match rules of Find, the headers on hits and misses, and URL path decoding.
 * ReadSource supplies the run-time copy each embedded entry is compared with byte for byte.
 */
#include "desktop/shell/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "desktop_shell_test_page/desktop_shell_test_page.h"

namespace orvello::desktop::shell {
namespace {

std::string ReadSource(const std::string& rel) {
  // Binary mode keeps the bytes as stored, so NUL, backslash and high bytes compare unchanged
  // against the embedded copy.
  std::ifstream in(std::string(TEST_PAGE_DIR) + rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AssetsTest, TheGeneratedTableHoldsEveryFileByteForByteWithItsType) {
  const AssetTable& table = testapp::TestPageAssets();
  const std::map<std::string, std::string> want = {
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/index.html", "text/html; charset=utf-8"},
      {"/pixel.png", "image/png"},
      {"/style.css", "text/css; charset=utf-8"},
  };
  ASSERT_EQ(table.All().size(), want.size());
  // It starts empty, so the first path, which begins with "/", compares greater and the strict
  // ordering check passes for it.
  std::string previous;
  for (const Asset& a : table.All()) {
    SCOPED_TRACE(std::string(a.path));
    EXPECT_LT(previous, a.path);  // sorted, so lookups can bisect
    previous = a.path;
    ASSERT_TRUE(want.contains(std::string(a.path)));
    EXPECT_EQ(a.mime, want.at(std::string(a.path)));
    // The PNG holds NUL, quote, backslash, '?' and high bytes.
    EXPECT_EQ(a.bytes, ReadSource(std::string(a.path)));
    // Find must return the table's own entry, so pointer identity is checked rather than equal
    // contents.
    EXPECT_EQ(table.Find(a.path), &a);
  }
}

TEST(AssetsTest, OnlyExactPlainPathsNameAnAsset) {
  const AssetTable& table = testapp::TestPageAssets();
  ASSERT_NE(table.Find("/"), nullptr);
  EXPECT_EQ(table.Find("/")->path, "/index.html");
  // Each of these is refused by PlainPath or misses the exact lookup: case, query strings,
  // trailing slashes and backslashes are never normalised.
  for (const char* path : {"", "index.html", "/../index.html", "/./index.html", "//index.html",
                           "/x/../index.html", "/index.html/", "/INDEX.HTML", "/index.html\\",
                           "/index.html?x=1", "/missing.js"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(table.Find(path), nullptr);
  }
  // The explicit length 12 keeps the trailing NUL inside the view, which constructing from the
  // literal alone would drop.
  EXPECT_EQ(table.Find(std::string_view("/index.html\0", 12)), nullptr);
}

TEST(AssetsTest, ResponsesCarryTheSecurityHeadersWhateverTheirStatus) {
  const AssetTable& table = testapp::TestPageAssets();
  for (const char* path : {"/", "/nope"}) {
    SCOPED_TRACE(path);
    AssetResponse r = ServeAsset(table, path);
    // "/" resolves to /index.html and gives 200, while "/nope" gives 404. Both must carry the same
    // three header fields.
    EXPECT_EQ(r.status, std::string_view(path) == "/" ? 200 : 404);
    std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
    EXPECT_EQ(headers["Content-Security-Policy"], kContentSecurityPolicy);
    EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(headers["Referrer-Policy"], "no-referrer");
  }
}

TEST(AssetsTest, DecodeURLPath) {
  EXPECT_EQ(DecodeURLPath("/a%20b/%E2%9C%93"), "/a b/\u2713");
  // Decoding leaves ".." intact; refusing it is left to Find.
  EXPECT_EQ(DecodeURLPath("/%2e%2E/x"), "/../x");  // decoded, then refused by Find
  for (const char* bad : {"/%", "/%4", "/%zz", "/%00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeURLPath(bad).has_value());
  }
}

}  // namespace
}  // namespace orvello::desktop::shell
