/*
 * Compiles a glob over a whole path into a list of elements (literal characters, "?", "*" and
 * bracket classes) and matches text against it. Compile reads UTF-8 characters, merges each run of
 * stars into one and rejects malformed classes and a trailing backslash with one error message.
 * Match reads the text a byte at a time when it is pure ASCII, else decoding UTF-8, and runs one
 * backtracking matcher in which "*" and "?" also cover "/".
 */
#include "tools/builtin/glob.h"

#include "base/text.h"

namespace orvello::tools::builtin {

namespace {

constexpr const char* kBadPattern = "syntax error in pattern";

// One character of a class, with a backslash escaping it. An empty rest, a "-" or "]" where a
// character is due, an invalid byte or nothing after the character (the class must still be
// closed) are malformed.
bool ClassChar(std::string_view& rest, char32_t* out) {
  if (rest.empty() || rest[0] == '-' || rest[0] == ']') return false;
  if (rest[0] == '\\') {
    rest.remove_prefix(1);
    if (rest.empty()) return false;
  }
  text::DecodedRune r = text::DecodeRune(rest);
  if (r.rune == text::kRuneError && r.size == 1) return false;
  rest.remove_prefix(r.size);
  // The class is not closed yet, so text must follow; this also lets the caller read rest[0]
  // without checking for an empty rest.
  if (rest.empty()) return false;
  *out = r.rune;
  return true;
}

}  // namespace

Result<PathGlob> PathGlob::Compile(std::string_view pattern) {
  PathGlob glob;
  std::string_view rest = pattern;
  while (!rest.empty()) {
    Element e{Element::kLiteral};
    const char c = rest[0];
    if (c == '*') {
      rest.remove_prefix(1);
      // A second star adds nothing, so "**" compiles to the same single element as "*".
      if (!glob.elements_.empty() && glob.elements_.back().kind == Element::kStar) continue;
      e.kind = Element::kStar;
    } else if (c == '?') {
      rest.remove_prefix(1);
      e.kind = Element::kAny;
    } else if (c == '[') {
      rest.remove_prefix(1);
      e.kind = Element::kClass;
      if (!rest.empty() && rest[0] == '^') {
        e.negated = true;
        rest.remove_prefix(1);
      }
      for (;;) {
        // A "]" closes the class only after at least one range, so "[]" is malformed rather than
        // an empty class.
        if (!rest.empty() && rest[0] == ']' && !e.ranges.empty()) {
          rest.remove_prefix(1);
          break;
        }
        Range range{};
        if (!ClassChar(rest, &range.lo)) return Fail(kBadPattern);
        range.hi = range.lo;
        if (rest[0] == '-') {
          rest.remove_prefix(1);
          if (!ClassChar(rest, &range.hi)) return Fail(kBadPattern);
        }
        e.ranges.push_back(range);
      }
    } else {
      if (c == '\\') {
        rest.remove_prefix(1);
        if (rest.empty()) return Fail(kBadPattern);
      }
      // No check against kRuneError is made here, unlike for class characters.
      text::DecodedRune r = text::DecodeRune(rest);
      e.rune = r.rune;
      rest.remove_prefix(r.size);
    }
    glob.elements_.push_back(std::move(e));
  }
  return glob;
}

namespace {

// The character at t: a byte of an ASCII text, or decoded.
struct AsciiRunes {
  text::DecodedRune operator()(std::string_view text, size_t t) const {
    return {static_cast<unsigned char>(text[t]), 1};
  }
};
struct Utf8Runes {
  text::DecodedRune operator()(std::string_view text, size_t t) const {
    return text::DecodeRune(text.substr(t));
  }
};

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool PathGlob::Match(std::string_view text) const {
  // Most paths are ASCII throughout: their characters are their bytes.
  return IsAscii(text) ? MatchRunes(text, AsciiRunes{}) : MatchRunes(text, Utf8Runes{});
}

template <class Runes>
bool PathGlob::MatchRunes(std::string_view text, Runes rune_at) const {
  const size_t n = elements_.size();
  size_t p = 0;
  size_t t = 0;
  // star_p is the element after the latest star and star_t the text position where that star's
  // match ends; on a mismatch the star takes one more character and matching resumes after it. For
  // "a*b*c" against "axxbyyc" the first star grows to "xx" before "b" matches, then the second to
  // "yy" before "c" does.
  size_t star_p = std::string_view::npos;
  size_t star_t = 0;
  while (t < text.size()) {
    const text::DecodedRune r = rune_at(text, t);
    if (p < n) {
      const Element& e = elements_[p];
      if (e.kind == Element::kStar) {
        star_p = ++p;
        star_t = t;
        continue;
      }
      bool ok = false;
      switch (e.kind) {
        case Element::kAny:
          ok = true;
          break;
        case Element::kLiteral:
          ok = e.rune == r.rune;
          break;
        case Element::kClass: {
          bool in = false;
          for (const Range& range : e.ranges) {
            if (range.lo <= r.rune && r.rune <= range.hi) in = true;
          }
          ok = in != e.negated;
          break;
        }
        case Element::kStar:
          break;
      }
      if (ok) {
        ++p;
        t += r.size;
        continue;
      }
    }
    // With no star to widen, the mismatch is final.
    if (star_p == std::string_view::npos) return false;
    star_t += rune_at(text, star_t).size;
    p = star_p;
    t = star_t;
  }
  while (p < n && elements_[p].kind == Element::kStar) ++p;
  return p == n;
}

}  // namespace orvello::tools::builtin
