// The glob of the find and grep tools, matched against an entry's name and against its
// workspace-relative path ("/" separators).
//
// "*" matches any run of characters and "?" any one character, both across "/" as well, so
// docs/*.md also takes docs/guide/intro.md; "[...]" is a class with ranges ("a-z") and "^" for
// negation; a backslash takes the next character literally. Matching is case-sensitive and
// the whole text must match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvello::tools::builtin {

class PathGlob {
 public:
  // A malformed pattern (an unclosed or empty class, a range without an end, a trailing
  // backslash) is refused with "syntax error in pattern".
  static Result<PathGlob> Compile(std::string_view pattern);

  bool Match(std::string_view text) const;

 private:
  struct Range {
    char32_t lo;
    char32_t hi;
  };
  struct Element {
    enum Kind { kLiteral, kAny, kStar, kClass } kind;
    char32_t rune = 0;  // kLiteral
    bool negated = false;
    std::vector<Range> ranges;  // kClass
  };
  template <class Runes>
  bool MatchRunes(std::string_view text, Runes rune_at) const;

  std::vector<Element> elements_;
};

}  // namespace orvello::tools::builtin
