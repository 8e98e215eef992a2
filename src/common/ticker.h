#ifndef MPV_PRESENCE_COMMON_TICKER_H_
#define MPV_PRESENCE_COMMON_TICKER_H_

#include <chrono>
#include <memory>
#include <stop_token>

namespace common {

// A periodic timer. Ticks fall due at start + k * interval (k = 1, 2, ...).
// A tick that falls due while the owner is busy is held, at most one: the
// next Wait returns at once; further missed ticks are dropped, so work never
// queues up or runs in a burst.
//
// One thread at a time may call Wait.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the schedule now.
  explicit Ticker(Clock::duration interval);
  ~Ticker();
  Ticker(Ticker&& other) noexcept;
  Ticker& operator=(Ticker&& other) noexcept;

  // Blocks until the next tick is due, or returns at once when one is held.
  // Returns false, without a tick, when `stop` is requested first.
  bool Wait(std::stop_token stop = {});

 private:
  // What a wait that a stop request can end sleeps on: made at the first
  // such wait and kept, with the stop request's callback, for as long as
  // the waits are for the same stop token, so that a wait sets up and
  // takes down nothing.
  struct Sleep;

  Clock::duration interval_;
  Clock::time_point next_;
  std::unique_ptr<Sleep> sleep_;
};

}  // namespace common

#endif  // MPV_PRESENCE_COMMON_TICKER_H_
