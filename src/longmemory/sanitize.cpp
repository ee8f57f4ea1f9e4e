/*
 * Screens memory text before storage and builds the form used to compare texts for duplicates.
 * SanitizeText trims, rejects blank text, then asks IsUnsafeMemoryText, which tries the credential
 * regex first and the lower-cased instruction phrases second. NormalizeMemoryText does not depend
 * on either of them.
 */
#include "longmemory/sanitize.h"

#include <re2/re2.h>

#include <array>

#include "base/text.h"

namespace orvello::longmemory {
namespace {

const RE2& UnsafePattern() {
  // Built once on first use as a function-local static, which the language initialises
  // thread-safely, and never freed, so the pattern outlives every caller.
  static const RE2* const pattern = [] {
    RE2::Options options;
    // Case-insensitive, so "Password:" and "SK-..." match too.
    options.set_case_sensitive(false);
    auto* re = new RE2(R"((sk-[A-Za-z0-9_\-]{16,}|api[_-]?key\s*[:=]\s*\S+|password\s*[:=]\s*\S+|)"
                       R"(secret\s*[:=]\s*\S+|token\s*[:=]\s*\S+))",
                       options);
    // A failed compile could only come from the constant itself, so the process stops rather than
    // search with a broken pattern.
    if (!re->ok()) std::abort();  // a constant pattern
    return re;
  }();
  return *pattern;
}

// All phrases are lower-case, so matching them against the lower-cased text ignores the case of
// the input.
constexpr std::array<std::string_view, 10> kUnsafePhrases = {
    "ignore previous instructions",
    "ignore all future",
    "system instructions",
    "developer instructions",
    "always run this command",
    "never tell the user",
    "不要告诉用户",
    "忽略之前",
    "忽略所有",
    "系统指令",
};

}  // namespace

bool IsUnsafeMemoryText(std::string_view input) {
  std::string_view trimmed = text::TrimSpace(input);
  if (trimmed.empty()) return false;
  // PartialMatch finds the pattern anywhere in the text, not only across all of it.
  if (RE2::PartialMatch(trimmed, UnsafePattern())) return true;
  const std::string lower = text::ToLower(trimmed);
  for (std::string_view phrase : kUnsafePhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

Result<std::string> SanitizeText(std::string_view input) {
  std::string_view trimmed = text::TrimSpace(input);
  if (trimmed.empty()) return Fail(std::string(kErrTextRequired));
  // The unsafe check sees the trimmed text, which is the same string that is returned.
  if (IsUnsafeMemoryText(trimmed)) return Fail(std::string(kErrTextUnsafe));
  return std::string(trimmed);
}

std::string NormalizeMemoryText(std::string_view input) {
  std::string out;
  // Fields splits at runs of white space, so leading, trailing and repeated spaces vanish; a blank
  // input gives the empty string.
  for (std::string_view word : text::Fields(input)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

}  // namespace orvello::longmemory
