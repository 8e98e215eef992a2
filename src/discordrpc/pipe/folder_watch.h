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
// of them; a flood of other names (a busy /tmp) wakes the waiting thread a
// few times a second at most, since after the first notification it pauses
// and then reads all that came at once; a folder flooded with them is looked
// at every kFloodLook for a while instead (kFloodNames).
//
// One notification instance serves for as long as the object lives; Watch
// adds and removes watches as the folders come and go, so no change is lost
// between two calls.
//
// Watch, Unwatch and Wait are called from one thread at a time; Wake from
// any.
class FolderWatch {
 public:
  // How long Wait lets notifications pile up after the first, before it
  // reads them.
  static constexpr std::chrono::milliseconds kBatchPause{250};
  // A folder with more names that do not matter than this in one batch is
  // flooded (a build in /tmp, say): reading each name costs more than
  // looking. Its watch is removed for kFloodRest, and meanwhile Wait
  // returns every kFloodLook, as if a change had come, for a look.
  static constexpr size_t kFloodNames = 100;
  static constexpr std::chrono::seconds kFloodRest{30};
  static constexpr std::chrono::milliseconds kFloodLook{750};

  explicit FolderWatch(NotificationCalls calls = SystemNotificationCalls());
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches `folders` (absolute paths) from now on, in place of what was
  // watched before. Changes already seen stay queued for Wait. Returns the
  // number of folders that were not watched before this call (a folder now
  // there that was stood in for counts): the caller examines the folders
  // again, as what was made in them before their watch began raised
  // nothing. Fails when the system gives no notifications (the caller then
  // looks at intervals instead); nothing is watched then.
  // `removals`: names that go away are changes too.
  common::Result<size_t> Watch(const std::vector<WatchedFolder>& folders, bool removals = false);

  // Blocks until a change that matters, a Wake, `stop`, or `until` when
  // given. Returns false on stop.
  bool Wait(std::stop_token stop,
            std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

  // Whether the last Wait returned only for a flooded folder's look (no
  // change came), and those folders: a look in them is enough then.
  bool FloodLook() const { return flood_look_; }
  std::vector<std::string> FloodedFolders() const;
  // Whether a flooded folder's rest is over: the next Watch watches it
  // again.
  bool RestOver() const;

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
    // Names that did not matter in the batch being read.
    size_t noise = 0;
  };
  // A folder not watched for now, and until when.
  struct Flooded {
    std::string path;
    std::chrono::steady_clock::time_point until;
  };

  // Reads every notification queued; true when one matters.
  bool readMatters();
  bool matters(int wd, uint32_t mask, std::string_view name);
  // Removes the watches of the folders flooded in the batch just read.
  void restFlooded();
  void removeAll();

  const NotificationCalls calls_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  bool removals_ = false;
  std::vector<Entry> entries_;
  std::vector<Flooded> flooded_;
  bool flood_look_ = false;
};

}  // namespace discordrpc::pipe

#endif  // MPV_PRESENCE_DISCORDRPC_PIPE_FOLDER_WATCH_H_
