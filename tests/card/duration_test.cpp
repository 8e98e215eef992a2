/*
 * Table-driven checks of three conversions: parseDuration turns text into an optional count of
 * nanoseconds, TruncateToInt64 turns a double into a whole number, and ClockForm turns seconds
 * into clock text. Each test loops over its own table, so the cases share only the constants and
 * can be added or reordered freely. Every failure prints the input that caused it. The tables
 * crowd around the edges of int64, where rounding through a double or an unchecked sum would show.
 */
#include "card/duration.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace bridge {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kSecond = 1'000'000'000;

struct DurationCase {
  std::string text;
  std::optional<int64_t> nanos;  // nullopt: not readable
};

// The parts must be added without overflow or rounding. 2562047h47m16s is 9223372036 s, so
// .854775807 lands exactly on kMax and one nanosecond more must fail. In "9223372036s1s" each part
// fits and only the sum does not. kMin has a magnitude one larger than kMax, so it cannot be read
// as a positive int64 and then negated.
TEST(ParseDurationTest, ReadsPairsExactlyWithinTheInt64Range) {
  const DurationCase cases[] = {
      // Number and unit pairs.
      {"12.5s", 12'500'000'000},
      {"-3s", -3 * kSecond},
      {"+3s", 3 * kSecond},
      {"0s", 0},
      {"-0s", 0},
      {"1m30s", 90 * kSecond},  // "1m30" after the appended unit
      {"5ms", 5'000'000},       // "5m" after the appended unit
      {"1h2m3.5s", 3723 * kSecond + 500'000'000},
      {"1h1h", 7200 * kSecond},
      {"1.5h", 5400 * kSecond},
      {".5s", 500'000'000},
      {"5.s", 5 * kSecond},
      {"007s", 7 * kSecond},
      {"12.500000s", 12'500'000'000},
      {"100ns", 100},
      {"1us", 1'000},
      {"1\xc2\xb5s", 1'000},  // U+00B5 MICRO SIGN
      {"1\xce\xbcs", 1'000},  // U+03BC GREEK SMALL LETTER MU
      {"2.5ms", 2'500'000},
      {"1s500ms", 1'500'000'000},
      // Fractions truncate toward zero, exactly.
      {"0.1ns", 0},
      {"1.9ns", 1},
      {"-1.9ns", -1},
      {"0.000000001s", 1},
      {"0.0000000019s", 1},
      {"0.0000000009999s", 0},
      // A third of an hour, written with more digits than a double holds:
      // just short of 1200 s, so one nanosecond less.
      {"0.33333333333333333333333333h", 1'199'999'999'999},
      {"0.33333333333333333333333334h", 1'200'000'000'000},
      // The whole int64 range of nanoseconds, and nothing beyond it.
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
      {"9223372036854775808ns", std::nullopt},
      {"-9223372036854775809ns", std::nullopt},
      {"2562047h47m16.854775808s", std::nullopt},
      {"2562048h", std::nullopt},
      {"9223372036s1s", std::nullopt},
      {"99999999999999999999ns", std::nullopt},
      {"-99999999999999999999999999999h", std::nullopt},
      {"9000000000000000000ns9000000000000000000ns", std::nullopt},
  };
  for (const DurationCase& c : cases) {
    // The test is for presence, not value: "0s" must give a duration of zero, which differs from
    // nullopt. The explicit optional gives both branches of the conditional a common type.
    const std::optional<nanoseconds> want =
        c.nanos ? std::optional<nanoseconds>(nanoseconds(*c.nanos)) : std::nullopt;
    EXPECT_EQ(parseDuration(c.text), want) << "text: " << c.text;
  }
}

// The whole text has to match: one sign at the front at most, no spaces, lower-case units, and a
// unit even after 0. A micro sign counts only as its full two bytes, so a lone \xb5 or \xc2 before
// the s is refused.
TEST(ParseDurationTest, RejectsTextOutsideTheSyntax) {
  const char* const cases[] = {
      "",     "+",      "-",     "s",      "abc",    "abcs",   "5",     "0",     "1m30",
      ".",    ".s",     "-.s",   "5 s",    " 5s",    "5s ",    "5sec",  "5S",    "5mss",
      "--5s", "+-5s",   "1e3s",  "5..5s",  "1.2.3s", "\xc2\xb5s", "5\xc2\xb5",
      "5\xb5s", "5\xc2s", "1h-1s", "1h+1s", "nan s", "infs", "5s\n",
  };
  for (const char* text : cases) {
    EXPECT_EQ(parseDuration(text), std::nullopt) << "text: " << text;
  }
}

TEST(TruncateToInt64Test, DropsTheFractionAndSaturates) {
  // 2^63 is exact as a double, but INT64_MAX is not and rounds up to it, so a bound check written
  // as "value > INT64_MAX" would let 2^63 through to an undefined cast. Doubles just below are
  // 1024 apart, hence 9223372036854774784 as the largest value that is not saturated.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  const struct {
    double value;
    int64_t want;
  } cases[] = {
      {42.7, 42},
      {-42.7, -42},
      {0.999, 0},
      {-0.999, 0},
      {-0.0, 0},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {kTwoTo63, kMax},
      {-kTwoTo63, kMin},
      {std::nextafter(kTwoTo63, 0.0), 9223372036854774784},
      {1e300, kMax},
      {-1e300, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateToInt64(c.value), c.want) << "value: " << c.value;
  }
}

// Seconds are cut, not rounded, so 86399.99 stays at 23:59:59. Hours are padded to two digits but
// never wrap into days: 864001 s is 240 hours and 1 second. Negative values and NaN show as zero.
TEST(ClockFormTest, ShowsHoursMinutesAndSecondsWithHoursPastADay) {
  const struct {
    double seconds;
    const char* want;
  } cases[] = {
      {0, "00:00:00"},
      {83, "00:01:23"},
      {83.9, "00:01:23"},
      {5400, "01:30:00"},
      {3725, "01:02:05"},
      {86399.99, "23:59:59"},
      {86400, "24:00:00"},
      {90000, "25:00:00"},
      {359999, "99:59:59"},
      {360000, "100:00:00"},
      {864001, "240:00:01"},
      {-5, "00:00:00"},
      {-0.5, "00:00:00"},
      {-90000, "00:00:00"},
      {std::nan(""), "00:00:00"},
      // INT64_MAX seconds are 2562047788015215 hours and 1807 seconds.
      {std::numeric_limits<double>::infinity(), "2562047788015215:30:07"},
      {1e300, "2562047788015215:30:07"},
      {-std::numeric_limits<double>::infinity(), "00:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClockForm(c.seconds), c.want) << "seconds: " << c.seconds;
  }
}

}  // namespace
}  // namespace bridge
