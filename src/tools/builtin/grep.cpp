#include "tools/builtin/grep.h"

#include <re2/re2.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "base/syserr.h"
#include "base/text.h"
#include "tools/builtin/beneath.h"
#include "tools/builtin/glob.h"
#include "tools/builtin/internal.h"
#include "tools/builtin/sandbox.h"
#include "tools/builtin/walker.h"
#include "tools/envelope.h"

namespace orvello::tools::builtin {

namespace {

constexpr std::string_view kName = "grep";
constexpr std::string_view kDescription =
    "Search workspace file contents and return path, line, and text matches. Honors .gitignore "
    "and skips common dependency/build/binary outputs; use literal for exact strings and "
    "glob/path to keep searches focused.";
constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("path":{"type":"string","description":"Workspace-relative file or directory to search. Defaults to the workspace root when empty. .gitignore and built-in dependency/build/binary exclusions are honored."},)"
    R"("pattern":{"type":"string","description":"Regular expression by default, or exact text when literal is true. Use literal for names, constants, and user-provided strings."},)"
    R"("literal":{"type":"boolean","description":"Treat pattern as exact text instead of a regular expression."},)"
    R"("glob":{"type":"string","description":"Optional glob matched against file names or workspace-relative paths, such as *.go or internal/**/*.go; use it to avoid noisy repo-wide searches."},)"
    R"("case_sensitive":{"type":"boolean","description":"Defaults to true. Set false for case-insensitive search."},)"
    R"("context_before":{"type":"integer","minimum":0,"description":"Number of lines before each match to include when surrounding code matters."},)"
    R"("context_after":{"type":"integer","minimum":0,"description":"Number of lines after each match to include when surrounding code matters."},)"
    R"("limit":{"type":"integer","minimum":1,"description":"Maximum matches to return. Defaults to 200; narrow broad searches before raising this."})"
    R"(},"required":["pattern"],"additionalProperties":false})";
constexpr std::string_view kFailed = "grep failed";

constexpr int64_t kDefaultLimit = 200;
constexpr int64_t kMaxLimit = 1000;
constexpr int64_t kFileBudget = 4 * 1024 * 1024;
constexpr int64_t kTotalBudget = 64 * 1024 * 1024;
constexpr size_t kLineCut = 16384;
constexpr size_t kInitialBuffer = 64 * 1024;
constexpr size_t kMaxLine = 1024 * 1024;
constexpr int kMaxWorkers = 8;
constexpr size_t kBatch = 16;
// Required texts shorter than this are not looked for. Where the one looked for is on more
// than kDenseLines lines without a match, fewer than kDenseGap bytes apart on average, the
// expression searches the block itself.
constexpr size_t kMinRequired = 3;
constexpr size_t kDenseLines = 8;
constexpr size_t kDenseGap = 128;

struct GrepRequest {
  std::string path;
  std::string pattern;
  bool literal = false;
  std::string glob;
  std::optional<bool> case_sensitive;
  int64_t context_before = 0;
  int64_t context_after = 0;
  int64_t limit = 0;
};

void ReadJson(json::ObjectReader& r, GrepRequest& out) {
  r.Get("path", out.path);
  r.Get("pattern", out.pattern);
  r.Get("literal", out.literal);
  r.Get("glob", out.glob);
  r.Get("case_sensitive", out.case_sensitive);
  r.Get("context_before", out.context_before);
  r.Get("context_after", out.context_after);
  r.Get("limit", out.limit);
}

// ---------------------------------------------------------------------------------------
// Byte-level helpers

// Offset of the first byte that does not belong to a valid UTF-8 sequence, or n; the newlines
// before that offset are added to *newlines. ASCII is passed 16 bytes at a time, newlines
// counted in 16 byte-sized counters that are summed before they can overflow.
size_t CheckUTF8(const char* p, size_t n, int64_t* newlines) {
  int64_t count = 0;
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    __m128i counters = zero;
    int rounds = 0;
    size_t ascii = 0;  // ASCII bytes at the start of the chunk that stopped the loop
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (high != 0) {
        ascii = static_cast<size_t>(std::countr_zero(high));
        break;
      }
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(v, nl));
      i += 16;
      if (++rounds == 255) {
        const __m128i sums = _mm_sad_epu8(counters, zero);
        count += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
        counters = zero;
        rounds = 0;
      }
    }
    const __m128i sums = _mm_sad_epu8(counters, zero);
    count += _mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
    for (const size_t stop = std::min(n, i + ascii); i < stop; ++i) count += p[i] == '\n';
    if (i >= n) break;
#endif
    // One byte or character; what is left is shorter than 16 bytes or starts with a byte
    // outside ASCII.
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      count += c == '\n';
      ++i;
      continue;
    }
    const text::DecodedRune r = text::DecodeRune(std::string_view(p + i, n - i));
    if (r.size == 1) {
      n = i;
      break;
    }
    i += r.size;
  }
  *newlines += count;
  return n;
}

size_t FirstInvalidUTF8(const char* p, size_t n) {
  int64_t ignored = 0;
  return CheckUTF8(p, n, &ignored);
}

// How common a byte is in source code and text, from 0 (rare: control bytes, bytes outside
// ASCII, unlisted punctuation) up: the bytes listed from the most common down.
int Commonness(unsigned char c) {
  static constexpr std::string_view kOrder =
      " etaoinsrlcdu_hmpfg\t\n(),;*=.bywvk-x>0123456789\"ESTRACDINLOPMFUBGHq/{}&|:#[]'+!<jzKVWX"
      "YJQZ%\\@?~^`$";
  const size_t at = kOrder.find(static_cast<char>(c));
  return at == std::string_view::npos ? 0 : static_cast<int>(kOrder.size() - at);
}

