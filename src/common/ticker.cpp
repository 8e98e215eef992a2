#include "common/ticker.h"

#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace common {

struct Ticker::Sleep {
  // Marks the stop and wakes the wait.
  struct Wake {
    Sleep* sleep;
    void operator()() const {
      {
        std::lock_guard<std::mutex> lock(sleep->mu);
        sleep->stopped = true;
      }
      sleep->cv.notify_all();
    }
  };

  // Sets the wait up for `stop`, unless it is already.
  void Follow(const std::stop_token& stop) {
    if (on_stop && token == stop) return;
    on_stop.reset();
    {
      std::lock_guard<std::mutex> lock(mu);
      stopped = false;
    }
    token = stop;
    // Runs Wake at once when the stop was requested already.
    on_stop.emplace(token, Wake{this});
  }

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool stopped = false;
  std::stop_token token;
  // Destroyed first: no stop request reaches the rest once it is gone.
  std::optional<std::stop_callback<Wake>> on_stop;
};

Ticker::Ticker(Clock::duration interval) : interval_(interval), next_(Clock::now() + interval) {}
Ticker::~Ticker() = default;
Ticker::Ticker(Ticker&& other) noexcept = default;
Ticker& Ticker::operator=(Ticker&& other) noexcept = default;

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
    if (!sleep_) sleep_ = std::make_unique<Sleep>();
    sleep_->Follow(stop);
    std::unique_lock<std::mutex> lock(sleep_->mu);
    // Nothing notifies the condition but a stop request, so this sleeps
    // until the deadline or until stop is requested.
    if (sleep_->cv.wait_until(lock, next_, [&] { return sleep_->stopped; })) return false;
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
