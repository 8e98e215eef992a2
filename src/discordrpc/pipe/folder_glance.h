#ifndef MPV_PRESENCE_DISCORDRPC_PIPE_FOLDER_GLANCE_H_
#define MPV_PRESENCE_DISCORDRPC_PIPE_FOLDER_GLANCE_H_

#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

#include "common/thread_annotations.h"

namespace discordrpc::pipe {

// A glance, now and then, at folders that are not watched for changes (the
// shared TMPDIR and /tmp, a flooded folder), for a change to the names the
// chat application's socket could have there. Called on a beat the caller
// has anyway (the poll cycle), so that it costs no wake-up of its own.
//
// Each folder's names (GroupNames, and for a flooded folder also the
// sandboxes' folders app, .flatpak and xdg-run) are examined as they are
// (a link, and what it leads to), and a glance tells whether any of them
// changed since Arm. A shared folder is examined only when it or its
// snap.discord changed since the glance before (one stat each, none for a
// snap.discord that was missing): a name made or removed in a folder
// changes the folder's change time, which no program can set. A change
// time that was recent when it was taken is not trusted (a file system may
// keep it in coarse steps, so a name made in the same step would not
// show), nor a folder that holds one of the names at all (a link's target
// can change with no change to the folder); and every kFullEvery-th glance
// examines anyway. A flooded folder changes all the time: its names are
// examined at every glance.
//
// The numbered names (discord-ipc-0 to -9) are examined in order up to the
// first that is missing, and the rest only at every kFullEvery-th glance:
// a chat application that starts takes the first of them that no live
// socket holds, which is at the latest that missing one, so a socket that
// appears is seen by the next glance; one made past a missing name by
// something else is seen within kFullEvery glances. In a shared folder that
// other programs change every second (a desktop's /tmp), that is two or
// three looks a glance instead of eleven.
//
// Thread-safe: Arm and Disarm from one thread, Glance from another.
class FolderGlance {
 public:
  static constexpr int kFullEvery = 10;

  // Examines the names in `shared` and `flooded` now; from now on Glance
  // tells a change from this. The caller looks for the socket after this
  // call, so that nothing made in between goes unseen.
  void Arm(std::vector<std::string> shared, std::vector<std::string> flooded) EXCLUDES(mu_);
  // No glance examines anything until the next Arm.
  void Disarm() EXCLUDES(mu_);
  // True when a name changed since Arm (or since the glance that said so
  // last); false when nothing changed or nothing is armed.
  bool Glance() EXCLUDES(mu_);

 private:
  // A file's identity and change time, or that it is missing.
  struct Stamp {
    bool exists = false;
    mode_t mode = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    time_t ctime_sec = 0;
    long ctime_nsec = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Folder {
    std::string path;
    // path/snap.discord, and the path of each name, made once.
    std::string snap_path;
    std::vector<std::string> name_paths;
    bool shared = false;
    Stamp folder;
    Stamp snap;
    // The folder stamps were old enough to be trusted when taken.
    bool trusted = false;
    // None of the names was there when last examined.
    bool clean = false;
    // Two for each name: the name as it is, then what it leads to when it
    // is a link (missing when it is not).
    std::vector<Stamp> names;
  };

  // Examines `f`'s names; with `all` false, the numbered names only up to
  // the first missing one, keeping what was seen of the others before.
  // True when a name examined differs from what was seen of it before.
  static bool Examine(Folder& f, const timespec& now, bool all);

  common::Mutex mu_;
  bool armed_ GUARDED_BY(mu_) = false;
  std::vector<Folder> folders_ GUARDED_BY(mu_);
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace discordrpc::pipe

#endif  // MPV_PRESENCE_DISCORDRPC_PIPE_FOLDER_GLANCE_H_
