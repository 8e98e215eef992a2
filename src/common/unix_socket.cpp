/*
 * Wraps Unix-domain stream sockets in owning objects, one for a connection and one for a listener,
 * and turns failed system calls into errors that name the step and the socket. A connection comes
 * from Connect, Adopt, Pair or Accept; fd_ is -1 once it is closed or moved from, which makes
 * closing again harmless. Reads and sends come in blocking, non-blocking and time-limited forms,
 * with "nothing yet" kept apart from errors. Listen uses Connect to probe a socket file that is in
 * its way. Shutdown ends the traffic but leaves the descriptor to Close.
 */
#include "common/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace common {
namespace {

// Fills `addr` with `path`, refusing a path that does not fit: a truncated
// path would name a different socket.
Status MakeAddress(std::string_view path, sockaddr_un* addr, socklen_t* len) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.empty()) return Error::Message("empty socket path");
  // One byte stays reserved for the closing NUL: with Linux's 108-byte sun_path, 107 bytes fit and
  // 108 are refused.
  if (path.size() >= sizeof(addr->sun_path)) {
    return Error::Message("socket path too long (" + std::to_string(path.size()) +
                          " bytes, at most " + std::to_string(sizeof(addr->sun_path) - 1) + ")");
  }
  // The kernel would end the name at an inner NUL, and on Linux a leading one selects the abstract
  // namespace, which has no file.
  if (path.find('\0') != std::string_view::npos) return Error::Message("socket path holds a NUL byte");
  std::memcpy(addr->sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return {};
}

// Splits into whole seconds and the rest in microseconds: 1500 ms gives 1 s and 500000 us. Zero
// gives a zero timeval, which the socket time-out options read as no limit.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

UnixSocket::UnixSocket(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

UnixSocket::~UnixSocket() { (void)Close(); }

// The receive limit moves along because it is set on the descriptor itself; the source goes back
// to the state of a closed socket.
UnixSocket::UnixSocket(UnixSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      receive_limit_(std::exchange(other.receive_limit_, std::chrono::milliseconds(0))) {}

UnixSocket& UnixSocket::operator=(UnixSocket&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    receive_limit_ = std::exchange(other.receive_limit_, std::chrono::milliseconds(0));
  }
  return *this;
}

Result<UnixSocket> UnixSocket::Connect(std::string_view path, std::chrono::milliseconds timeout) {
  const std::string context = "dial unix " + std::string(path);
  sockaddr_un addr;
  socklen_t len;
  if (Status s = MakeAddress(path, &addr, &len); !s) return Error::Wrap(context, s.error());
  // sock owns the descriptor from here on, so the error returns below close it.
  UnixSocket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), std::string(path));
  if (!sock.is_open()) return Error::System(context + ": socket", errno);
  // A blocking Unix-domain connect waits only while the listener's backlog is
  // full, and it honours the send time-out: that bounds the wait without a
  // poll loop. The time-out is cleared again so that writes have no limit.
  timeval tv = ToTimeval(timeout);
  if (::setsockopt(sock.fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    return Error::System(context + ": setsockopt", errno);
  }
  int rc;
  do {
    rc = ::connect(sock.fd_, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // On a blocking socket these codes mean that the send time-out ran out, so they are reported
    // as a time-out and not as a system error.
    if (errno == EAGAIN || errno == EINPROGRESS) return Error::Message(context + ": i/o timeout");
    return Error::System(context + ": connect", errno);
  }
  tv = timeval{};
  if (::setsockopt(sock.fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    return Error::System(context + ": setsockopt", errno);
  }
  return sock;
}

// Takes over a descriptor opened elsewhere. Ownership passes only at the final return: on an error
// the descriptor is left open and still belongs to the caller.
Result<UnixSocket> UnixSocket::Adopt(int fd, std::string name) {
  const int fd_flags = ::fcntl(fd, F_GETFD);
  if (fd_flags < 0) return Error::Message(name + ": not an open descriptor");
  int value = 0;
  socklen_t len = sizeof(value);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0) {
    if (errno == ENOTSOCK) return Error::Message(name + ": not a socket");
    return Error::System(name + ": getsockopt", errno);
  }
  int type = 0;
  len = sizeof(type);
  // The domain is checked as well as the type, since a TCP socket is a stream socket too.
  if (value != AF_UNIX || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      type != SOCK_STREAM) {
    return Error::Message(name + ": not a Unix-domain stream socket");
  }
  len = sizeof(value);
  // A listening socket passes the checks above, but nothing can be read from it or sent on it.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) == 0 && value != 0) {
    return Error::Message(name + ": a listening socket, not a connection");
  }
  sockaddr_un peer;
  len = sizeof(peer);
  // Only success matters here, the address is not used: an unconnected socket fails with ENOTCONN,
  // while an unnamed peer, as from socketpair, passes.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
    if (errno == ENOTCONN) return Error::Message(name + ": socket is not connected");
    return Error::System(name + ": getpeername", errno);
  }
  // Nothing this process starts may inherit the connection; and a read
  // blocks, as the callers expect (on a non-blocking descriptor a read of a
  // reply not yet there would fail at once).
  if (::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0) {
    return Error::System(name + ": fcntl", errno);
  }
  const int fl_flags = ::fcntl(fd, F_GETFL);
  // The flags are written back only when O_NONBLOCK is set, and the other status flags are kept.
  if (fl_flags < 0 || ((fl_flags & O_NONBLOCK) != 0 &&
                       ::fcntl(fd, F_SETFL, fl_flags & ~O_NONBLOCK) != 0)) {
    return Error::System(name + ": fcntl", errno);
  }
  return UnixSocket(fd, std::move(name));
}

