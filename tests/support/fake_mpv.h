#ifndef MPV_PRESENCE_TESTS_SUPPORT_FAKE_MPV_H_
#define MPV_PRESENCE_TESTS_SUPPORT_FAKE_MPV_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/unix_socket.h"
#include "support/temp_dir.h"

namespace testing_support {

// A scriptable stand-in for mpv's JSON IPC server. It listens on a socket in
// its own temp folder and serves connections one after another on its own
// thread: it reads request lines, records each one, and writes back whatever
// the handler returns for it.
//
//   FakeMpv mpv;
//   mpv.SetProperty("pause", false);
//   mpvrpc::Client client;
//   ASSERT_TRUE(client.Open(mpv.path()).ok());
//   client.GetProperty("pause");          // -> false
//   mpv.requests()[0].line                // {"command":["get_property","pause"],"request_id":1}
//
// All members may be called from any thread, the handler included (it runs
// on the fake's thread, with no lock of the fake held).
class FakeMpv {
 public:
  // One request line as received (without its newline).
  struct Request {
    std::string line;
    // "request_id", or 0 when the line has none or is not JSON.
    int64_t id = 0;
    // "command": texts as they are, other values as compact JSON.
    std::vector<std::string> command;
  };
  // Returns the bytes to write back for one request: any number of lines
  // (each with its own "\n"), garbage, part of a line, or nothing. It may
  // block to delay the answer, and may call Send or CloseConnection.
  using Handler = std::function<std::string(const Request&)>;

  // Listens at path(); a failure is reported as a test failure.
  FakeMpv();
  // Stops serving and closes every socket. Waits for a handler that is
  // running to return.
  ~FakeMpv();
  FakeMpv(const FakeMpv&) = delete;
  FakeMpv& operator=(const FakeMpv&) = delete;

  // The socket path to connect to.
  const std::string& path() const { return path_; }

  // Replaces the handler. The default handler answers "get_property" and
  // "get_property_string" from the properties set below and any other
  // command with the error "unsupported command".
  void SetHandler(Handler handler);
  // What the default handler answers to `req`, for a handler that answers
  // some commands itself and leaves the others to it.
  std::string DefaultReply(const Request& req) { return DefaultAnswer(req); }

  // For the default handler: `name` has `value` (null for an absent value),
  // or, with SetPropertyError, fails with `error`. A property never set
  // fails with "property not found", as in mpv. For "get_property_string" a
  // text is sent as it is, a boolean as "yes"/"no", null as null, anything
  // else as its JSON text. Texts go out raw, bytes that are not UTF-8
  // included, as mpv writes them.
  void SetProperty(const std::string& name, nlohmann::json value);
  void SetPropertyError(const std::string& name, std::string error);

  // A success reply line: {"data":<data>,"error":"success","request_id":<id>}\n
  // A text `data` is written raw (only quotation mark, backslash and control
  // characters are escaped), like mpv does.
  static std::string Reply(int64_t id, const nlohmann::json& data);
  // {"error":"<error>","request_id":<id>}\n
  static std::string ErrorReply(int64_t id, std::string_view error);

  // Writes `bytes` on the current connection (for unsolicited events and
  // late replies). Fails when there is no connection.
  common::Status Send(std::string_view bytes);

  // Ends the current connection: the client sees end of stream. The fake
  // then waits for the next connection.
  void CloseConnection();

  // Every request received so far, over all connections, in order.
  std::vector<Request> requests() const;
  // Waits until at least `n` requests have come; false after `timeout`.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // The number of connections accepted so far.
  int connections() const;
  // Waits until at least `n` connections have been accepted.
  bool WaitForConnections(int n, std::chrono::milliseconds timeout) const;

 private:
  struct Answer {
    bool ok;
    nlohmann::json value;
    std::string error;
  };

  // The thread body: accepts a connection, serves it until end of stream,
  // and repeats; ends when the listener is shut down by the destructor.
  void Serve();
  void ServeConnection();
  void HandleLine(std::string line);
  std::string DefaultAnswer(const Request& req);

  TempDir dir_;
  std::string path_;
  common::UnixListener listener_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Handler handler_;                      // Guarded by mu_.
  std::map<std::string, Answer> props_;  // Guarded by mu_.
  std::vector<Request> requests_;        // Guarded by mu_.
  int connections_ = 0;                  // Guarded by mu_.

  // The connection being served. Only the serving thread moves or closes
  // it, under write_mu_; other threads write to it or shut it down under
  // write_mu_, so they never act on a closed descriptor.
  std::mutex write_mu_;
  common::UnixSocket conn_;
  // Set by the destructor before it shuts the sockets down.
  std::atomic<bool> stopping_{false};

  std::thread thread_;
};

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_FAKE_MPV_H_
