#include "discordrpc/pipe/pipe_unix.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/path.h"

namespace discordrpc::pipe {
namespace {

using common::JoinClean;

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

constexpr std::string_view kSocketPrefix = "discord-ipc-";
constexpr const char* kSnapFolder = "snap.discord";

// Whether `folder` may hold a place: it is a folder, or it cannot be
// examined (it may still be one we may search).
bool FolderMayExist(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  return errno != ENOENT && errno != ENOTDIR;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The folders below the runtime folder whose names are sandboxes' ids.
constexpr const char* kIdFolders[] = {"app", ".flatpak"};

// Whether `folder` is `top` or below it.
bool AtOrBelow(const std::string& folder, const std::string& top) {
  return folder == top || (folder.starts_with(top) && folder.size() > top.size() &&
                           (folder[top.size()] == '/' || top == "/"));
}

std::string SocketName(int n) { return std::string(kSocketPrefix) + std::to_string(n); }

// A folder path in its cleaned form, so that two spellings compare equal.
std::string CleanFolder(std::string_view dir) { return JoinClean(dir, "."); }

}  // namespace

std::string SocketDir() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    std::string v = EnvOrEmpty(name);
    if (!v.empty()) return v;
  }
  return "/tmp";
}

std::string PrimarySocketPath() { return JoinClean(SocketDir(), "discord-ipc-0"); }

SearchRoots SearchRoots::FromEnvironment() {
  SearchRoots r;
  r.runtime_dir = EnvOrEmpty("XDG_RUNTIME_DIR");
  r.tmpdir = EnvOrEmpty("TMPDIR");
  return r;
}

bool UsedName(std::string_view name) {
  const bool socket = name.size() == kSocketPrefix.size() + 1 && name.starts_with(kSocketPrefix) &&
                      name.back() >= '0' && name.back() <= '9';
  return socket || name == kSnapFolder || name == "app" || name == ".flatpak" || name == "xdg-run";
}

common::Result<common::UnixSocket> Dial(const std::string& path) {
  return common::UnixSocket::Connect(path, kConnectTimeout);
}

SearchRoots SocketFinder::roots() const {
  return fixed_roots_ ? *fixed_roots_ : SearchRoots::FromEnvironment();
}

void SocketFinder::begin() {
  const SearchRoots r = roots();
  if (!folders_.empty() && roots_ == r) return;
  roots_ = r;
  folders_.clear();
  folders_.push_back(CleanFolder(!r.runtime_dir.empty() ? r.runtime_dir
                                 : !r.tmpdir.empty()     ? r.tmpdir
                                                         : r.tmp));
  for (const std::string& other : {r.tmpdir, r.tmp}) {
    if (other.empty()) continue;
    const std::string folder = CleanFolder(other);
    if (!Contains(folders_, folder)) folders_.push_back(folder);
  }
}

void SocketFinder::addFolderGroup(std::vector<Place>& out, const std::string& folder,
                                  bool with_first_choice) {
  auto at = [&](int n) { return Place{folder, JoinClean(folder, SocketName(n)), false}; };
  const std::string snap_folder = JoinClean(folder, kSnapFolder);
  const Place snap{snap_folder, JoinClean(snap_folder, SocketName(0)), false};
  bool primary_first = true;
  if (with_first_choice) {
    // The first choice as ever: discord-ipc-0 unless stat says nothing is
    // there (ENOENT: only a missing entry, not one we may not examine nor a
    // folder that is not one), else the Snap path.
    const Place primary = at(0);
    struct stat st;
    primary_first = !(::stat(primary.path.c_str(), &st) != 0 && errno == ENOENT);
    Place first = primary_first ? primary : snap;
    first.first_choice = true;
    out.push_back(std::move(first));
  } else {
    out.push_back(at(0));
  }
  for (int n = 1; n <= 9; ++n) out.push_back(at(n));
  if (primary_first) out.push_back(snap);
}

void SocketFinder::addIdFolders(std::vector<Place>& out, const std::string& runtime_dir) {
  for (const char* base : kIdFolders) {
    const std::string ids_folder = JoinClean(runtime_dir, base);
    std::vector<std::string> ids;
    if (DIR* d = ::opendir(ids_folder.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") ids.emplace_back(name);
      }
      ::closedir(d);
    }
    std::sort(ids.begin(), ids.end());
    const bool flatpak = std::string_view(base) == ".flatpak";
    for (const std::string& id : ids) {
      const std::string id_folder = JoinClean(ids_folder, id);
      const std::string folder = flatpak ? JoinClean(id_folder, "xdg-run") : id_folder;
      for (int n = 0; n <= 9; ++n) out.push_back(Place{folder, JoinClean(folder, SocketName(n)), false});
    }
  }
}

