// Readable text of a fetched page: the text of an HTML document without its head, scripts,
// styles and drawings, with white space collapsed, and the page title; any other body is taken
// as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"

namespace orvello::tools::builtin {

struct ReadableText {
  std::string text;   // white space collapsed and trimmed; valid UTF-8
  std::string title;  // trimmed, inner white space kept; empty when there is none
};

// The body is HTML when the Content-Type, lower-cased, contains "html", or when its first 512
// bytes, lower-cased, contain "<html". It is always read as UTF-8: each byte that does not
// form valid UTF-8 becomes U+FFFD. "p", "br", "li", "tr", "h1"-"h6", "div", "article" and
// "section" separate words; "head", "script", "style", "noscript" and "svg" give nothing; other
// neighbours run together. The title is the first "title" element with text.
//
// A body nested to any depth is handled: the walks keep their own stacks, and the parse tree
// lives in an arena that is dropped whole. Parsing can take long on hostile nestings; it is
// given up once ctx ends, and the body is then taken as text, as for a parse that failed.
ReadableText ExtractReadableText(const ContextPtr& ctx, std::string_view body,
                                 std::string_view content_type);

// Splits at runs of (Unicode) white space and joins the pieces with one space.
std::string NormalizeSpace(std::string_view s);

// The text trimmed and cut to at most max_chars characters (code points, a malformed byte
// counting as one); truncated when the trimmed text was longer.
struct LimitedString {
  std::string text;
  bool truncated = false;
};
LimitedString LimitString(std::string_view s, size_t max_chars);

}  // namespace orvello::tools::builtin
