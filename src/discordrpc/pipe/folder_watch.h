#ifndef MPV_PRESENCE_DISCORDRPC_PIPE_FOLDER_WATCH_H_
#define MPV_PRESENCE_DISCORDRPC_PIPE_FOLDER_WATCH_H_

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace discordrpc::pipe {

// Sleeps until something changes in a set of folders, with the kernel's
// file-system notifications (inotify), so that waiting for the chat
// application's socket to appear costs no wake-ups at all.
//
// Each watched folder is watched for names that appear in it (created,
// moved or linked in) and for its own removal; a folder that is not there
// yet is stood in for by its nearest parent that is, watched for names that
// appear, so that the folder's creation (a sandbox's folder made after we
// started, our own folder made again after it was removed) counts as a
// change too. Names that go away count too when asked for (a socket that a
// chat application removes). A change is only a reason to look again: it
// may concern a name that does not matter.
//
// Watch and Wait are called from one thread at a time; Wake from any.
class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches `folders` (absolute paths) from now on, in place of what was
  // watched before; changes before this call are forgotten, so a caller
  // calls it before it looks at the folders. Fails when the system gives
  // no notifications (the caller then looks at intervals instead).
  // `removals`: names that go away are changes too.
  common::Status Watch(const std::vector<std::string>& folders, bool removals = false);

  // Blocks until a change since Watch, a Wake, `stop`, or `until` when
  // given. Returns false on stop.
  bool Wait(std::stop_token stop,
            std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

  // Stops watching, until the next Watch.
  void Unwatch();

  // Makes the current or next Wait return.
  void Wake();

 private:
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace discordrpc::pipe

#endif  // MPV_PRESENCE_DISCORDRPC_PIPE_FOLDER_WATCH_H_
