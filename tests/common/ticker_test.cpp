#include "common/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace common {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(TickerTest, FirstTickComesOneIntervalAfterStart) {
  const auto start = Clock::now();
  Ticker t(milliseconds(100));
  ASSERT_TRUE(t.Wait());
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, milliseconds(95));
  EXPECT_LT(waited, milliseconds(1000));
}

TEST(TickerTest, SlowWorkGetsOneHeldTickNotABurst) {
  // The bounds hold when the process is stopped for tens of milliseconds
  // now and then, as on a busy or throttled machine: a held tick may come
  // up to half an interval late, and no tick can come early.
  constexpr auto kInterval = milliseconds(300);
  const auto start = Clock::now();
  Ticker t(kInterval);
  ASSERT_TRUE(t.Wait());
  // Busy for three and a quarter intervals: one tick is held, the rest
  // dropped.
  std::this_thread::sleep_for(kInterval * 13 / 4);
  const auto before = Clock::now();
  ASSERT_TRUE(t.Wait());
  // At once: well before the next tick on the schedule, 225 ms away.
  EXPECT_LT(Clock::now() - before, kInterval / 2) << "the held tick comes at once";
  // The next tick keeps the original schedule: the first one due after the
  // held tick, five intervals after the start at the earliest. The ticks
  // missed meanwhile do not come in a burst.
  ASSERT_TRUE(t.Wait());
  EXPECT_GE(Clock::now() - start, kInterval * 5);
}

TEST(TickerTest, StopEndsAWaitAtOnce) {
  Ticker t(std::chrono::seconds(30));
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    stop.request_stop();
  });
  const auto before = Clock::now();
  EXPECT_FALSE(t.Wait(stop.get_token()));
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
  stopper.join();
}

// A ticker keeps what its stoppable waits sleep on from one wait to the
// next: a stop must still end a later wait, and a stop of one token must
// not end the waits for another.
TEST(TickerTest, StopEndsALaterWaitAndOnlyTheWaitsForItsToken) {
  Ticker t(milliseconds(20));
  std::stop_source first;
  ASSERT_TRUE(t.Wait(first.get_token()));
  ASSERT_TRUE(t.Wait(first.get_token()));
  first.request_stop();
  EXPECT_FALSE(t.Wait(first.get_token()));

  std::stop_source second;
  ASSERT_TRUE(t.Wait(second.get_token())) << "a stop of another token ended the wait";
  Ticker slow(std::chrono::seconds(30));
  ASSERT_FALSE(slow.Wait(first.get_token()));
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(50));
    second.request_stop();
  });
  const auto before = Clock::now();
  EXPECT_FALSE(slow.Wait(second.get_token()));
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
  stopper.join();
}

}  // namespace
}  // namespace common
