#ifndef MPV_PRESENCE_TESTS_SUPPORT_FAKE_CHAT_H_
#define MPV_PRESENCE_TESTS_SUPPORT_FAKE_CHAT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/unix_socket.h"
#include "discordrpc/frame.h"

namespace testing_support {

// A stand-in for the chat application: listens at a socket path, accepts
// any number of connections and records the frames of each, in order. By
// default it never answers. It can stop reading (to stall a writer), hang
// up, refuse every connection after its handshake, answer commands as the
// chat application does, and write any bytes (pings, say).
//
// All members may be called from any thread.
class FakeChat {
 public:
  // Listens at `path`; throws std::runtime_error when it cannot.
  explicit FakeChat(const std::string& path);
  // Stops listening and ends every connection.
  ~FakeChat();
  FakeChat(const FakeChat&) = delete;
  FakeChat& operator=(const FakeChat&) = delete;

  // From now on each connection reads `n` frames, then stops reading.
  void ReadOnly(size_t n);
  // Reads everything again.
  void ResumeReading();
  // Ends every connection from this side; the listener stays.
  void Hangup();
  // From now on each new connection, once its first frame is read, gets a
  // close frame with `payload` and is hung up; nullopt: no more refusals.
  void Refuse(std::optional<std::string> payload);
  // Answers each command from now on with a success reply naming its
  // "cmd" and "nonce", as the chat application does.
  void Reply(bool on);
  // Writes `bytes` on connection `conn` as they are.
  common::Status Send(size_t conn, std::string_view bytes);

  // Waits until `pred(frames of connection conn)` holds; false on timeout.
  template <typename Pred>
  bool WaitFor(size_t conn, Pred pred,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return conn < conns_.size() && pred(conns_[conn]->frames); });
  }
  // The frames received on connection `conn` (0 for the first) so far.
  std::vector<discordrpc::Frame> Frames(size_t conn);
  size_t Connections();

 private:
  struct Conn {
    common::UnixSocket socket;
    std::vector<discordrpc::Frame> frames;
    std::thread reader;
  };

  void acceptLoop();
  void readLoop(Conn* c);

  common::UnixListener listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t limit_ = SIZE_MAX;                  // Guarded by mu_.
  std::optional<std::string> refusal_;       // Guarded by mu_.
  bool reply_ = false;                       // Guarded by mu_.
  std::vector<std::unique_ptr<Conn>> conns_;  // Guarded by mu_.
};

// The "details" text of a SET_ACTIVITY frame: "" when it has none (the
// handshake, say), "<bad json>" when the payload is not JSON.
std::string DetailsOf(const discordrpc::Frame& frame);

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_FAKE_CHAT_H_
