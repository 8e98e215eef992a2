/*
 * Turns a socket path or an inherited descriptor number into a player connection, leaving the
 * socket work to common::UnixSocket.
 */
#include "mpvrpc/pipe/pipe_unix.h"

#include <charconv>
#include <string>

#include "common/digits.h"

namespace mpvrpc::pipe {

common::Result<common::UnixSocket> Connect(std::string_view path) {
  return common::UnixSocket::Connect(path, kConnectTimeout);
}

common::Result<common::UnixSocket> Inherit(std::string_view fd_text) {
  const std::string name = std::string(kInheritedFdOption) + std::string(fd_text);
  int fd = -1;
  const char* end = fd_text.data() + fd_text.size();
  // Plain decimal digits only: no sign, no blanks, nothing after them.
  const auto [at, ec] = std::from_chars(fd_text.data(), end, fd);
  // from_chars alone would take "-3", hence the separate digit check; digits too large for an int
  // fail through ec.
  if (!common::AllDigits(fd_text) || ec != std::errc() || at != end) {
    return common::Error::Message(name + ": not a descriptor number");
  }
  return common::UnixSocket::Adopt(fd, name);
}

}  // namespace mpvrpc::pipe
