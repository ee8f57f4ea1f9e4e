/*
 * Reads, checks, reformats and writes JSON text, holding parsed values as nlohmann::json. A
 * byte-at-a-time Scanner validates text and tags each byte with an Op. Check, Compact, Indent and
 * Parse drive it, and Parse then builds the value from the already validated text with Build.
 * Writer appends tokens to one string, tracking open brackets, comma and key state and the first
 * error, and Marshal drives it from a parsed value. ObjectReader reads typed members from a parsed
 * object; nested readers share one error and, when made by DecodeObject, the source text, so raw
 * members come out as written.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/text.h"

namespace orvello::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that a JSON string carries unescaped.
constexpr std::array<bool, 128> MakeSafeTable() {
  // Everything from space to 0x7F starts safe. Control bytes below 0x20 stay false and are
  // escaped, as are the quote, the backslash and the three HTML-sensitive characters.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 128> kSafe = MakeSafeTable();

// Writes the shortest text that reads back as the same double, or as the same float when
// is_float32. Magnitudes in [1e-6, 1e21) use fixed notation and others scientific. NaN and
// infinities return false without writing. For float32 the bounds are compared after rounding to
// float.
bool AppendFloat(std::string& out, double value, bool is_float32) {
  if (!std::isfinite(value)) return false;
  double magnitude = std::fabs(value);
  bool exponent = false;
  // Zero keeps fixed notation, giving 0 rather than an exponent.
  if (magnitude != 0) {
    if (is_float32) {
      auto m = static_cast<float>(magnitude);
      exponent = m < 1e-6f || m >= 1e21f;
    } else {
      exponent = magnitude < 1e-6 || magnitude >= 1e21;
    }
  }
  char buf[64];
  auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  auto res = is_float32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), format)
                        : std::to_chars(buf, buf + sizeof buf, value, format);
  auto n = static_cast<std::size_t>(res.ptr - buf);
  // Two-digit exponents lose their leading zero: 1e-07 becomes 1e-7.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // Moves the last digit over the zero: for 1e-07, n is 5, and the text becomes 1e-7 with n of
    // 4. Positive exponents such as 1e+21 are left alone.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

// Called only for non-finite values, so anything that is not NaN is an infinity whose sign picks
// the text.
std::string UnsupportedFloat(double value) {
  if (std::isnan(value)) return "json: unsupported value: NaN";
  return value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

// ---------------------------------------------------------------------------------------
// Scanner: a byte-at-a-time JSON state machine. Its error texts name the offending byte and
// what was expected, so that malformed input is reported the same way by every reader.

enum class Op : uint8_t {
  kContinue,      // uninteresting byte
  kBeginLiteral,  // first byte of a string, number or literal
  kBeginObject,
  kObjectKey,    // ':' after a key
  kObjectValue,  // ',' after a member
  kEndObject,
  kBeginArray,
  kArrayValue,  // ',' after an element
  kEndArray,
  // Compact drops every byte whose op is this one or later, so kEnd and kError must stay after it.
  kSkipSpace,  // space byte; this and the following values need no copying
  kEnd,        // top-level value ended before this byte
  kError,
};

// The deepest nesting read or written. Writing, the raw-member reader and callers walking a
// parsed value recurse per level, so the bound keeps them well inside a thread's stack.
constexpr std::size_t kMaxNestingDepth = 512;

bool IsJsonSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Renders a byte for error messages as a single-quoted character, taking the body of text::Quote's
// double-quoted form. The apostrophe is backslash-escaped and the double quote is left bare,
// following single-quote rules.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string q = text::Quote(text::EncodeRune(c));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Validates JSON one byte at a time. state_ says what the next byte may be, stack_ holds one Parse
// entry per open container, and the first failure freezes the scanner in kError with its message
// in error_. A byte that ends a number is handed on to the next state, so one call can pass
// through several states.
class Scanner {
 public:
  Op Step(unsigned char c);
  // Called at the end of the input.
  Op Eof();
  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

 private:
  // The four kInStringEscU states must stay consecutive and in this order, because Step advances
  // through them by adding one to the enum value.
  enum class State : uint8_t {
    kBeginValueOrEmpty,
    kBeginValue,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kInStringEscU1,
    kInStringEscU12,
    kInStringEscU123,
    kNeg,
    k1,
    k0,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kT,
    kTr,
    kTru,
    kF,
    kFa,
    kFal,
    kFals,
    kN,
    kNu,
    kNul,
    kError,
  };
  // What the innermost open container expects next: kObjectKey before the colon, kObjectValue
  // before a comma or closing brace, kArrayValue inside an array.
  enum class Parse : uint8_t { kObjectKey, kObjectValue, kArrayValue };

  // The message names the byte and the context, e.g. invalid character 'x' looking for beginning
  // of value.
  Op Fail(unsigned char c, std::string_view context) {
    state_ = State::kError;
    error_ = "invalid character " + QuoteChar(c) + " " + std::string(context);
    return Op::kError;
  }
  // The entry is pushed before the check, so the 513th open container is the one rejected.
  Op Push(unsigned char c, Parse p, Op success) {
    stack_.push_back(p);
    if (stack_.size() <= kMaxNestingDepth) return success;
    return Fail(c, "exceeded max depth");
  }
  // Closing the outermost container marks the top-level value as ended; otherwise the enclosing
  // container next expects a separator or its closer.
  void Pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = State::kEndTop;
      end_top_ = true;
    } else {
      state_ = State::kEndValue;
    }
  }
  Op Literal(unsigned char c, unsigned char want, State next, std::string_view context) {
    if (c == want) {
      state_ = next;
      return Op::kContinue;
    }
    return Fail(c, context);
  }

  // Starts by expecting a value, so leading spaces are skipped and empty input fails at Eof.
  State state_ = State::kBeginValue;
  std::vector<Parse> stack_;
  // Lets Eof tell a finished top-level value from one still open.
  bool end_top_ = false;
  std::string error_;
};

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

Op Scanner::Step(unsigned char c) {
  // Each continue re-examines the same byte in the new state; every path that consumes the byte
  // returns.
  for (;;) {
    switch (state_) {
      case State::kBeginValueOrEmpty:
        if (IsJsonSpace(c)) return Op::kSkipSpace;
        // An immediate ']' closes an empty array; any other byte must begin the first element.
        state_ = c == ']' ? State::kEndValue : State::kBeginValue;
        continue;
      case State::kBeginValue:
        if (IsJsonSpace(c)) return Op::kSkipSpace;
        switch (c) {
          case '{':
            state_ = State::kBeginStringOrEmpty;
            return Push(c, Parse::kObjectKey, Op::kBeginObject);
          case '[':
            state_ = State::kBeginValueOrEmpty;
            return Push(c, Parse::kArrayValue, Op::kBeginArray);
          case '"':
            state_ = State::kInString;
            return Op::kBeginLiteral;
          case '-':
            state_ = State::kNeg;
            return Op::kBeginLiteral;
          case '0':
            state_ = State::k0;
            return Op::kBeginLiteral;
          case 't':
            state_ = State::kT;
            return Op::kBeginLiteral;
          case 'f':
            state_ = State::kF;
            return Op::kBeginLiteral;
          case 'n':
            state_ = State::kN;
            return Op::kBeginLiteral;
          default:
            break;
        }
        if (c >= '1' && c <= '9') {
          state_ = State::k1;
          return Op::kBeginLiteral;
        }
        return Fail(c, "looking for beginning of value");
      case State::kBeginStringOrEmpty:
        if (IsJsonSpace(c)) return Op::kSkipSpace;
        // Marking the entry kObjectValue lets kEndValue accept the '}' and pop an empty object.
        if (c == '}') {
          stack_.back() = Parse::kObjectValue;
          state_ = State::kEndValue;
        } else {
          state_ = State::kBeginString;
        }
        continue;
      case State::kBeginString:
        if (IsJsonSpace(c)) return Op::kSkipSpace;
        if (c == '"') {
          state_ = State::kInString;
          return Op::kBeginLiteral;
        }
        return Fail(c, "looking for beginning of object key string");
      case State::kEndValue:
        // With nothing open the top-level value has just ended, and the byte is re-examined in
        // kEndTop.
        if (stack_.empty()) {
          state_ = State::kEndTop;
          end_top_ = true;
          continue;
        }
        if (IsJsonSpace(c)) return Op::kSkipSpace;
        switch (stack_.back()) {
          case Parse::kObjectKey:
            if (c == ':') {
              stack_.back() = Parse::kObjectValue;
              state_ = State::kBeginValue;
              return Op::kObjectKey;
            }
            return Fail(c, "after object key");
          case Parse::kObjectValue:
            if (c == ',') {
              stack_.back() = Parse::kObjectKey;
              state_ = State::kBeginString;
              return Op::kObjectValue;
            }
            if (c == '}') {
              Pop();
              return Op::kEndObject;
            }
            return Fail(c, "after object key:value pair");
          case Parse::kArrayValue:
            if (c == ',') {
              state_ = State::kBeginValue;
              return Op::kArrayValue;
            }
            if (c == ']') {
              Pop();
              return Op::kEndArray;
            }
            return Fail(c, "after array element");
        }
        return Op::kError;
      case State::kEndTop:
        // Only spaces may follow the top-level value, and each of them is reported as kEnd.
        if (!IsJsonSpace(c)) return Fail(c, "after top-level value");
        return Op::kEnd;
      case State::kInString:
        if (c == '"') {
          state_ = State::kEndValue;
          return Op::kContinue;
        }
        if (c == '\\') {
          state_ = State::kInStringEsc;
          return Op::kContinue;
        }
        // Raw control bytes must be escaped inside strings; bytes at or above 0x80 pass here
        // unchecked.
        if (c < 0x20) return Fail(c, "in string literal");
        return Op::kContinue;
      case State::kInStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            state_ = State::kInString;
            return Op::kContinue;
          case 'u':
            state_ = State::kInStringEscU;
            return Op::kContinue;
          default:
            return Fail(c, "in string escape code");
        }
      case State::kInStringEscU:
      case State::kInStringEscU1:
      case State::kInStringEscU12:
      case State::kInStringEscU123:
        if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
        // Steps through the four hex digits by enum arithmetic and returns to kInString after the
        // fourth.
        state_ = state_ == State::kInStringEscU123
                     ? State::kInString
                     : static_cast<State>(static_cast<uint8_t>(state_) + 1);
        return Op::kContinue;
      case State::kNeg:
        if (c == '0') {
          state_ = State::k0;
          return Op::kContinue;
        }
        if (c >= '1' && c <= '9') {
          state_ = State::k1;
          return Op::kContinue;
        }
        return Fail(c, "in numeric literal");
      // Digits after a nonzero leading digit. The first non-digit falls to k0 to look for a
      // fraction or exponent. A leading 0 enters k0 directly, so in 01 the number ends at the 1,
      // which then fails as a byte after the top-level value.
      case State::k1:
        if (IsDigit(c)) return Op::kContinue;
        state_ = State::k0;
        continue;
      case State::k0:
        if (c == '.') {
          state_ = State::kDot;
          return Op::kContinue;
        }
        if (c == 'e' || c == 'E') {
          state_ = State::kE;
          return Op::kContinue;
        }
        state_ = State::kEndValue;
        continue;
      case State::kDot:
        if (IsDigit(c)) {
          state_ = State::kDot0;
          return Op::kContinue;
        }
        return Fail(c, "after decimal point in numeric literal");
      case State::kDot0:
        if (IsDigit(c)) return Op::kContinue;
        if (c == 'e' || c == 'E') {
          state_ = State::kE;
          return Op::kContinue;
        }
        state_ = State::kEndValue;
        continue;
      // The sign is optional; without one the byte is re-examined as the first exponent digit, so
      // 1e5 and 1e+5 are both accepted.
      case State::kE:
        if (c == '+' || c == '-') {
          state_ = State::kESign;
          return Op::kContinue;
        }
        state_ = State::kESign;
        continue;
      case State::kESign:
        if (IsDigit(c)) {
          state_ = State::kE0;
          return Op::kContinue;
        }
        return Fail(c, "in exponent of numeric literal");
      case State::kE0:
        if (IsDigit(c)) return Op::kContinue;
        state_ = State::kEndValue;
        continue;
      case State::kT:
        return Literal(c, 'r', State::kTr, "in literal true (expecting 'r')");
      case State::kTr:
        return Literal(c, 'u', State::kTru, "in literal true (expecting 'u')");
      case State::kTru:
        return Literal(c, 'e', State::kEndValue, "in literal true (expecting 'e')");
      case State::kF:
        return Literal(c, 'a', State::kFa, "in literal false (expecting 'a')");
      case State::kFa:
        return Literal(c, 'l', State::kFal, "in literal false (expecting 'l')");
      case State::kFal:
        return Literal(c, 's', State::kFals, "in literal false (expecting 's')");
      case State::kFals:
        return Literal(c, 'e', State::kEndValue, "in literal false (expecting 'e')");
      case State::kN:
        return Literal(c, 'u', State::kNu, "in literal null (expecting 'u')");
      case State::kNu:
        return Literal(c, 'l', State::kNul, "in literal null (expecting 'l')");
      case State::kNul:
        return Literal(c, 'l', State::kEndValue, "in literal null (expecting 'l')");
      case State::kError:
        return Op::kError;
    }
    return Op::kError;
  }
}

// A number at the very end has no byte to end it, so a space is fed: for the input 12 it moves k1
// through k0 and kEndValue to kEndTop. An unclosed container or string leaves end_top_ false and
// reports an unexpected end.
Op Scanner::Eof() {
  if (failed()) return Op::kError;
  if (end_top_) return Op::kEnd;
  Step(' ');
  if (end_top_) return Op::kEnd;
  if (!failed()) error_ = "unexpected end of JSON input";
  return Op::kError;
}

// ---------------------------------------------------------------------------------------
// Reading helpers

int Hex4(std::string_view s) {
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    // OR-ing 0x20 lowercases A-F, so 'B' and 'b' both give 11; callers pass four hex digits that
    // the Scanner has already checked.
    int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * 16 + d;
  }
  return v;
}

// Decodes the string literal starting at s[i] (the opening quote) of validated text.
std::string Unquote(std::string_view s, std::size_t& i) {
  std::string out;
  // Skips the opening quote; on return i is just past the closing one.
  ++i;
  for (;;) {
    std::size_t run = i;
    // Copies runs of plain ASCII in one step, stopping at a quote, a backslash or the first byte
    // at or above 0x80.
    while (run < s.size() && s[run] != '"' && s[run] != '\\' &&
           static_cast<unsigned char>(s[run]) < 0x80) {
      ++run;
    }
    out.append(s.substr(i, run - i));
    i = run;
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return out;
    }
    if (c != '\\') {
      text::DecodedRune d = text::DecodeRune(s.substr(i));
      // A one-byte decode of a byte at or above 0x80 is invalid UTF-8 and becomes U+FFFD; valid
      // sequences are copied as they are.
      if (d.size == 1) {
        text::AppendRune(out, text::kRuneError);
      } else {
        out.append(s.substr(i, d.size));
      }
      i += d.size;
      continue;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto r = static_cast<char32_t>(Hex4(s.substr(i)));
        i += 4;
        if (r >= 0xD800 && r < 0xE000) {
          bool paired = false;
          if (r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            auto low = static_cast<char32_t>(Hex4(s.substr(i + 2)));
            if (low >= 0xDC00 && low < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
              paired = true;
            }
          }
          if (!paired) r = text::kRuneError;
        }
        text::AppendRune(out, r);
        break;
      }
      default:
        out += e;
        break;  // " \ /
    }
  }
}

// The decimal magnitude of a number literal that std::from_chars found out of range tells
// overflow (an error) from underflow (zero).
bool Overflows(std::string_view lit) {
  // Reads the exponent, saturating at one billion so that a long run of exponent digits cannot
  // overflow the accumulator.
  std::size_t e = lit.find_first_of("eE");
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = lit.substr(e + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits) {
      exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000);
    }
    if (negative) exp = -exp;
  }
  std::string_view mantissa = lit.substr(0, e);
  if (!mantissa.empty() && mantissa[0] == '-') mantissa.remove_prefix(1);
  std::size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
  // The value lies in [10^(magnitude-1), 10^magnitude).
  long long magnitude = 0;
  // With leading zeros skipped, 1e400 gives 1 + 400 = 401 and overflows, 1e-400 gives -399 and
  // underflows to zero, and 0.001e-400 gives -400 - 2 = -402.
  if (std::size_t first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    magnitude = static_cast<long long>(whole.size() - first) + exp;
  } else if (std::size_t nz = fraction.find_first_not_of('0'); nz != std::string_view::npos) {
    magnitude = exp - static_cast<long long>(nz);
  } else {
    return false;
  }
  return magnitude > 0;
}

// Literals without a fraction or exponent become exact integers, negative ones as int64 and others
// as uint64. One too large for those, such as 18446744073709551616, falls through to a double.
Result<nlohmann::json> ParseNumber(std::string_view lit) {
  const char* begin = lit.data();
  const char* end = begin + lit.size();
  if (lit.find_first_of(".eE") == std::string_view::npos) {
    if (lit[0] == '-') {
      int64_t v = 0;
      if (std::from_chars(begin, end, v).ec == std::errc()) return nlohmann::json(v);
    } else {
      uint64_t v = 0;
      if (std::from_chars(begin, end, v).ec == std::errc()) return nlohmann::json(v);
    }
  }
  double d = 0;
  auto res = std::from_chars(begin, end, d);
  // from_chars leaves d unchanged when the result is out of range, so Overflows decides between an
  // error and a zero carrying the literal's sign.
  if (res.ec == std::errc::result_out_of_range) {
    if (Overflows(lit)) {
      return Fail("json: cannot unmarshal number " + std::string(lit) +
                  " into value of type float64");
    }
    d = lit[0] == '-' ? -0.0 : 0.0;
  }
  return nlohmann::json(d);
}

// Builds the value of validated text.
Result<nlohmann::json> Build(std::string_view s) {
  // root receives the top-level value and stack points at each open container. Only the innermost
  // container is ever changed, so the pointers to its ancestors stay valid.
  nlohmann::json root;
  std::vector<nlohmann::json*> stack;
  std::string key;
  bool expect_key = false;
  // Puts a value at the current position and returns where it now lives, so a container can be
  // pushed onto stack. An object member goes under the last key read, so a repeated key keeps its
  // last value.
  auto place = [&](nlohmann::json&& v) -> nlohmann::json* {
    if (stack.empty()) {
      root = std::move(v);
      return &root;
    }
    nlohmann::json* parent = stack.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    nlohmann::json& slot = (*parent)[key];
    slot = std::move(v);
    return &slot;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      // Colons and spaces carry no information once the text has been validated.
      case ':':
        ++i;
        break;
      case ',':
        // After a comma an object expects its next key and an array its next value.
        expect_key = stack.back()->is_object();
        ++i;
        break;
      case '{':
        stack.push_back(place(nlohmann::json::object()));
        expect_key = true;
        ++i;
        break;
      case '[':
        stack.push_back(place(nlohmann::json::array()));
        ++i;
        break;
      case '}':
      case ']':
        stack.pop_back();
        ++i;
        break;
      case '"': {
        std::string str = Unquote(s, i);
        if (expect_key) {
          key = std::move(str);
          expect_key = false;
        } else {
          place(nlohmann::json(std::move(str)));
        }
        break;
      }
      case 't':
        place(nlohmann::json(true));
        // Literals have fixed lengths in validated text: true and null take 4 bytes and false
        // takes 5.
        i += 4;
        break;
      case 'f':
        place(nlohmann::json(false));
        i += 5;
        break;
      case 'n':
        place(nlohmann::json(nullptr));
        i += 4;
        break;
      default: {
        // Any other byte starts a number, whose bytes run until one that no number contains.
        std::size_t end = i;
        while (end < s.size() && (IsDigit(s[end]) || s[end] == '-' || s[end] == '+' ||
                                  s[end] == '.' || s[end] == 'e' || s[end] == 'E')) {
          ++end;
        }
        auto number = ParseNumber(s.substr(i, end - i));
        // Only a number too large for a double fails here.
        if (!number) return Fail(number.error());
        place(std::move(*number));
        i = end;
        break;
      }
    }
  }
  return root;
}

}  // namespace

// Names the kind of a value for error messages. Integer, unsigned and float values all read as
// number, and null, binary and discarded values read as null.
std::string_view KindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// ---------------------------------------------------------------------------------------
// Writing

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  // start marks the first byte not yet copied. Safe bytes are passed over and copied in one run
  // when an escape or the end is reached.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    text::DecodedRune r = text::DecodeRune(s.substr(i));
    if (r.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[r.rune & 0xF];
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

// Gives the same text Writer::Double writes for one number; non-finite values give the
// unsupported-value error instead.
Result<std::string> FormatDouble(double value) {
  std::string out;
  if (!AppendFloat(out, value, false)) return Fail(UnsupportedFloat(value));
  return out;
}

Result<std::string> FormatFloat32(float value) {
  std::string out;
  if (!AppendFloat(out, value, true)) return Fail(UnsupportedFloat(value));
  return out;
}

// Keeps only the first error; later calls go on writing.
void Writer::Fail(std::string message) {
  if (!error_) error_.emplace(std::move(message));
}

// A value right after a key takes no comma, because Key already handled it; any other value after
// a sibling does. Either way, the next sibling needs a comma.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

void Writer::Open(char bracket) {
  // Past the depth limit the error is recorded, but the bracket is still written and tracked, so
  // the matching Close stays balanced.
  if (open_.size() >= kMaxNestingDepth) Fail("json: exceeded max depth");
  BeforeValue();
  out_ += bracket;
  open_ += bracket;
  need_comma_ = false;
}

void Writer::Close(char bracket) {
  // A mismatched close, or one straight after a key, records an error and leaves open_ unchanged,
  // yet the closer is still written.
  if (open_.empty() || open_.back() != bracket || after_key_) {
    Fail("json: writer: unbalanced containers");
  } else {
    open_.pop_back();
  }
  // bracket names the opener, so '{' writes '}'.
  out_ += bracket == '{' ? '}' : ']';
  need_comma_ = true;
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}
Writer& Writer::EndObject() {
  Close('{');
  return *this;
}
Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}
Writer& Writer::EndArray() {
  Close('[');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  // A key is valid only directly inside an object and not straight after another key; even on
  // failure it is still written.
  if (open_.empty() || open_.back() != '{' || after_key_) Fail("json: writer: key outside object");
  if (need_comma_) out_ += ',';
  need_comma_ = true;
  AppendString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t value) {
  BeforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Double(double value) {
  BeforeValue();
  // A non-finite value records an error and writes null in its place, so the text stays well
  // formed.
  if (!AppendFloat(out_, value, false)) {
    Fail(UnsupportedFloat(value));
    out_ += "null";
  }
  return *this;
}

Writer& Writer::Float32(float value) {
  BeforeValue();
  if (!AppendFloat(out_, value, true)) {
    Fail(UnsupportedFloat(value));
    out_ += "null";
  }
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// Validates and compacts json_text before writing. Invalid text writes nothing and returns the
// error without setting the writer's error. Empty text writes null.
Status Writer::Raw(std::string_view json_text) {
  if (json_text.empty()) {
    Null();
    return Ok();
  }
  auto compacted = Compact(json_text);
  if (!compacted) return orvello::Fail(compacted.error());
  BeforeValue();
  out_ += *compacted;
  return Ok();
}

Writer& Writer::Value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return Null();
    case T::boolean:
      return Bool(value.get<bool>());
    case T::number_integer:
      return Int(value.get<int64_t>());
    case T::number_unsigned:
      return Uint(value.get<uint64_t>());
    case T::number_float:
      return Double(value.get<double>());
    case T::string:
      return String(value.get_ref<const std::string&>());
    case T::array:
      // Deeper values are not descended into: the recursion stays bounded.
      if (open_.size() >= kMaxNestingDepth) break;
      BeginArray();
      // Each element recurses; the depth check above stops at 512 open containers, so the
      // recursion cannot go deeper.
      for (const auto& element : value) Value(element);
      return EndArray();
    case T::object:
      if (open_.size() >= kMaxNestingDepth) break;
      BeginObject();
      // Members come in the order items() gives, which for nlohmann::json's default map-based
      // object is sorted by key.
      for (const auto& [k, v] : value.items()) {
        Key(k);
        Value(v);
      }
      return EndObject();
    case T::binary:
    case T::discarded:
      Fail("json: unsupported type: binary");
      return Null();
  }
  // Reached only from the depth checks above: the container that is too deep is replaced by null.
  Fail("json: exceeded max depth");
  return Null();
}

Writer& Writer::Field(std::string_view key, const std::vector<std::string>& values) {
  Key(key).BeginArray();
  for (const auto& v : values) String(v);
  return EndArray();
}

Writer& Writer::Field(std::string_view key, const std::map<std::string, std::string>& values) {
  // Writes one member per map entry, in the map's ascending key order.
  Key(key).BeginObject();
  for (const auto& [k, v] : values) Field(k, v);
  return EndObject();
}

// Compacts first, so invalid text returns its error before the key is written and the output is
// left as it was.
Status Writer::RawField(std::string_view key, std::string_view json_text) {
  if (json_text.empty()) {
    Key(key).Null();
    return Ok();
  }
  auto compacted = Compact(json_text);
  if (!compacted) return orvello::Fail(compacted.error());
  Key(key);
  // Clears after_key_ without writing a comma, just as for any other value after a key.
  BeforeValue();
  out_ += *compacted;
  return Ok();
}

Status Writer::RawFieldOmitEmpty(std::string_view key, std::string_view json_text) {
  if (json_text.empty()) return Ok();
  return RawField(key, json_text);
}

Writer& Writer::ValueField(std::string_view key, const nlohmann::json& value) {
  return Key(key).Value(value);
}

Writer& Writer::ValueFieldOmitEmpty(std::string_view key, const nlohmann::json& value) {
  // Skips null and empty containers only; empty strings, zero and false are still written.
  if (value.is_null() || ((value.is_object() || value.is_array()) && value.empty())) return *this;
  return ValueField(key, value);
}

Status Writer::status() const {
  if (error_) return orvello::Fail(*error_);
  return Ok();
}

// Fails on the first recorded error, then on any container or key left open, and on failure leaves
// the writer's state in place. On success Take resets the writer for reuse.
Result<std::string> Writer::Finish() {
  if (error_) return orvello::Fail(*error_);
  if (!open_.empty() || after_key_) return orvello::Fail("json: writer: unbalanced containers");
  return Take();
}

// Returns the text without any balance check and resets every field, including the error.
std::string Writer::Take() {
  std::string out = std::move(out_);
  out_.clear();
  open_.clear();
  need_comma_ = false;
  after_key_ = false;
  error_.reset();
  return out;
}

Result<std::string> Marshal(const nlohmann::json& value) {
  Writer w;
  w.Value(value);
  return w.Finish();
}

// ---------------------------------------------------------------------------------------
// Checking and reformatting

Status Check(std::string_view text) {
  // Every byte must pass and Eof must see a complete value; [1,2 for example fails at Eof with
  // unexpected end of JSON input.
  Scanner scan;
  for (char c : text) {
    if (scan.Step(static_cast<unsigned char>(c)) == Op::kError) return Fail(scan.error());
  }
  if (scan.Eof() == Op::kError) return Fail(scan.error());
  return Ok();
}

bool Valid(std::string_view text) { return Check(text).has_value(); }

// Copies validated text without the whitespace outside strings, escaping <, >, & and U+2028/U+2029
// along the way. start marks the first byte not yet copied, and escaped or dropped bytes move it
// past themselves.
Result<std::string> Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Scanner scan;
  std::size_t start = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '<' || c == '>' || c == '&') {
      out.append(text.substr(start, i - start));
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      start = i + 1;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & ~1u) == 0xA8) {
      // Clearing the low bit lets one test match both A8 and A9. The two trailing bytes still go
      // through the scanner below, but start has already moved past them.
      out.append(text.substr(start, i - start));
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(text[i + 2]) & 0xF];
      start = i + 3;
    }
    Op op = scan.Step(c);
    // Spaces outside strings and spaces after the top-level value are dropped; all other bytes
    // stay in the pending run.
    if (op >= Op::kSkipSpace) {
      // Stops at the first bad byte; Eof then returns the scanner's error.
      if (op == Op::kError) break;
      if (start < i) out.append(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (scan.Eof() == Op::kError) return Fail(scan.error());
  if (start < n) out.append(text.substr(start));
  return out;
}

Result<std::string> Indent(std::string_view text, std::string_view prefix,
                           std::string_view indent) {
  std::string out;
  out.reserve(text.size() * 2);
  Scanner scan;
  bool need_indent = false;
  std::size_t depth = 0;
  // Starts a new line with prefix followed by depth copies of indent.
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (std::size_t k = 0; k < depth; ++k) out += indent;
  };
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    Op op = scan.Step(c);
    if (op == Op::kSkipSpace) continue;
    if (op == Op::kError) break;
    // The first token inside a container starts a new, deeper line; a closer straight after its
    // opener leaves the container empty, as in {}.
    if (need_indent && op != Op::kEndObject && op != Op::kEndArray) {
      need_indent = false;
      ++depth;
      newline();
    }
    // Bytes inside strings, numbers and literals are copied unchanged.
    if (op == Op::kContinue) {
      out += ch;
      continue;
    }
    // With an indent of two spaces, {"a":[1,2]} becomes { on its own line, then "a": [ indented
    // two, 1, and 2 indented four, and ] and } on lines of their own.
    switch (c) {
      case '{':
      case '[':
        // The line break waits for the first element, so that {} and [] stay as they are.
        need_indent = true;
        out += ch;
        break;
      case ',':
        out += ch;
        newline();
        break;
      case ':':
        // A space follows each colon; commas get none, since they end the line.
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out += ch;
        break;
      default:
        out += ch;
    }
  }
  if (scan.Eof() == Op::kError) return Fail(scan.error());
  return out;
}

// Compacts the text, then rewrites it with each object's members sorted by decoded key and each
// repeated key reduced to its last occurrence; arrays keep their order. {"b":1,"a":2,"a":3}
// becomes {"a":3,"b":1}.
Result<std::string> CompactSorted(std::string_view text) {
  Result<std::string> compacted = Compact(text);
  if (!compacted) return compacted;
  const std::string& s = *compacted;

  // The value tree of the compacted text, built and written without recursion.
  struct Node {
    char open = 0;          // '{' or '[' for containers, 0 for other values
    std::size_t begin = 0;  // the value's text (containers: only the bracket)
    std::size_t end = 0;
    std::string key;  // decoded, for ordering the members of an object
    std::string_view key_text;
    std::vector<std::size_t> children;
  };
  // Nodes are in document order, so the top-level value is nodes[0]; open holds the indexes of the
  // containers not yet closed.
  std::vector<Node> nodes;
  std::vector<std::size_t> open;
  bool expect_key = false;
  std::string key;
  std::string_view key_text;
  // Appends a node and attaches it to the innermost open container under the key read just before.
  // Containers stay open until their closer, and a new object expects a key next.
  auto add = [&](char bracket, std::size_t begin, std::size_t end) {
    std::size_t index = nodes.size();
    Node& node = nodes.emplace_back();
    node.open = bracket;
    node.begin = begin;
    node.end = end;
    if (!open.empty()) {
      Node& parent = nodes[open.back()];
      if (parent.open == '{') {
        node.key = std::move(key);
        node.key_text = key_text;
      }
      parent.children.push_back(index);
    }
    if (bracket != 0) open.push_back(index);
    expect_key = bracket == '{';
  };
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '{' || c == '[') {
      add(c, i, i + 1);
      ++i;
    } else if (c == '}' || c == ']') {
      assert(!open.empty());
      open.pop_back();
      ++i;
    } else if (c == ',') {
      expect_key = !open.empty() && nodes[open.back()].open == '{';
      ++i;
    } else if (c == ':') {
      ++i;
    } else if (c == '"' && expect_key) {
      std::size_t start = i;
      key = Unquote(s, i);
      key_text = std::string_view(s).substr(start, i - start);
      expect_key = false;
    } else if (c == '"') {
      std::size_t start = i;
      Unquote(s, i);
      add(0, start, i);
    } else {
      // Compacted text has no spaces, so a number or literal runs to the next comma or closer.
      std::size_t start = i;
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
      add(0, start, i);
    }
  }

  // Members in key order; of equal keys the last one written.
  auto order = [&nodes](const Node& node) {
    std::vector<std::size_t> children = node.children;
    if (node.open != '{') return children;
    std::stable_sort(children.begin(), children.end(), [&nodes](std::size_t a, std::size_t b) {
      return nodes[a].key < nodes[b].key;
    });
    std::vector<std::size_t> kept;
    kept.reserve(children.size());
    for (std::size_t k = 0; k < children.size(); ++k) {
      // After the stable sort, equal keys sit together in written order, so keeping only the last
      // of each run keeps the member written last.
      if (k + 1 < children.size() && nodes[children[k]].key == nodes[children[k + 1]].key) continue;
      kept.push_back(children[k]);
    }
    return kept;
  };
  // One open container being written: its ordered children and the position of the next one.
  struct Frame {
    std::size_t node;
    std::vector<std::size_t> members;
    std::size_t next = 0;
  };
  std::string out;
  out.reserve(s.size());
  std::vector<Frame> frames;
  auto enter = [&](std::size_t index) {
    const Node& node = nodes[index];
    if (node.open == 0) {
      out.append(s, node.begin, node.end - node.begin);
      return;
    }
    out += node.open;
    frames.push_back(Frame{index, order(node)});
  };
  if (!nodes.empty()) enter(0);
  while (!frames.empty()) {
    Frame& frame = frames.back();
    const Node& node = nodes[frame.node];
    if (frame.next == frame.members.size()) {
      out += node.open == '{' ? '}' : ']';
      frames.pop_back();
      continue;
    }
    std::size_t child = frame.members[frame.next++];
    // Every member after the first is preceded by a comma.
    if (frame.next > 1) out += ',';
    if (node.open == '{') {
      out += nodes[child].key_text;
      out += ':';
    }
    enter(child);  // may grow frames: frame and node are not used after this
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Reading

Result<nlohmann::json> Parse(std::string_view text) {
  // Validation comes first because Build assumes well-formed input: it skips fixed widths and
  // never checks brackets. Exceptions thrown by nlohmann::json become an error.
  if (auto st = Check(text); !st) return Fail(st.error());
  try {
    return Build(text);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

namespace {

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsJsonSpace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// The end of the value starting at s[i] of validated text.
std::size_t SkipValue(std::string_view s, std::size_t i) {
  // Strings are skipped along with their escapes and containers by bracket depth. A scalar ends at
  // the first comma, colon, space or closer at depth zero; a closer there drives depth negative
  // and ends the scalar just before it.
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (--depth == 0) return i + 1;
        if (depth < 0) return i;
        break;
      case ',':
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case ':':
        if (depth == 0) return i;
        break;
      default:
        break;
    }
  }
  return i;
}

using Spans = std::unordered_map<const nlohmann::json*, std::string_view>;

// Records the source text of every value below node, whose text starts at s[i]. For a key
// given twice the last one counts, as it does in the parsed value.
void RecordSpans(std::string_view s, std::size_t i, const nlohmann::json& node, Spans& spans) {
  // Walks the source text alongside the parsed node and maps each member or element to its exact
  // substring. last keeps the start of the final occurrence of each key, so recursion follows the
  // text the parsed value came from. Validation bounded the nesting, so the recursion is bounded
  // too.
  i = SkipSpace(s, i);
  if (i >= s.size()) return;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> children;
  if (s[i] == '{' && node.is_object()) {
    std::unordered_map<const nlohmann::json*, std::size_t> last;
    ++i;
    for (;;) {
      i = SkipSpace(s, i);
      if (i >= s.size() || s[i] == '}') break;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      std::string key = Unquote(s, i);
      i = SkipSpace(s, i);
      if (i < s.size() && s[i] == ':') ++i;
      i = SkipSpace(s, i);
      std::size_t end = SkipValue(s, i);
      auto it = node.find(key);
      if (it != node.end()) {
        spans[&*it] = s.substr(i, end - i);
        last[&*it] = i;
      }
      i = end;
    }
    children.assign(last.begin(), last.end());
  } else if (s[i] == '[' && node.is_array()) {
    ++i;
    std::size_t k = 0;
    for (;;) {
      i = SkipSpace(s, i);
      if (i >= s.size() || s[i] == ']') break;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      std::size_t end = SkipValue(s, i);
      // k counts elements in the text; spans are kept only for indexes the node has.
      if (k < node.size()) {
        spans[&node[k]] = s.substr(i, end - i);
        children.emplace_back(&node[k], i);
      }
      ++k;
      i = end;
    }
  }
  for (const auto& [child, start] : children) {
    if (child->is_object() || child->is_array()) RecordSpans(s, start, *child, spans);
  }
}

}  // namespace

// State common to a reader and every reader derived from it through Object and ForEach: the first
// error and, for DecodeObject, the source text and root.
struct ObjectReader::Shared {
  // The first error set by any reader sharing this state wins.
  std::optional<Error> error;
  // The text the value was parsed from (DecodeObject), so raw members come out as written.
  std::string_view source;
  // Set only by DecodeObject; while it is null, GetRaw falls back to Marshal.
  const nlohmann::json* root = nullptr;
  std::optional<Spans> spans;  // built on the first raw read
};

ObjectReader::ObjectReader(const nlohmann::json& value, ReadOptions options)
    : object_(value.is_object() ? &value : nullptr),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>()) {
  // A null value reads as an empty object without error; any other non-object records an error and
  // also reads as empty.
  if (!value.is_object() && !value.is_null()) {
    SetError(Error("json: cannot unmarshal " + std::string(KindOf(value)) +
                   " into value of type object"));
  }
}

// Child readers share their parent's Shared, so errors recorded through them appear in the
// parent's status.
ObjectReader::ObjectReader(const nlohmann::json* object, ReadOptions options, std::string path,
                           std::shared_ptr<Shared> shared)
    : object_(object),
      options_(std::move(options)),
      path_(std::move(path)),
      shared_(std::move(shared)) {}

ObjectReader::~ObjectReader() = default;
ObjectReader::ObjectReader(ObjectReader&&) noexcept = default;
ObjectReader& ObjectReader::operator=(ObjectReader&&) noexcept = default;

bool ObjectReader::IsNull(const nlohmann::json& value) { return value.is_null(); }

// An exact match comes first. With case_insensitive set, the fallback is the first member whose
// key matches by text::EqualFold, in the object's iteration order.
const nlohmann::json* ObjectReader::Find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  auto it = object_->find(key);
  if (it != object_->end()) return &*it;
  if (!options_.case_insensitive) return nullptr;
  for (auto m = object_->begin(); m != object_->end(); ++m) {
    if (text::EqualFold(m.key(), key)) return &*m;
  }
  return nullptr;
}

void ObjectReader::SetError(Error err) {
  if (!shared_->error) shared_->error.emplace(std::move(err));
}

Status ObjectReader::status() const {
  if (shared_->error) return Fail(*shared_->error);
  return Ok();
}

bool ObjectReader::ok() const { return !shared_->error.has_value(); }

// Joins record, path_ and key with dots, skipping empty parts, so record cfg, path net and key
// port give cfg.net.port.
std::string ObjectReader::PathOf(std::string_view key) const {
  std::string out = options_.record;
  for (std::string_view part : {std::string_view(path_), key}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

void ObjectReader::TypeError(std::string_view key, const nlohmann::json& value,
                             std::string_view type) {
  std::string kind(KindOf(value));
  // A number that is a number but does not fit the target is shown with its text.
  if (value.is_number() &&
      (type.starts_with("int") || type.starts_with("uint") || type.starts_with("float"))) {
    kind += ' ';
    kind += value.dump();
  }
  SetError(Error("json: cannot unmarshal " + kind + " into field " + PathOf(key) + " of type " +
                 std::string(type)));
}

bool ObjectReader::Get(std::string_view key, std::string& out) {
  // Each Get leaves out untouched and returns false when the key is missing or null, and on a type
  // mismatch also records an error; only a found, fitting value is written.
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_string()) {
    TypeError(key, *v, "string");
    return false;
  }
  out = v->get_ref<const std::string&>();
  return true;
}

bool ObjectReader::Get(std::string_view key, bool& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_boolean()) {
    TypeError(key, *v, "bool");
    return false;
  }
  out = v->get<bool>();
  return true;
}

namespace {

// The value as an integer in [lo, hi]; nullopt for fractions, doubles and values outside.
std::optional<int64_t> SignedOf(const nlohmann::json& v, int64_t lo, int64_t hi) {
  // Unsigned values need only the upper check, since both callers pass a negative lo. Floats such
  // as 1.0 are rejected, because ParseNumber keeps any literal with a point or exponent as a
  // double.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return std::nullopt;
    return i;
  }
  return std::nullopt;
}

}  // namespace

bool ObjectReader::Get(std::string_view key, int& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return false;
  auto i = SignedOf(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  if (!i) {
    TypeError(key, *v, "int");
    return false;
  }
  out = static_cast<int>(*i);
  return true;
}

bool ObjectReader::Get(std::string_view key, int64_t& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return false;
  auto i = SignedOf(*v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
  if (!i) {
    TypeError(key, *v, "int64");
    return false;
  }
  out = *i;
  return true;
}

bool ObjectReader::Get(std::string_view key, uint64_t& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return false;
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return true;
  }
  // A negative integer does not fit and is an error rather than a wrapped value.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
    return true;
  }
  TypeError(key, *v, "uint64");
  return false;
}

bool ObjectReader::Get(std::string_view key, double& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_number()) {
    TypeError(key, *v, "float64");
    return false;
  }
  // Integers convert too, so 3 reads as 3.0.
  out = v->get<double>();
  return true;
}

bool ObjectReader::Get(std::string_view key, float& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return false;
  // Magnitudes above the largest float are errors; smaller values are rounded, and very small ones
  // may round to zero.
  if (!v->is_number() || std::fabs(v->get<double>()) > std::numeric_limits<float>::max()) {
    TypeError(key, *v, "float32");
    return false;
  }
  out = static_cast<float>(v->get<double>());
  return true;
}

bool ObjectReader::Get(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return false;
  // An explicit null clears out but still returns false.
  if (v->is_null()) {
    out.clear();
    return false;
  }
  if (!v->is_array()) {
    TypeError(key, *v, "[]string");
    return false;
  }
  std::vector<std::string> values;
  values.reserve(v->size());
  for (const auto& element : *v) {
    if (element.is_string()) {
      values.push_back(element.get<std::string>());
    } else if (element.is_null()) {
      values.emplace_back();
    } else {
      TypeError(key, element, "string");
      return false;
    }
  }
  out = std::move(values);
  return true;
}

bool ObjectReader::Get(std::string_view key, std::map<std::string, std::string>& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return false;
  if (v->is_null()) {
    out.clear();
    return false;
  }
  if (!v->is_object()) {
    TypeError(key, *v, "map[string]string");
    return false;
  }
  // Every value is checked before any is written, so a bad entry leaves out unchanged. Entries
  // merge into out, replacing equal keys and keeping the others.
  for (const auto& [k, element] : v->items()) {
    if (!element.is_string() && !element.is_null()) {
      TypeError(key, element, "string");
      return false;
    }
  }
  for (const auto& [k, element] : v->items()) {
    out.insert_or_assign(k, element.is_null() ? std::string() : element.get<std::string>());
  }
  return true;
}

bool ObjectReader::Get(std::string_view key, nlohmann::json& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return false;
  // Null is copied too, but reported as false.
  out = *v;
  return !v->is_null();
}

bool ObjectReader::GetRaw(std::string_view key, std::string& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return false;
  // With the source text available, the member comes out exactly as written, spacing included.
  // Spans for the whole tree are recorded once and reused by every reader sharing them.
  if (shared_->root != nullptr) {
    if (!shared_->spans) {
      shared_->spans.emplace();
      RecordSpans(shared_->source, 0, *shared_->root, *shared_->spans);
    }
    if (auto it = shared_->spans->find(v); it != shared_->spans->end()) {
      out = std::string(it->second);
      return true;
    }
  }
  // Otherwise the value is re-encoded, and a Marshal failure is recorded as the shared error.
  auto text = Marshal(*v);
  if (!text) {
    SetError(text.error());
    return false;
  }
  out = std::move(*text);
  return true;
}

ObjectReader ObjectReader::Object(std::string_view key) {
  // Always returns a reader that shares this one's error state. A missing, null or non-object
  // member gives a reader that finds nothing, and a non-object also records an error.
  std::string path = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  const nlohmann::json* v = Find(key);
  if (v != nullptr && !v->is_null() && !v->is_object()) {
    TypeError(key, *v, "object");
    v = nullptr;
  }
  if (v != nullptr && v->is_null()) v = nullptr;
  return ObjectReader(v, options_, std::move(path), shared_);
}

bool ObjectReader::ForEach(std::string_view key, const std::function<void(ObjectReader&)>& fn) {
  // Calls fn for each object element and passes an empty reader for null elements. Other elements
  // record an error, are skipped and make the result false. Every item gets the same path, that of
  // the key.
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_array()) {
    TypeError(key, *v, "[]object");
    return false;
  }
  std::string path = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  bool all = true;
  for (const auto& element : *v) {
    if (!element.is_object() && !element.is_null()) {
      TypeError(key, element, "object");
      all = false;
      continue;
    }
    ObjectReader item(element.is_object() ? &element : nullptr, options_, path, shared_);
    fn(item);
  }
  return all;
}

void ObjectReader::RejectUnknown(std::initializer_list<std::string_view> known) {
  // A reader with no object accepts anything; otherwise the first member that matches none of
  // known records an unknown field error and ends the check.
  if (object_ == nullptr) return;
  for (auto m = object_->begin(); m != object_->end(); ++m) {
    bool matched = false;
    for (std::string_view k : known) {
      if (m.key() == k || (options_.case_insensitive && text::EqualFold(m.key(), k))) {
        matched = true;
        break;
      }
    }
    if (!matched) {
      SetError(Error("json: unknown field " + text::Quote(m.key())));
      return;
    }
  }
}

Status DecodeObject(std::string_view text, ReadOptions options,
                    const std::function<void(ObjectReader&)>& fn) {
  // source and root point at text and at this function's local parsed value, so raw reads through
  // fn's readers hold only while fn runs. fn runs only when the top level is an object or null,
  // and the result is the first error any reader recorded.
  auto value = Parse(text);
  if (!value) return std::unexpected(value.error());
  ObjectReader reader(*value, std::move(options));
  reader.shared_->source = text;
  reader.shared_->root = &*value;
  if (reader.ok()) fn(reader);
  return reader.status();
}

}  // namespace orvello::json
