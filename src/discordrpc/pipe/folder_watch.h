#ifndef MPV_PRESENCE_DISCORDRPC_PIPE_FOLDER_WATCH_H_
#define MPV_PRESENCE_DISCORDRPC_PIPE_FOLDER_WATCH_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "discordrpc/pipe/pipe_unix.h"

namespace discordrpc::pipe {

// The kernel calls that FolderWatch makes its notifications with; a test
// replaces them to make them fail as they do when the system's limits on
// instances or watches are reached. Each returns what the system call does
// (-1 with errno set on failure).
struct NotificationCalls {
  // inotify_init1(IN_CLOEXEC | IN_NONBLOCK).
  std::function<int()> init;
  // inotify_add_watch(fd, path, mask).
  std::function<int(int fd, const char* path, uint32_t mask)> add_watch;
};

// The system's own calls.
NotificationCalls SystemNotificationCalls();

// Sleeps until something that matters changes in a set of folders, with the
// kernel's file-system notifications (inotify), so that waiting for the chat
// application's socket to appear costs no wake-ups at all.
//
// Each watched folder is watched for names that appear in it (created,
// moved or linked in) and for its own removal; a folder that is not there
// yet is stood in for by its nearest parent that is, watched for the one
// name on the way to it, so that the folder's creation (a sandbox's folder
// made after we started, our own folder made again after it was removed)
// counts as a change too. Names that go away count too when asked for (a
// socket that a chat application removes). Only names that matter count:
// those the search uses (UsedName), or any name in a folder watched for all
// of them.
//
// Other programs' names: inotify cannot tell them apart before they are
// read, so each wakes the waiting thread. After the second wake-up within
// kRest that brought only such names, the notifications rest for kRest:
// they pile up unread and are read at once when it is over (and rest again
// if they were only such names), so a trickle of other names costs one
// wake-up per kRest, whatever its rate; a name now and then costs its own
// and delays nothing. When more than kFloodBytes
// piled up (a build in the folder), reading them would cost more than
// looking: the folder that brought most of them is flooded, not watched
// for kFloodRest (the caller looks at it otherwise: FloodedFolders), and
// the notification instance is made anew, which drops what piled up
// without reading it; Wait then returns as for a change, so that the
// caller watches again and looks once. A folder watched again after its
// rest is on probation for kProbation: other names there rest the
// notifications for kProbeRest only, so that a flood still going on is
// told from less piled up (dropping what piled up costs the more, the
// more there is), and it floods again for twice as long as before, up to
// kFloodRestMost; a long build in /tmp costs a few checks an hour.
//
// Watch, Unwatch, Wait and FloodedFolders are called from one thread at a
// time; Wake from any.
class FolderWatch {
 public:
  // How long notifications rest unread after a wake-up for names that do
  // not matter.
  static constexpr std::chrono::seconds kRest{2};
  // More than this piled up in a rest: flooded.
  static constexpr int kFloodBytes = 4096;
  // How long a flooded folder goes unwatched, the first time and at most.
  static constexpr std::chrono::seconds kFloodRest{60};
  static constexpr std::chrono::seconds kFloodRestMost{960};
  // After its rest, how long a folder is on probation, and how long its
  // other names rest the notifications meanwhile.
  static constexpr std::chrono::seconds kProbation{10};
  static constexpr std::chrono::milliseconds kProbeRest{250};

  explicit FolderWatch(NotificationCalls calls = SystemNotificationCalls());
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches `folders` (absolute paths) from now on, in place of what was
  // watched before, but for flooded folders whose rest is not over. Changes
  // already seen stay queued for Wait. Returns the number of folders that
  // were not watched before this call (a folder now there that was stood
  // in for counts): the caller examines the folders again, as what was
  // made in them before their watch began raised nothing. Fails when the
  // system gives no notifications (the caller then looks at intervals
  // instead); nothing is watched then.
  // `removals`: names that go away are changes too.
  common::Result<size_t> Watch(const std::vector<WatchedFolder>& folders, bool removals = false);

  // Blocks until a change that matters, a flood (see above), the end of a
  // flooded folder's rest, a Wake, `stop`, or `until` when given. Returns
  // false on stop.
  bool Wait(std::stop_token stop,
            std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

  // The flooded folders whose rest is not over: nothing of them is watched.
  std::vector<std::string> FloodedFolders() const;

  // Stops watching, until the next Watch.
  void Unwatch();

  // Makes the current or next Wait return.
  void Wake();

 private:
  // What a watch is for: its folder's own names, or the names on the way to
  // folders not there yet, or both.
  struct Entry {
    int wd = -1;
    std::string path;
    bool own = false;
    bool all_names = false;
    std::vector<std::string> on_the_way;
    // Names that did not matter in the notifications being read.
    size_t noise = 0;
  };
  // A folder not watched for now, and until when.
  struct Flooded {
    std::string path;
    std::chrono::steady_clock::time_point until;
    std::chrono::seconds rest;
  };
  // What reading the notifications that piled up found.
  enum class Found { kNothing, kNoise, kMatters, kFlood };

  Found readQueued();
  // Reads what is queued, up to `most` bytes when given; true when
  // something matters.
  bool readMatters(std::optional<size_t> most = std::nullopt);
  bool matters(int wd, uint32_t mask, std::string_view name);
  // The folder with the most noise in what was read is flooded; the
  // notification instance is closed, with all its watches.
  void flood();
  void removeAll();

  const NotificationCalls calls_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  bool removals_ = false;
  std::vector<Entry> entries_;
  std::vector<Flooded> flooded_;
  // Folders whose rest is over, until their probation ends (`until`), with
  // the rest they had.
  std::vector<Flooded> probation_;
  // While set, notifications rest unread until then.
  std::optional<std::chrono::steady_clock::time_point> rest_until_;
  // When notifications last brought only other names.
  std::optional<std::chrono::steady_clock::time_point> last_noise_;
};

}  // namespace discordrpc::pipe

#endif  // MPV_PRESENCE_DISCORDRPC_PIPE_FOLDER_WATCH_H_
