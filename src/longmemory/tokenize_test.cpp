/*
 * Checks Tokenize against a table of inputs and their expected tokens, covering Latin words with
 * joiners, overlapping CJK pairs, mixed scripts, case folding, digit categories, malformed bytes
 * and separators. It also checks IsCJK on characters inside and outside the four scripts.
 */
#include "longmemory/tokenize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvello::longmemory {
namespace {

TEST(TokenizeTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Multi-step_v2, don't!", {"multi-step_v2", "don", "t"}},
      {"使用中文", {"使用", "用中", "中文"}},
      {"abc中文def", {"abc", "中文", "def"}},
      {"文", {"文"}},
      {"中文", {"中文"}},
      {"a 文 b", {"a", "文", "b"}},
      {"ひらがなカタカナ", {"ひら", "らが", "がな", "なカ", "カタ", "タカ", "カナ"}},
      {"한국어 텍스트", {"한국", "국어", "텍스", "스트"}},
      {"ÉCOLE Straße ΣΟΦΊΑ", {"école", "straße", "σοφία"}},
      {"x1 ٣٤ ½ ²", {"x1", "٣٤"}},  // Nd digits join words; other numbers separate
      {" - ", {"-"}},
      {"a\xff"
       "b\xc3",
       {"a", "b"}},  // malformed bytes separate
      {"", {}},
      {" ,.!? \t\n", {}},
      {"e\u0301", {"e"}},  // a combining mark is neither letter nor digit
      {"tabs\u3000tabs", {"tabs", "tabs"}},
  };
  for (const Case& c : cases) {
    // Attaches the input text to any failure, so the failing row of the table can be told apart.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Tokenize(c.text), c.want);
  }
}

TEST(TokenizeTest, IsCJK) {
  for (char32_t r : {U'中', U'文', U'ひ', U'カ', U'한', U'\u3400'})
    EXPECT_TRUE(IsCJK(r)) << static_cast<uint32_t>(r);
  // U+30FC and the ideographic full stop sit in CJK blocks but are expected to be rejected,
  // because the test goes by script property rather than by block.
  for (char32_t r : {U'a', U'1', U'-', U'\u30fc', U'。', U'й', U'\uFFFD'}) {
    EXPECT_FALSE(IsCJK(r)) << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace orvello::longmemory
