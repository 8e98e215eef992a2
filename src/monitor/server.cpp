#include "monitor/server.h"

#include <utility>

namespace monitor {

Server::Server(common::UnixListener listener, Options options)
    : listener_(std::move(listener)), options_(options) {}

Server::~Server() {
  Stop();
  while (!Wait(std::chrono::seconds(5))) {
  }
  (void)CloseListener();
}

common::Status Server::Run() {
  for (;;) {
    auto socket = listener_.Accept();
    if (!socket) {
      common::MutexLock lock(mu_);
      if (stopping_) return {};
      return socket.error();
    }
    Start(std::move(*socket));
  }
}

void Server::Start(common::UnixSocket socket) {
  common::MutexLock lock(mu_);
  if (stopping_) return;
  connections_.push_back(std::make_unique<Connection>());
  const auto it = std::prev(connections_.end());
  (*it)->socket = std::move(socket);
  const int id = next_id_++;
  // The thread is made under mu_, and Finish takes mu_ first, so the thread
  // is stored before its session can end and move it away. It waits on its
  // socket; Stop ends it by shutting the socket down.
  (*it)->thread = std::jthread([this, it, id] {
    Session(it->get()->socket, id, options_).Run();
    Finish(it);
  });
}

void Server::Finish(ConnectionList::iterator it) {
  std::jthread previous;
  {
    common::MutexLock lock(mu_);
    // This thread's own handle must not be destroyed here (that would join
    // itself): it is parked in finished_ for the next one to join.
    std::jthread self = std::move((*it)->thread);
    connections_.erase(it);
    previous = std::exchange(finished_, std::move(self));
    ended_.notify_all();
  }
  // `previous` has left its critical section already; this join only waits
  // for it to return.
}

void Server::Stop() {
  common::MutexLock lock(mu_);
  stopping_ = true;
  listener_.Shutdown();
  for (const auto& c : connections_) c->socket.Shutdown();
}

bool Server::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::jthread last;
  {
    common::MutexLock lock(mu_);
    while (!connections_.empty()) {
      if (ended_.wait_until(lock.native(), deadline) == std::cv_status::timeout &&
          !connections_.empty()) {
        return false;
      }
    }
    last = std::move(finished_);
  }
  return true;
}

common::Status Server::CloseListener() { return listener_.Close(); }

}  // namespace monitor