// The positions of the two least common bytes of a text of at least two bytes, the earlier
// first, and how common they are together.
struct RarePair {
  size_t first = 0;
  size_t second = 1;
  int commonness = 0;
};

RarePair RarestPair(std::string_view text) {
  size_t a = 0;  // the rarest
  for (size_t i = 1; i < text.size(); ++i) {
    if (Commonness(text[i]) < Commonness(text[a])) a = i;
  }
  size_t b = a == 0 ? 1 : 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != a && Commonness(text[i]) < Commonness(text[b])) b = i;
  }
  return {std::min(a, b), std::max(a, b), Commonness(text[a]) + Commonness(text[b])};
}

// Finds a text in a block: its two least common bytes are compared at 16 places at once, and
// the whole text only where both agree.
class TextFinder {
 public:
  TextFinder() = default;
  explicit TextFinder(std::string text) : text_(std::move(text)) {
    if (text_.size() >= 2) pair_ = RarestPair(text_);
  }

  // The offset of the first occurrence at or after `from`, or npos.
  size_t Find(std::string_view block, size_t from) const {
    const size_t n = text_.size();
    if (n == 0) return from <= block.size() ? from : std::string_view::npos;
    if (from > block.size() || block.size() - from < n) return std::string_view::npos;
    const char* p = block.data();
    if (n == 1) {
      const void* hit = std::memchr(p + from, text_[0], block.size() - from);
      return hit == nullptr ? std::string_view::npos : static_cast<const char*>(hit) - p;
    }
    const size_t starts = block.size() - n + 1;  // offsets where the text may start
    const size_t o1 = pair_.first;
    const size_t o2 = pair_.second;
    const char c1 = text_[o1];
    const char c2 = text_[o2];
    size_t i = from;
#if defined(__SSE2__)
    const __m128i v1 = _mm_set1_epi8(c1);
    const __m128i v2 = _mm_set1_epi8(c2);
    for (; i + 16 <= starts; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + o1));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + o2));
      auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, v1), _mm_cmpeq_epi8(b, v2))));
      while (mask != 0) {
        const size_t at = i + static_cast<size_t>(std::countr_zero(mask));
        if (std::memcmp(p + at, text_.data(), n) == 0) return at;
        mask &= mask - 1;
      }
    }
#endif
    for (; i < starts; ++i) {
      if (p[i + o1] == c1 && p[i + o2] == c2 && std::memcmp(p + i, text_.data(), n) == 0) {
        return i;
      }
    }
    return std::string_view::npos;
  }

 private:
  std::string text_;
  RarePair pair_;
};

std::string TrimContextLine(std::string_view line) {
  if (line.size() <= kLineCut) return std::string(line);
  std::string out(line.substr(0, kLineCut));
  out += "... truncated";
  return out;
}

// ---------------------------------------------------------------------------------------
// Line matching

re2::RE2::Options RegexOptions(bool case_sensitive) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  o.set_case_sensitive(case_sensitive);
  return o;
}

