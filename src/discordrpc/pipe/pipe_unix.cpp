#include "discordrpc/pipe/pipe_unix.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace discordrpc::pipe {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::string SocketDir() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    std::string v = EnvOrEmpty(name);
    if (!v.empty()) return v;
  }
  return "/tmp";
}

std::string JoinClean(std::string_view dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).append(1, '/').append(name);
  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // A relative path keeps leading "..".
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(part);
  }
  if (out.empty()) out.push_back(rooted ? '/' : '.');
  return out;
}

std::string PrimarySocketPath() { return JoinClean(SocketDir(), "discord-ipc-0"); }

std::string ChooseSocketPath() {
  const std::string dir = SocketDir();
  std::string primary = JoinClean(dir, "discord-ipc-0");
  struct stat st;
  // Only a missing entry sends us to the snap folder; anything else that is
  // there (even a file we may not examine) keeps the primary path.
  if (::stat(primary.c_str(), &st) != 0 && errno == ENOENT) {
    return JoinClean(dir, "snap.discord/discord-ipc-0");
  }
  return primary;
}

common::Result<common::UnixSocket> GetPipeSocket() {
  return common::UnixSocket::Connect(ChooseSocketPath(), kConnectTimeout);
}

}  // namespace discordrpc::pipe
