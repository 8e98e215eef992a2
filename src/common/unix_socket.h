#ifndef MPV_PRESENCE_COMMON_UNIX_SOCKET_H_
#define MPV_PRESENCE_COMMON_UNIX_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace common {

// A connected Unix-domain stream socket. Owns its descriptor: move-only, and
// the destructor closes it (ignoring the result).
//
// Thread safety: Read, WaitReadable, WriteAll and Shutdown may run at once on
// different threads (one reader and one writer at a time). Close and moves
// must not overlap any other call: the owner first stops its users, for
// example by calling Shutdown and joining its reader.
class UnixSocket {
 public:
  UnixSocket() = default;
  // Takes ownership of `fd`; `name` is used in error texts.
  UnixSocket(int fd, std::string name);
  ~UnixSocket();
  UnixSocket(UnixSocket&& other) noexcept;
  UnixSocket& operator=(UnixSocket&& other) noexcept;
  UnixSocket(const UnixSocket&) = delete;
  UnixSocket& operator=(const UnixSocket&) = delete;

  // Connects to the socket at `path`, waiting at most `timeout` for the peer
  // to accept. Errors read "dial unix <path>: <reason>": the system's reason,
  // "i/o timeout", or a refusal of a path longer than a socket address holds
  // (it is never truncated).
  static Result<UnixSocket> Connect(std::string_view path, std::chrono::milliseconds timeout);

  // Takes over `fd`, a descriptor this process was handed already connected
  // (inherited from the process that started it), once it has checked that
  // it is an open, connected Unix-domain stream socket. The descriptor is
  // made close-on-exec and blocking, as the sockets Connect makes are. On
  // failure the descriptor is left as it was and the error says what it is
  // instead: "<name>: not an open descriptor", "not a socket", "not a
  // Unix-domain stream socket", "a listening socket, not a connection" or
  // "socket is not connected".
  static Result<UnixSocket> Adopt(int fd, std::string name);

  // A connected pair (socketpair), for tests and in-process peers.
  static Result<std::pair<UnixSocket, UnixSocket>> Pair();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends all of `data`, retrying partial sends and EINTR, with no time
  // limit. Sends use MSG_NOSIGNAL: a peer that has gone makes this return an
  // error wrapping EPIPE instead of raising SIGPIPE, which would end the
  // process. Error text: "write unix <name>: <reason>".
  Status WriteAll(std::string_view data) const;

  // Sends as much of `data` as the socket takes now, without waiting: the
  // number of bytes sent, 0 when the socket's buffer is full. Errors as
  // WriteAll's.
  Result<size_t> TrySend(std::string_view data) const;

  // Reads at most `n` bytes into `buf`, blocking until some arrive; 0 means
  // end of stream. Error text: "read unix <name>: <reason>".
  Result<size_t> Read(char* buf, size_t n) const;

  // Reads at most `n` bytes into `buf` without waiting: the number read (0
  // at end of stream), or nothing when no bytes are there now. Errors as
  // Read's.
  Result<std::optional<size_t>> TryRead(char* buf, size_t n) const;

  // Reads at most `n` bytes into `buf`, blocking until some arrive or
  // `timeout` passes: the number read (0 at end of stream), or nothing when
  // none came in time or a signal cut the wait short. The wait is the read
  // itself, one system call, with the socket's receive time limit
  // (SO_RCVTIMEO) set to `timeout`; the limit is set only when it differs
  // from the one set before, so a caller that passes the same timeout each
  // time pays for it once. A zero or negative timeout reads without
  // waiting. Read, on a socket that ReadWithin has read, gives up as the
  // last limit says: do not mix the two. Errors as Read's, and "set
  // receive time limit unix <name>: <reason>".
  Result<std::optional<size_t>> ReadWithin(char* buf, size_t n, std::chrono::milliseconds timeout);

  // Blocks until the socket is readable (data or end of stream) or `timeout`
  // passes. Returns true when readable.
  Result<bool> WaitReadable(std::chrono::milliseconds timeout) const;
  // Likewise until there is room to write (or the peer has gone, which the
  // next send tells).
  Result<bool> WaitWritable(std::chrono::milliseconds timeout) const;

  // Shuts both directions down: a thread blocked in Read sees end of stream
  // and one blocked in WriteAll gets an error. The descriptor stays open.
  void Shutdown() const;

  // Closes the descriptor. The socket is closed afterwards even when close
  // reports an error. Error text: "close unix <name>: <reason>".
  Status Close();

 private:
  // Polls for `events` until `timeout`; true when they came.
  Result<bool> waitFor(short events, std::chrono::milliseconds timeout) const;

  int fd_ = -1;
  std::string name_;
  // The receive time limit ReadWithin set last; zero while none is set.
  std::chrono::milliseconds receive_limit_{0};
};

// A listening Unix-domain stream socket at a path; the path is removed again
// by Close and by the destructor.
class UnixListener {
 public:
  UnixListener() = default;
  ~UnixListener();
  UnixListener(UnixListener&& other) noexcept;
  UnixListener& operator=(UnixListener&& other) noexcept;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Listens at `path`. A stale socket file that nobody listens on is
  // replaced; a socket that accepts connections is an error
  // ("listen unix <path>: address already in use"), as is any other file.
  static Result<UnixListener> Listen(std::string_view path);

  // Waits for and accepts one connection.
  Result<UnixSocket> Accept() const;

  // Wakes a thread blocked in Accept (it returns an error).
  void Shutdown() const;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Closes the socket and removes its path.
  Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace common

#endif  // MPV_PRESENCE_COMMON_UNIX_SOCKET_H_
