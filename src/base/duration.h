// Durations are signed 64-bit nanosecond counts, and their texts are the ones the stored files
// and user settings already use ("1.5s", "5m0s", "1h2m3.5s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvello {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kMinDuration = Duration::min();
inline constexpr Duration kMaxDuration = Duration::max();

// The shortest text of d: "0s", "999ns", "1µs" (U+00B5), "1.5ms", "1.5s", "5m0s", "1h0m0s",
// "-1.5s". Leading zero units are omitted; fraction digits are kept only as far as needed.
std::string FormatDuration(Duration d);

// Reads a possibly signed sequence of decimal numbers, each with an optional fraction and a
// unit: "300ms", "-1.5h", "2h45m". Units are "ns", "us" (or "µs"/"μs"), "ms", "s", "m", "h";
// a lone "0" needs no unit. Errors:
//   time: invalid duration "x"            (syntax, or out of the 64-bit nanosecond range)
//   time: missing unit in duration "1"
//   time: unknown unit "x" in duration "1x"
Result<Duration> ParseDuration(std::string_view text);

}  // namespace orvello
