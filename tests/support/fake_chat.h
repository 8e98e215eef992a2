#ifndef MPV_PRESENCE_TESTS_SUPPORT_FAKE_CHAT_H_
#define MPV_PRESENCE_TESTS_SUPPORT_FAKE_CHAT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/unix_socket.h"
#include "discordrpc/activity.h"
#include "discordrpc/frame.h"

namespace testing_support {

// The whole frames in `bytes`, in order; a cut-off last frame is left out.
std::vector<discordrpc::Frame> DecodeFrames(std::string_view bytes);

// A stand-in for the chat application: listens at a socket path, accepts
// any number of connections and keeps what each sends, as raw bytes and as
// whole frames, in order. By default it never answers. It can stop reading
// (after a number of frames, or of bytes, to stall a writer or to hang in
// the middle of a frame), hang up, die as a killed process does, refuse
// every connection after its handshake, answer commands as the chat
// application does, and write any bytes (pings, say).
//
// All members may be called from any thread.
class FakeChat {
 public:
  // What one connection did.
  struct Record {
    std::chrono::steady_clock::time_point accepted;
    // When the bridge had closed it (as far as we read), or when Kill
    // closed it.
    std::optional<std::chrono::steady_clock::time_point> ended;
    // At its accept, an earlier connection was still open on the bridge's
    // side.
    bool overlapped = false;
    std::string bytes;
    std::vector<discordrpc::Frame> frames;
  };

  // Listens at `path`; throws std::runtime_error when it cannot. Each
  // connection reads at most `byte_limit` bytes, then stops reading.
  explicit FakeChat(const std::string& path, size_t byte_limit = SIZE_MAX);
  // Kill.
  ~FakeChat();
  FakeChat(const FakeChat&) = delete;
  FakeChat& operator=(const FakeChat&) = delete;

  // From now on each connection reads `n` frames, then stops reading. Set
  // before a connection's frames come, it stops right after the n-th; set
  // later, a read under way may bring a few more.
  void ReadOnly(size_t n);
  // Reads everything again (up to the byte limit).
  void ResumeReading();
  // Ends every connection from this side; the listener stays.
  void Hangup();
  // Ends as a killed process ends: the listener and its path go, and every
  // connection is closed, unread bytes and all. Later calls do nothing.
  void Kill();
  // From now on each new connection, once its first frame is read, gets a
  // close frame with `payload` and is hung up; nullopt: no more refusals.
  void Refuse(std::optional<std::string> payload);
  // Answers each command from now on with a success reply naming its
  // "cmd" and "nonce", as the chat application does.
  void Reply(bool on);
  // Writes `bytes` on connection `conn` as they are. Not after Kill.
  common::Status Send(size_t conn, std::string_view bytes);

  // Waits until `pred(frames of connection conn)` holds; false on timeout.
  template <typename Pred>
  bool WaitFor(size_t conn, Pred pred,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return conn < conns_.size() && pred(conns_[conn]->record.frames); });
  }
  // Waits until `pred(records of all connections so far)` holds.
  bool WaitForRecords(const std::function<bool(const std::vector<const Record*>&)>& pred,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  // The frames received on connection `conn` (0 for the first) so far.
  std::vector<discordrpc::Frame> Frames(size_t conn);
  size_t Connections();
  std::vector<Record> Records();

 private:
  struct Conn {
    common::UnixSocket socket;
    Record record;
    // Cuts record.bytes into record.frames as they come; every payload is
    // kept.
    discordrpc::FrameDecoder decoder{SIZE_MAX};
    std::thread reader;
  };

  void acceptLoop();
  void readLoop(Conn* c);
  // How many bytes to read next on `c`: up to the end of the frame part
  // under way, within the limits. Zero: stop reading for now.
  size_t room(const Conn& c) const;

  const size_t byte_limit_;
  common::UnixListener listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t frame_limit_ = SIZE_MAX;             // Guarded by mu_.
  std::optional<std::string> refusal_;        // Guarded by mu_.
  bool reply_ = false;                        // Guarded by mu_.
  bool killed_ = false;                       // Guarded by mu_.
  std::vector<std::unique_ptr<Conn>> conns_;  // Guarded by mu_; only grows.
};

// The "details" text of a SET_ACTIVITY frame: "" when it has none (the
// handshake, say), "<bad json>" when the payload is not JSON.
std::string DetailsOf(const discordrpc::Frame& frame);
// The activity object of a SET_ACTIVITY frame; null for a clear, for any
// other frame and for a payload that is not JSON.
nlohmann::json ActivityOf(const discordrpc::Frame& frame);
// Whether `frame` is a SET_ACTIVITY that clears the activity (no
// "activity" in its "args").
bool IsClear(const discordrpc::Frame& frame);

// Whether `frame` is a clear written by this process: a SET_ACTIVITY whose
// "args" hold only this process's id.
bool IsClearFromThisProcess(const discordrpc::Frame& frame);

// An activity with `details` and the large image "mpv", for tests that
// tell activities apart by their details.
discordrpc::Activity Titled(const std::string& details);

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_FAKE_CHAT_H_
