#include "poll_cycle.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "card/activity_builder.h"
#include "common/error.h"
#include "common/log.h"
#include "mpvrpc/client.h"
#include "presence_upkeep.h"

namespace bridge {

CycleEnd PollOnce(mpvrpc::Client& client, Card& card, PresenceUpkeep& upkeep, const Card::Now& now,
                  const CycleHooks& hooks) {
  // What the chat application sent since the last cycle (its replies,
  // perhaps a close or error message) is read here, so that no thread
  // wakes for it.
  upkeep.ReadReplies();
  // While no chat application is reached: a glance at the shared folders
  // that the connector does not watch, on this beat, so that it costs no
  // wake-up of its own.
  upkeep.LookAside();
  if (hooks.tell_user) {
    if (std::optional<common::Error> e = hooks.tell_user(); e && e->IsBrokenPipe()) return CycleEnd::kPlayerGone;
  }
  ActivityResult cycle = getActivity(client, now);
  // The player's socket has gone: that is the way out of the loop.
  if (cycle.error && cycle.error->IsBrokenPipe()) return CycleEnd::kPlayerGone;
  // mpv's script messages (the user's hide key, reload) read past during
  // the cycle's queries; one that came after them waits in the socket for
  // the next cycle.
  std::vector<std::vector<std::string>> messages;
  if (!cycle.ended) messages = client.TakeClientMessages();
  if (hooks.reload) {
    if (std::optional<common::Error> e = hooks.reload(messages)) {
      if (e->IsBrokenPipe()) return CycleEnd::kPlayerGone;
      common::Log(e->text());
      return CycleEnd::kGoOn;
    }
  }
  if (std::optional<common::Error> e = card.React(client, messages)) {
    if (e->IsBrokenPipe()) return CycleEnd::kPlayerGone;
    common::Log(e->text());
    return CycleEnd::kGoOn;
  }
  if (cycle.error) {
    common::Log(cycle.error->text());
    return CycleEnd::kGoOn;
  }
  // Nothing playing, or a card not to be shown: no activity, and one that
  // is shown is cleared.
  Card::Shown shown = card.Compose(client, std::move(cycle), now);
  if (shown.error) {
    if (shown.error->IsBrokenPipe()) return CycleEnd::kPlayerGone;
    common::Log(shown.error->text());
    return CycleEnd::kGoOn;
  }
  if (!shown.skip) upkeep.Submit(CardUpdate{std::move(shown.activity), std::move(shown.identity)});
  return CycleEnd::kGoOn;
}

}  // namespace bridge
