// UTF-8 text helpers. Every text in the system is UTF-8, and these helpers treat malformed
// input the same way everywhere: each byte that does not start a valid UTF-8 sequence counts
// as one character that reads as U+FFFD. Surrogate code points (U+D800..U+DFFF), overlong
// forms and values above U+10FFFF are malformed.
//
// Character classes and case mappings come from tables generated from the Unicode Character
// Database 14.0 (plus the emoji and CJK ideographs of 15.0); other characters assigned later
// are treated as unassigned: not printable, no case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvello::text {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed; 0 only for empty input
};

// The first character of s. Malformed input gives {U+FFFD, 1}; empty input {U+FFFD, 0}.
DecodedRune DecodeRune(std::string_view s);
// The last character of s, with the same conventions as DecodeRune.
DecodedRune DecodeLastRune(std::string_view s);

// Appends the UTF-8 form of r; surrogates and values above U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);

bool ValidUTF8(std::string_view s);
// Replaces each run of malformed bytes with `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");

// Number of characters; a malformed byte counts as one.
std::size_t RuneCount(std::string_view s);
// The longest prefix of s with at most max_bytes bytes that does not end inside a character.
std::string_view TruncateBytes(std::string_view s, std::size_t max_bytes);
// The prefix of s holding its first max_runes characters.
std::string_view TruncateRunes(std::string_view s, std::size_t max_runes);
// The characters of s, malformed bytes as U+FFFD, and back.
std::u32string ToRunes(std::string_view s);
std::string FromRunes(std::u32string_view runes);

// White space as Unicode defines it: \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
// Splits s around runs of white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);

// Simple (one-to-one) Unicode case mappings; characters without one map to themselves
// (so "ß" stays "ß" in upper case). U+0130 lower-cases to "i".
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
// Malformed bytes come out as U+FFFD unless s is pure ASCII.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal under simple case folding ("K" == "k" == Kelvin sign, "ſ" == "s", "ς" == "σ");
// U+0130 and U+0131 fold only to themselves. Malformed bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// The text in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v; printable
// characters as they are; malformed bytes as \xNN; other characters below U+0080 as \xNN,
// other non-printable ones as \uNNNN or \UNNNNNNNN (lower-case hex throughout).
std::string Quote(std::string_view s);

}  // namespace orvello::text
