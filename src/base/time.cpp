/*
 * Implements Time as Unix seconds plus nanoseconds, Duration as a nanosecond count, their text
 * forms, and the clocks that supply the current time. Durations print and parse as unit sequences
 * such as 1h30m0s or 1.5ms. Calendar fields come from day counts through a March-based proleptic
 * Gregorian conversion shared by RFC 3339 formatting and Date. RFC 3339 parsing tries a strict
 * fixed-position grammar and, only when that refuses, walks the text element by element to build
 * an error naming the failing part. Now reads an atomically published process clock that
 * ScopedProcessClock swaps in and restores, falling back to the system clock.
 */
#include "base/time.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

namespace orvello {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// The Go-style reference layout; here it only appears quoted in parse error messages and never
// drives parsing.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// The quoting of time's own error texts: every byte outside printable ASCII becomes \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    // Bytes at or above 0x80 and control bytes below space become \xNN with lower-case hex from
    // kHex, so 0xC3 gives \xc3; a quote or backslash just gets a backslash in front.
    if (c >= 0x80 || c < ' ') {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// ---- Duration text ----

// Writes the fraction of v with prec digits right to left ending at w, omitting trailing
// zeros (and the point when all are zero); leaves the integer part in v.
int FormatFraction(char* buf, int w, uint64_t& v, int prec) {
  // print turns true at the first non-zero digit from the right, so trailing zeros are never
  // written: v = 1500 with prec 3 writes .5 and leaves 1 in v.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  // The point goes in only when some digit was written; all prec digits are divided off v either
  // way.
  if (print) buf[--w] = '.';
  return w;
}

// Writes v right to left ending before index w and returns the new start; zero still writes one
// digit.
int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// 2^63 is one past INT64_MAX; parsing accumulates magnitudes up to it so the most negative
// duration can be produced by negating at the end.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Consumes leading decimal digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size(); i++) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // Checked before multiplying so x * 10 cannot wrap in uint64; 2^63 itself is still accepted.
    if (x > kTwo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kTwo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; digits that no longer fit are dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size(); i++) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // After overflow the remaining digits are consumed but ignored, and scale stops growing along
    // with x, so x / scale still approximates the fraction.
    if (overflow) continue;
    if (x > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    x = y;
    // scale is ten to the number of kept digits: .25 gives x = 25, scale = 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds per unit name, or 0 for an unknown unit; the three spellings on the micro line all
// mean 1000.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60ULL * 1000000000;
  if (unit == "h") return 3600ULL * 1000000000;
  return 0;
}

// ---- calendar ----

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero; when there is a remainder and the signs differ, step down
  // one, so FloorDiv(-1, 12) is -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// Days since 1970-01-01 for a proleptic Gregorian date, with years starting in March so the leap
// day falls last; 146097 is the day count of 400 years (400 * 365 + 97). For 1970-01-01: y = 1969,
// era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 = 719468, which the final
// subtraction brings to 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  // Subtracting 399 first makes the era floor for negative years, since division truncates.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days from March 1 to the start of the month: March maps to 0, April to (153 + 2) / 5 = 31.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil: z = 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1,
// month 1, year 369 + 1600 + 1 = 1970.
void CivilFromDays(int64_t z, int64_t& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Removing the leap days already passed before dividing by 365 yields the year within the era, 0
  // to 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so their civil year is one more.
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be in 1..12, since it indexes kDays without a check.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Clamps a 128-bit nanosecond count to the int64 range instead of wrapping.
int64_t SaturateToInt64(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// ---- RFC 3339 ----

void AppendPadded(std::string& out, int64_t v, int width) {
  // The sign goes before the padding, so -5 with width 4 gives -0005.
  if (v < 0) {
    out.push_back('-');
    v = -v;  // years stay far from the int64 limit
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out.append(digits);
}

// Shifts the instant by offset seconds east of UTC, formats the shifted civil fields, then appends
// the offset, so the text shows local wall time with its offset.
std::string FormatRFC3339Impl(Time t, bool with_fraction, int32_t offset = 0) {
  const CivilTime c = t.Add(Duration(int64_t{offset} * kNanosPerSecond)).Civil();
  std::string out;
  out.reserve(36);
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back('T');
  AppendPadded(out, c.hour, 2);
  out.push_back(':');
  AppendPadded(out, c.minute, 2);
  out.push_back(':');
  AppendPadded(out, c.second, 2);
  // All nine nanosecond digits are built and trailing zeros dropped: 120000000 ns becomes .12.
  // Without with_fraction the nanoseconds are cut off, not rounded.
  if (with_fraction && c.nanosecond != 0) {
    char digits[9];
    int ns = c.nanosecond;
    for (int i = 8; i >= 0; i--) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') n--;
    out.push_back('.');
    out.append(digits, n);
  }
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  // Offset seconds are cut to whole minutes: -19800 gives 330 minutes, written -05:30.
  const int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  out.push_back(offset < 0 ? '-' : '+');
  AppendPadded(out, minutes / 60, 2);
  out.push_back(':');
  AppendPadded(out, minutes % 60, 2);
  return out;
}

// Bounds-checked, so reading past the end of s yields false.
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Fraction digits after the point (s[0]) up to n; only the first nine count.
int64_t ParseNanoseconds(std::string_view s, size_t n) {
  // s[0] is the point, so n = 10 keeps nine digits and later ones are ignored; fewer digits are
  // scaled up, so .5 with n = 2 gives 500000000.
  if (n > 10) n = 10;
  int64_t ns = 0;
  for (size_t i = 1; i < n; i++) ns = ns * 10 + (s[i] - '0');
  for (size_t i = n; i < 10; i++) ns *= 10;
  return ns;
}

// The strict RFC 3339 grammar: exactly what timestamps written by the system look like.
bool ParseRFC3339Strict(std::string_view s, Time& out, int32_t* zone = nullptr) {
  // parse_uint clears ok and returns min on a non-digit or out-of-range value, so later fields
  // still parse with a usable value and one test of ok covers them all; month in particular stays
  // in 1..12 for DaysIn.
  bool ok = true;
  auto parse_uint = [&ok](std::string_view digits, int min, int max) {
    int x = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        return min;
      }
      x = x * 10 + (c - '0');
    }
    if (x < min || x > max) {
      ok = false;
      return min;
    }
    return x;
  };
  // With at least 19 bytes every fixed-position substr and index below 19 is in range.
  if (s.size() < std::string_view("2006-01-02T15:04:05").size()) return false;
  const int year = parse_uint(s.substr(0, 4), 0, 9999);
  const int month = parse_uint(s.substr(5, 2), 1, 12);
  // The day limit depends on the parsed month and year, so 2023-02-29 fails while 2024-02-29
  // passes.
  const int day = parse_uint(s.substr(8, 2), 1, DaysIn(month, year));
  const int hour = parse_uint(s.substr(11, 2), 0, 23);
  const int minute = parse_uint(s.substr(14, 2), 0, 59);
  const int second = parse_uint(s.substr(17, 2), 0, 59);
  if (!ok || !(s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' && s[16] == ':')) {
    return false;
  }
  s.remove_prefix(19);

  int64_t nsec = 0;
  // A fraction needs at least one digit after the point; a lone point stays in s and then fails
  // the zone check.
  if (s.size() >= 2 && s[0] == '.' && IsDigitAt(s, 1)) {
    size_t n = 2;
    while (n < s.size() && IsDigitAt(s, n)) n++;
    nsec = ParseNanoseconds(s, n);
    s.remove_prefix(n);
  }

  // Date builds the instant as if the fields were UTC; the offset is removed below.
  Time t = Date(year, month, day, hour, minute, second, nsec);
  // Anything other than a single Z must be exactly a six-byte +hh:mm or -hh:mm.
  if (s.size() != 1 || s[0] != 'Z') {
    if (s.size() != std::string_view("-07:00").size()) return false;
    const int hr = parse_uint(s.substr(1, 2), 0, 23);
    const int mm = parse_uint(s.substr(4, 2), 0, 59);
    if (!ok || !((s[0] == '-' || s[0] == '+') && s[3] == ':')) return false;
    int64_t offset = (int64_t{hr} * 60 + mm) * 60;
    if (s[0] == '-') offset = -offset;
    // Subtracting the offset gives UTC, so 12:00+02:00 becomes 10:00Z; zone receives seconds east
    // of UTC, negative for a minus sign.
    t = t.Add(Duration(-offset * kNanosPerSecond));
    if (zone != nullptr) *zone = static_cast<int32_t>(offset);
  } else if (zone != nullptr) {
    *zone = 0;
  }
  out = t;
  return true;
}

// Explains why a text is not an RFC 3339 time, walking the layout element by element so the
// message names the element that failed.
Error RFC3339Error(std::string_view text) {
  // The message quotes the whole text, the layout, the unparsed rest at the failing element and
  // the layout element expected there.
  auto cannot = [text](std::string_view value_elem, std::string_view layout_elem) {
    return Error("parsing time " + TimeQuote(text) + " as " + TimeQuote(kRFC3339Layout) +
                 ": cannot parse " + TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
  };
  auto message = [text](std::string_view m) {
    return Error("parsing time " + TimeQuote(text) + std::string(m));
  };
  // Two digits (or one when !fixed); -1 when there is none.
  auto getnum = [](std::string_view& s, bool fixed) {
    if (!IsDigitAt(s, 0)) return -1;
    if (!IsDigitAt(s, 1)) {
      if (fixed) return -1;
      const int v = s[0] - '0';
      s.remove_prefix(1);
      return v;
    }
    const int v = (s[0] - '0') * 10 + (s[1] - '0');
    s.remove_prefix(2);
    return v;
  };
  auto skip = [](std::string_view& s, char c) {
    if (s.empty() || s[0] != c) return false;
    s.remove_prefix(1);
    return true;
  };

  std::string_view s = text;
  if (s.size() < 4 || !IsDigitAt(s, 0) || !IsDigitAt(s, 1) || !IsDigitAt(s, 2) ||
      !IsDigitAt(s, 3)) {
    return cannot(s, "2006");
  }
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  s.remove_prefix(4);
  if (!skip(s, '-')) return cannot(s, "-");
  // hold keeps the position before each element, so the message quotes the text from where that
  // element should begin.
  std::string_view hold = s;
  const int month = getnum(s, true);
  if (month < 0) return cannot(hold, "01");
  // Month 00 is two digits yet out of range, so it gets a range message rather than cannot.
  if (month == 0 || month > 12) return message(": month out of range");
  if (!skip(s, '-')) return cannot(s, "-");
  hold = s;
  const int day = getnum(s, true);
  if (day < 0) return cannot(hold, "02");
  if (!skip(s, 'T')) return cannot(s, "T");
  hold = s;
  // Only the hour may be one digit in this walk; the grammar still refuses it, and the check after
  // the walk finds the colon at text[12].
  const int hour = getnum(s, false);
  if (hour < 0) return cannot(hold, "15");
  if (hour >= 24) return message(": hour out of range");
  if (!skip(s, ':')) return cannot(s, ":");
  hold = s;
  const int minute = getnum(s, true);
  if (minute < 0) return cannot(hold, "04");
  if (minute >= 60) return message(": minute out of range");
  if (!skip(s, ':')) return cannot(s, ":");
  hold = s;
  const int second = getnum(s, true);
  if (second < 0) return cannot(hold, "05");
  if (second >= 60) return message(": second out of range");
  // A point or a comma may start the fraction here; the digits are skipped without being
  // converted.
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && IsDigitAt(s, 1)) {
    size_t n = 2;
    while (n < s.size() && IsDigitAt(s, n)) n++;
    s.remove_prefix(n);
  }
  hold = s;
  int zone_hour = 0;
  int zone_minute = 0;
  if (!s.empty() && s[0] == 'Z') {
    s.remove_prefix(1);
  } else {
    // Six bytes with the colon at index 3 are required before the zone digits are read from fixed
    // positions.
    if (s.size() < 6 || s[3] != ':') return cannot(hold, "Z07:00");
    std::string_view hh = s.substr(1, 2);
    std::string_view mm = s.substr(4, 2);
    const char sign = s[0];
    s.remove_prefix(6);
    zone_hour = getnum(hh, true);
    // Minutes are read only when the hours parsed; -1 marks a failure for the check below.
    zone_minute = zone_hour < 0 ? -1 : getnum(mm, true);
    // Only values above 24 or 60 are refused here; exactly 24 or 60 passes the walk and is named
    // by the checks after it.
    if (zone_minute > 60) return message(": time zone offset minute out of range");
    if (zone_hour > 24) return message(": time zone offset hour out of range");
    if (zone_hour < 0 || zone_minute < 0 || (sign != '+' && sign != '-')) {
      return cannot(hold, "Z07:00");
    }
  }
  if (!s.empty()) return message(": extra text: " + TimeQuote(s));
  // The day is checked only here, against the month and year read earlier, so 2023-02-30 with a
  // valid rest gets day out of range.
  if (day < 1 || day > DaysIn(month, year)) return message(": day out of range");

  // The element walk is more lenient than the grammar; name what the grammar refuses.
  if (text[12] == ':') return cannot(text.substr(11, 1), "15");
  if (text[19] == ',') return cannot(",", ".");
  if (zone_hour >= 24) return message(": timezone hour out of range");
  if (zone_minute >= 60) return message(": timezone minute out of range");
  // Any other refusal gets the generic message naming the whole text and the layout.
  return cannot(text, kRFC3339Layout);
}

// Reads the wall clock through std::chrono::system_clock.
class RealClock final : public Clock {
 public:
  Time Now() override { return Time::FromSystemClock(std::chrono::system_clock::now()); }
};

// Null means no override is installed, and Now falls back to SystemClock.
std::atomic<Clock*> g_process_clock{nullptr};

}  // namespace

// ---- Duration ----

std::string FormatDuration(Duration d) {
  // Digits are written backwards from the end of buf; 32 bytes hold the longest form,
  // -2562047h47m16.854775808s.
  char buf[32];
  int w = sizeof(buf);
  const int64_t count = d.count();
  uint64_t u = static_cast<uint64_t>(count);
  const bool neg = count < 0;
  if (neg) u = -u;  // also right for the minimum: 2^63 as unsigned

  // Below one second a single unit is chosen so the integer part stays under 1000: 1500000 ns
  // prints as 1.5ms.
  if (u < 1000000000) {
    int prec = 0;
    buf[--w] = 's';
    // Zero returns early so it prints 0s and not 0ns.
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    // Minute and hour parts appear only when the larger quotient is non-zero, so 90 s prints
    // 1m30s.
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// Parses an optional sign, then one or more number-unit pairs summed as unsigned magnitudes up to
// 2^63, as in -1.5h30m or .5s; only the bare text 0 may omit a unit.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [orig] { return Fail("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // 0 after an optional sign is the only unitless input; 0s goes through the loop.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0;
    uint64_t f = 0;
    double scale = 1;
    // Each pair must start with a digit or a point, so text beginning with a letter is invalid.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    const size_t before_int = s.size();
    if (!LeadingInt(s, v)) return invalid();
    // pre and post record digits before and after the point: 1.s and .5s pass, a lone point does
    // not.
    const bool pre = before_int != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return invalid();

    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) i++;
    if (i == 0) return Fail("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail("time: unknown unit " + TimeQuote(unit_text) + " in duration " + TimeQuote(orig));
    }
    // Checked before multiplying so v * unit stays within 2^63.
    if (v > kTwo63 / unit) return invalid();
    v *= unit;
    // The fraction adds f * unit / scale nanoseconds: 1.5h has f = 5, scale = 10, adding
    // 1800000000000 to 3600000000000.
    if (f > 0) {
      // A double keeps fractions of hours exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return invalid();
    }
    d += v;
    // The running sum may reach 2^63 only because a negative result can hold it.
    if (d > kTwo63) return invalid();
  }
  // Negating in uint64 before the cast turns a sum of 2^63 into the most negative duration.
  if (neg) return Duration(static_cast<int64_t>(-d));
  // Without a minus sign the largest accepted value is 2^63 - 1.
  if (d > kTwo63 - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// ---- Time ----

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Folds nsec into [0, 1e9) by moving whole seconds into sec and borrowing one more when the
  // remainder is negative: nsec = -1 gives 999999999 with sec one lower, and 2500000000 adds 2 to
  // sec.
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    const int64_t n = nsec / kNanosPerSecond;
    sec += n;
    nsec -= n * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      sec--;
    }
  }
  return Time(sec, static_cast<int32_t>(nsec));
}

// Truncated quotient and remainder still recombine because FromUnix borrows: -1500 ms gives sec -1
// and -500000000 ns, normalized to -2 s plus 500000000 ns.
Time Time::FromUnixMilli(int64_t msec) { return FromUnix(msec / 1000, (msec % 1000) * 1000000); }

Time Time::FromUnixNano(int64_t nsec) { return FromUnix(0, nsec); }

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

int64_t Time::UnixMilli() const {
  // Dividing the non-negative nanosecond part floors, so sec_ = -2 with 500000000 ns gives -1500;
  // the arithmetic is unsigned, so an out-of-range product wraps.
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000U +
                              static_cast<uint64_t>(nsec_ / 1000000));
}

