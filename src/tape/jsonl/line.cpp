/*
 * Validates a tape line and, when it is an object whose "kind", "payload" and "created_at" members
 * each appear at most once, builds its Entry in the same pass. Scan moves one pointer across the
 * line: Value looks at the first byte and hands off to String, Object, Array, Word or Number, and
 * each moves p_ past what it accepts or returns false. DecodeEntryLine runs Scan over the outer
 * object, keeps the raw text of the three members and requires the whole line to be used up. Only
 * then does it convert kind and created_at, so every decline leaves *out as it was.
 */
#include "tape/jsonl/line.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/time.h"

namespace orvello::tape::jsonl::internal {

namespace {

// Deeper values and longer numbers go to the general reader, which knows their limits.
constexpr int kMaxDepth = 256;
constexpr size_t kMaxNumber = 300;

// Multiplying a byte by kOnes copies it into all eight lanes; kHighs picks out each lane's top
// bit.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of x is zero, or below n (n <= 128).
constexpr uint64_t HasZero(uint64_t x) { return (x - kOnes) & ~x & kHighs; }
// Used only as a yes or no test. A lane holding 0x1f with n = 0x20 gives 0x1f - 0x20 = 0xff, and
// ~0x1f also has its top bit set, so the result is nonzero; a lane of 'a' (0x61) gives 0x41, whose
// top bit is clear.
constexpr uint64_t HasBelow(uint64_t x, uint8_t n) { return (x - kOnes * n) & ~x & kHighs; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class Scan {
 public:
  explicit Scan(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool AtEnd() const { return p_ == end_; }
  const char* At() const { return p_; }
  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }

  // A string whose opening quote was taken; *escaped tells whether it holds escapes.
  bool String(bool* escaped) {
    constexpr uint64_t kQuote = kOnes * '"';
    constexpr uint64_t kBackslash = kOnes * '\\';
    for (;;) {
#if defined(__SSE2__)
      // Sixteen bytes at a time up to the first quote, backslash or control byte.
      while (end_ - p_ >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
        const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
        // Bytes below 0x20 are those that 0x1f bounds from above (unsigned).
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
        const int stops = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control));
        if (stops != 0) {
          // The lowest set mask bit is the first stop byte, so p_ lands on it and the loops below
          // have nothing to skip.
          p_ += __builtin_ctz(static_cast<unsigned>(stops));
          break;
        }
        p_ += 16;
      }
#endif
      // Eight bytes at a time up to the first quote, backslash or control byte.
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        // w ^ kQuote turns exactly the lanes equal to '"' into zero, so HasZero finds them. A hit
        // only ends the word loop; the byte loop below finds the exact byte.
        if (HasZero(w ^ kQuote) | HasZero(w ^ kBackslash) | HasBelow(w, 0x20)) break;
        p_ += 8;
      }
      // Finishes the last fewer-than-eight bytes, or walks to the byte a word test flagged; bytes
      // of 0x80 and above count as ordinary content.
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
        ++p_;
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // a control byte
      *escaped = true;
      if (p_ == end_) return false;
      switch (*p_++) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          break;
        case 'u':
          if (end_ - p_ < 4) return false;
          for (int k = 0; k < 4; ++k) {
            if (!IsHex(p_[k])) return false;
          }
          p_ += 4;
          break;
        default:
          return false;
      }
    }
  }

  bool Value(int depth) {
    if (p_ == end_) return false;
    // Any other first byte goes to Number, which declines anything not starting with '-' or a
    // digit.
    switch (*p_) {
      case '"': {
        ++p_;
        bool escaped = false;
        return String(&escaped);
      }
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

 private:
  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
      return false;
    p_ += w.size();
    return true;
  }

  // Plain decimal numbers only: exponents (which may overflow) go to the general reader.
  bool Number() {
    const char* start = p_;
    Take('-');
    // A leading zero takes one digit only: for "01" Number stops before '1', and the caller then
    // fails because '1' is neither ',' nor a closing bracket.
    if (Take('0')) {
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    } else {
      return false;
    }
    if (Take('.')) {
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    // The length counts the sign, digits, point and fraction alike.
    return static_cast<size_t>(p_ - start) <= kMaxNumber;
  }

  bool Object(int depth) {
    // DecodeEntryLine starts member values at depth 1, so a value inside k brackets reaches depth
    // k + 1; up to 255 nested brackets pass.
    if (depth > kMaxDepth) return false;
    ++p_;
    SkipSpace();
    if (Take('}')) return true;
    for (;;) {
      bool escaped = false;
      if (!Take('"') || !String(&escaped)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      if (!Value(depth)) return false;
      SkipSpace();
      if (Take('}')) return true;
      if (!Take(',')) return false;
      SkipSpace();
    }
  }

  bool Array(int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    SkipSpace();
    if (Take(']')) return true;
    for (;;) {
      if (!Value(depth)) return false;
      SkipSpace();
      if (Take(']')) return true;
      if (!Take(',')) return false;
      SkipSpace();
    }
  }

  const char* p_;
  const char* end_;
};

// The contents of a string value written without escapes in ASCII, where the text is the
// value; nothing for any other value.
bool PlainAscii(std::string_view value, std::string_view* out) {
  // value came from Value, so when it opens with a quote it also ends with one.
  if (value.size() < 2 || value.front() != '"') return false;
  std::string_view inner = value.substr(1, value.size() - 2);
  for (char c : inner) {
    if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  *out = inner;
  return true;
}

}  // namespace

bool DecodeEntryLine(std::string_view line, Entry* out) {
  Scan scan(line);
  scan.SkipSpace();
  if (!scan.Take('{')) return false;
  scan.SkipSpace();
  std::string_view kind;
  std::string_view payload;
  std::string_view created_at;
  bool has_kind = false;
  bool has_payload = false;
  bool has_created_at = false;
  // An empty object is left to the general reader.
  if (scan.Take('}')) return false;
  for (;;) {
    if (!scan.Take('"')) return false;
    const char* key_start = scan.At();
    bool escaped = false;
    // An escaped key could equal "kind" only after decoding, so such lines are declined instead of
    // being compared raw.
    if (!scan.String(&escaped) || escaped) return false;
    // At() is one past the closing quote, and the quote is dropped from the key.
    const std::string_view key(key_start, static_cast<size_t>(scan.At() - 1 - key_start));
    scan.SkipSpace();
    if (!scan.Take(':')) return false;
    scan.SkipSpace();
    const char* value_start = scan.At();
    if (!scan.Value(1)) return false;
    const std::string_view value(value_start, static_cast<size_t>(scan.At() - value_start));
    // A member given twice is left to the general reader.
    if (key == "kind") {
      if (has_kind) return false;
      has_kind = true;
      kind = value;
    } else if (key == "payload") {
      if (has_payload) return false;
      has_payload = true;
      payload = value;
    } else if (key == "created_at") {
      if (has_created_at) return false;
      has_created_at = true;
      created_at = value;
    }
    scan.SkipSpace();
    if (scan.Take('}')) break;
    if (!scan.Take(',')) return false;
    scan.SkipSpace();
  }
  scan.SkipSpace();
  if (!scan.AtEnd()) return false;

  Entry entry;
  // A null kind leaves entry.kind at its default, while the payload keeps its raw text, "null"
  // included.
  if (has_kind && kind != "null") {
    std::string_view text;
    if (!PlainAscii(kind, &text)) return false;
    entry.kind.assign(text);
  }
  if (has_payload) entry.payload.assign(payload);
  if (has_created_at && created_at != "null") {
    std::string_view text;
    if (!PlainAscii(created_at, &text)) return false;
    // A time that is not valid RFC 3339 declines the line rather than failing it.
    auto at = ParseRFC3339(text);
    if (!at) return false;
    entry.created_at = *at;
  }
  *out = std::move(entry);
  return true;
}

}  // namespace orvello::tape::jsonl::internal
