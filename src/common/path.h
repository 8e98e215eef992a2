#ifndef MPV_PRESENCE_COMMON_PATH_H_
#define MPV_PRESENCE_COMMON_PATH_H_

#include <string>
#include <string_view>

namespace common {

// `name` joined to `dir` by one slash (or `name` alone when it is absolute)
// and cleaned lexically: doubled slashes and "." parts dropped, ".." taking
// away the part before it (at the root it stays at the root), a trailing
// slash dropped. A relative result keeps its leading ".." parts; an empty
// one is ".". Links are not followed: see the file system for that.
//
//   JoinClean("/run/user/1000/", "discord-ipc-0")  "/run/user/1000/discord-ipc-0"
//   JoinClean("/home/u", "a/./b//../c")           "/home/u/a/c"
//   JoinClean("/home/u", "/srv/x/")               "/srv/x"
std::string JoinClean(std::string_view dir, std::string_view name);

}  // namespace common

#endif  // MPV_PRESENCE_COMMON_PATH_H_
