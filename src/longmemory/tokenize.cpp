/*
 * Splits text into lowercase search tokens. Words are runs of ASCII letters, digits, '_' and '-',
 * or of non-ASCII letters and decimal digits, and any other character ends a word. Han, Hiragana,
 * Katakana and Hangul characters form separate runs that are emitted as overlapping pairs: a run A
 * B C gives AB and BC, and a run of one character is emitted alone. ForEachToken passes views
 * valid only during the callback, and Tokenize copies them into a vector.
 */
#include "longmemory/tokenize.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "base/text.h"

namespace orvello::longmemory {
namespace {

// ASCII is checked by range; other characters count when their Unicode general category is a
// letter category or a decimal digit.
bool IsWordRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '_' || r == '-' ||
           (r >= 'A' && r <= 'Z');
  }
  const int8_t type = u_charType(static_cast<UChar32>(r));
  return (type >= U_UPPERCASE_LETTER && type <= U_OTHER_LETTER) || type == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace

bool IsCJK(char32_t r) {
  if (r < 0x1100) return false;  // nothing below the first Hangul jamo
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(r), &status);
  // A failed script lookup counts as not CJK.
  if (U_FAILURE(status)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
         script == USCRIPT_HANGUL;
}

void ForEachToken(std::string_view input, const std::function<void(std::string_view)>& fn) {
  std::string word;
  std::string cjk;             // the run's characters, UTF-8
  std::vector<size_t> starts;  // where each character of the run starts in cjk
  auto end_word = [&] {
    if (!word.empty()) fn(word);
    word.clear();
  };
  auto end_cjk = [&] {
    // With n characters in the run, pair i spans from starts[i] to starts[i+2], or to the end for
    // the last pair; three characters give two pairs.
    if (starts.size() == 1) {
      fn(cjk);
    } else {
      for (size_t i = 0; i + 1 < starts.size(); ++i) {
        const size_t stop = i + 2 < starts.size() ? starts[i + 2] : cjk.size();
        fn(std::string_view(cjk).substr(starts[i], stop - starts[i]));
      }
    }
    cjk.clear();
    starts.clear();
  };
  size_t i = 0;
  while (i < input.size()) {
    const unsigned char b = static_cast<unsigned char>(input[i]);
    if (b < 0x80) {  // ASCII: no table look-ups
      ++i;
      if (IsWordRune(b)) {
        if (!starts.empty()) end_cjk();
        // Only ASCII is lowercased here, by adding 32; other characters go through ToLower below.
        word.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      } else {
        end_word();
        if (!starts.empty()) end_cjk();
      }
      continue;
    }
    const text::DecodedRune d = text::DecodeRune(input.substr(i));
    i += d.size;
    const char32_t r = text::ToLower(d.rune);
    // CJK is tested before IsWordRune because these characters are letters too and would otherwise
    // join the current word.
    if (IsCJK(r)) {
      end_word();
      starts.push_back(cjk.size());
      text::AppendRune(cjk, r);
    } else if (IsWordRune(r)) {
      if (!starts.empty()) end_cjk();
      text::AppendRune(word, r);
    } else {
      end_word();
      if (!starts.empty()) end_cjk();
    }
  }
  end_word();
  // At most one of the two runs is pending here, since adding to either one ends the other.
  if (!starts.empty()) end_cjk();
}

std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> out;
  ForEachToken(text, [&out](std::string_view t) { out.emplace_back(t); });
  return out;
}

}  // namespace orvello::longmemory
