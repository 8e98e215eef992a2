#include "discordrpc/pipe/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// The last part of `path`.
std::string Leaf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

// Waits for `fds` as poll does, until `until` when given; EINTR waits on.
int PollUntil(pollfd* fds, nfds_t n, std::optional<std::chrono::steady_clock::time_point> until) {
  for (;;) {
    int timeout_ms = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
    }
    const int rc = ::poll(fds, n, timeout_ms);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

}  // namespace

NotificationCalls SystemNotificationCalls() {
  return NotificationCalls{
      [] { return ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK); },
      [](int fd, const char* path, uint32_t mask) { return ::inotify_add_watch(fd, path, mask); },
  };
}

FolderWatch::FolderWatch(NotificationCalls calls)
    : calls_(std::move(calls)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FolderWatch::~FolderWatch() {
  CloseFd(inotify_fd_);
  CloseFd(wake_fd_);
}

common::Result<size_t> FolderWatch::Watch(const std::vector<WatchedFolder>& folders, bool removals) {
  if (wake_fd_ < 0) return common::Error::System("eventfd", EMFILE);
  if (inotify_fd_ < 0) {
    inotify_fd_ = calls_.init();
    if (inotify_fd_ < 0) return common::Error::System("inotify_init1", errno);
  }
  removals_ = removals;
  // What each folder to watch is watched for: its own names, or, for one
  // not there, the name on the way to it in the nearest parent that is.
  std::vector<Entry> want;
  auto entry_for = [&](const std::string& path) -> Entry& {
    for (Entry& e : want) {
      if (e.path == path) return e;
    }
    want.push_back(Entry{-1, path, false, false, {}});
    return want.back();
  };
  for (const WatchedFolder& folder : folders) {
    if (IsFolder(folder.path)) {
      Entry& e = entry_for(folder.path);
      e.own = true;
      e.all_names = e.all_names || folder.all_names;
      continue;
    }
    std::string at = folder.path;
    for (std::string parent = Parent(at); parent != at; at = parent, parent = Parent(at)) {
      if (IsFolder(parent)) {
        Entry& e = entry_for(parent);
        const std::string name = Leaf(at);
        if (std::find(e.on_the_way.begin(), e.on_the_way.end(), name) == e.on_the_way.end()) {
          e.on_the_way.push_back(name);
        }
        break;
      }
    }
  }
  // A flooded folder is looked at, not watched, until its rest is over.
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(probation_, [&](const Flooded& f) { return f.until <= now; });
  std::erase_if(flooded_, [&](const Flooded& f) {
    if (f.until > now) return false;
    probation_.push_back(Flooded{f.path, now + kProbation, f.rest});
    return true;
  });
  want.erase(std::remove_if(want.begin(), want.end(), [&](const Entry& e) {
               return std::any_of(flooded_.begin(), flooded_.end(), [&](const Flooded& f) { return f.path == e.path; });
             }),
             want.end());
  size_t added = 0;
  for (Entry& e : want) {
    const uint32_t mask = e.own && removals ? kEvents | kRemovals : kEvents;
    e.wd = calls_.add_watch(inotify_fd_, e.path.c_str(), mask);
    if (e.wd < 0) {
      const int err = errno;
      // Gone since we looked: its parent's notification brings us back.
      if (err == ENOENT || err == ENOTDIR) {
        ++added;
        continue;
      }
      // No right to read it, no watches left: a change would go unseen.
      removeAll();
      return common::Error::System("inotify_add_watch " + e.path, err);
    }
    const auto before = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& old) {
      return old.wd == e.wd && old.path == e.path;
    });
    if (before == entries_.end() || (e.own && !before->own)) ++added;
  }
  want.erase(std::remove_if(want.begin(), want.end(), [](const Entry& e) { return e.wd < 0; }), want.end());
  for (const Entry& old : entries_) {
    const bool kept = std::any_of(want.begin(), want.end(), [&](const Entry& e) { return e.wd == old.wd; });
    if (!kept) ::inotify_rm_watch(inotify_fd_, old.wd);
  }
  entries_ = std::move(want);
  return added;
}

bool FolderWatch::matters(int wd, uint32_t mask, std::string_view name) {
  if ((mask & IN_Q_OVERFLOW) != 0) return true;  // Some were lost: look again.
  for (Entry& e : entries_) {
    if (e.wd != wd) continue;
    // The folder itself went away.
    if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) return true;
    if (name.empty()) return false;
    if (std::find(e.on_the_way.begin(), e.on_the_way.end(), name) != e.on_the_way.end()) return true;
    if (e.own && (e.all_names || UsedName(name)) &&
        ((mask & (IN_CREATE | IN_MOVED_TO)) != 0 || (removals_ && (mask & kRemovals) != 0))) {
      return true;
    }
    ++e.noise;
    return false;
  }
  return false;  // A watch removed since, or its end (IN_IGNORED).
}

