#ifndef MPV_PRESENCE_POLL_CYCLE_H_
#define MPV_PRESENCE_POLL_CYCLE_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "card/card.h"
#include "common/error.h"

namespace mpvrpc {
class Client;
}

namespace bridge {

class PresenceUpkeep;

enum class CycleEnd { kGoOn, kPlayerGone };

// What a cycle does besides the card, when set: each returns the error of a
// request that got no answer, which ends the cycle.
struct CycleHooks {
  // First: hands the lines waiting for the user to mpv.
  std::function<std::optional<common::Error>()> tell_user;
  // Once the player was asked, with the cycle's script messages and before
  // they are acted on: reads the settings again when asked or changed.
  std::function<std::optional<common::Error>(const std::vector<std::vector<std::string>>& messages)> reload;
};

// One poll cycle: reads what the chat application sent, asks the player
// what it plays (getActivity), acts on the user's script messages, composes
// the card and hands it to the upkeep, which sends it if the pace admits
// it. A cycle whose request went unanswered or failed in the end logs the
// error's text and sends nothing. `now` is the wall clock the card's time
// stamps are computed from. Returns kPlayerGone when the player's socket
// has gone (a broken pipe): the loop ends.
CycleEnd PollOnce(mpvrpc::Client& client, Card& card, PresenceUpkeep& upkeep, const Card::Now& now,
                  const CycleHooks& hooks = {});

}  // namespace bridge

#endif  // MPV_PRESENCE_POLL_CYCLE_H_
