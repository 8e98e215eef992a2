/*
 * Weighs each offered card against the last one admitted and decides whether it goes out. Admit
 * first has Compare grade the difference, then asks the frame budget, and records card and time
 * only when both agree. A card held back thus leaves no trace, and the next offer is still
 * measured against what was sent.
 */
#include "pacer.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace bridge {
namespace {

using std::chrono::system_clock;

// How far apart two time stamps are, as far as pacing goes.
enum class TimeMove { kNone, kJitter, kMoved };

// Relies on the enumerators standing in rising order of weight.
TimeMove Worse(TimeMove a, TimeMove b) { return std::max(a, b); }

TimeMove Move(const std::optional<system_clock::time_point>& a,
              const std::optional<system_clock::time_point>& b) {
  if (a.has_value() != b.has_value()) return TimeMove::kMoved;
  if (!a || *a == *b) return TimeMove::kNone;
  const auto apart = *a > *b ? *a - *b : *b - *a;
  // 1.5 s apart is jitter, exactly 2 s is a move.
  return apart < kSameTime ? TimeMove::kJitter : TimeMove::kMoved;
}

TimeMove Move(const std::shared_ptr<const discordrpc::ActivityTimestamps>& a,
              const std::shared_ptr<const discordrpc::ActivityTimestamps>& b) {
  if (!a && !b) return TimeMove::kNone;
  // A missing record differs from one whose two stamps are both empty.
  if (!a || !b) return TimeMove::kMoved;
  return Worse(Move(a->Start, b->Start), Move(a->End, b->End));
}

// Two sub-records the same: both absent, or both there with the same members.
template <typename T, typename Same>
bool SameRecord(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b, Same same) {
  if (!a || !b) return !a && !b;
  return same(*a, *b);
}

bool SameButtons(const std::vector<discordrpc::ActivityButton>& a,
                 const std::vector<discordrpc::ActivityButton>& b) {
  // With both ends given, lists of unequal length differ; order counts as well.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.Label == y.Label && x.URL == y.URL;
  });
}

// Every member but the time stamps the same.
bool SameMembers(const discordrpc::Activity& a, const discordrpc::Activity& b) {
  return a.State == b.State && a.Details == b.Details && a.LargeImageKey == b.LargeImageKey &&
         a.LargeImageText == b.LargeImageText && a.SmallImageKey == b.SmallImageKey &&
         a.SmallImageText == b.SmallImageText && a.Type == b.Type &&
         a.StatusDisplayType == b.StatusDisplayType && a.DetailsURL == b.DetailsURL &&
         a.StateURL == b.StateURL && a.LargeImageURL == b.LargeImageURL &&
         a.SmallImageURL == b.SmallImageURL && SameButtons(a.Buttons, b.Buttons) &&
         SameRecord(a.Party, b.Party,
                    [](const auto& x, const auto& y) {
                      return x.ID == y.ID && x.Players == y.Players && x.MaxPlayers == y.MaxPlayers;
                    }) &&
         SameRecord(a.Secrets, b.Secrets, [](const auto& x, const auto& y) {
           return x.Match == y.Match && x.Join == y.Join && x.Spectate == y.Spectate;
         });
}

}  // namespace

CardChange Compare(const CardUpdate& shown, const CardUpdate& next) {
  // Two clears are equal whatever their identities. Past this block both activities exist, so they
  // can be dereferenced.
  if (!shown.activity || !next.activity) {
    return shown.activity.has_value() == next.activity.has_value() ? CardChange::kNone
                                                                   : CardChange::kMatters;
  }
  if (shown.identity != next.identity) return CardChange::kMatters;
  // Jitter falls through to the members, which leave the stamps out. Since `shown` is the card
  // sent, small drifts add up: 0.8 s per cycle counts as a move at the third, 2.4 s.
  if (Move(shown.activity->Timestamps, next.activity->Timestamps) == TimeMove::kMoved) {
    return CardChange::kMatters;
  }
  return SameMembers(*shown.activity, *next.activity) ? CardChange::kNone : CardChange::kCosmetic;
}

bool Pacer::Admit(const CardUpdate& update, Clock::time_point now) {
  if (pace_ == Pace::kEveryCycle) return true;
  // Empty after Restart or Forget: then the budget alone decides.
  if (shown_) {
    switch (Compare(*shown_, update)) {
      case CardChange::kNone: return false;
      case CardChange::kCosmetic:
        if (now - shown_at_ < kCosmeticInterval) return false;
        break;
      case CardChange::kMatters: break;
    }
  }
  // Checked before anything is recorded, so a change refused here is graded the same way when
  // offered again.
  if (!budgetAllows(now)) return false;
  shown_ = update;
  shown_at_ = now;
  // Once the ring is full, this overwrites the oldest time: five frames fill slots 0 to 4, and the
  // sixth replaces slot 0.
  sent_[next_] = now;
  next_ = (next_ + 1) % kBudgetFrames;
  sent_count_ = std::min(sent_count_ + 1, kBudgetFrames);
  return true;
}

// The old times may stay in sent_, as a count of zero keeps budgetAllows from reading them.
void Pacer::Restart() {
  shown_.reset();
  next_ = 0;
  sent_count_ = 0;
}

bool Pacer::budgetAllows(Clock::time_point now) const {
  // The chat application counts the frames as they arrive, and two frames
  // sent a window apart may arrive a little closer together: a frame goes
  // only when the oldest counted is a little more than a window old.
  constexpr std::chrono::milliseconds kArrivalMargin{250};
  // With frames at 0, 1, 2, 3 and 4 s, the sixth may go at 20.25 s and the seventh at 21.25 s.
  return sent_count_ < kBudgetFrames || now - sent_[next_] >= kBudgetWindow + kArrivalMargin;
}

}  // namespace bridge
