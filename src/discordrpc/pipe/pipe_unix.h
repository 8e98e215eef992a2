#ifndef MPV_PRESENCE_DISCORDRPC_PIPE_PIPE_UNIX_H_
#define MPV_PRESENCE_DISCORDRPC_PIPE_PIPE_UNIX_H_

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/unix_socket.h"

namespace discordrpc::pipe {

inline constexpr std::chrono::seconds kConnectTimeout{5};

// The folder that holds the chat application's socket: XDG_RUNTIME_DIR when
// set and not empty, else TMPDIR likewise, else "/tmp".
std::string SocketDir();

// `dir` joined with `name` by one slash and cleaned lexically: doubled
// slashes, "." and ".." parts resolved, a trailing slash dropped.
std::string JoinClean(std::string_view dir, std::string_view name);

// The socket the chat application listens on: SocketDir()/discord-ipc-0.
std::string PrimarySocketPath();

// The path the bridge connects to: the primary path, or, when nothing exists
// there (stat fails with ENOENT), SocketDir()/snap.discord/discord-ipc-0.
std::string ChooseSocketPath();

// Connects to ChooseSocketPath(), waiting at most kConnectTimeout.
common::Result<common::UnixSocket> GetPipeSocket();

}  // namespace discordrpc::pipe

#endif  // MPV_PRESENCE_DISCORDRPC_PIPE_PIPE_UNIX_H_
