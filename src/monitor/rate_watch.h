#ifndef MPV_PRESENCE_MONITOR_RATE_WATCH_H_
#define MPV_PRESENCE_MONITOR_RATE_WATCH_H_

#include <array>
#include <chrono>
#include <cstddef>

namespace monitor {

// Watches how fast one client sends its activity updates, against the pace
// the chat application takes them at: kMost in any kWindow.
//
// Not thread-safe; one session uses it.
class RateWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMost = 5;
  static constexpr std::chrono::seconds kWindow{20};

  // Counts an update arriving at `now` (never earlier than the one before).
  // True when it goes over the limit (kMost + 1 updates within kWindow) and
  // the one before did not: once for each run of updates that come too
  // fast.
  bool Arrived(Clock::time_point now);

 private:
  // The arrivals of the last kMost + 1 updates, oldest at next_ once all
  // are set.
  std::array<Clock::time_point, kMost + 1> arrivals_{};
  size_t next_ = 0;
  size_t count_ = 0;
  bool over_ = false;
};

}  // namespace monitor

#endif  // MPV_PRESENCE_MONITOR_RATE_WATCH_H_
