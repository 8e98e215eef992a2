#include "mpvrpc/pipe/pipe_unix.h"

#include <charconv>
#include <string>

namespace mpvrpc::pipe {

common::Result<common::UnixSocket> Connect(std::string_view path) {
  return common::UnixSocket::Connect(path, kConnectTimeout);
}

common::Result<common::UnixSocket> Inherit(std::string_view fd_text) {
  const std::string name = std::string(kInheritedFdOption) + std::string(fd_text);
  int fd = -1;
  const char* end = fd_text.data() + fd_text.size();
  // Plain decimal digits only: no sign, no blanks, nothing after them.
  const bool digits = !fd_text.empty() && fd_text.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [at, ec] = std::from_chars(fd_text.data(), end, fd);
  if (!digits || ec != std::errc() || at != end) {
    return common::Error::Message(name + ": not a descriptor number");
  }
  return common::UnixSocket::Adopt(fd, name);
}

}  // namespace mpvrpc::pipe