int64_t Time::UnixNano() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000000U +
                              static_cast<uint64_t>(nsec_));
}

std::chrono::system_clock::time_point Time::ToSystemClock() const {
  // 128-bit arithmetic holds the full product; the result is clamped to the int64 nanosecond
  // range, about 292 years either side of 1970.
  const __int128 ns = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  const auto since_epoch = std::chrono::nanoseconds(SaturateToInt64(ns));
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

Time Time::Add(Duration d) const {
  // With nsec_ in [0, 1e9), splitting d into whole seconds and a remainder in (-1e9, 1e9) keeps
  // the sum in (-1e9, 2e9), so one carry or borrow suffices: 900000000 ns plus 200000000 carries
  // to 1 s and 100000000 ns.
  int64_t dsec = d.count() / kNanosPerSecond;
  int64_t nsec = nsec_ + d.count() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    dsec++;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    dsec--;
    nsec += kNanosPerSecond;
  }
  int64_t sec = 0;
  // Seconds saturate at the int64 limits instead of wrapping; the nanosecond part is kept as
  // computed.
  if (__builtin_add_overflow(sec_, dsec, &sec)) {
    sec = dsec > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return Time(sec, static_cast<int32_t>(nsec));
}

Duration Time::Sub(Time earlier) const {
  // Differences beyond about 292 years clamp to the largest or smallest Duration.
  const __int128 ns = (static_cast<__int128>(sec_) - earlier.sec_) * kNanosPerSecond +
                      (static_cast<__int128>(nsec_) - earlier.nsec_);
  return Duration(SaturateToInt64(ns));
}

CivilTime Time::Civil() const {
  CivilTime c;
  // sec_ = -1 gives day -1 at 23:59:59, that is 1969-12-31, once the negative remainder is
  // corrected below.
  int64_t days = sec_ / kSecondsPerDay;
  int64_t secs = sec_ % kSecondsPerDay;
  if (secs < 0) {  // floor division without overflow at the int64 limits
    secs += kSecondsPerDay;
    days--;
  }
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  c.nanosecond = nsec_;
  return c;
}

// Fields outside their usual range roll over: month 13 is January of the next year, month 0
// December of the year before, and February 30 lands on March 1 or 2, since days, hours, minutes
// and seconds are added to the first of the month.
Time Date(int64_t year, int month, int day, int hour, int minute, int second, int64_t nanosecond) {
  const int64_t m = int64_t{month} - 1;
  year += FloorDiv(m, 12);
  // FloorDiv keeps the month in 1..12 for negative m: month 0 gives m = -1, the year before and
  // month 12.
  const int normalized_month = static_cast<int>(m - FloorDiv(m, 12) * 12) + 1;
  const int64_t days = DaysFromCivil(year, normalized_month, 1) + (int64_t{day} - 1);
  const int64_t secs = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  return Time::FromUnix(secs, nanosecond);
}

std::string FormatRFC3339Nano(Time t) { return FormatRFC3339Impl(t, true); }

std::string FormatRFC3339(Time t) { return FormatRFC3339Impl(t, false); }

Result<Time> ParseRFC3339(std::string_view text) {
  Time t;
  // The strict grammar alone decides acceptance; RFC3339Error runs only to explain a refusal.
  if (ParseRFC3339Strict(text, t)) return t;
  return Fail(RFC3339Error(text));
}

// Prints the instant in its recorded offset, so a time parsed with +02:00 formats with +02:00
// again.
std::string FormatRFC3339Nano(ZonedTime t) { return FormatRFC3339Impl(t.time, true, t.offset); }

Result<ZonedTime> ParseRFC3339Zoned(std::string_view text) {
  ZonedTime z;
  // offset receives seconds east of UTC; a Z suffix stores 0.
  if (ParseRFC3339Strict(text, z.time, &z.offset)) return z;
  return Fail(RFC3339Error(text));
}

// ---- clocks ----

Clock& SystemClock() {
  // A function-local static, constructed once on first use.
  static RealClock clock;
  return clock;
}

Time FakeClock::Now() {
  // mu_ guards now_, so a FakeClock can be set or advanced while other threads read it.
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

Time Now() {
  // The acquire load pairs with the release store and exchange in ScopedProcessClock, so a thread
  // that sees the pointer also sees writes made before it was installed.
  Clock* clock = g_process_clock.load(std::memory_order_acquire);
  return clock != nullptr ? clock->Now() : SystemClock().Now();
}

// Installs clock for the whole process and remembers the one it replaced; nested scopes must end
// in reverse order for each destructor to restore the right predecessor, and the clock must stay
// alive while installed since Now calls it through the pointer.
ScopedProcessClock::ScopedProcessClock(Clock& clock)
    : previous_(g_process_clock.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedProcessClock::~ScopedProcessClock() {
  // Restores what was installed before, which may be null and so brings back the system clock.
  g_process_clock.store(previous_, std::memory_order_release);
}

}  // namespace orvello