// Whether the pattern may be searched for across a block of lines with "(?m)" in front: a
// line then matches only if the block search finds a match that starts in it or in an earlier
// line, because "^", "$" and "\b" see the same neighbours at line ends in both. Patterns that
// name the text's own ends (\A, \z) or switch multi-line mode off are searched line by line.
bool BlockSearchExact(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos ||
      pattern.find("\\z") != std::string_view::npos) {
    return false;
  }
  for (size_t at = pattern.find("(?"); at != std::string_view::npos;
       at = pattern.find("(?", at + 2)) {
    size_t end = pattern.find_first_of(":)", at + 2);
    std::string_view flags =
        pattern.substr(at + 2, end == std::string_view::npos ? end : end - at - 2);
    size_t minus = flags.find('-');
    if (minus != std::string_view::npos && flags.find('m', minus) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Required texts: pieces of plain text that every match of a case-sensitive regular expression
// holds, read off its top level (a concatenation). A run of plain characters, none of which a
// repetition applies to, is matched as it stands; anything else (groups, classes, escapes that
// are no plain character, anchors, repetitions) ends the run. Patterns with a top-level
// alternation, a case-folding flag or a quoted span give none. Only ever finds less than there
// is: the pattern has already been accepted by RE2.

constexpr size_t kNone = std::string_view::npos;

// Past the character class opening at i; kNone when it is not closed.
size_t SkipClass(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a "]" first is a member
  while (j < p.size()) {
    if (p[j] == '\\') {
      j += 2;
    } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const size_t close = p.find(":]", j + 2);
      if (close == kNone) return kNone;
      j = close + 2;
    } else if (p[j] == ']') {
      return j + 1;
    } else {
      ++j;
    }
  }
  return kNone;
}

// Past the group opening at i; kNone when it is not closed.
size_t SkipGroup(std::string_view p, size_t i) {
  int depth = 0;
  size_t j = i;
  while (j < p.size()) {
    switch (p[j]) {
      case '\\':
        j += 2;
        break;
      case '[':
        j = SkipClass(p, j);
        if (j == kNone) return kNone;
        break;
      case '(':
        ++depth;
        ++j;
        break;
      case ')':
        ++j;
        if (--depth == 0) return j;
        break;
      default:
        ++j;
    }
  }
  return kNone;
}

// Past an escape at i that is no plain character (\b, \d, \pL, \p{Greek}, \x{41}, \x41, \0,
// ...); kNone when it is not understood.
size_t SkipEscape(std::string_view p, size_t i) {
  if (i + 1 >= p.size()) return kNone;
  const char d = p[i + 1];
  if (d == 'p' || d == 'P' || d == 'x') {
    if (i + 2 < p.size() && p[i + 2] == '{') {
      const size_t close = p.find('}', i + 3);
      return close == kNone ? kNone : close + 1;
    }
    return std::min(p.size(), i + (d == 'x' ? 4 : 3));
  }
  size_t j = i + 2;
  if (d >= '0' && d <= '9') {
    while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
  }
  return j;
}

// Past a counted repetition ("{2}", "{2,}", "{2,5}") at i; kNone when there is none there.
size_t SkipRepeat(std::string_view p, size_t i) {
  size_t j = i + 1;
  const auto digits = [&] {
    const size_t from = j;
    while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
    return j > from;
  };
  if (!digits()) return kNone;
  if (j < p.size() && p[j] == ',') {
    ++j;
    digits();
  }
  return j < p.size() && p[j] == '}' ? j + 1 : kNone;
}

bool IsAsciiPunct(char c) {
  return c > ' ' && c < 0x7f && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') &&
         !(c >= 'A' && c <= 'Z');
}

std::vector<std::string> RequiredTexts(std::string_view p) {
  if (p.find("\\Q") != kNone) return {};
  std::vector<std::string> runs;
  std::string run;
  size_t atom = kNone;  // where the last plain character starts in run
  const auto end_run = [&] {
    if (!run.empty()) runs.push_back(std::move(run));
    run.clear();
    atom = kNone;
  };
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    switch (c) {
      case '|':
      case ')':
        return {};
      case '(': {
        // "(?flags)" sets flags for the rest of the pattern; "(?flags:...)" and named groups
        // only inside them.
        if (p.substr(i).starts_with("(?") && !p.substr(i).starts_with("(?P") &&
            !p.substr(i).starts_with("(?<")) {
          const size_t end = p.find_first_of(":)", i + 2);
          if (end == kNone) return {};
          if (p[end] == ')') {
            if (p.substr(i + 2, end - i - 2).find('i') != kNone) return {};
            end_run();
            i = end + 1;
            continue;
          }
        }
        i = SkipGroup(p, i);
        end_run();
        break;
      }
      case '[':
        i = SkipClass(p, i);
        end_run();
        break;
      case '\\':
        if (i + 1 < p.size() && IsAsciiPunct(p[i + 1])) {
          atom = run.size();
          run += p[i + 1];
          i += 2;
          continue;
        }
        i = SkipEscape(p, i);
        end_run();
        break;
      case '*':
      case '+':
      case '?':
      case '{':
        if (atom != kNone) run.resize(atom);
        end_run();
        i = c == '{' ? SkipRepeat(p, i) : i + 1;
        break;
      case '.':
      case '^':
      case '$':
      case '\n':
      case '\r':
        end_run();
        ++i;
        break;
      default: {
        const text::DecodedRune r = text::DecodeRune(p.substr(i));
        if (r.rune == text::kRuneError) return {};
        atom = run.size();
        run.append(p.substr(i, r.size));
        i += r.size;
        continue;
      }
    }
    if (i == kNone) return {};
  }
  end_run();
  return runs;
}

class LineMatcher {
 public:
  // A regular expression; the error is the compiler's.
  static Result<std::unique_ptr<LineMatcher>> Regex(const std::string& pattern,
                                                    bool case_sensitive) {
    auto m = std::unique_ptr<LineMatcher>(new LineMatcher());
    m->re_ = std::make_unique<re2::RE2>(pattern, RegexOptions(case_sensitive));
    if (!m->re_->ok()) return Fail(m->re_->error());
    if (case_sensitive) {
      // The text whose least common bytes are rarest is looked for; the others are checked in
      // the lines it is found in. Short texts are found on too many lines to be worth it.
      m->required_ = RequiredTexts(pattern);
      std::erase_if(m->required_, [](const std::string& t) { return t.size() < kMinRequired; });
      std::stable_sort(m->required_.begin(), m->required_.end(),
                       [](const std::string& a, const std::string& b) {
                         const int ca = RarestPair(a).commonness;
                         const int cb = RarestPair(b).commonness;
                         return ca != cb ? ca < cb : a.size() > b.size();
                       });
      if (!m->required_.empty()) m->finder_ = TextFinder(m->required_.front());
    }
    if (BlockSearchExact(pattern)) {
      auto block = std::make_unique<re2::RE2>("(?m)" + pattern, RegexOptions(case_sensitive));
      if (block->ok()) m->block_ = std::move(block);
    }
    return m;
  }

  static std::unique_ptr<LineMatcher> Literal(const std::string& pattern, bool case_sensitive) {
    auto m = std::unique_ptr<LineMatcher>(new LineMatcher());
    m->literal_ = true;
    m->fold_ = !case_sensitive;
    m->needle_ = case_sensitive ? pattern : text::ToLower(pattern);
    if (case_sensitive) m->finder_ = TextFinder(pattern);
    m->needle_ascii_ = IsAscii(m->needle_);
    if (m->fold_) {
      std::string expr;
      if (FoldingExpression(m->needle_, &expr)) {
        auto block = std::make_unique<re2::RE2>("(?m)" + expr, RegexOptions(false));
        if (block->ok()) m->block_ = std::move(block);
      }
    }
    return m;
  }

  bool Matches(std::string_view line) const {
    if (!literal_) return re2::RE2::PartialMatch(line, *re_);
    if (!fold_) return line.find(needle_) != std::string_view::npos;
    if (IsAscii(line)) return needle_ascii_ && AsciiFoldedFind(line, needle_);
    return text::ToLower(line).find(needle_) != std::string::npos;
  }

