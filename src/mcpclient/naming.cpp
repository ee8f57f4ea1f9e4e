/*
 * Builds the model-facing tool names declared in naming.h: sanitizeName reduces text to lower-case
 * ASCII words joined by "_", ShortenToolName caps a name's length while keeping a hash of it, and
 * uniqueToolName adds numeric suffixes against a set of names already taken.
 */
#include "mcpclient/naming.h"

#include <cassert>

#include "base/hash.h"
#include "base/text.h"

namespace orvello::mcpclient {

std::string sanitizeName(std::string_view text) {
  std::string lowered = text::ToLower(text::TrimSpace(text));
  std::string out;
  out.reserve(lowered.size());
  bool in_run = false;
  std::string_view rest = lowered;
  while (!rest.empty()) {
    // DecodeRune steps over a whole UTF-8 sequence, so "Über Tool" gives one "_" for the "Ü" and
    // becomes "_ber_tool", then "ber_tool" once the ends are trimmed.
    text::DecodedRune r = text::DecodeRune(rest);
    rest.remove_prefix(r.size);
    if ((r.rune >= 'a' && r.rune <= 'z') || (r.rune >= '0' && r.rune <= '9')) {
      out.push_back(static_cast<char>(r.rune));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  size_t begin = out.find_first_not_of('_');
  if (begin == std::string::npos) return "tool";
  size_t end = out.find_last_not_of('_');
  return out.substr(begin, end - begin + 1);
}

std::string ShortenToolName(std::string_view name, size_t limit) {
  assert(limit > 9);
  if (name.size() <= limit) return std::string(name);
  // With the default limit of 64, a 90-byte name keeps its first 55 bytes, and "_" plus 8 hex
  // digits bring it to exactly 64.
  std::string out(name.substr(0, limit - 9));
  out.push_back('_');
  out.append(Sha256Hex(name).substr(0, 8));
  return out;
}

std::string uniqueToolName(std::string_view name, const std::set<std::string, std::less<>>& taken) {
  std::string base = name.empty() ? std::string("mcp_tool") : std::string(name);
  std::string candidate = ShortenToolName(base);
  if (!taken.contains(candidate)) return candidate;
  for (int n = 2;; ++n) {
    std::string suffix = "_" + std::to_string(n);
    // The suffix's length is taken from the limit first: with "_2", a 90-byte base keeps 53 bytes,
    // plus "_", 8 hex digits and "_2". The hash is always that of the whole base, so every
    // suffixed candidate carries the same hash.
    candidate = ShortenToolName(base, kMaxToolNameBytes - suffix.size()) + suffix;
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace orvello::mcpclient
