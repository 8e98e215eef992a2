#ifndef MPV_PRESENCE_DISCORDRPC_PIPE_FOLDER_GLANCE_H_
#define MPV_PRESENCE_DISCORDRPC_PIPE_FOLDER_GLANCE_H_

#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "discordrpc/pipe/pipe_unix.h"

namespace discordrpc::pipe {

// A glance, now and then, at folders that are not watched for changes (the
// shared TMPDIR and /tmp, a flooded folder), for the chat application's
// socket. Called on a beat the caller has anyway (the poll cycle), so that
// it costs no wake-up of its own.
//
// A group folder's places are its GroupNames. It is looked at only when it
// or its snap.discord changed since the glance before (each one stat): a
// name made or removed in a folder changes the folder's change time, which
// no program can set. A change time that was recent when it was taken is
// not trusted (a file system may keep it in coarse steps, so a name made in
// the same step would not show), nor a folder that holds one of the names
// at all (a link's target can change with no change to the folder); and
// every kFullEvery-th glance looks anyway. A tree folder is looked in
// whole (its places and those below it) at every glance.
//
// Thread-safe: Arm and Disarm from one thread, Glance from another.
class FolderGlance {
 public:
  using LookIn = std::function<std::vector<FoundSocket>(const std::vector<std::string>& folders)>;
  static constexpr int kFullEvery = 10;

  // Glances at `groups` and `trees` from now on; `baseline` is what a look
  // in all of them found last (in search order).
  void Arm(std::vector<std::string> groups, std::vector<std::string> trees, std::vector<FoundSocket> baseline)
      EXCLUDES(mu_);
  // No glance looks at anything until the next Arm.
  void Disarm() EXCLUDES(mu_);
  // Looks as above, with `look_in` (the search's LookIn). True when the
  // sockets found there differ from the baseline, which they then become;
  // false when nothing changed or nothing is armed.
  bool Glance(const LookIn& look_in) EXCLUDES(mu_);

 private:
  // A folder's identity and change time, or that it is missing.
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    time_t ctime_sec = 0;
    long ctime_nsec = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Group {
    std::string path;
    Stamp folder;
    Stamp snap;
    // The stamps were taken, and old enough then to be trusted.
    bool trusted = false;
    // None of the names was there at the last look.
    bool clean = false;
  };

  common::Mutex mu_;
  bool armed_ GUARDED_BY(mu_) = false;
  std::vector<Group> groups_ GUARDED_BY(mu_);
  std::vector<std::string> trees_ GUARDED_BY(mu_);
  std::vector<FoundSocket> baseline_ GUARDED_BY(mu_);
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace discordrpc::pipe

#endif  // MPV_PRESENCE_DISCORDRPC_PIPE_FOLDER_GLANCE_H_