  // Whether NextCandidate may be used to pass over lines that cannot match.
  bool CanSkip() const {
    return block_ != nullptr || (literal_ && !fold_) || !required_.empty();
  }

  // The offset (from `from` on) where a match may start in a block of whole lines; npos when
  // no line from `from` on can match.
  size_t NextCandidate(std::string_view block, size_t from) const {
    if (literal_ && !fold_) return finder_.Find(block, from);
    if (!required_.empty()) return NextWithRequired(block, from);
    return NextBlockMatch(block, from);
  }

 private:
  LineMatcher() = default;
  static bool IsAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  }

  size_t NextBlockMatch(std::string_view block, size_t from) const {
    re2::StringPiece m;
    if (!block_->Match(block, from, block.size(), re2::RE2::UNANCHORED, &m, 1)) {
      return std::string_view::npos;
    }
    return static_cast<size_t>(m.data() - block.data());
  }

  // The start of the first line from `from` on that matches, found among the lines holding
  // the required texts. Running the expression on one line costs about as much as searching
  // some hundred bytes of a block with it, so where the texts are on too many lines that do
  // not match, the expression searches the rest of the block itself.
  size_t NextWithRequired(std::string_view block, size_t from) const {
    const char* data = block.data();
    const size_t begin = from;
    size_t in_vain = 0;  // lines the expression was run on without a match
    while (from < block.size()) {
      if (block_ != nullptr && in_vain >= kDenseLines && from - begin < in_vain * kDenseGap) {
        return NextBlockMatch(block, from);
      }
      const size_t at = finder_.Find(block, from);
      if (at == std::string_view::npos) return std::string_view::npos;
      const void* before = ::memrchr(data + from, '\n', at - from);
      const size_t start = before == nullptr ? from : static_cast<const char*>(before) - data + 1;
      const void* after = std::memchr(data + at, '\n', block.size() - at);
      const size_t end = after == nullptr ? block.size() : static_cast<const char*>(after) - data;
      std::string_view line = block.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      bool candidate = true;
      for (size_t k = 1; k < required_.size() && candidate; ++k) {
        candidate = ::memmem(line.data(), line.size(), required_[k].data(), required_[k].size()) !=
                    nullptr;
      }
      if (candidate) {
        if (re2::RE2::PartialMatch(line, *re_)) return start;
        ++in_vain;
      }
      from = end + 1;
    }
    return std::string_view::npos;
  }

  static char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

  // Whether the lower-cased form of an ASCII line holds the (lower-case) needle, without
  // making that form.
  static bool AsciiFoldedFind(std::string_view line, std::string_view needle) {
    if (needle.empty()) return true;
    if (line.size() < needle.size()) return false;
    const size_t last = line.size() - needle.size();
    for (size_t i = 0; i <= last; ++i) {
      if (LowerAscii(line[i]) != needle[0]) continue;
      size_t k = 1;
      while (k < needle.size() && LowerAscii(line[i + k]) == needle[k]) ++k;
      if (k == needle.size()) return true;
    }
    return false;
  }

  // A case-folding expression that finds, in a block of lines, every place where a line's
  // lower-cased form holds the needle (and perhaps more, which the line test sorts out).
  // Lower-casing maps a character onto another outside its case-folding orbit only for
  // U+0130, which becomes "i": each "i" of the needle takes it as well. A needle that is not
  // valid UTF-8 or holds U+FFFD (what lower-casing makes of a malformed byte) has none.
  static bool FoldingExpression(std::string_view needle, std::string* out) {
    out->clear();
    for (size_t i = 0; i < needle.size();) {
      const text::DecodedRune r = text::DecodeRune(needle.substr(i));
      if (r.rune == text::kRuneError) return false;
      if (r.rune == 'i') {
        *out += R"([i\x{130}])";
      } else {
        *out += re2::RE2::QuoteMeta(needle.substr(i, r.size));
      }
      i += r.size;
    }
    return true;
  }

  bool literal_ = false;
  bool fold_ = false;
  bool needle_ascii_ = false;
  std::string needle_;
  std::vector<std::string> required_;  // the one looked for first
  TextFinder finder_;                   // the needle, or the first required text
  std::unique_ptr<re2::RE2> re_;
  std::unique_ptr<re2::RE2> block_;
};

// ---------------------------------------------------------------------------------------
// One file

struct ContextLine {
  int64_t line;
  std::string text;
};

struct FileMatch {
  int64_t line = 0;
  std::string text;
  std::optional<std::vector<ContextLine>> before;
  std::optional<std::vector<ContextLine>> after;
  int64_t bytes_through = 0;  // bytes counted up to and including this line
};

struct FileScan {
  std::vector<FileMatch> matches;
  int64_t bytes = 0;
  bool truncated = false;
  bool non_utf8 = false;
  std::optional<Error> error;
};

struct ScanOptions {
  int64_t context_before = 0;
  int64_t context_after = 0;
  int64_t budget = kFileBudget;
};

// Reads one file line by line, the way a plain line loop would, but passes over blocks of
// lines that cannot match in bulk when no context lines are wanted.
class FileScanner {
 public:
  // buffer: the reading buffer, kept by the caller from file to file.
  // root: the workspace, beneath whose descriptor files are opened.
  FileScanner(const ContextPtr& ctx, const internal::WorkspaceRoot& root,
              const LineMatcher& matcher, const ScanOptions& options, int64_t remaining,
              const std::atomic<bool>* abandon, std::string& buffer)
      : ctx_(ctx),
        root_(root),
        matcher_(matcher),
        options_(options),
        remaining_(remaining),
        abandon_(abandon),
        buf_(buffer) {}

