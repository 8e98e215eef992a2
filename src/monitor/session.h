#ifndef MPV_PRESENCE_MONITOR_SESSION_H_
#define MPV_PRESENCE_MONITOR_SESSION_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "discordrpc/frame.h"
#include "monitor/protocol.h"
#include "monitor/rate_watch.h"

namespace common {
class UnixSocket;
}

namespace monitor {

struct Options {
  // Print each received payload as received instead of cards; event lines
  // then start with "# ".
  bool json = false;
  // Answer frames (READY, responses, PONG, close frames). Off: never write.
  bool reply = true;
};

// One client connection, served the way the chat application serves it:
// handshake, READY, one response per command, PONG for PING, a close frame
// for a bad handshake or frame. Every event is logged as one line starting
// with "[<id>] " (see Options::json); so is a client going over the chat
// application's rate limit (more than 5 SET_ACTIVITY frames within 20 s),
// once each time it does.
//
// Not thread-safe; one thread runs it. The socket must outlive the session;
// another thread may Shutdown the socket to end Run early.
class Session {
 public:
  Session(const common::UnixSocket& socket, int id, const Options& options);

  // Serves the connection until the client closes it, a frame ends it, or
  // the socket is shut down. Logs "connected" first and "disconnected" last.
  void Run();

 private:
  enum class Step { kGoOn, kEnd };

  // Reads the next frame (kEnd at a clean end of stream between frames).
  discordrpc::FrameRead Next();
  Step Handshake();
  Step HandleFrame(const discordrpc::Frame& frame);
  Step HandleCommand(std::string_view payload);
  Step HandleSetActivity(const nlohmann::ordered_json& request);

  void Event(std::string_view text) const;
  // Logs a received payload in --json mode.
  void Received(const discordrpc::Frame& frame) const;
  // Writes one frame unless replies are off; false when the write failed.
  bool Send(discordrpc::Opcode opcode, std::string_view payload);
  // Sends a close frame with `reason` and ends the session.
  Step CloseWith(const CloseReason& reason);

  const common::UnixSocket& socket_;
  const int id_;
  const Options options_;
  std::string client_id_;
  // Whether the client sends its updates faster than the chat application
  // takes them.
  RateWatch rate_;
};

}  // namespace monitor

#endif  // MPV_PRESENCE_MONITOR_SESSION_H_
