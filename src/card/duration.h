#ifndef MPV_PRESENCE_DURATION_H_
#define MPV_PRESENCE_DURATION_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// Reads a duration such as "1h2m3.5s", "-3s" or "250ms": an optional sign
// ('+' or '-'), then one or more pairs of a decimal number and a unit, with
// no blanks. A number is digits with an optional fraction; at least one digit
// must appear on either side of the point (".5" and "5." read, "." does not).
// Units: "ns", "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s", "m", "h".
// The value is exact and truncated toward zero to whole nanoseconds.
//
// Returns nullopt for text that does not follow this syntax (including ""
// and a number without a unit) and for a value outside the range of a
// signed 64-bit count of nanoseconds.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// Converts `value` to a signed 64-bit integer by dropping the fraction
// (toward zero). NaN gives 0; values beyond the int64 range saturate to
// INT64_MIN or INT64_MAX.
int64_t TruncateToInt64(double value);

// The clock form of a number of seconds: the value is truncated
// (TruncateToInt64), then shown as "HH:MM:SS", hours, minutes and seconds.
// Hours count on past a day with at least two digits (90000 gives
// "25:00:00", 864001 gives "240:00:01"); a negative value gives "00:00:00".
// Defined for every double.
std::string ClockForm(double seconds);

// `at` moved by `offset`, held at the clock's limits instead of overflowing.
std::chrono::system_clock::time_point AddSaturating(std::chrono::system_clock::time_point at,
                                                    std::chrono::nanoseconds offset);

// `seconds` as nanoseconds, held within about +-290 years (the range of the
// count); NaN gives zero. Defined for every double.
std::chrono::nanoseconds SecondsToNanoseconds(double seconds);

}  // namespace bridge

#endif  // MPV_PRESENCE_DURATION_H_