  FileScan Scan(const std::string& path) {
    if (remaining_ < 1) {
      out_.truncated = true;
      return std::move(out_);
    }
    auto entry = root_.Entry(path);
    auto file = entry ? entry->OpenRegular() : Result<UniqueFd>(Fail(entry.error()));
    if (!file) {
      out_.error = file.error();
      return std::move(out_);
    }
    fd_ = file->Get();
    path_ = &path;
    // Starting larger than 64 KiB changes nothing but the number of reads: the longest line
    // is bounded by kMaxLine either way.
    if (buf_.size() < kInitialBuffer) buf_.resize(kInitialBuffer);
    for (;;) {
      if (abandon_ != nullptr && abandon_->load(std::memory_order_relaxed)) break;
      if (ctx_ != nullptr && ctx_->Done()) {
        auto err = ctx_->Err();
        out_.truncated = true;
        out_.error = err ? *err : Error(kCanceled);
        break;
      }
      const char* data = buf_.data();
      const void* last_nl = ::memrchr(data + begin_, '\n', end_ - begin_);
      if (last_nl != nullptr) {
        const char* stop = static_cast<const char*>(last_nl) + 1;
        const bool done = Block(data + begin_, stop, false);
        begin_ = stop - data;
        if (done) break;
        continue;
      }
      if (eof_) {
        if (begin_ < end_) Block(data + begin_, data + end_, true);
        break;
      }
      if (!Fill()) {
        out_.truncated = true;
        break;
      }
    }
    return std::move(out_);
  }

 private:
  bool Fill() {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxLine) {
        out_.error =
            Error("read " + *path_ + ": line exceeds " + std::to_string(kMaxLine) + " bytes");
        return false;
      }
      buf_.resize(std::min(buf_.size() * 2, kMaxLine));
    }
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0) {
        if (errno == EINTR) continue;
        out_.error = PathError("read", *path_, errno);
        return false;
      }
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
      return true;
    }
  }

  // Whole lines [s, e); the last one has no "\n" when final is true. True when the scan is
  // over.
  bool Block(const char* s, const char* e, bool final) {
    const bool skip = matcher_.CanSkip() && options_.context_before == 0 &&
                      std::memchr(s, '\r', e - s) == nullptr;
    const std::string_view block(s, e - s);
    const char* pos = s;
    while (pos < e) {
      if (skip && pending_.empty()) {
        const size_t at = matcher_.NextCandidate(block, pos - s);
        const char* candidate = at == std::string_view::npos ? e : s + at;
        const char* line_start = candidate;
        if (candidate != e) {
          const void* nl = ::memrchr(pos, '\n', candidate - pos);
          line_start = nl == nullptr ? pos : static_cast<const char*>(nl) + 1;
        }
        if (line_start > pos) {
          if (PassOver(pos, line_start, final && line_start == e)) return true;
          pos = line_start;
          if (pos >= e) break;
        }
      }
      const void* nl = std::memchr(pos, '\n', e - pos);
      const char* line_end = nl == nullptr ? e : static_cast<const char*>(nl);
      if (Line(std::string_view(pos, line_end - pos))) return true;
      pos = nl == nullptr ? e : line_end + 1;
    }
    return false;
  }

  // Lines [s, e) that hold no match, no "\r", and no pending context; the last one has no
  // "\n" when final is true. Accounts for them exactly as one line after the other would.
  bool PassOver(const char* s, const char* e, bool final) {
    const int64_t bytes = (e - s) + (final ? 1 : 0);
    const char* fits_end = e;  // lines before this fit in the budget
    bool over = false;
    if (out_.bytes + bytes > options_.budget) {
      over = true;
      const auto allow = static_cast<size_t>(options_.budget - out_.bytes);
      const void* nl = ::memrchr(s, '\n', std::min<size_t>(allow, e - s));
      fits_end = nl == nullptr ? s : static_cast<const char*>(nl) + 1;
    }
    int64_t lines = 0;
    const size_t bad = CheckUTF8(s, fits_end - s, &lines);
    if (bad < static_cast<size_t>(fits_end - s)) {
      const void* nl = std::memchr(s + bad, '\n', e - (s + bad));
      const char* bad_end = nl == nullptr ? e : static_cast<const char*>(nl);
      out_.bytes += (bad_end - s) + 1;
      out_.matches.clear();
      out_.non_utf8 = true;
      return true;
    }
    line_ += lines;
    out_.bytes += fits_end - s;
    if (!over) {
      if (final) {
        ++line_;
        ++out_.bytes;
      }
      return false;
    }
    // The first line that does not fit is counted, not searched.
    const void* nl = std::memchr(fits_end, '\n', e - fits_end);
    const char* over_end = nl == nullptr ? e : static_cast<const char*>(nl);
    out_.bytes += (over_end - fits_end) + 1;
    out_.truncated = true;
    return true;
  }

  // One line without its "\n". True when the scan is over.
  bool Line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    out_.bytes += static_cast<int64_t>(line.size()) + 1;
    if (out_.bytes > options_.budget) {
      out_.truncated = true;
      return true;
    }
    if (FirstInvalidUTF8(line.data(), line.size()) != line.size()) {
      out_.matches.clear();
      out_.non_utf8 = true;
      return true;
    }
    ++line_;
    AddPendingAfter(line);
    if (matcher_.Matches(line)) {
      FileMatch m;
      m.line = line_;
      m.text = TrimContextLine(line);
      if (options_.context_before > 0 && !window_.empty()) {
        m.before.emplace(window_.begin(), window_.end());
      }
      if (options_.context_after > 0) {
        m.after.emplace();
        pending_.push_back({out_.matches.size(), options_.context_after});
      }
      m.bytes_through = out_.bytes;
      out_.matches.push_back(std::move(m));
    }
    if (options_.context_before > 0) AppendContextLine(line);
    return static_cast<int64_t>(out_.matches.size()) >= remaining_;
  }

  // Gives the line to every match still collecting following lines.
  void AddPendingAfter(std::string_view line) {
    if (pending_.empty()) return;
    size_t kept = 0;
    for (Pending& p : pending_) {
      if (p.remaining > 0) {
        out_.matches[p.index].after->push_back({line_, TrimContextLine(line)});
        --p.remaining;
      }
      if (p.remaining > 0) pending_[kept++] = p;
    }
    pending_.resize(kept);
  }

  void AppendContextLine(std::string_view line) {
    window_.push_back({line_, TrimContextLine(line)});
    while (static_cast<int64_t>(window_.size()) > options_.context_before) window_.pop_front();
  }

  struct Pending {
    size_t index;
    int64_t remaining;
  };

  const ContextPtr& ctx_;
  const internal::WorkspaceRoot& root_;
  const LineMatcher& matcher_;
  const ScanOptions& options_;
  const int64_t remaining_;
  const std::atomic<bool>* abandon_;

  FileScan out_;
  int fd_ = -1;
  const std::string* path_ = nullptr;
  std::string& buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  int64_t line_ = 0;
  std::deque<ContextLine> window_;
  std::vector<Pending> pending_;
};

