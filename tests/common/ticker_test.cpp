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
  Ticker t(milliseconds(100));
  ASSERT_TRUE(t.Wait());
  // Busy for three and a half intervals: one tick is held, the rest dropped.
  std::this_thread::sleep_for(milliseconds(350));
  auto before = Clock::now();
  ASSERT_TRUE(t.Wait());
  EXPECT_LT(Clock::now() - before, milliseconds(20));
  before = Clock::now();
  ASSERT_TRUE(t.Wait());
  // The next tick keeps the original schedule, so it comes after a pause.
  EXPECT_GE(Clock::now() - before, milliseconds(20));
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

}  // namespace
}  // namespace common
