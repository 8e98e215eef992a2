#ifndef MPV_PRESENCE_DISCORDRPC_PRESENCE_H_
#define MPV_PRESENCE_DISCORDRPC_PRESENCE_H_

#include <string>

#include "common/error.h"
#include "discordrpc/activity.h"

namespace discordrpc {

// The presence connection to the chat application. All methods may be called
// from any thread at any time.
class Presence {
 public:
  explicit Presence(std::string client_id);  // NewPresence
  ~Presence();
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // Finds the socket, connects (at most 5 s) and sends the handshake.
  common::Status Open();
  // Sends the activity as one SET_ACTIVITY frame. An error wraps EPIPE when
  // the chat application has closed its end.
  common::Status Update(const Activity& activity);
  // Closes the connection; the presence is closed afterwards in any case.
  common::Status Close();
  bool IsClosed() const;
};

}  // namespace discordrpc

#endif  // MPV_PRESENCE_DISCORDRPC_PRESENCE_H_
