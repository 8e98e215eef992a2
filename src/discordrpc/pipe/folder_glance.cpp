#include "discordrpc/pipe/folder_glance.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace discordrpc::pipe {
namespace {

// A change time this close to now (in whole seconds) may still be shared
// with a change yet to come.
constexpr time_t kSettledSeconds = 2;

bool Absent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

void FolderGlance::Arm(std::vector<std::string> groups, std::vector<std::string> trees,
                       std::vector<FoundSocket> baseline) {
  common::MutexLock lock(mu_);
  armed_ = true;
  groups_.clear();
  for (std::string& g : groups) {
    Group group;
    group.path = std::move(g);
    groups_.push_back(std::move(group));
  }
  trees_ = std::move(trees);
  baseline_ = std::move(baseline);
  count_ = 0;
}

void FolderGlance::Disarm() {
  common::MutexLock lock(mu_);
  armed_ = false;
}

bool FolderGlance::Glance(const LookIn& look_in) {
  common::MutexLock lock(mu_);
  if (!armed_) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto stamp_of = [&](const std::string& path, bool& settled) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Stamp{};
    // No arithmetic on the file's time: a file system may report any.
    settled = settled && st.st_ctim.tv_sec <= now.tv_sec - kSettledSeconds;
    return Stamp{true, st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  };
  const bool full = count_++ % kFullEvery == 0;
  std::vector<std::string> look = trees_;
  for (Group& g : groups_) {
    // Stamped before the names are looked at: a name made after the stamp
    // changes it.
    bool settled = true;
    const Stamp folder = stamp_of(g.path, settled);
    const Stamp snap = stamp_of(g.path + "/snap.discord", settled);
    if (!full && g.trusted && g.clean && folder == g.folder && snap == g.snap) continue;
    g.folder = folder;
    g.snap = snap;
    g.trusted = settled;
    g.clean = true;
    static const std::vector<std::string> names = GroupNames();
    for (const std::string& name : names) {
      if (!Absent(g.path + "/" + name)) {
        g.clean = false;
        break;
      }
    }
    if (!g.clean) look.push_back(g.path);
  }
  std::vector<FoundSocket> found;
  if (!look.empty()) found = look_in(look);
  if (found == baseline_) return false;
  baseline_ = std::move(found);
  return true;
}

}  // namespace discordrpc::pipe
