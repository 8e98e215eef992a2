#include "duration.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ratio>

namespace bridge {

namespace {

// The magnitude of INT64_MIN: the largest count a negative duration may have.
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xce\xbcs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint64_t> unitNanoseconds(std::string_view name) {
  for (const Unit& unit : kUnits) {
    if (unit.name == name) return unit.nanoseconds;
  }
  return std::nullopt;
}

// floor(0.<digits> * unit), exactly. Working from the last digit towards the
// point, each step folds one digit in and divides by ten; because
// floor((a + floor(x)) / 10) == floor((a + x) / 10) for a whole a, the
// truncations on the way never change the result. Each intermediate value
// stays below 10 * unit, far inside 64 bits.
uint64_t fractionNanoseconds(std::string_view digits, uint64_t unit) {
  uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    carry = (static_cast<uint64_t>(*it - '0') * unit + carry) / 10;
  }
  return carry;
}

// Reads one number-and-unit pair from the front of `text` and removes it.
// Returns its magnitude in nanoseconds, or nullopt when the text does not
// start with a pair or the pair's value exceeds kMagnitudeLimit.
std::optional<uint64_t> readPair(std::string_view& text) {
  size_t i = 0;
  uint64_t whole = 0;
  for (; i < text.size() && IsAsciiDigit(text[i]); ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (whole > (kMagnitudeLimit - digit) / 10) return std::nullopt;
    whole = whole * 10 + digit;
  }
  const bool digits_before_point = i > 0;
  std::string_view fraction;
  if (i < text.size() && text[i] == '.') {
    const size_t start = ++i;
    while (i < text.size() && IsAsciiDigit(text[i])) ++i;
    fraction = text.substr(start, i - start);
  }
  if (!digits_before_point && fraction.empty()) return std::nullopt;

  // The unit runs up to the next number (or the end).
  const size_t unit_start = i;
  while (i < text.size() && !IsAsciiDigit(text[i]) && text[i] != '.') ++i;
  const std::optional<uint64_t> unit = unitNanoseconds(text.substr(unit_start, i - unit_start));
  if (!unit) return std::nullopt;
  text.remove_prefix(i);

  if (whole > kMagnitudeLimit / *unit) return std::nullopt;
  const uint64_t value = whole * *unit;
  const uint64_t part = fractionNanoseconds(fraction, *unit);
  if (part > kMagnitudeLimit - value) return std::nullopt;
  return value + part;
}

void appendTwoDigits(std::string& out, int64_t value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;

  uint64_t magnitude = 0;
  while (!text.empty()) {
    const std::optional<uint64_t> pair = readPair(text);
    if (!pair || *pair > kMagnitudeLimit - magnitude) return std::nullopt;
    magnitude += *pair;
  }

  if (negative) {
    if (magnitude == kMagnitudeLimit) {
      return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    }
    return std::chrono::nanoseconds(-static_cast<int64_t>(magnitude));
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(magnitude));
}

int64_t TruncateToInt64(double value) {
  // 2^63 is exact as a double; every double below it in magnitude (and -2^63
  // itself) truncates to a value that int64 holds.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(value)) return 0;
  if (value >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  if (value < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

std::string ClockForm(double seconds) {
  // A negative position (the player reports one briefly at the start of
  // some files) shows as the start.
  const int64_t total = std::max<int64_t>(TruncateToInt64(seconds), 0);
  const int64_t hours = total / 3600;
  std::string out = hours < 10 ? "0" : "";
  out += std::to_string(hours);
  out.push_back(':');
  appendTwoDigits(out, total / 60 % 60);
  out.push_back(':');
  appendTwoDigits(out, total % 60);
  return out;
}

std::chrono::system_clock::time_point AddSaturating(std::chrono::system_clock::time_point at,
                                                    std::chrono::nanoseconds offset) {
  using std::chrono::system_clock;
  // A clock tick of a nanosecond or coarser: the cast only shrinks the count.
  static_assert(std::ratio_greater_equal_v<system_clock::period, std::nano>);
  const system_clock::rep step = std::chrono::duration_cast<system_clock::duration>(offset).count();
  system_clock::rep sum = 0;
  if (__builtin_add_overflow(at.time_since_epoch().count(), step, &sum)) {
    return step > 0 ? system_clock::time_point::max() : system_clock::time_point::min();
  }
  return system_clock::time_point(system_clock::duration(sum));
}

std::chrono::nanoseconds SecondsToNanoseconds(double seconds) {
  // 9.2e9 s is just inside the int64 count of nanoseconds.
  constexpr double kLimit = 9.2e9;
  if (std::isnan(seconds)) return std::chrono::nanoseconds::zero();
  const double held = std::clamp(seconds, -kLimit, kLimit);
  return std::chrono::nanoseconds(static_cast<int64_t>(held * 1e9));
}

}  // namespace bridge
