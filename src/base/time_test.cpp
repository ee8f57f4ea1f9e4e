/*
 * Checks the time and duration primitives against fixed texts and numbers: Go-style duration
 * formatting and parsing (values, error texts and round trips), the zero time, RFC 3339 formatting
 * and parsing in UTC and with a kept offset, saturating arithmetic, Date normalisation, the
 * system_clock bridge, and the clocks. Most tests are tables of cases run in a loop that tags each
 * failure with its input. The clock tests depend on order: the ScopedProcessClock must be
 * destroyed before Now() reads the system clock again, and the threaded test joins its threads
 * before it reads the fake clock.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace orvello {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two ends of the 64-bit nanosecond range, used as the largest and smallest durations in both
// the formatting and the parsing cases.
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

// Values under a second take a single small unit (ns, the micro unit, ms); longer ones are written
// as h, m and s with a trimmed decimal fraction. For example, 1100 ns becomes 1.1 of the micro
// unit and 4m plus 5001 ms becomes 4m5.001s, while a whole 5 minutes still ends in 0s.
TEST(FormatDurationTest, MatchesGoTexts) {
  struct Case {
    Duration d;
    const char* want;
  };
  // The minimum is one nanosecond further from zero than the maximum (…808 against …807), so its
  // text cannot be made by negating the maximum's.
  const std::vector<Case> cases = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\u00b5s"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(100), "100ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {milliseconds(-1500), "-1.5s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(kMaxInt64), "2562047h47m16.854775807s"},
      {nanoseconds(kMinInt64), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

// Accepted forms include a bare zero with or without a sign, fractions with no digits before or
// after the point, units in any order and combined, and both micro spellings besides us.
TEST(ParseDurationTest, AcceptsGoForms) {
  struct Case {
    const char* text;
    Duration want;
  };
  // Precision cases: 2^53+1 ns is beyond what a double holds exactly, so the integer part must
  // stay integral, and a 19-digit third of an hour must still give exactly 20 minutes. Digits past
  // the nanosecond (1.0000000001s) are dropped. The max and min are reached directly, through a
  // fraction of microseconds (9223372036854775 us plus 807 ns) and as a sum of units.
  const std::vector<Case> cases = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"5s", seconds(5)},
      {"1478s", seconds(1478)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"1.0000000001s", seconds(1)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},
      {"12\u03bcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"1.5h", minutes(90)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMaxInt64)},
      {"9223372036854775.807us", nanoseconds(kMaxInt64)},
      {"9223372036s854ms775us807ns", nanoseconds(kMaxInt64)},
      {"-9223372036854775808ns", nanoseconds(kMinInt64)},
      {"-2562047h47m16.854775808s", nanoseconds(kMinInt64)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    // The message after ASSERT_TRUE is built only on failure, so got.error() is read only when
    // there is an error.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// Three message shapes: invalid duration for malformed text and for any overflow, missing unit
// when a number ends the text, and unknown unit with the unit quoted; the whole input is quoted in
// each, with bytes that are not text shown as backslash-x escapes.
TEST(ParseDurationTest, ErrorsUseGoTexts) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The overflow cases sit just past the edges: 9223372036854775808ns and the .808us form exceed
  // the maximum by one nanosecond, and 3000000h is above the roughly 2562047 hours the range
  // holds.
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"x", R"(time: invalid duration "x")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h3", R"(time: missing unit in duration "1h3")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"9999999999h", R"(time: invalid duration "9999999999h")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
    // Parse errors carry no wrapped cause.
    EXPECT_EQ(got.error().Cause(), nullptr);
  }
}

// Each text FormatDuration writes must parse back to the same count, including both range ends and
// a negative value with a trailing nanosecond.
TEST(ParseDurationTest, RoundTripsFormattedTexts) {
  for (int64_t ns : {int64_t{1}, int64_t{1500}, int64_t{86'400'000'000'123}, kMaxInt64, kMinInt64,
                     int64_t{-3'600'000'000'001}}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

// The default Time is 0001-01-01 in UTC, -62135596800 seconds from the Unix epoch; the epoch and a
// time one nanosecond after the zero time are not zero.
TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.UnixNano(), -6795364578871345152);  // wraps around exactly like Go
  EXPECT_EQ(zero.Civil(), (CivilTime{1, 1, 1, 0, 0, 0, 0}));
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());

  // Parsing the zero time's own text gives a Time for which IsZero holds, so the no-time marker
  // survives a text round trip.
  auto parsed = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_EQ(zero.ToSystemClock(), std::chrono::system_clock::time_point::min());
}

// Each case is formatted both ways and its nano text is parsed back to an equal Time; the nano
// form trims trailing zeros (120000000 ns gives .12) and the plain form drops the fraction
// entirely.
TEST(TimeTest, FormatsRFC3339) {
  struct Case {
    Time t;
    const char* nano;
    const char* plain;
  };
  // FromUnixNano(-1) shows that the stored nanoseconds stay in [0, 1e9): -1 ns is second -1 with
  // 999999999 ns, written as the last instant of 1969.
  const std::vector<Case> cases = {
      {Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z"},
      {Date(2024, 5, 1, 10, 0, 0, 500000000), "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00Z"},
      {Date(2024, 5, 1, 10, 0, 0, 120000000), "2024-05-01T10:00:00.12Z", "2024-05-01T10:00:00Z"},
      {Date(2024, 2, 29, 23, 59, 59, 123456789), "2024-02-29T23:59:59.123456789Z",
       "2024-02-29T23:59:59Z"},
      {Time::FromUnixNano(-1), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {Date(9999, 12, 31, 23, 59, 59, 1), "9999-12-31T23:59:59.000000001Z", "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.plain);
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.has_value()) << c.nano;
    EXPECT_EQ(*back, c.t) << c.nano;
  }
}

// Offsets are subtracted to reach UTC: 05:00 at +05:30 is 23:30 on the day before, back in 2023. A
// tenth fraction digit is dropped, an all-zero fraction disappears, and year 0, earlier than the
// zero time, is accepted.
TEST(TimeTest, ParsesOffsetsAndFractions) {
  struct Case {
    const char* text;
    const char* utc;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T18:00:00+08:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T00:30:00-01:00", "2024-05-01T01:30:00Z"},
      {"2024-01-01T05:00:00.25+05:30", "2023-12-31T23:30:00.25Z"},
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.utc) << c.text;
  }
}

// Two message shapes: a layout mismatch quotes the remaining text and the layout element it failed
// against (a missing zone leaves an empty remainder against Z07:00), while a value out of range
// ends with a fixed phrase.
TEST(TimeTest, RejectsInvalidTexts) {
  const std::string p = R"(parsing time ")";
  const std::string as = R"(" as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    std::string text;
    std::string want;
  };
  // The hour needs two digits, a comma is not a fraction point, a lower-case z and an offset
  // without a colon are rejected, and 2023-02-29 fails because 2023 is not a leap year.
  const std::vector<Case> cases = {
      {"x", p + "x" + as + R"("x" as "2006")"},
      {"", p + as + R"("" as "2006")"},
      {"2024-05-01", p + "2024-05-01" + as + R"("" as "T")"},
      {"2024/05/01T10:00:00Z", p + "2024/05/01T10:00:00Z" + as + R"("/05/01T10:00:00Z" as "-")"},
      {"2024-05-01T10:00:00", p + "2024-05-01T10:00:00" + as + R"("" as "Z07:00")"},
      {"2024-05-01T10:00:00z", p + "2024-05-01T10:00:00z" + as + R"("z" as "Z07:00")"},
      {"2024-05-01T10:00:00+0800", p + "2024-05-01T10:00:00+0800" + as + R"("+0800" as "Z07:00")"},
      {"2024-05-01T1:00:00Z", p + "2024-05-01T1:00:00Z" + as + R"("1" as "15")"},
      {"2024-05-01T10:00:00,5Z", p + "2024-05-01T10:00:00,5Z" + as + R"("," as ".")"},
      {"2024-13-01T00:00:00Z", p + R"(2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", p + R"(2023-02-29T00:00:00Z": day out of range)"},
      {"2024-05-01T25:00:00Z", p + R"(2024-05-01T25:00:00Z": hour out of range)"},
      {"2024-05-01T10:60:00Z", p + R"(2024-05-01T10:60:00Z": minute out of range)"},
      {"2024-05-01T10:00:00Zjunk", p + R"(2024-05-01T10:00:00Zjunk": extra text: "junk")"},
      {"2024-05-01T10:00:00+24:00",
       p + R"(2024-05-01T10:00:00+24:00": timezone hour out of range)"},
      {"2024-05-01T10:00:00+01:60",
       p + R"(2024-05-01T10:00:00+01:60": timezone minute out of range)"},
  };
  for (const Case& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

// The offset is in seconds east of UTC: -05:30 gives -(5*3600 + 30*60) = -19800.
TEST(TimeTest, ZonedTimeKeepsItsOffset) {
  struct Case {
    const char* text;
    const char* utc;
    const char* again;  // formatted in its own offset
    int32_t offset;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00+02:00", "2024-05-01T08:00:00Z", "2024-05-01T10:00:00+02:00", 7200},
      {"2024-01-01T00:15:00.000000001-05:30", "2024-01-01T05:45:00.000000001Z",
       "2024-01-01T00:15:00.000000001-05:30", -19800},
      {"2024-05-01T10:00:00.50Z", "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.5Z", 0},
      // A zero offset is written as UTC, whatever form it was read in.
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z", 0},
      // Across midnight and the year in the offset's calendar.
      {"2023-12-31T23:30:00-01:00", "2024-01-01T00:30:00Z", "2023-12-31T23:30:00-01:00", -3600},
  };
  // Each case checks that the zoned parse names the same instant as ParseRFC3339, and that
  // formatting in the kept offset gives the input back, except that +00:00 is written as Z and
  // trailing fraction zeros are trimmed.
  for (const Case& c : cases) {
    auto z = ParseRFC3339Zoned(c.text);
    ASSERT_TRUE(z.has_value()) << c.text << ": " << z.error().Message();
    EXPECT_EQ(z->offset, c.offset) << c.text;
    EXPECT_EQ(FormatRFC3339Nano(z->time), c.utc) << c.text;
    EXPECT_EQ(FormatRFC3339Nano(*z), c.again) << c.text;
    EXPECT_EQ(z->time, ParseRFC3339(c.text).value()) << c.text;
  }
  EXPECT_TRUE(ZonedTime{}.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(ZonedTime{}), "0001-01-01T00:00:00Z");

  // A bad text fails with exactly the message ParseRFC3339 gives for it.
  auto bad = ParseRFC3339Zoned("2024-05-01T10:00:00+0800");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), ParseRFC3339("2024-05-01T10:00:00+0800").error().Message());
}

// Add carries across the second: 900000000 ns plus 200 ms is 1100000000 ns, so 101 s and 100000000
// ns; minus 950 ms gives -50000000 ns, borrowed to 99 s and 950000000 ns.
TEST(TimeTest, ArithmeticAndComparisons) {
  const Time t = Time::FromUnix(100, 900000000);
  EXPECT_EQ(t.Add(milliseconds(200)), Time::FromUnix(101, 100000000));
  EXPECT_EQ(t.Add(milliseconds(-950)), Time::FromUnix(99, 950000000));
  EXPECT_EQ(t.Add(milliseconds(200)).Sub(t), milliseconds(200));
  EXPECT_EQ(t.Sub(t.Add(hours(-1))), hours(1));
  EXPECT_TRUE(t.Before(t.Add(nanoseconds(1))));
  EXPECT_TRUE(t.After(Time()));
  EXPECT_LT(Time(), t);

  // Differences beyond the duration range saturate instead of wrapping.
  EXPECT_EQ(Time().Sub(Time::FromUnix(0)), kMinDuration);
  // The zero time and the epoch are about 62 billion seconds apart, far past the roughly 292 years
  // a 64-bit nanosecond Duration spans, so both orders saturate.
  EXPECT_EQ(Time::FromUnix(0).Sub(Time()), kMaxDuration);
  // Add also saturates the seconds field, leaving kMaxInt64 and kMinInt64 unchanged instead of
  // wrapping.
  EXPECT_EQ(Time::FromUnix(kMaxInt64).Add(hours(1)).Unix(), kMaxInt64);
  EXPECT_EQ(Time::FromUnix(kMinInt64).Add(-hours(1)).Unix(), kMinInt64);
  // A time that far back has a negative year, so its text begins with a minus sign.
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(kMinInt64)).front(), '-');

  // -1500 ms floors to second -2 plus 500000000 ns, which keeps the nanoseconds non-negative; a
  // negative nsec argument likewise borrows from the seconds.
  EXPECT_EQ(Time::FromUnixMilli(-1500), Time::FromUnix(-2, 500000000));
  EXPECT_EQ(Time::FromUnixMilli(1700000000123).UnixMilli(), 1700000000123);
  EXPECT_EQ(Time::FromUnix(5, -1), Time::FromUnix(4, 999999999));
  EXPECT_EQ(Time::FromUnixNano(1700000000123456789).UnixNano(), 1700000000123456789);

  // 2024 is a leap year, so day 0 of March is February 29; hour 25 is 01:00 the next day, and -1
  // ns steps back into the previous year.
  EXPECT_EQ(Date(2024, 13, 1), Date(2025, 1, 1));
  EXPECT_EQ(Date(2024, 3, 0), Date(2024, 2, 29));
  EXPECT_EQ(Date(2024, 1, 1, 25), Date(2024, 1, 2, 1));
  EXPECT_EQ(Date(2024, 1, 1, 0, 0, 0, -1), Date(2023, 12, 31, 23, 59, 59, 999999999));
}

// Converting a system_clock reading to Time and back must be exact; the second check only asks
// that the clock reads after 2023-11-14T22:13:20Z.
TEST(TimeTest, SystemClockRoundTrip) {
  const auto now = std::chrono::system_clock::now();
  const Time t = Time::FromSystemClock(now);
  EXPECT_EQ(t.ToSystemClock(), now);
  EXPECT_GT(t.Unix(), 1700000000);
}

// Advance moves the fake clock by 90 seconds, to 00:01:30. Inside the scope Now() reads the fake,
// and a Set is seen at once.
TEST(ClockTest, FakeClockDrivesNow) {
  FakeClock fake(Date(2024, 5, 1));
  fake.Advance(seconds(90));
  EXPECT_EQ(fake.Now(), Date(2024, 5, 1, 0, 1, 30));
  {
    ScopedProcessClock scoped(fake);
    EXPECT_EQ(Now(), Date(2024, 5, 1, 0, 1, 30));
    fake.Set(Date(2030, 1, 1));
    EXPECT_EQ(Now(), Date(2030, 1, 1));
  }
  // After the scope ends, Now() reads the system clock again, so the fake's 2030 value is no
  // longer returned.
  EXPECT_GT(Now(), Date(2024, 1, 1));
  EXPECT_LT(Now(), Date(2030, 1, 1));
}

// Four threads each advance the fake by 1 ns a thousand times, so the final reading must be the
// start plus 4000 ns with no update lost.
TEST(ClockTest, FakeClockIsThreadSafe) {
  FakeClock fake(Time::FromUnix(0));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&fake] {
      for (int j = 0; j < 1000; j++) {
        fake.Advance(nanoseconds(1));
        (void)fake.Now();
      }
    });
  }
  // Clearing the vector destroys the jthreads, which joins them, so every advance has happened
  // before the final read.
  threads.clear();
  EXPECT_EQ(fake.Now(), Time::FromUnix(0, 4000));
}

}  // namespace
}  // namespace orvello
