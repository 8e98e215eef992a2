#ifndef MPV_PRESENCE_DISCORDRPC_CLIENT_H_
#define MPV_PRESENCE_DISCORDRPC_CLIENT_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "discordrpc/frame.h"
#include "discordrpc/pipe/pipe_unix.h"

namespace discordrpc {

namespace payloads {
class Payload;
}

class Connection;
struct RefusalLog;

// What the chat application made of a connection, as far as its frames
// tell.
enum class Reception {
  // Nothing telling yet.
  kNone,
  // It answered a SET_ACTIVITY without an error: the activity shows.
  kShown,
  // Its first frame was a close frame: it refused us after the handshake
  // (a wrong client id, say). Trying again cannot help soon.
  kRefused,
};

// What a write that may not wait did with a frame.
enum class SendOutcome {
  kSent,     // The whole frame went out.
  kNotSent,  // Nothing went out: the socket was full, or another write was
             // going on. The frame may be sent again with send().
  kBegun,    // Part of it went out; the rest is kept and goes out, before any
             // other frame, with the next finishSend() or send().
};

// The client of the chat application's local RPC socket: one connection at a
// time, opened with the handshake, written to in whole frames.
//
// What the chat application sends is read by readReplies, which the owner
// calls regularly (the bridge once a poll cycle), so that no thread waits
// for, or wakes for, its replies. A ping is answered with a pong carrying
// the same payload, written by sendPongs like any other frame (never inside
// one); the rest is dropped, so replies never pile up. Two kinds are
// logged, each as one line: a close frame's message, as
// "(discord-ipc): closed: <message>", and an error
// reply's message (a frame with "evt" "ERROR" and a "data" object holding a
// "message" text), as "(discord-ipc): error: <message>". A refusal (see
// Reception) whose line is the same as the refusal logged last is not
// logged again until another line of this client, or a connection that
// shows an activity, comes between.
//
// Thread safety: every method may be called from any thread at any time.
// Frames on one connection never interleave, and the handshake is the first
// frame on each connection.
class Client {
 public:
  // A client that introduces itself with `cid` and has no connection yet;
  // each connect looks for the chat application's socket (pipe::
  // SocketFinder) and reaches it through `dial`.
  // `roots`, when given, are the folders searched in place of the
  // environment's (tests keep every folder their own with it).
  explicit Client(std::string cid, pipe::Dialer dial = pipe::Dial,
                  std::optional<pipe::SearchRoots> roots = std::nullopt);
  // Closes a connection that is still open, ignoring the result.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A connection made and introduced (its handshake written) that is not the
  // client's yet; it closes when the last copy of `connection` goes. It
  // keeps the path it was made to and what the look that found it found
  // (every socket there then, in search order).
  struct Pending {
    std::shared_ptr<Connection> connection;
    std::string path;
    std::vector<pipe::FoundSocket> found;
  };

  // Finds the socket, connects (at most 5 s for each socket tried) and writes
  // the handshake. Stores nothing. A handshake that cannot be written closes
  // the connection and is this call's error.
  common::Result<Pending> Connect();

  // Makes `conn` the client's connection; one stored before is closed.
  void Adopt(Pending conn);

  // The client's socket search, as Connect makes it: the sockets there now,
  // and the folders to watch for changes that matter to it
  // (pipe::SocketFinder).
  std::vector<pipe::FoundSocket> Look();
  std::vector<pipe::WatchedFolder> WatchFolders();
  std::vector<std::string> GlanceFolders();

  // Writes `payload` as one frame with `opcode` on the stored connection,
  // waiting without limit for the chat application to take it. Errors: the
  // write error, which wraps EPIPE (or ECONNRESET) when the chat application
  // has closed its end; "discord-ipc: not connected" when no connection is
  // stored or it was closed before the write began; "discord-ipc: connection
  // closed" when Close interrupted the write.
  common::Status send(Opcode opcode, const payloads::Payload& payload);

  // Like send, but never waits for the chat application: writes what the
  // socket takes now. Errors as send's.
  common::Result<SendOutcome> trySend(Opcode opcode, const payloads::Payload& payload);

  // Writes the rest of a frame that trySend began, waiting as send does.
  // Nothing to do when no frame was begun. Errors as send's.
  common::Status finishSend();

  // Reads what the chat application has sent on the stored connection so
  // far, without waiting, and logs what calls for a line (written after
  // every lock of the client is let go of). A read error or end of stream
  // ends reading on that connection (Ended). True when pongs wait for
  // sendPongs.
  bool readReplies();

  // Writes the pongs for the pings that readReplies read, waiting as send
  // does. Errors as send's.
  common::Status sendPongs();

  // True when reading found that the chat application's end of the stored
  // connection has gone (end of stream or a read error): nothing written
  // there will be read. False when none is stored.
  bool Ended() const;

  // From its return on, the client and its connections log nothing (the
  // lines of a closing connection included); a line being written is
  // waited for. For shutdown.
  void Silence();

  // Clears the stored connection and closes it. A writer blocked on it is
  // woken and fails; the call does not wait for the chat application, but it
  // reads what the chat application sent before it left. The client is
  // closed afterwards even when closing fails. Returns the close error, or
  // "discord-ipc: not connected" when none was stored.
  common::Status Close();

  // True when no connection is stored.
  bool IsClosed() const;

  // What the chat application made of the stored connection, or, when none
  // is stored, of the one closed last.
  Reception LastReception() const;

 private:
  // The stored connection, if any, kept alive for the caller's I/O.
  std::shared_ptr<Connection> stored() const;
  // Takes the stored connection out, leaving none.
  std::shared_ptr<Connection> take();

  const std::string cid_;
  const pipe::Dialer dial_;
  // Shared with the connections' readers, which may outlive a call.
  const std::shared_ptr<RefusalLog> refusals_;
  common::Mutex finder_mu_;
  pipe::SocketFinder finder_ GUARDED_BY(finder_mu_);
  mutable common::Mutex mu_;
  // Never held during socket I/O or while a connection is closed.
  std::shared_ptr<Connection> socket_ GUARDED_BY(mu_);
  Reception last_reception_ GUARDED_BY(mu_) = Reception::kNone;
};

}  // namespace discordrpc

#endif  // MPV_PRESENCE_DISCORDRPC_CLIENT_H_