std::vector<SocketFinder::Place> SocketFinder::places() {
  begin();
  std::vector<Place> out;
  addFolderGroup(out, folders_[0], /*with_first_choice=*/true);
  if (!roots_.runtime_dir.empty()) addIdFolders(out, folders_[0]);
  for (size_t i = 1; i < folders_.size(); ++i) addFolderGroup(out, folders_[i], /*with_first_choice=*/false);
  return out;
}

std::vector<std::string> SocketFinder::Candidates() {
  std::vector<std::string> out;
  for (const Place& p : places()) out.push_back(p.path);
  return out;
}

std::vector<FoundSocket> SocketFinder::Look() {
  std::vector<FoundSocket> found;
  // Whether each folder may hold a place, asked once per look: not when it
  // is missing; a folder we may not examine may still hold one.
  std::vector<std::pair<std::string, bool>> folders;
  auto may_hold = [&](const std::string& folder) {
    for (const auto& [f, may] : folders) {
      if (f == folder) return may;
    }
    const bool may = FolderMayExist(folder);
    folders.emplace_back(folder, may);
    return may;
  };
  const uid_t me = ::geteuid();
  for (const Place& p : places()) {
    const bool there = may_hold(p.folder);
    struct stat st;
    const bool stat_ok = there && ::stat(p.path.c_str(), &st) == 0;
    const int err = there ? (stat_ok ? 0 : errno) : ENOENT;
    if (p.first_choice) {
      first_choice_ = p.path;
      first_choice_errno_ = err;
    }
    if (!stat_ok || !S_ISSOCK(st.st_mode)) continue;
    if (!p.first_choice && st.st_uid != me) continue;
    found.push_back(FoundSocket{p.path, st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec});
  }
  return found;
}

common::Result<PipeConnection> SocketFinder::Connect(const Dialer& dial) {
  std::vector<FoundSocket> found = Look();
  std::optional<common::Error> first_error;
  for (const FoundSocket& f : found) {
    auto socket = dial(f.path);
    if (socket) return PipeConnection{std::move(*socket), f.path, std::move(found)};
    if (f.path == first_choice_ && !first_error) first_error = socket.error();
  }
  if (first_error) return *first_error;
  const std::string context = "dial unix " + first_choice_;
  if (first_choice_errno_ != 0) return common::Error::System(context + ": stat", first_choice_errno_);
  return common::Error::Message(context + ": not a socket");
}

std::vector<std::string> SocketFinder::Folders() {
  const std::vector<Place> all = places();
  // Those that cannot be examined too: a watch on one fails, and the
  // caller then looks at intervals.
  std::vector<std::string> tops;
  for (const std::string& top : {roots_.runtime_dir, roots_.tmpdir, roots_.tmp}) {
    if (!top.empty()) tops.push_back(CleanFolder(top));
  }
  std::vector<std::string> out;
  std::vector<std::string> missing;
  for (const Place& p : all) {
    // The place's folder and those above it, up to the root it is under.
    std::vector<std::string> chain;
    for (std::string f = p.folder; !f.empty();) {
      chain.push_back(f);
      if (Contains(tops, f) || f == "/") break;
      f = JoinClean(f, "..");
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (Contains(out, *it) || Contains(missing, *it)) continue;
      if (FolderMayExist(*it)) {
        out.push_back(*it);
      } else {
        missing.push_back(*it);
      }
    }
  }
  return out;
}

std::vector<WatchedFolder> SocketFinder::WatchFolders() {
  std::vector<WatchedFolder> out;
  auto add = [&](std::string path, bool all_names) {
    for (const WatchedFolder& w : out) {
      if (w.path == path) return;
    }
    out.push_back(WatchedFolder{std::move(path), all_names});
  };
  begin();
  const std::string first = folders_[0];
  add(first, false);
  if (!roots_.runtime_dir.empty()) {
    // The sandboxes' id folders appear in these, also while they hold none
    // yet (and so no place of the search is below them).
    for (const char* base : kIdFolders) add(JoinClean(first, base), true);
  }
  for (std::string& f : Folders()) {
    if (AtOrBelow(f, first)) add(std::move(f), false);
  }
  return out;
}

std::vector<std::string> SocketFinder::GlanceFolders() {
  begin();
  return std::vector<std::string>(folders_.begin() + 1, folders_.end());
}

std::vector<std::string> GroupNames() {
  std::vector<std::string> out;
  for (int n = 0; n <= 9; ++n) out.push_back(SocketName(n));
  out.push_back(std::string(kSnapFolder) + "/" + SocketName(0));
  return out;
}

}  // namespace discordrpc::pipe
