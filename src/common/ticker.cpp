#include "common/ticker.h"

#include <time.h>

#include <cerrno>
#include <mutex>

namespace common {

Ticker::Ticker(Clock::duration interval) : interval_(interval), next_(Clock::now() + interval) {}

bool Ticker::Wait(std::stop_token stop) {
  const Clock::time_point now = Clock::now();
  if (now < next_ && !stop.stop_possible()) {
    // Nothing can stop this wait: a plain sleep to the tick, one system
    // call, with no condition to set up and take down. (steady_clock is
    // CLOCK_MONOTONIC on Linux.)
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(next_.time_since_epoch());
    timespec until{};
    until.tv_sec = static_cast<time_t>(since_epoch.count() / 1000000000);
    until.tv_nsec = static_cast<long>(since_epoch.count() % 1000000000);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    next_ += interval_;
    return true;
  }
  if (now < next_) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    // Nothing notifies cv but a stop request, so this sleeps until the
    // deadline or until stop is requested.
    if (cv.wait_until(lock, stop, next_, [] { return false; }) || stop.stop_requested()) {
      return false;
    }
    next_ += interval_;
    return true;
  }
  if (stop.stop_requested()) return false;
  // Late: this is the held tick. Skip the ticks that fell due meanwhile and
  // resume at the first one still in the future.
  const auto missed = (now - next_) / interval_ + 1;
  next_ += missed * interval_;
  return true;
}

}  // namespace common
