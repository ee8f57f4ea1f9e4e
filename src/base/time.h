// Instants in UTC with nanosecond precision over the full proleptic Gregorian range, and their
// RFC 3339 texts. A default Time is the zero time 0001-01-01T00:00:00Z, which stored records use
// for "no time"; IsZero tests for it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace orvello {

// The calendar fields of a Time in UTC.
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

class Time {
 public:
  constexpr Time() = default;

  // The instant sec seconds plus nsec nanoseconds after 1970-01-01T00:00:00Z; nsec may lie
  // outside [0, 1e9) and is carried into the seconds.
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixMilli(int64_t msec);
  static Time FromUnixNano(int64_t nsec);
  static Time FromSystemClock(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroUnixSec && nsec_ == 0; }

  int64_t Unix() const { return sec_; }
  // Like their Go counterparts these wrap around for instants whose count does not fit in
  // 64 bits (before 1678 or after 2262 for nanoseconds, including the zero time).
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  // The nanoseconds within the second, in [0, 1e9).
  int32_t Nanosecond() const { return nsec_; }

  // Saturates at the limits of system_clock (64-bit nanoseconds here), so the zero time maps
  // to the earliest representable time_point.
  std::chrono::system_clock::time_point ToSystemClock() const;

  // Both saturate instead of overflowing: Sub answers kMinDuration / kMaxDuration when the
  // difference does not fit.
  Time Add(Duration d) const;
  Duration Sub(Time earlier) const;

  bool Before(Time u) const { return *this < u; }
  bool After(Time u) const { return *this > u; }
  bool Equal(Time u) const { return *this == u; }

  CivilTime Civil() const;

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr int64_t kZeroUnixSec = -62135596800;  // 0001-01-01T00:00:00Z

  constexpr Time(int64_t sec, int32_t nsec) : sec_(sec), nsec_(nsec) {}

  int64_t sec_ = kZeroUnixSec;  // seconds since the Unix epoch
  int32_t nsec_ = 0;            // [0, 1e9)
};

// The instant of the given UTC calendar fields. Out-of-range fields are normalised the way Go's
// time.Date does: month 13 is January of the next year, day 0 the last day of the month before.
Time Date(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0,
          int64_t nanosecond = 0);

// "2006-01-02T15:04:05.999999999Z07:00" in UTC: fraction digits only as far as needed, no
// fraction when it is zero, "Z" as the zone. This is also the JSON form of a time.
std::string FormatRFC3339Nano(Time t);
// "2006-01-02T15:04:05Z07:00" in UTC: no fraction.
std::string FormatRFC3339(Time t);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" and converts it to UTC. The fraction
// may have any number of digits (beyond nine they are dropped); the zone letter is an
// upper-case "Z". Errors read like
//   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
Result<Time> ParseRFC3339(std::string_view text);

// An instant together with the UTC offset it was written in, for records that keep the zone
// their caller gave ("2024-05-01T10:00:00+02:00" stays "+02:00" when written again).
struct ZonedTime {
  Time time;           // the instant
  int32_t offset = 0;  // seconds east of UTC

  bool IsZero() const { return time.IsZero(); }
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// The RFC 3339 text of the instant in its own offset, fraction digits as FormatRFC3339Nano;
// an offset of 0 is written "Z".
std::string FormatRFC3339Nano(ZonedTime t);
// ParseRFC3339 that keeps the text's offset; the same grammar and error texts.
Result<ZonedTime> ParseRFC3339Zoned(std::string_view text);

// A source of the current time. Objects that read the time take a Clock so tests can
// drive them with a FakeClock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
};

// The real-time clock of the system; lives for the whole process.
Clock& SystemClock();

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Date(2024, 1, 1)) : now_(start) {}
  Time Now() override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  std::mutex mu_;
  Time now_;  // guarded by mu_
};

// The current time from the process clock: the system clock unless a ScopedProcessClock
// replaces it.
Time Now();

// Replaces the process clock read by Now() for its lifetime (tests only); restores the
// previous one on destruction. The clock must outlive this object.
class ScopedProcessClock {
 public:
  explicit ScopedProcessClock(Clock& clock);
  ~ScopedProcessClock();
  ScopedProcessClock(const ScopedProcessClock&) = delete;
  ScopedProcessClock& operator=(const ScopedProcessClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace orvello
