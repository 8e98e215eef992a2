// Feeds arbitrary text to bridge::parseDuration.
//
// It must never crash. Whenever it gives a value, writing that value back in
// two plain forms ("<n>ns" and whole seconds with a nine-digit fraction)
// reads as the same value, and so does the text with its sign flipped
// (negated), where the negation fits in int64.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "card/duration.h"

namespace {

using std::chrono::nanoseconds;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The magnitude of `v` as unsigned, INT64_MIN included.
uint64_t Magnitude(int64_t v) {
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

std::string Sign(int64_t v) { return v < 0 ? "-" : ""; }

std::string AsNanoseconds(int64_t v) { return Sign(v) + std::to_string(Magnitude(v)) + "ns"; }

std::string AsSeconds(int64_t v) {
  const uint64_t m = Magnitude(v);
  std::string fraction = std::to_string(m % 1'000'000'000);
  fraction.insert(0, 9 - fraction.size(), '0');
  return Sign(v) + std::to_string(m / 1'000'000'000) + "." + fraction + "s";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<nanoseconds> d = bridge::parseDuration(text);
  if (!d) {
    // Without a sign, a text that does not read may still read once negated:
    // only when its magnitude is exactly 2^63.
    if (!text.empty() && text.front() != '-' && text.front() != '+') {
      const std::optional<nanoseconds> negated = bridge::parseDuration("-" + std::string(text));
      Check(!negated || negated->count() == std::numeric_limits<int64_t>::min());
    }
    return 0;
  }

  const int64_t v = d->count();
  Check(bridge::parseDuration(AsNanoseconds(v)) == d);
  Check(bridge::parseDuration(AsSeconds(v)) == d);

  if (!text.empty() && text.front() != '-' && text.front() != '+') {
    Check(bridge::parseDuration("+" + std::string(text)) == d);
    Check(bridge::parseDuration("-" + std::string(text)) == nanoseconds(-v));
  }
  return 0;
}