Result<std::pair<UnixSocket, UnixSocket>> UnixSocket::Pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error::System("socketpair", errno);
  }
  return std::pair<UnixSocket, UnixSocket>(UnixSocket(fds[0], "pair"), UnixSocket(fds[1], "pair"));
}

// Loops because send may take only part of the data. On an error, part of it may already have gone
// out, so sending the whole again could repeat bytes. Empty data makes no call.
Status UnixSocket::WriteAll(std::string_view data) const {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // MSG_NOSIGNAL: a closed peer must come back as EPIPE, not as a signal
    // that ends the process.
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System("write unix " + name_, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

// Returns how many bytes were taken, which may be fewer than given; 0 for non-empty data means
// that the buffer is full. The caller keeps the rest and can use WaitWritable before trying again.
Result<size_t> UnixSocket::TrySend(std::string_view data) const {
  for (;;) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    if (errno != EINTR) return Error::System("write unix " + name_, errno);
  }
}

// Returns what has arrived, up to n bytes, not necessarily n. For a non-zero n, 0 means that the
// peer has finished sending.
Result<size_t> UnixSocket::Read(char* buf, size_t n) const {
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Error::System("read unix " + name_, errno);
  }
}

// An empty optional means nothing has arrived yet, while a contained 0 means the end of the
// stream; callers must keep the two apart.
Result<std::optional<size_t>> UnixSocket::TryRead(char* buf, size_t n) const {
  for (;;) {
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got >= 0) return std::optional<size_t>(static_cast<size_t>(got));
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    if (errno != EINTR) return Error::System("read unix " + name_, errno);
  }
}

Result<std::optional<size_t>> UnixSocket::ReadWithin(char* buf, size_t n,
                                                      std::chrono::milliseconds timeout) {
  // Zero cannot go to SO_RCVTIMEO, where it means waiting without limit, so it becomes a read that
  // does not wait.
  if (timeout.count() <= 0) return TryRead(buf, n);
  // Remembering the limit last set saves a system call: ten reads in a row with 250 ms set the
  // option once. It is remembered only after setsockopt succeeded, so a failure is tried again
  // next time.
  if (timeout != receive_limit_) {
    const timeval tv = ToTimeval(timeout);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
      return Error::System("set receive time limit unix " + name_, errno);
    }
    receive_limit_ = timeout;
  }
  const ssize_t got = ::recv(fd_, buf, n, 0);
  if (got >= 0) return std::optional<size_t>(static_cast<size_t>(got));
  // The time limit passed (EAGAIN), or a signal came: the caller, who
  // keeps the deadline, decides whether to wait on.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<size_t>();
  return Error::System("read unix " + name_, errno);
}

Result<bool> UnixSocket::WaitReadable(std::chrono::milliseconds timeout) const {
  return waitFor(POLLIN, timeout);
}

Result<bool> UnixSocket::WaitWritable(std::chrono::milliseconds timeout) const {
  return waitFor(POLLOUT, timeout);
}

