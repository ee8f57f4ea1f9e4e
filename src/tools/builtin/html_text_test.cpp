/*
 * Runs ExtractReadableText over a table of bodies and content types and compares both the text and
 * the title. Two bodies about a megabyte deep check that the walks and the arena survive deep
 * nesting and that a context which has already ended gives up the parse. LimitString is then
 * checked for counting code points rather than bytes.
 */
#include "tools/builtin/html_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orvello::tools::builtin {
namespace {

TEST(ExtractReadableTextTest, Table) {
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    std::string text;
    std::string title;
  } cases[] = {
      {"title and collapsed words",
       "<html><head><title> A  B </title><script>var x = 1;</script></head>"
       "<body><div>one</div><div>two</div><span>th</span><span>ree</span><!-- note --></body>"
       "</html>",
       "text/html; charset=utf-8", "one two three", "A  B"},
      {"blocks separate words, inline elements do not",
       "<p>a</p><p>b</p><ul><li>c</li><li>d</li></ul>x<b>y</b>z<br>w<h3>h</h3><section>s</section>",
       "text/html", "a b c d xyz w h s", ""},
      {"skipped elements, in any letter case",
       "<BODY>keep<STYLE>p{}</STYLE><NoScript>no</NoScript><svg><text>drawn</text></svg></BODY>",
       "TEXT/HTML", "keep", ""},
      {"character references decoded", "<p>a &amp; b &lt;c&gt; &#233;</p>", "text/html",
       "a & b <c> é", ""},
      {"first title with text wins, also inside svg",
       "<svg><title>  </title></svg><title></title><body>x<svg><title>Drawn</title></svg>"
       "<title>Late</title></body>",
       "text/html", "xLate", "Drawn"},
      {"plain text is only collapsed", "  one\ttwo \n\n three\u00a0four  ", "text/plain",
       "one two three four", ""},
      {"not html without the type or an early start tag", "<p>a</p><p>b</p>", "",
       "<p>a</p><p>b</p>", ""},
      {"html start tag within the first 512 bytes, any case",
       std::string(507, ' ') + "<HTML><body><p>a</p><p>b</p></body></HTML>", "text/plain", "a b",
       ""},
      {"html start tag crossing byte 512", std::string(508, ' ') + "<html><p>a</p></html>",
       "text/plain", "<html><p>a</p></html>", ""},
      {"Latin-1 bytes as one U+FFFD each", "<p>caf\xe9 \xe0 la cr\xe8me</p>", "text/html",
       "caf\uFFFD \uFFFD la cr\uFFFDme", ""},
      {"Latin-1 bytes in plain text", "na\xefve", "text/plain", "na\uFFFDve", ""},
  };
  // SCOPED_TRACE tags any failed expectation with the case name, so one loop can report which row
  // broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadableText got = ExtractReadableText(Background(), c.body, c.content_type);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.title, c.title);
  }
}

TEST(ExtractReadableTextTest, DeeplyNestedDocument) {
  // About 1 MiB of elements nested inside each other: walking or freeing the tree by
  // recursion would overflow the stack.
  std::string body = "<title>deep</title>";
  // 1 MiB / 6 = 174762 "<span>" tags of 6 bytes each, so the body is just under a megabyte; the
  // extra 64 bytes cover the title and "core".
  const size_t depth = (1 << 20) / 6;
  body.reserve(depth * 6 + 64);
  for (size_t i = 0; i < depth; ++i) body += "<span>";
  body += "core";
  ReadableText got = ExtractReadableText(Background(), body, "text/html");
  // Span is neither a block nor skipped, so no line feed is added and the text is exactly "core".
  // The title comes from the title element that precedes the spans.
  EXPECT_EQ(got.text, "core");
  EXPECT_EQ(got.title, "deep");
}

TEST(ExtractReadableTextTest, ParseEndsWithTheContext) {
  // Nested div elements cost the tree construction time quadratic in their depth (about a
  // minute for 1 MiB); once the call's context ends the page is taken as text.
  std::string body;
  // 1 MiB / 5 = 209715 "<div>" tags of 5 bytes each, deep enough that finishing the parse would
  // take very long.
  for (size_t i = 0; i < (1 << 20) / 5; ++i) body += "<div>";
  body += "core";
  auto [ctx, cancel] = WithCancel(Background());
  // The context ends before the call, so the arena's check on its 256th allocation jumps out of
  // the parser. The body holds no white space, which makes the plain-text fallback return it byte
  // for byte.
  cancel();
  ReadableText got = ExtractReadableText(ctx, body, "text/html");
  EXPECT_EQ(got.text, body);
  EXPECT_EQ(got.title, "");
}

TEST(LimitStringTest, CountsCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
    bool truncated;
  } cases[] = {
      {"  abc  ", 3, "abc", false},   {"abcd", 3, "abc", true}, {"ééé", 2, "éé", true},
      {"日本語", 3, "日本語", false}, {"", 0, "", false},
  };
  // "ééé" with max 2 keeps two characters (four bytes), while "日本語" with max 3 fits exactly and is
  // not marked truncated.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    LimitedString got = LimitString(c.in, c.max);
    EXPECT_EQ(got.text, c.out);
    EXPECT_EQ(got.truncated, c.truncated);
  }
}

}  // namespace
}  // namespace orvello::tools::builtin
