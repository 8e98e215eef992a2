#include "common/ticker.h"

#include <mutex>

namespace common {

Ticker::Ticker(Clock::duration interval) : interval_(interval), next_(Clock::now() + interval) {}

bool Ticker::Wait(std::stop_token stop) {
  const Clock::time_point now = Clock::now();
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