// What the scan of a file that was told it may stop at `hint` matches answers for `remaining`
// (at most hint): the first `remaining` matches end the file there, as they would have
// stopped the reading; otherwise the scan stands as it is.
FileScan Replay(FileScan scan, int64_t remaining) {
  if (remaining < 1) {
    FileScan none;
    none.truncated = true;
    return none;
  }
  if (static_cast<int64_t>(scan.matches.size()) < remaining) return scan;
  scan.matches.resize(static_cast<size_t>(remaining));
  const int64_t last_line = scan.matches.back().line;
  for (FileMatch& m : scan.matches) {
    if (!m.after) continue;
    auto& after = *m.after;
    after.erase(std::remove_if(after.begin(), after.end(),
                               [&](const ContextLine& c) { return c.line > last_line; }),
                after.end());
  }
  FileScan out;
  out.bytes = scan.matches.back().bytes_through;
  out.matches = std::move(scan.matches);
  return out;
}

// A match as answered: the file's path and the match.
struct Answered {
  std::string path;
  FileMatch match;
};

void WriteContext(json::Writer& w, std::string_view key, const std::vector<ContextLine>& lines) {
  w.Key(key).BeginArray();
  for (const ContextLine& c : lines) {
    w.BeginObject().Field("line", c.line).Field("text", c.text).EndObject();
  }
  w.EndArray();
}

// One match record, members in ascending byte order of their keys as in every tool's data.
void WriteMatch(json::Writer& w, const Answered& a) {
  w.BeginObject();
  if (a.match.after) WriteContext(w, "context_after", *a.match.after);
  if (a.match.before) WriteContext(w, "context_before", *a.match.before);
  w.Field("line", a.match.line).Field("path", a.path).Field("text", a.match.text).EndObject();
}

// ---------------------------------------------------------------------------------------
// The search of one call: the walk hands files to reading threads and merges their results in
// walk order, applying the limits as a one-file-at-a-time search would.

struct Job {
  enum class Kind { kSearch, kSkip, kFail };
  Kind kind = Kind::kSearch;
  std::string path;  // what is opened
  std::string rel;
  WalkStats snapshot;  // the walker's counters when it handed over the file
  std::optional<Error> failure;
  int64_t hint = 0;
  FileScan scan;
  std::atomic<bool> done{false};
};

class Search {
 public:
  Search(const ContextPtr& ctx, const internal::WorkspaceRoot& workspace, std::string root,
         const LineMatcher& matcher, const ScanOptions& options, std::optional<PathGlob> glob,
         std::optional<Error> glob_error, int64_t limit, int workers)
      : ctx_(ctx),
        workspace_(workspace),
        root_(std::move(root)),
        matcher_(matcher),
        options_(options),
        glob_(std::move(glob)),
        glob_error_(std::move(glob_error)),
        limit_(limit),
        workers_(workers),
        // One reader reads exactly what a one-file-at-a-time search reads.
        window_(workers == 1 ? 1 : std::max<size_t>(2 * kBatch, 8 * workers)) {}

  ~Search() { Shutdown(); }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // The visitor.
  Status Visit(const std::string& path, const std::string& rel, const DirEntry& entry,
               const WalkStats& stats) {
    if (entry.IsDir()) return Ok();
    if (glob_ && !glob_->Match(entry.Name()) && !glob_->Match(rel)) return Ok();
    auto job = std::make_unique<Job>();
    if (glob_error_) {
      job->kind = Job::Kind::kFail;
      job->failure = Wrap(*glob_error_, "invalid glob");
    } else if (auto target = ContentPath(path, entry)) {
      job->path = std::move(*target);
    } else {
      job->kind = Job::Kind::kSkip;
    }
    job->rel = rel;
    job->snapshot = stats;
    if (job->kind == Job::Kind::kSearch) {
      job->hint = limit_ - count_;
      batch_.push_back(job.get());
    } else {
      job->done.store(true);
    }
    order_.push_back(std::move(job));
    if (batch_.size() >= kBatch) Flush();
    return Merge(false);
  }

