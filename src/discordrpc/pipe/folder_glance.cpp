#include "discordrpc/pipe/folder_glance.h"

#include <sys/stat.h>

#include <utility>

#include "discordrpc/pipe/pipe_unix.h"

namespace discordrpc::pipe {
namespace {

// A change time this close to now (in whole seconds) may still be shared
// with a change yet to come.
constexpr time_t kSettledSeconds = 2;

// GroupNames begins with discord-ipc-0 to -9, in order.
constexpr size_t kNumberedNames = 10;

const std::vector<std::string>& SharedNames() {
  static const std::vector<std::string> names = GroupNames();
  return names;
}

const std::vector<std::string>& FloodedNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = GroupNames();
    for (const char* sandbox : {"app", ".flatpak", "xdg-run"}) n.emplace_back(sandbox);
    return n;
  }();
  return names;
}

}  // namespace

bool FolderGlance::Examine(Folder& f, const timespec& now, bool all) {
  auto stamp = [](const std::string& path, bool follow) {
    struct stat st;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return Stamp{};
    return Stamp{true, st.st_mode, st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  };
  if (f.shared) {
    // Stamped before the names are examined: a name made after the stamp
    // changes it. No arithmetic on the file's time: a file system may
    // report any.
    f.folder = stamp(f.path, true);
    f.snap = stamp(f.snap_path, true);
    f.trusted = (!f.folder.exists || f.folder.ctime_sec <= now.tv_sec - kSettledSeconds) &&
                (!f.snap.exists || f.snap.ctime_sec <= now.tv_sec - kSettledSeconds);
  }
  all = all || f.names.size() != 2 * f.name_paths.size();
  f.names.resize(2 * f.name_paths.size());
  // Past the first missing numbered name, what was seen before stands.
  bool skip_numbered = false;
  bool changed = false;
  for (size_t i = 0; i < f.name_paths.size(); ++i) {
    if (i < kNumberedNames && skip_numbered) continue;
    const Stamp as_is = stamp(f.name_paths[i], false);
    const Stamp target = as_is.exists && S_ISLNK(as_is.mode) ? stamp(f.name_paths[i], true) : Stamp{};
    changed = changed || f.names[2 * i] != as_is || f.names[2 * i + 1] != target;
    f.names[2 * i] = as_is;
    f.names[2 * i + 1] = target;
    if (i < kNumberedNames && !as_is.exists && !all) skip_numbered = true;
  }
  f.clean = true;
  for (size_t i = 0; i < f.name_paths.size(); ++i) f.clean = f.clean && !f.names[2 * i].exists;
  return changed;
}

void FolderGlance::Arm(std::vector<std::string> shared, std::vector<std::string> flooded) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::vector<Folder> folders;
  for (auto* list : {&shared, &flooded}) {
    for (std::string& path : *list) {
      Folder f;
      f.path = std::move(path);
      f.shared = list == &shared;
      f.snap_path = f.path + "/snap.discord";
      for (const std::string& name : f.shared ? SharedNames() : FloodedNames()) {
        f.name_paths.push_back(f.path + "/" + name);
      }
      (void)Examine(f, now, /*all=*/true);
      folders.push_back(std::move(f));
    }
  }
  common::MutexLock lock(mu_);
  armed_ = true;
  folders_ = std::move(folders);
  count_ = 0;
}

void FolderGlance::Disarm() {
  common::MutexLock lock(mu_);
  armed_ = false;
  folders_.clear();
}

bool FolderGlance::Glance() {
  common::MutexLock lock(mu_);
  if (!armed_) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const bool full = ++count_ % kFullEvery == 0;
  bool changed = false;
  for (Folder& f : folders_) {
    if (f.shared && !full && f.trusted && f.clean) {
      auto same = [](const std::string& path, const Stamp& was) {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return !was.exists;
        return was == Stamp{true, st.st_mode, st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
      };
      // A snap.discord that was missing cannot have been made since without
      // changing the folder itself: then it is not looked at.
      if (same(f.path, f.folder) && (!f.snap.exists || same(f.snap_path, f.snap))) continue;
    }
    if (Examine(f, now, full)) changed = true;
  }
  return changed;
}

}  // namespace discordrpc::pipe