// True also when poll reports a hang-up or an error, not just the event asked for: the read or
// send that follows then finds out which it is.
Result<bool> UnixSocket::waitFor(short events, std::chrono::milliseconds timeout) const {
  // The clock is read only when a signal cuts the wait short.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::milliseconds left = timeout;
  for (;;) {
    pollfd p{fd_, events, 0};
    // A negative time-out would make poll wait forever, so it is raised to 0, which only looks.
    int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return Error::System("poll unix " + name_, errno);
    const auto now = std::chrono::steady_clock::now();
    // Fixed at the first signal and kept, so that a stream of signals cannot stretch the wait
    // without end.
    if (!deadline) deadline = now + left;
    left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
  }
}

// Wakes a thread blocked in a read or send on this socket. The descriptor stays open, so its
// number cannot be reused under that thread, as it could be after Close.
void UnixSocket::Shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Status UnixSocket::Close() {
  if (fd_ < 0) return {};
  // Cleared before the close, so that even after a failed one the destructor does not close a
  // number that may by then belong to another file.
  const int fd = std::exchange(fd_, -1);
  receive_limit_ = std::chrono::milliseconds(0);
  // close(2) releases the descriptor even when it reports EINTR, so it is
  // never retried.
  if (::close(fd) != 0) return Error::System("close unix " + name_, errno);
  return {};
}

UnixListener::~UnixListener() { (void)Close(); }

UnixListener::UnixListener(UnixListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

UnixListener& UnixListener::operator=(UnixListener&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// Binds first and looks at the path only when that fails, so a free path needs no probe. The
// descriptor is a plain int until the end, so each error return closes it by hand.
Result<UnixListener> UnixListener::Listen(std::string_view path) {
  const std::string context = "listen unix " + std::string(path);
  sockaddr_un addr;
  socklen_t len;
  if (Status s = MakeAddress(path, &addr, &len); !s) return Error::Wrap(context, s.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::System(context + ": socket", errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // Saved at once, because lstat and close can overwrite errno before the error is built.
    int err = errno;
    struct stat st;
    // lstat does not follow links, so a link at the path, like a regular file or a folder, is left
    // alone and the bind error is returned.
    if (err != EADDRINUSE || ::lstat(std::string(path).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      CloseQuietly(fd);
      return Error::System(context + ": bind", err);
    }
    // A socket file is there. Only a socket that nobody answers on is stale
    // and may be replaced.
    if (auto probe = UnixSocket::Connect(path, std::chrono::milliseconds(500)); probe.ok()) {
      // The probe connected, so a listener is alive there: its file stays, and the caller gets
      // EADDRINUSE.
      CloseQuietly(fd);
      return Error::System(context, EADDRINUSE);
    }
    ::unlink(std::string(path).c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      err = errno;
      CloseQuietly(fd);
      return Error::System(context + ": bind", err);
    }
  }
  // By now the socket file is this call's own, so a failure removes it as well. Up to about 16
  // connections may wait to be accepted.
  if (::listen(fd, 16) != 0) {
    int err = errno;
    CloseQuietly(fd);
    ::unlink(std::string(path).c_str());
    return Error::System(context, err);
  }
  // Filled only after success, because the destructor of an open listener removes the file at
  // path_.
  UnixListener l;
  l.fd_ = fd;
  l.path_ = std::string(path);
  return l;
}

Result<UnixSocket> UnixListener::Accept() const {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UnixSocket(fd, path_);
    // ECONNABORTED means that one client went away before it was accepted, which is no reason to
    // stop taking others.
    if (errno != EINTR && errno != ECONNABORTED) return Error::System("accept unix " + path_, errno);
  }
}

// On Linux this makes a blocked Accept return an error, so a thread waiting there can end before
// Close is called.
void UnixListener::Shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

Status UnixListener::Close() {
  if (fd_ < 0) return {};
  // The file is removed while the socket still listens: after the close, another program could
  // have put its own socket at the path, and the unlink would take that one away. A moved-from
  // listener returned above and removes nothing.
  const int fd = std::exchange(fd_, -1);
  ::unlink(path_.c_str());
  if (::close(fd) != 0) return Error::System("close unix " + path_, errno);
  return {};
}

}  // namespace common
