#ifndef MPV_PRESENCE_TESTS_SUPPORT_OPEN_PRESENCE_H_
#define MPV_PRESENCE_TESTS_SUPPORT_OPEN_PRESENCE_H_

#include <utility>

#include "common/error.h"
#include "discordrpc/presence.h"

namespace testing_support {

// Opens `presence` as the bridge's connector does: connects (finding the
// socket and writing the handshake), then stores the connection, which
// closes one stored before. Returns the connect or handshake error; nothing
// is stored then.
inline common::Status OpenPresence(discordrpc::Presence& presence) {
  common::Result<discordrpc::Client::Pending> pending = presence.Connect();
  if (!pending) return pending.error();
  presence.Adopt(std::move(*pending));
  return {};
}

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_OPEN_PRESENCE_H_
