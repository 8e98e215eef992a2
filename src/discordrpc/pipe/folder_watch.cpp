#include "discordrpc/pipe/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace discordrpc::pipe {
namespace {

// Names that appear in a folder, and the folder itself going away (its
// watch then ends: the next Watch stands a parent in for it).
constexpr uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Names that go away.
constexpr uint32_t kRemovals = IN_DELETE | IN_MOVED_FROM;

// The folder that holds `path`: "/a" for "/a/b", "/" for "/a", "." for "a".
std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

// Reads a non-blocking descriptor empty.
void Drain(int fd) {
  char buf[4096];
  while (::read(fd, buf, sizeof(buf)) > 0) {
  }
}

}  // namespace

FolderWatch::FolderWatch() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FolderWatch::~FolderWatch() {
  CloseFd(inotify_fd_);
  CloseFd(wake_fd_);
}

common::Status FolderWatch::Watch(const std::vector<std::string>& folders, bool removals) {
  const uint32_t events = removals ? kEvents | kRemovals : kEvents;
  // A fresh instance drops the old watches and any change already queued.
  CloseFd(inotify_fd_);
  if (wake_fd_ < 0) return common::Error::System("eventfd", EMFILE);
  inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd_ < 0) return common::Error::System("inotify_init1", errno);
  for (const std::string& folder : folders) {
    std::string at = folder;
    for (;;) {
      // A stand-in parent only needs to tell what appears in it. Masks add
      // up: a folder may be watched itself and stand in for another.
      const uint32_t mask = (at == folder ? events : kEvents) | IN_MASK_ADD;
      if (::inotify_add_watch(inotify_fd_, at.c_str(), mask) >= 0) break;
      const int err = errno;
      // Not there (yet): its parent tells when it comes. Any other failure
      // (no right to read it, no watches left) would leave a change unseen.
      const std::string parent = Parent(at);
      if ((err != ENOENT && err != ENOTDIR) || parent == at) {
        CloseFd(inotify_fd_);
        return common::Error::System("inotify_add_watch " + at, err);
      }
      at = parent;
    }
  }
  return {};
}

bool FolderWatch::Wait(std::stop_token stop,
                       std::optional<std::chrono::steady_clock::time_point> until) {
  std::stop_callback wake_on_stop(stop, [this] { Wake(); });
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
  const nfds_t n = inotify_fd_ >= 0 ? 2 : 1;
  while (!stop.stop_requested()) {
    int timeout_ms = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *until - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
    }
    const int rc = ::poll(fds, n, timeout_ms);
    if (rc > 0 || (rc == 0 && timeout_ms >= 0)) break;
    // EINTR: wait again. Anything else (out of memory) gets a look, as a
    // change would.
    if (rc < 0 && errno != EINTR) break;
  }
  Drain(wake_fd_);
  if (inotify_fd_ >= 0) Drain(inotify_fd_);
  return !stop.stop_requested();
}

void FolderWatch::Unwatch() { CloseFd(inotify_fd_); }

void FolderWatch::Wake() {
  if (wake_fd_ >= 0) (void)::eventfd_write(wake_fd_, 1);
}

}  // namespace discordrpc::pipe