  // After the walk: the outcome in walk order. The stats are those of a walk that had
  // stopped where the merged results say it stops.
  Status Finish(const WalkResult& walk, WalkStats* stats) {
    if (!stopped_ && !error_) {
      if (Status st = Merge(true); !st && !Is(st.error(), kStopWalk) && !error_) return st;
    }
    Shutdown();
    if (error_) return Fail(*error_);
    if (!stopped_ && !walk.status) return walk.status;
    *stats = stopped_ ? stop_snapshot_ : walk.stats;
    stats->skipped_files += skipped_;
    stats->non_utf8_files += non_utf8_;
    stats->scan_limit_reached = limit_reached_;
    if (total_ >= kTotalBudget) {
      stats->scan_limit_reached = true;
      truncated_ = true;
    }
    return Ok();
  }

  const std::vector<Answered>& matches() const { return matches_; }
  int64_t count() const { return count_; }
  int64_t total() const { return total_; }
  bool truncated() const { return truncated_; }

 private:
  // The file whose content is read for this entry: regular files as they are, a link only
  // when it ends at a regular file inside the workspace. Anything else (a FIFO, a socket, a
  // device, a link leading out) is never opened.
  std::optional<std::string> ContentPath(const std::string& path, const DirEntry& entry) const {
    if (S_ISREG(entry.Type())) return path;
    if (!S_ISLNK(entry.Type())) return std::nullopt;
    auto target = internal::EvalSymlinks(path);
    if (!target || !internal::Within(root_, *target)) return std::nullopt;
    auto info = internal::Stat(*target);
    if (!info || !S_ISREG(info->st_mode)) return std::nullopt;
    return std::move(*target);
  }

  void StartWorkers() {
    if (!threads_.empty()) return;
    for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { Work(); });
  }

  // Hands the batched files to the readers. Waking a thread costs a system call, so the walk
  // wakes at most one sleeping reader per batch, and readers wake each other while files wait.
  void Flush() {
    if (batch_.empty()) return;
    StartWorkers();
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      queue_.insert(queue_.end(), batch_.begin(), batch_.end());
      wake = idle_workers_ > 0;
    }
    batch_.clear();
    if (wake) work_cv_.notify_one();
  }

  void Work() {
    std::string buffer;
    while (Job* job = Take()) Read(*job, buffer);
  }

  void Read(Job& job, std::string& buffer) {
    if (!abandon_.load(std::memory_order_relaxed)) {
      job.scan = FileScanner(ctx_, workspace_, matcher_, options_, job.hint, &abandon_, buffer)
                     .Scan(job.path);
    }
    job.done.store(true);
    if (merger_waiting_.load()) done_cv_.notify_one();
  }

  // A file no reader has taken yet, or nullptr.
  Job* TakeWaiting() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return nullptr;
    Job* job = queue_.front();
    queue_.pop_front();
    return job;
  }

  // The next file to read; nullptr once shut down.
  Job* Take() {
    std::unique_lock lock(mu_);
    if (queue_.empty() && !shutdown_) {
      ++idle_workers_;
      work_cv_.wait(lock, [&] { return shutdown_ || !queue_.empty(); });
      --idle_workers_;
    }
    if (queue_.empty()) return nullptr;
    Job* job = queue_.front();
    queue_.pop_front();
    const bool more = !queue_.empty() && idle_workers_ > 0;
    lock.unlock();
    if (more) work_cv_.notify_one();
    return job;
  }

  void Shutdown() {
    abandon_ = true;
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    work_cv_.notify_all();
    threads_.clear();  // joins
  }

  // Merges finished files from the front of the walk order; with all, waits for every one.
  // Otherwise it waits only while too many files are outstanding.
  Status Merge(bool all) {
    while (!order_.empty()) {
      Job* front = order_.front().get();
      if (!front->done.load()) {
        if (!all && order_.size() < window_) return Ok();
        Flush();
        // While every reader is busy, the walk reads a waiting file itself (the oldest, which
        // may be the one it waits for) rather than sleep.
        if (Job* waiting = TakeWaiting()) {
          Read(*waiting, buffer_);
          continue;
        }
        // Seen by a reader after it marks its file done, or the wait sees the mark.
        merger_waiting_.store(true);
        std::unique_lock lock(done_mu_);
        done_cv_.wait(lock, [&] { return front->done.load(); });
        merger_waiting_.store(false);
      }
      std::unique_ptr<Job> job = std::move(order_.front());
      order_.pop_front();
      if (Status st = MergeOne(*job); !st) {
        abandon_ = true;
        return st;
      }
    }
    return Ok();
  }

  Status MergeOne(Job& job) {
    switch (job.kind) {
      case Job::Kind::kFail:
        error_ = *job.failure;
        return Fail(*error_);
      case Job::Kind::kSkip:
        ++skipped_;
        return Ok();
      case Job::Kind::kSearch:
        break;
    }
    FileScan scan = Replay(std::move(job.scan), limit_ - count_);
    if (scan.error) {
      error_ = *scan.error;
      return Fail(*error_);
    }
    total_ += scan.bytes;
    if (scan.non_utf8) {
      ++skipped_;
      ++non_utf8_;
      return Ok();
    }
    if (scan.truncated) {
      truncated_ = true;
      ++skipped_;
    }
    for (FileMatch& m : scan.matches) {
      matches_.push_back({job.rel, std::move(m)});
      ++count_;
    }
    if (count_ >= limit_ || total_ >= kTotalBudget) {
      truncated_ = true;
      limit_reached_ = true;
      stopped_ = true;
      stop_snapshot_ = job.snapshot;
      return Fail(kStopWalk);
    }
    return Ok();
  }

  const ContextPtr& ctx_;
  const internal::WorkspaceRoot& workspace_;
  const std::string root_;
  const LineMatcher& matcher_;
  const ScanOptions& options_;
  const std::optional<PathGlob> glob_;
  const std::optional<Error> glob_error_;
  const int64_t limit_;
  const int workers_;
  const size_t window_;

  std::mutex mu_;
  CondVar work_cv_;
  CondVar done_cv_;
  std::deque<Job*> queue_;  // guarded by mu_
  int idle_workers_ = 0;    // guarded by mu_
  bool shutdown_ = false;   // guarded by mu_
  std::mutex done_mu_;  // only for sleeping on done_cv_
  std::atomic<bool> merger_waiting_{false};
  std::atomic<bool> abandon_{false};
  std::vector<std::jthread> threads_;

  // Walk order; touched by the walking thread only, as is everything below.
  std::deque<std::unique_ptr<Job>> order_;
  std::vector<Job*> batch_;  // not yet handed to the readers
  std::string buffer_;       // for the files the walking thread reads itself
  std::vector<Answered> matches_;
  int64_t count_ = 0;
  int64_t total_ = 0;
  int64_t skipped_ = 0;
  int64_t non_utf8_ = 0;
  bool truncated_ = false;
  bool limit_reached_ = false;
  bool stopped_ = false;
  WalkStats stop_snapshot_;
  std::optional<Error> error_;
};

