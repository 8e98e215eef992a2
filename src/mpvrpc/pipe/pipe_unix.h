#ifndef MPV_PRESENCE_MPVRPC_PIPE_PIPE_UNIX_H_
#define MPV_PRESENCE_MPVRPC_PIPE_PIPE_UNIX_H_

#include <chrono>
#include <string_view>

#include "common/error.h"
#include "common/unix_socket.h"

namespace mpvrpc::pipe {

// How long connecting to the player's socket may take.
inline constexpr std::chrono::seconds kConnectTimeout{5};

// Connects to the player's JSON IPC socket at `path`, waiting at most
// kConnectTimeout. Errors read "dial unix <path>: <reason>" (a missing or
// refusing socket, the time-out, or a path too long for a socket address,
// which is refused rather than cut short).
common::Result<common::UnixSocket> Connect(std::string_view path);

// What mpv passes to a client it starts itself, followed by N: the number
// of an inherited descriptor of an already connected IPC socket.
inline constexpr std::string_view kInheritedFdOption = "--mpv-ipc-fd=";

// The player connection handed over by mpv when it starts this program
// itself: `fd_text` is the N of "--mpv-ipc-fd=N", the number of an inherited
// descriptor of a connected socket. Errors start with "--mpv-ipc-fd=<text>: "
// and say what is wrong ("not a descriptor number", and those of
// common::UnixSocket::Adopt).
common::Result<common::UnixSocket> Inherit(std::string_view fd_text);

}  // namespace mpvrpc::pipe

#endif  // MPV_PRESENCE_MPVRPC_PIPE_PIPE_UNIX_H_
