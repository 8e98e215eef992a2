#ifndef MPV_PRESENCE_MPVRPC_CLIENT_H_
#define MPV_PRESENCE_MPVRPC_CLIENT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "common/unix_socket.h"

namespace mpvrpc {

struct request;
struct response;

// The two property queries the activity builder makes. A JSON value of null
// stands for "absent". mpvrpc::Client is the real one; tests substitute
// their own.
class Properties {
 public:
  virtual ~Properties() = default;
  // "get_property": the value, or the call's error.
  virtual common::Result<nlohmann::json> GetProperty(std::string_view name) = 0;
  // "get_property_string": the text (empty for an absent value), or the error.
  virtual common::Result<std::string> GetPropertyString(std::string_view name) = 0;
};

// How long a call waits for its reply while the connection stays open.
inline constexpr std::chrono::milliseconds kReplyTimeout{2000};

// A client of mpv's JSON IPC: newline-delimited JSON over a Unix-domain
// socket. Each call writes one numbered request line; a reader thread
// matches reply lines to the waiting calls by id and drops event lines,
// undecodable lines and replies that nobody waits for.
//
// Thread safety: Open, Call (and the property queries), Close and the
// destructor are made from one thread at a time; IsClosed may be asked from
// any thread at any time.
class Client : public Properties {
 public:
  // A closed client whose first request will carry id 1. A call gives up
  // when its reply has not come `reply_timeout` after its line was written.
  explicit Client(std::chrono::milliseconds reply_timeout = kReplyTimeout);
  // Closes the client if it is open, ignoring the result.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to the player's socket at `path` (waiting at most 5 seconds)
  // and starts the reader thread. On failure the client stays closed and the
  // error reads "dial unix <path>: <reason>". Fails on a client already open.
  [[nodiscard]] common::Status Open(std::string_view path);

  // True while no connection is held: before Open, after a failed Open and
  // after Close. The reader seeing the player go does not close the client.
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // Runs the command `name` with `args` and returns its "data" (null when
  // absent). Every call takes the next request id, whether it succeeds or
  // not. Errors:
  //  - the player's "error" text, unchanged, when it is not "success" (empty
  //    text when the reply has no "error");
  //  - the write error, wrapping EPIPE when the player has gone;
  //  - once the player's end of the connection has gone (end of stream or a
  //    read error), an error wrapping EPIPE, both for a call that was waiting
  //    and for every later call, so IsBrokenPipe() holds;
  //  - "mpv-ipc: no reply to request N within 2s" when the connection stays
  //    open but no matching reply comes within the reply time-out; a late
  //    reply to that request is dropped;
  //  - an error wrapping EPIPE on a closed client.
  [[nodiscard]] common::Result<nlohmann::json> Call(std::string_view name,
                                                    std::vector<std::string> args);

  // Call("get_property", {name}).
  [[nodiscard]] common::Result<nlohmann::json> GetProperty(std::string_view name) override;
  // Call("get_property_string", {name}): the text, empty for an absent
  // value. A value of another kind is an error naming the property.
  [[nodiscard]] common::Result<std::string> GetPropertyString(std::string_view name) override;

  // Stops the reader (waking it if it is blocked on a live connection),
  // waits for it to end, then closes the connection and returns the close
  // result. The client is closed afterwards either way. Returns at once on
  // a client that is not open (never opened, failed to open, or closed).
  [[nodiscard]] common::Status Close();

 private:
  // A call waiting for its reply (defined in client.cpp).
  struct pending;

  // Enters `req` in the table and writes its line. On failure the entry is
  // removed again and the error returned.
  common::Status write(const request& req, const std::shared_ptr<pending>& slot) EXCLUDES(mutex_);
  // Waits for the reply to request `id`, the end of the connection, or the
  // reply time-out.
  common::Result<response> waitReply(int64_t id, const std::shared_ptr<pending>& slot)
      EXCLUDES(mutex_);

  // The reader thread's body: reads lines until end of stream, a read error
  // or the stop flag (set by Close, which also shuts the socket down so that
  // a blocked read returns), then fails every waiting call.
  void readloop() EXCLUDES(mutex_);
  // Hands one decoded reply line to the call that waits for it.
  void dispatch(std::string_view line) EXCLUDES(mutex_);
  // Marks the connection as ended: `cause` (wrapping EPIPE) is what every
  // waiting and later call returns.
  void fail(common::Error cause) EXCLUDES(mutex_);

  const std::chrono::milliseconds reply_timeout_;
  // The id of the next request; used by the calling thread only.
  int64_t reqid_ = 1;
  // The connection. Opened before the reader starts and closed only after it
  // has been joined; in between the reader reads and the calling thread
  // writes and shuts it down, which the socket allows at the same time.
  common::UnixSocket socket_;
  std::string path_;
  std::atomic<bool> closed_{true};
  // Set by Close before it wakes the reader.
  std::atomic<bool> stop_{false};

  common::Mutex mutex_;
  // Signalled when a reply slot is filled or the connection ends.
  std::condition_variable replied_;
  std::unordered_map<int64_t, std::shared_ptr<pending>> requests_ GUARDED_BY(mutex_);
  // Set when the reader has ended: no reply can come any more.
  std::optional<common::Error> broken_ GUARDED_BY(mutex_);

  // Last member: joined (by Close, or on destruction) before the rest goes.
  std::jthread reader_;
};

}  // namespace mpvrpc

#endif  // MPV_PRESENCE_MPVRPC_CLIENT_H_
