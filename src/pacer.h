#ifndef MPV_PRESENCE_PACER_H_
#define MPV_PRESENCE_PACER_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "card/card_identity.h"
#include "card/card_settings.h"
#include "discordrpc/activity.h"

namespace bridge {

// One cycle's card for the chat application: an activity and what it is
// about, or none to clear the one shown.
struct CardUpdate {
  std::optional<discordrpc::Activity> activity;
  CardIdentity identity;
};

// How a card differs from the one shown.
enum class CardChange {
  // The same members (a time stamp moved by less than kSameTime counts as
  // the same: each cycle computes it anew from the time left).
  kNone,
  // Only what templates make, the clock of the state line or the percentage
  // of the small text: the identity and the time stamps are the same.
  kCosmetic,
  // Anything else: a clear or the first activity after one, another
  // identity, a time stamp that came, went or moved by kSameTime or more (a
  // seek).
  kMatters,
};

// A time stamp that moved by less than this is the same time stamp.
inline constexpr std::chrono::seconds kSameTime{2};

// How `next` differs from `shown`.
CardChange Compare(const CardUpdate& shown, const CardUpdate& next);

// Decides which cycles send their card on one connection, at the pace the
// chat application takes updates: nothing equal to what was sent; a change
// that matters at once; a cosmetic one at most once every kCosmeticInterval;
// and never more than kBudgetFrames frames in any kBudgetWindow. What is not
// sent is not kept: each cycle offers the newest card, so the card held back
// goes out (as it stands then) with the first cycle that the budget or the
// interval allows. With Pace::kEveryCycle every card offered is sent.
//
// Not thread-safe: the caller serialises the calls.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kBudgetFrames = 5;
  static constexpr std::chrono::seconds kBudgetWindow{20};
  static constexpr std::chrono::seconds kCosmeticInterval{15};

  explicit Pacer(Pace pace) : pace_(pace) {}

  // Whether `update`, offered at `now`, is to be sent now; if so it counts
  // as sent (shown, and a frame of the budget).
  bool Admit(const CardUpdate& update, Clock::time_point now);

  // A new connection: nothing shown on it, the whole budget.
  void Restart();

  // What the chat application shows is not known any more (a frame did
  // not go out): the next card offered goes, within the budget.
  void Forget() { shown_.reset(); }

 private:
  // Whether the budget has a frame at `now`.
  bool budgetAllows(Clock::time_point now) const;

  const Pace pace_;
  // The card last sent on this connection and when.
  std::optional<CardUpdate> shown_;
  Clock::time_point shown_at_;
  // When the last kBudgetFrames frames went, oldest at next_; only the
  // first sent_count_ are set.
  std::array<Clock::time_point, kBudgetFrames> sent_{};
  size_t next_ = 0;
  size_t sent_count_ = 0;
};

}  // namespace bridge

#endif  // MPV_PRESENCE_PACER_H_
