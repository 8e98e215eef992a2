#ifndef MPV_PRESENCE_TESTS_SUPPORT_BEAT_H_
#define MPV_PRESENCE_TESTS_SUPPORT_BEAT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace testing_support {

// Calls `f` every `interval` on a thread of its own until destroyed, as the
// poll loop calls the upkeep once a cycle.
class Beat {
 public:
  Beat(std::chrono::milliseconds interval, std::function<void()> f)
      : thread_([this, interval, f = std::move(f)](std::stop_token stop) {
          auto next = std::chrono::steady_clock::now();
          std::unique_lock lock(mu_);
          for (;;) {
            next += interval;
            if (cv_.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
            lock.unlock();
            f();
            lock.lock();
          }
        }) {}

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_BEAT_H_