int WorkerCount(int configured) {
  if (configured > 0) return configured;
  // Never one: a single reader makes the walk wait for every file.
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(static_cast<int>(hw), 2, kMaxWorkers);
}

}  // namespace

std::string GrepTool::Description() const { return std::string(kDescription); }
std::string GrepTool::Name() const { return std::string(kName); }
std::string GrepTool::Schema() const { return std::string(kSchema); }

ToolMetadata GrepTool::Metadata() const {
  return {.name = Name(),
          .description = Description(),
          .permission_class = PermissionClass(kPermissionReadWorkspace),
          .requires_workspace = true,
          .affects_paths = false};
}

RunResult GrepTool::Run(const ContextPtr& ctx, std::string_view args) {
  GrepRequest req;
  // Decoded even when empty, so that an empty argument text fails.
  if (auto failed = internal::DecodeToolArgs(ctx, args, req, kFailed)) return *failed;
  const int64_t limit = req.limit < 1 ? kDefaultLimit : std::min<int64_t>(req.limit, kMaxLimit);
  const bool case_sensitive = req.case_sensitive.value_or(true);

  std::unique_ptr<LineMatcher> matcher;
  if (req.literal) {
    matcher = LineMatcher::Literal(req.pattern, case_sensitive);
  } else {
    auto compiled = LineMatcher::Regex(req.pattern, case_sensitive);
    if (!compiled) {
      return internal::ToolFailure(kFailed, "grep.invalid_pattern", compiled.error(),
                                   {{"pattern", req.pattern}});
    }
    matcher = std::move(*compiled);
  }

  const nlohmann::json path_detail = {{"path", req.path}};
  auto resolved = Resolve(root_, req.path);
  if (!resolved)
    return internal::ToolFailure(kFailed, "path.resolve_failed", resolved.error(), path_detail);

  std::optional<PathGlob> glob;
  std::optional<Error> glob_error;
  if (!req.glob.empty()) {
    auto compiled = PathGlob::Compile(req.glob);
    if (compiled) {
      glob = std::move(*compiled);
    } else {
      glob_error = compiled.error();
    }
  }
  const ScanOptions options{.context_before = std::max<int64_t>(req.context_before, 0),
                            .context_after = std::max<int64_t>(req.context_after, 0),
                            .budget = kFileBudget};
  // Files are opened beneath the root, so a link swapped in during the walk cannot lead a read
  // outside.
  auto workspace = internal::WorkspaceRoot::Open(root_);
  if (!workspace) {
    return internal::ToolFailure(kFailed, "path.resolve_failed", workspace.error(), path_detail);
  }
  const std::string root = workspace->path();
  Search search(ctx, *workspace, root, *matcher, options, std::move(glob), std::move(glob_error),
                limit, WorkerCount(workers_));
  // The readers of file contents keep the cores busy; folders read on more threads would only
  // compete with them.
  WalkResult walk =
      WalkWorkspace(ctx, root, *resolved, allow_hidden_,
                    [&](const std::string& path, const std::string& rel, const DirEntry& entry,
                        WalkStats& stats) { return search.Visit(path, rel, entry, stats); },
                    /*readers=*/1);
  WalkStats stats;
  if (Status st = search.Finish(walk, &stats); !st)
    return internal::ToolFailure(kFailed, "grep.walk_failed", st.error(), path_detail);

  // Written straight as the data record, members in ascending byte order of their keys as in
  // every tool's data.
  const bool truncated = search.truncated();
  json::Writer w;
  w.BeginObject()
      .Field("has_more", truncated)
      .Field("ignored_dirs", stats.ignored_dirs)
      .Field("ignored_files", stats.ignored_files)
      .Key("matches")
      .BeginArray();
  for (const Answered& a : search.matches()) WriteMatch(w, a);
  w.EndArray()
      .Field("non_utf8_files", stats.non_utf8_files)
      .Field("returned_matches", search.count())
      .Field("scan_limit_reached", stats.scan_limit_reached)
      .Field("scanned_bytes", search.total())
      .Field("scanned_files", stats.scanned_files)
      .Field("skipped_dirs", stats.skipped_dirs)
      .Field("skipped_files", stats.skipped_files)
      .Field("truncated", truncated)
      .EndObject();
  const Data data = Data::Record(w.Finish());
  return {SuccessTruncated("found " + std::to_string(search.count()) + " matches", data, truncated),
          std::nullopt};
}

}  // namespace orvello::tools::builtin
