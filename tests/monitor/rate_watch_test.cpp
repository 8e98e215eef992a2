/*
 * Feeds made-up arrival times to a RateWatch and checks which arrivals make it speak up. Times are
 * passed in, so nothing sleeps.
 */
#include "monitor/rate_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace monitor {
namespace {

using std::chrono::milliseconds;

// The window's edge is exclusive: with arrivals at 0 to 4 ms, a sixth at 19999 counts all six, but
// at 20000 the first has dropped out. Likewise, at one every 4 s, the arrival at 20000 sees only
// 4000 to 20000, which is five.
TEST(RateWatchTest, SaysOnceWhenMoreThanFiveComeWithinTwentySeconds) {
  const struct {
    const char* what;
    std::vector<int> arrivals_ms;
    // One entry per arrival, in the same order.
    std::vector<bool> said;
  } cases[] = {
      {"five at once", {0, 0, 0, 0, 0}, {false, false, false, false, false}},
      {"six at once", {0, 1, 2, 3, 4, 5}, {false, false, false, false, false, true}},
      {"the sixth 20 s after the first", {0, 1, 2, 3, 4, 20000}, {false, false, false, false, false, false}},
      {"the sixth just under 20 s after the first", {0, 1, 2, 3, 4, 19999}, {false, false, false, false, false, true}},
      {"once for a run that goes on",
       {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000},
       {false, false, false, false, false, true, false, false}},
      {"again after a pause",
       {0, 1, 2, 3, 4, 5, 40000, 40001, 40002, 40003, 40004, 40005},
       {false, false, false, false, false, true, false, false, false, false, false, true}},
      {"one every 4 s, never over",
       {0, 4000, 8000, 12000, 16000, 20000, 24000, 28000},
       {false, false, false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    // A fresh watch for each row, since it remembers earlier arrivals.
    RateWatch watch;
    const RateWatch::Clock::time_point start;
    std::vector<bool> said;
    for (int at : c.arrivals_ms) said.push_back(watch.Arrived(start + milliseconds(at)));
    EXPECT_EQ(said, c.said) << c.what;
  }
}

}  // namespace
}  // namespace monitor
