/*
 * Table-driven tests pin down how the UTF-8 helpers treat valid characters of one to four bytes,
 * each malformed form (cut short, bad continuation, overlong, surrogate, above U+10FFFF) and the
 * boundary values of each encoding length. Most cases check the rule that a malformed byte counts
 * as one U+FFFD character, while ToValidUTF8 merges a whole run into one replacement. Failing
 * cases print their input through Quote, which is itself tested further down.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvello::text {
namespace {

using namespace std::string_view_literals;

// Each case gives the first character and its byte count; every malformed form consumes exactly
// one byte, so a forward scan resumes at the next byte.
TEST(TextTest, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\0x"sv, 0, 1},
      {"é!", 0xE9, 2},
      {"中", 0x4E2D, 3},
      {"😀", 0x1F600, 4},
      {"\uFFFD", kRuneError, 3},  // a real U+FFFD is three bytes
      {"\xff", kRuneError, 1},
      {"\xc3", kRuneError, 1},              // cut short
      {"\xc3(", kRuneError, 1},             // bad continuation
      {"\xc0\xaf", kRuneError, 1},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
  };
  for (const auto& c : cases) {
    DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(r.size, c.size) << Quote(c.in);
  }
  // DecodeLastRune steps back from the end to a whole character.
  EXPECT_EQ(DecodeLastRune("a中").rune, 0x4E2Du);
  EXPECT_EQ(DecodeLastRune("a中").size, 3u);
  // A stray continuation byte after a complete character is one bad byte, not part of a longer
  // sequence.
  EXPECT_EQ(DecodeLastRune("中\xb8").size, 1u);
  EXPECT_EQ(DecodeLastRune("中\xb8").rune, kRuneError);
  // A run of continuation bytes longer than any sequence still yields a single byte.
  EXPECT_EQ(DecodeLastRune("\x80\x80\x80\x80\x80").size, 1u);
}

TEST(TextTest, ValidityAndReplacement) {
  EXPECT_TRUE(ValidUTF8("héllo 中😀"));
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  // A run of bad bytes becomes one replacement.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b"),
            "a\uFFFD"
            "b");
  // Runs separated by a valid byte each get their own replacement.
  EXPECT_EQ(ToValidUTF8("a\xff"
                        "b\xfe"),
            "a\uFFFD"
            "b\uFFFD");
  // The cut-short prefix of a three-byte character is one run, so it gets one replacement.
  EXPECT_EQ(ToValidUTF8("\xe4\xb8"
                        "x",
                        "?"),
            "?x");
  // A real U+FFFD is valid and stays as it is.
  EXPECT_EQ(ToValidUTF8("ok\uFFFD"), "ok\uFFFD");
}

TEST(TextTest, CountingAndCutting) {
  // Five Latin letters, one CJK character and one emoji make seven.
  EXPECT_EQ(RuneCount("héllo中😀"), 7u);
  EXPECT_EQ(RuneCount("a\xff\xfe"), 3u);  // each bad byte is one character
  // The same cut-short prefix counts as two characters here, while ToValidUTF8 above turns it into
  // a single replacement.
  EXPECT_EQ(RuneCount("\xe4\xb8"), 2u);

  struct Case {
    std::string_view in;
    std::size_t n;
    std::string_view bytes;
    std::string_view runes;
  };
  // TruncateBytes never stops inside a character: four bytes of 中文字 keep only 中, and three bytes
  // of 😀a keep nothing. TruncateRunes counts characters, so the joined family emoji is cut after
  // its first emoji and joiner. Malformed bytes count as one-byte characters for both.
  const Case cases[] = {
      {"中文字", 4, "中", "中文字"},
      {"中文字", 6, "中文", "中文字"},
      {"😀a", 3, "", "😀a"},
      {"😀a", 1, "", "😀"},
      {"a😀b", 5, "a😀", "a😀b"},
      {"👨‍👩‍👧 family", 2, "", "👨‍"},  // joiner sequences are several characters
      {"a\xff\xfe"
       "b",
       2, "a\xff", "a\xff"},
      {"abc", 0, "", ""},
      {"abc", 10, "abc", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateBytes(c.in, c.n), c.bytes) << c.in << " " << c.n;
    EXPECT_EQ(TruncateRunes(c.in, c.n), c.runes) << c.in << " " << c.n;
  }
}

TEST(TextTest, RunesRoundTrip) {
  // The bad byte becomes kRuneError in place, so ToRunes yields one element per counted character.
  EXPECT_EQ(ToRunes("a中\xff😀"), (std::u32string{U'a', U'中', kRuneError, U'😀'}));
  EXPECT_EQ(FromRunes(U"a中😀"), "a中😀");
  // FromRunes writes U+FFFD for a surrogate and for a value above U+10FFFF, as AppendRune does.
  EXPECT_EQ(FromRunes(std::u32string{0xD800, 0x110000, 'x'}), "\uFFFD\uFFFDx");
  std::string s;
  // The last one-byte value and the first values that need two, three and four bytes.
  AppendRune(s, 0x7F);
  AppendRune(s, 0x80);
  AppendRune(s, 0x800);
  AppendRune(s, 0x10000);
  EXPECT_EQ(s, "\x7f\u0080\u0800\U00010000");
}

TEST(TextTest, WhiteSpace) {
  // Ideographic and no-break spaces are trimmed along with the ASCII ones.
  EXPECT_EQ(TrimSpace("\u3000 hello world\t\u00a0\n"), "hello world");
  EXPECT_EQ(TrimSpace("\u0085x\u2029"), "x");
  // Every remaining listed white space character, so the whole string trims to empty.
  EXPECT_EQ(TrimSpace("\v\f\r\u1680\u2000\u200a\u2028\u202f\u205f"), "");
  // Zero-width space and byte-order mark are not white space.
  EXPECT_EQ(TrimSpace("\u200b x \ufeff"), "\u200b x \ufeff");
  // A malformed byte is not white space, so only the trailing space goes.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");

  using V = std::vector<std::string_view>;
  // Runs of mixed white space separate fields, and leading or trailing runs yield no empty fields.
  EXPECT_EQ(Fields(" a\u3000b  c\u00a0"), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields("一\u3000二\t三"), (V{"一", "二", "三"}));
  EXPECT_EQ(Fields(""), V{});
  EXPECT_EQ(Fields("\u3000 \n"), V{});
  // The bad byte is no separator and stays inside its field.
  EXPECT_EQ(Fields("x\xff y"), (V{"x\xff", "y"}));
}

TEST(TextTest, CaseMapping) {
  EXPECT_EQ(ToLower("Hello WORLD 123"), "hello world 123");
  // Capital sigma lower-cases to σ, never to the final form ς, because the mapping goes character
  // by character.
  EXPECT_EQ(ToLower("ÀÉÎ ΣΑΣ ΆΏ Привет ĞÜŞ Ǆ"), "àéî σασ άώ привет ğüş ǆ");
  // ς and σ both upper-case to Σ, dotless ı to I, and the micro sign µ to Greek capital Μ.
  EXPECT_EQ(ToUpper("àéî σας привет ğüşı ÿ µ"), "ÀÉÎ ΣΑΣ ПРИВЕТ ĞÜŞI Ÿ Μ");
  EXPECT_EQ(ToUpper("straße"), "STRAßE");  // no one-to-one upper case for ß
  EXPECT_EQ(ToLower("İ"), "i");
  // Fullwidth Latin letters have their own case pairs.
  EXPECT_EQ(ToLower("ＡＢＣ"), "ａｂｃ");
  // Non-ASCII input, so the bad byte comes out as U+FFFD.
  EXPECT_EQ(ToLower("A\xff"
                    "B"),
            "a\uFFFD"
            "b");
  // All-ASCII input; the control byte passes through unchanged.
  EXPECT_EQ(ToLower("A\x01"), "a\x01");
  EXPECT_EQ(ToLower(U'Ω'), U'ω');
  EXPECT_EQ(ToUpper(U'ǆ'), U'Ǆ');
}

TEST(TextTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // The İ and ı cases are false since those letters fold only to themselves; straße against
  // STRASSE is false since simple folding maps one character to one; @ and ` differ by the same
  // 0x20 as A and a but are not letters.
  const Case cases[] = {
      {"Go", "GO", true},         {"go", "gO", true},
      {"go", "goo", false},       {"", "", true},
      {"σ", "Σ", true},           {"ς", "Σ", true},
      {"ς", "σ", true},           {"\u212A", "k", true},  // Kelvin sign
      {"ſ", "S", true},           {"µ", "μ", true},
      {"ẞ", "ß", true},           {"İ", "i", false},
      {"ı", "I", false},          {"straße", "STRASSE", false},
      {"Привет", "пРИВЕТ", true}, {"中文", "中文", true},
      {"a", "b", false},          {"@", "`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(TextTest, Quote) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\0\"\\\xff\u2028é\u3000"sv, R"("a\x00\"\\\xff\u2028é\u3000")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"'single' `back`", R"("'single' `back`")"},
      {"C:\\Users\\x", R"("C:\\Users\\x")"},
      {"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},
      {"\u200b\ufeff\ue000", R"("\u200b\ufeff\ue000")"},
      {"中文 😀 é", R"("中文 😀 é")"},
      {"\U000e0001\U0010ffff", R"("\U000e0001\U0010ffff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\uFFFD", "\"\uFFFD\""},
      {"🩷 𱍐", "\"🩷 𱍐\""},  // Unicode 15.0 additions
      {"\xe4\xb8", R"("\xe4\xb8")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(TextTest, IsPrint) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint('~'));
  // DEL is a control character.
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint('\n'));
  EXPECT_TRUE(IsPrint(0x301));  // combining mark
  EXPECT_TRUE(IsPrint(0x1F600));
  // Ideographic space is white space, not print; the ASCII space is the only space that prints.
  EXPECT_FALSE(IsPrint(0x3000));
  EXPECT_FALSE(IsPrint(0x378));  // unassigned
  // Above U+10FFFF.
  EXPECT_FALSE(IsPrint(0x110000));
}

}  // namespace
}  // namespace orvello::text
