#ifndef MPV_PRESENCE_DISCORDRPC_CLIENT_H_
#define MPV_PRESENCE_DISCORDRPC_CLIENT_H_

#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "discordrpc/frame.h"

namespace discordrpc {

namespace payloads {
class Payload;
}

class Connection;

// The largest payload the reader keeps from the chat application; longer
// replies are read and dropped.
inline constexpr size_t kMaxIncomingPayload = 64 * 1024;

// The client of the chat application's local RPC socket: one connection at a
// time, opened with the handshake, written to in whole frames.
//
// Everything the chat application sends is read on the connection's own
// reader thread and dropped, so its replies never pile up. Two kinds are
// logged, each as one line: a close frame's message, as
// "(discord-ipc): closed: <message>", and an error reply's message (a frame
// with "evt" "ERROR" and a "data" object holding a "message" text), as
// "(discord-ipc): error: <message>".
//
// Thread safety: every method may be called from any thread at any time.
// Frames on one connection never interleave, and the handshake is the first
// frame on each connection.
class Client {
 public:
  explicit Client(std::string cid);  // NewClient
  // Closes a connection that is still open, ignoring the result.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes a connection that is stored (an earlier Open whose handshake
  // failed leaves one), then finds the socket, connects (at most 5 s) and
  // writes the handshake. The connection counts as open from the moment the
  // connect succeeds, but no other frame can go out before the handshake.
  // Returns the connect error (nothing is stored then) or the handshake's
  // write error (the connection stays stored).
  common::Status Open();

  // Writes `payload` as one frame with `opcode` on the stored connection,
  // waiting without limit for the chat application to take it. Errors: the
  // write error, which wraps EPIPE when the chat application has closed its
  // end; "discord-ipc: not connected" when no connection is stored or it was
  // closed before the write began; "discord-ipc: connection closed" when
  // Close interrupted the write.
  common::Status send(Opcode opcode, const payloads::Payload& payload);

  // Clears the stored connection and closes it. A writer blocked on it is
  // woken and fails; the call does not wait for the chat application. The
  // client is closed afterwards even when closing fails. Returns the close
  // error, or "discord-ipc: not connected" when none was stored.
  common::Status Close();

  // True when no connection is stored.
  bool IsClosed() const;

 private:
  // Takes the stored connection out, leaving none.
  std::shared_ptr<Connection> take();

  const std::string cid_;
  mutable common::Mutex mu_;
  // Never held during socket I/O or while a connection is closed.
  std::shared_ptr<Connection> socket_ GUARDED_BY(mu_);
};

}  // namespace discordrpc

#endif  // MPV_PRESENCE_DISCORDRPC_CLIENT_H_
