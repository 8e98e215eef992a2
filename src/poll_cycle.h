#ifndef MPV_PRESENCE_POLL_CYCLE_H_
#define MPV_PRESENCE_POLL_CYCLE_H_

#include "card/card.h"

namespace mpvrpc {
class Client;
}

namespace bridge {

class PresenceUpkeep;

enum class CycleEnd { kGoOn, kPlayerGone };

// One poll cycle: reads what the chat application sent, asks the player
// what it plays (getActivity), acts on the user's script messages, composes
// the card and hands it to the upkeep, which sends it if the pace admits
// it. A cycle whose request went unanswered or failed in the end logs the
// error's text and sends nothing. `now` is the wall clock the card's time
// stamps are computed from. Returns kPlayerGone when the player's socket
// has gone (a broken pipe): the loop ends.
CycleEnd PollOnce(mpvrpc::Client& client, Card& card, PresenceUpkeep& upkeep, const Card::Now& now);

}  // namespace bridge

#endif  // MPV_PRESENCE_POLL_CYCLE_H_
