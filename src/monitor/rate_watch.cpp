#include "monitor/rate_watch.h"

#include <algorithm>

namespace monitor {

bool RateWatch::Arrived(Clock::time_point now) {
  arrivals_[next_] = now;
  next_ = (next_ + 1) % arrivals_.size();
  count_ = std::min(count_ + 1, arrivals_.size());
  // With all set, next_ is the oldest of the last kMost + 1.
  const bool over = count_ == arrivals_.size() && now - arrivals_[next_] < kWindow;
  const bool news = over && !over_;
  over_ = over;
  return news;
}

}  // namespace monitor
