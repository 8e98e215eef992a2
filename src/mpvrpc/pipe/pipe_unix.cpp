#include "mpvrpc/pipe/pipe_unix.h"

namespace mpvrpc::pipe {

common::Result<common::UnixSocket> Connect(std::string_view path) {
  return common::UnixSocket::Connect(path, kConnectTimeout);
}

}  // namespace mpvrpc::pipe