bool FolderWatch::readMatters(std::optional<size_t> most) {
  alignas(inotify_event) char buf[16 * 1024];
  bool any = false;
  size_t read_so_far = 0;
  while (!most || read_so_far < *most) {
    const ssize_t n = ::read(inotify_fd_, buf, sizeof(buf));
    if (n <= 0) break;
    read_so_far += static_cast<size_t>(n);
    for (ssize_t at = 0; at < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof(ev));
      const char* name = buf + at + sizeof(ev);
      any = any || matters(ev.wd, ev.mask, ev.len > 0 ? std::string_view(name, ::strnlen(name, ev.len))
                                                      : std::string_view());
      at += static_cast<ssize_t>(sizeof(ev) + ev.len);
    }
  }
  return any;
}

FolderWatch::Found FolderWatch::readQueued() {
  int queued = 0;
  if (::ioctl(inotify_fd_, FIONREAD, &queued) != 0) queued = 0;
  for (Entry& e : entries_) e.noise = 0;
  if (queued > kFloodBytes) {
    // Only a sample, to tell which folder it is; the rest goes unread with
    // the instance.
    (void)readMatters(kFloodBytes);
    flood();
    return Found::kFlood;
  }
  if (readMatters()) return Found::kMatters;
  // Only other programs' names call for a rest, not a watch's own end.
  const bool noise = std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.noise > 0; });
  return noise ? Found::kNoise : Found::kNothing;
}

void FolderWatch::flood() {
  const auto noisiest = std::max_element(entries_.begin(), entries_.end(),
                                         [](const Entry& a, const Entry& b) { return a.noise < b.noise; });
  if (noisiest != entries_.end() && noisiest->noise > 0) {
    // Flooded again right after its rest: twice as long.
    std::chrono::seconds rest = kFloodRest;
    for (const Flooded& f : probation_) {
      if (f.path == noisiest->path) rest = std::min(2 * f.rest, kFloodRestMost);
    }
    std::erase_if(probation_, [&](const Flooded& f) { return f.path == noisiest->path; });
    flooded_.push_back(Flooded{noisiest->path, std::chrono::steady_clock::now() + rest, rest});
  }
  entries_.clear();
  rest_until_.reset();
  CloseFd(inotify_fd_);
}

bool FolderWatch::Wait(std::stop_token stop,
                       std::optional<std::chrono::steady_clock::time_point> until) {
  using Clock = std::chrono::steady_clock;
  std::stop_callback wake_on_stop(stop, [this] { Wake(); });
  if (inotify_fd_ < 0) {
    // Nothing watched: only a Wake, stop or `until`.
    pollfd wake = {wake_fd_, POLLIN, 0};
    (void)PollUntil(&wake, 1, until);
  }
  while (!stop.stop_requested() && inotify_fd_ >= 0) {
    const auto now = Clock::now();
    // The end of a flooded folder's rest: the caller watches it again.
    std::optional<Clock::time_point> end = until;
    for (const Flooded& f : flooded_) end = end ? std::min(*end, f.until) : f.until;
    if (end && *end <= now) break;
    if (rest_until_ && *rest_until_ <= now) rest_until_.reset();
    std::optional<Clock::time_point> deadline = end;
    if (rest_until_) deadline = end ? std::min(*end, *rest_until_) : *rest_until_;
    // While resting, only a Wake or the deadline ends the poll.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    const int rc = PollUntil(fds, rest_until_ ? 1 : 2, deadline);
    // A Wake, or a failure (out of memory, which gets a look as a change
    // would).
    if (rc < 0 || (fds[0].revents & POLLIN) != 0) break;
    const bool rested = rc == 0;
    if (rested) {
      if (!rest_until_ || (end && Clock::now() >= *end)) break;
      rest_until_.reset();  // Over: read what piled up.
    }
    const Found found = readQueued();
    if (found == Found::kMatters || found == Found::kFlood) break;
    if (found == Found::kNoise) {
      // Twice within a rest's length, or again after a rest: a trickle,
      // which rests on; a name now and then costs its one wake-up and
      // delays nothing.
      const auto at = Clock::now();
      if (rested || (last_noise_ && at - *last_noise_ <= kRest)) rest_until_ = at + kRest;
      last_noise_ = at;
      // A folder back from a flood: is it still flooded?
      const bool probe = !rested && std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.noise > 0 && std::any_of(probation_.begin(), probation_.end(), [&](const Flooded& f) {
                 return f.path == e.path && f.until > at;
               });
      });
      if (probe) rest_until_ = at + kProbeRest;
    }
  }
  Drain(wake_fd_);
  return !stop.stop_requested();
}

std::vector<std::string> FolderWatch::FloodedFolders() const {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> out;
  for (const Flooded& f : flooded_) {
    if (f.until > now) out.push_back(f.path);
  }
  return out;
}

void FolderWatch::removeAll() {
  for (const Entry& e : entries_) ::inotify_rm_watch(inotify_fd_, e.wd);
  entries_.clear();
}

void FolderWatch::Unwatch() {
  // What came before matters no longer: the instance goes with it, unread.
  entries_.clear();
  flooded_.clear();
  probation_.clear();
  rest_until_.reset();
  CloseFd(inotify_fd_);
}

void FolderWatch::Wake() {
  if (wake_fd_ >= 0) (void)::eventfd_write(wake_fd_, 1);
}

}  // namespace discordrpc::pipe
