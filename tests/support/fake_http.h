#ifndef MPV_PRESENCE_TESTS_SUPPORT_FAKE_HTTP_H_
#define MPV_PRESENCE_TESTS_SUPPORT_FAKE_HTTP_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

// A small HTTP/1.1 server on 127.0.0.1 (a port of its own), for fake web
// services: each connection carries one request, answered by the handler
// and then closed. Keeps every request with the time it came.
//
// All members may be called from any thread; the destructor ends every
// answer still waiting out its delay at once.
class FakeHttp {
 public:
  struct Request {
    std::string method;
    // The path and query, as sent ("/ws/2/release/?query=...").
    std::string target;
    // Header names in lower case.
    std::map<std::string, std::string> headers;
    std::chrono::steady_clock::time_point at;
  };
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Waited before the answer is written.
    std::chrono::milliseconds delay{0};
  };
  using Handler = std::function<Response(const Request&)>;

  // Listens; throws std::runtime_error when it cannot.
  explicit FakeHttp(Handler handler);
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  // "http://127.0.0.1:PORT".
  std::string base() const;
  void SetHandler(Handler handler);
  std::vector<Request> requests() const;
  // Waits until `pred(requests())` holds; false on timeout. `pred` runs
  // under the fake's lock: it must not call the fake.
  bool WaitFor(const std::function<bool(const std::vector<Request>&)>& pred,
               std::chrono::milliseconds timeout);

 private:
  void acceptLoop();
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;               // Guarded by mu_.
  std::vector<Request> requests_;  // Guarded by mu_.
  std::vector<int> open_fds_;      // Guarded by mu_.
  bool stopping_ = false;          // Guarded by mu_.
  std::vector<std::thread> servers_;  // Guarded by mu_.
  std::thread acceptor_;
};

// `text` with %XX decoded and "+" as a blank, as in a query.
std::string QueryDecoded(const std::string& text);

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_FAKE_HTTP_H_
