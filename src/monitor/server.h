#ifndef MPV_PRESENCE_MONITOR_SERVER_H_
#define MPV_PRESENCE_MONITOR_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <thread>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "common/unix_socket.h"
#include "monitor/session.h"

namespace monitor {

// Accepts connections on a listener and serves each on its own thread with a
// Session. A thread that ends is joined by the next one that ends (or by
// Wait), so finished threads do not pile up.
//
// Thread safety: Run on one thread; Stop from any thread, also while Run
// runs; Wait after Run has returned.
class Server {
 public:
  Server(common::UnixListener listener, Options options);
  // Stops and waits, with no time limit, for the connection threads to end
  // (their sockets are shut down, so they end promptly), then closes the
  // listener. Run must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until Stop. Returns success after Stop, or the
  // accept error that ended it.
  common::Status Run();

  // Makes Run return and ends every open connection (its socket is shut
  // down, so its session sees end of stream).
  void Stop();

  // Waits at most `timeout` for all connection threads to end and joins
  // them. Returns false when some are still running.
  bool Wait(std::chrono::milliseconds timeout);

  // Closes the listener, which removes its socket file.
  common::Status CloseListener();

 private:
  struct Connection {
    common::UnixSocket socket;
    std::jthread thread;
  };
  using ConnectionList = std::list<std::unique_ptr<Connection>>;

  // Starts a session thread for `socket` unless the server is stopping.
  void Start(common::UnixSocket socket);
  // Runs on the session's own thread as its last step: drops the connection
  // and joins the previously finished thread.
  void Finish(ConnectionList::iterator it);

  common::UnixListener listener_;
  const Options options_;

  common::Mutex mu_;
  // Notified when a connection ends.
  std::condition_variable ended_;
  bool stopping_ GUARDED_BY(mu_) = false;
  int next_id_ GUARDED_BY(mu_) = 1;
  ConnectionList connections_ GUARDED_BY(mu_);
  // The thread of the connection that ended last; joined by the next one.
  std::jthread finished_ GUARDED_BY(mu_);
};

}  // namespace monitor

#endif  // MPV_PRESENCE_MONITOR_SERVER_H_
