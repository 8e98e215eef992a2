#include "discordrpc/pipe/pipe_unix.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace discordrpc::pipe {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

constexpr std::string_view kSocketPrefix = "discord-ipc-";
constexpr const char* kSnapFolder = "snap.discord";

// The names a folder of the search is read for: the sockets and the folders
// the search goes down into.
bool UsedName(std::string_view name) {
  return name.starts_with(kSocketPrefix) || name == kSnapFolder || name == "app" ||
         name == ".flatpak" || name == "xdg-run";
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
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

std::string JoinClean(std::string_view dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).append(1, '/').append(name);
  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // A relative path keeps leading "..".
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(part);
  }
  if (out.empty()) out.push_back(rooted ? '/' : '.');
  return out;
}

std::string PrimarySocketPath() { return JoinClean(SocketDir(), "discord-ipc-0"); }

std::string ChooseSocketPath() { return SocketFinder().Candidates().front(); }

SearchRoots SearchRoots::FromEnvironment() {
  SearchRoots r;
  r.runtime_dir = EnvOrEmpty("XDG_RUNTIME_DIR");
  r.tmpdir = EnvOrEmpty("TMPDIR");
  return r;
}

common::Result<common::UnixSocket> Dial(const std::string& path) {
  return common::UnixSocket::Connect(path, kConnectTimeout);
}

SearchRoots SocketFinder::roots() const {
  return fixed_roots_ ? *fixed_roots_ : SearchRoots::FromEnvironment();
}

const SocketFinder::Listing& SocketFinder::list(const std::string& folder, bool all_names) {
  Listing& l = listings_[folder];
  if (l.checked == look_) return l;
  l.checked = look_;
  struct stat st;
  const int rc = ::stat(folder.c_str(), &st);
  if (rc != 0 || !S_ISDIR(st.st_mode)) {
    // A folder we may not examine may still hold what we look for: its
    // names are then asked for one by one.
    l.exists = rc != 0 && errno != ENOENT && errno != ENOTDIR;
    l.known = false;
    l.settled = false;
    l.names.clear();
    return l;
  }
  if (l.exists && l.known && l.settled && l.dev == st.st_dev && l.ino == st.st_ino &&
      l.mtime.tv_sec == st.st_mtim.tv_sec && l.mtime.tv_nsec == st.st_mtim.tv_nsec) {
    return l;
  }
  l.exists = true;
  l.dev = st.st_dev;
  l.ino = st.st_ino;
  l.mtime = st.st_mtim;
  l.names.clear();
  DIR* d = ::opendir(folder.c_str());
  l.known = d != nullptr;
  if (d != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (all_names || UsedName(name)) l.names.emplace_back(name);
    }
    ::closedir(d);
  }
  // Time stamps move in ticks: a change within the tick of the one we saw
  // would leave the time stamp as it is. Trust the listing later only when
  // the folder had been still for a while before we read it.
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  constexpr int64_t kStill = 200'000'000;  // ns; a tick is 10 ms at most
  const int64_t age = (static_cast<int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
                      (now.tv_nsec - st.st_mtim.tv_nsec);
  l.settled = l.known && age > kStill;
  return l;
}

bool SocketFinder::mayExist(const Place& place) {
  if (!place.parent.empty()) {
    const Listing& p = list(place.parent, false);
    if (!p.exists) return false;
    if (p.known && !Contains(p.names, place.leaf)) return false;
  }
  const Listing& l = list(place.folder, false);
  if (!l.exists) return false;
  return !l.known || Contains(l.names, place.name);
}

void SocketFinder::addFolderGroup(std::vector<Place>& out, const std::string& folder,
                                  bool with_first_choice) {
  auto at = [&](int n) {
    return Place{folder, SocketName(n), JoinClean(folder, SocketName(n)), "", "", false};
  };
  const std::string snap_folder = JoinClean(folder, kSnapFolder);
  const Place snap{snap_folder, SocketName(0), JoinClean(snap_folder, SocketName(0)), folder, kSnapFolder,
                   false};
  bool primary_first = true;
  if (with_first_choice) {
    // The first choice as ever: discord-ipc-0 unless stat says nothing is
    // there (ENOENT: only a missing entry, not one we may not examine nor a
    // folder that is not one), else the Snap path. A listing of the folder
    // that shows no such name answers for stat without asking.
    const Place primary = at(0);
    const Listing& l = list(folder, false);
    const bool listed_absent = l.exists && l.known && !Contains(l.names, primary.name);
    struct stat st;
    primary_first = !listed_absent && !(::stat(primary.path.c_str(), &st) != 0 && errno == ENOENT);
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
  for (const char* base : {"app", ".flatpak"}) {
    const Listing& top = list(runtime_dir, false);
    if (!top.exists || (top.known && !Contains(top.names, base))) continue;
    const std::string ids_folder = JoinClean(runtime_dir, base);
    std::vector<std::string> ids = list(ids_folder, true).names;
    std::sort(ids.begin(), ids.end());
    const bool flatpak = std::string_view(base) == ".flatpak";
    for (const std::string& id : ids) {
      const std::string id_folder = JoinClean(ids_folder, id);
      const std::string folder = flatpak ? JoinClean(id_folder, "xdg-run") : id_folder;
      for (int n = 0; n <= 9; ++n) {
        out.push_back(Place{folder, SocketName(n), JoinClean(folder, SocketName(n)),
                            flatpak ? id_folder : "", flatpak ? "xdg-run" : "", false});
      }
    }
  }
}

void SocketFinder::begin() {
  ++look_;
  const SearchRoots r = roots();
  if (last_roots_ == r) return;
  listings_.clear();
  last_roots_ = r;
  folders_.clear();
  folders_.push_back(CleanFolder(!r.runtime_dir.empty() ? r.runtime_dir
                                 : !r.tmpdir.empty()     ? r.tmpdir
                                                         : r.tmp));
  for (const std::string& other : {r.tmpdir, r.tmp}) {
    if (other.empty()) continue;
    const std::string folder = CleanFolder(other);
    if (!Contains(folders_, folder)) folders_.push_back(folder);
  }
  quiet_first_choice_ = JoinClean(folders_[0], std::string(kSnapFolder) + "/" + SocketName(0));
}

bool SocketFinder::quiet() {
  for (const std::string& folder : folders_) {
    const Listing& l = list(folder, false);
    if (l.exists && (!l.known || !l.names.empty())) return false;
  }
  return true;
}

std::vector<SocketFinder::Place> SocketFinder::places() {
  std::vector<Place> out;
  addFolderGroup(out, folders_[0], /*with_first_choice=*/true);
  if (!last_roots_->runtime_dir.empty()) addIdFolders(out, folders_[0]);
  for (size_t i = 1; i < folders_.size(); ++i) addFolderGroup(out, folders_[i], /*with_first_choice=*/false);
  return out;
}

std::vector<std::string> SocketFinder::Candidates() {
  begin();
  std::vector<std::string> out;
  for (const Place& p : places()) out.push_back(p.path);
  return out;
}

std::vector<FoundSocket> SocketFinder::Look() {
  begin();
  std::vector<FoundSocket> found;
  if (quiet()) {
    // The common case while the chat application is closed: the folders
    // hold none of the names, and have not changed since they were read.
    first_choice_ = quiet_first_choice_;
    first_choice_errno_ = ENOENT;
    return found;
  }
  const uid_t me = ::geteuid();
  for (const Place& p : places()) {
    const bool there = mayExist(p);
    struct stat st;
    const bool stat_ok = there && ::stat(p.path.c_str(), &st) == 0;
    const int err = there ? (stat_ok ? 0 : errno) : ENOENT;
    if (p.first_choice) {
      first_choice_ = p.path;
      first_choice_errno_ = err;
    }
    if (!stat_ok || !S_ISSOCK(st.st_mode)) continue;
    if (!p.first_choice && st.st_uid != me) continue;
    found.push_back(FoundSocket{p.path, st.st_dev, st.st_ino,
                                static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec});
  }
  return found;
}

common::Result<PipeConnection> SocketFinder::Connect(const Dialer& dial) {
  const std::vector<FoundSocket> found = Look();
  std::optional<common::Error> first_error;
  for (const FoundSocket& f : found) {
    auto socket = dial(f.path);
    if (socket) return PipeConnection{std::move(*socket), f.path};
    if (f.path == first_choice_ && !first_error) first_error = socket.error();
  }
  if (first_error) return *first_error;
  const std::string context = "dial unix " + first_choice_;
  if (first_choice_errno_ != 0) return common::Error::System(context + ": stat", first_choice_errno_);
  return common::Error::Message(context + ": not a socket");
}

std::vector<std::string> SocketFinder::Folders() {
  begin();
  const std::vector<Place> all = places();
  const SearchRoots r = roots();
  std::vector<std::string> tops;
  for (const std::string& top : {r.runtime_dir, r.tmpdir, r.tmp}) {
    if (!top.empty()) tops.push_back(CleanFolder(top));
  }
  std::vector<std::string> out;
  for (const Place& p : all) {
    // The place's folder and those above it, up to the root it is under.
    std::vector<std::string> chain;
    for (std::string f = p.folder; !f.empty();) {
      chain.push_back(f);
      if (Contains(tops, f) || f == "/") break;
      f = JoinClean(f, "..");
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!Contains(out, *it) && list(*it, false).exists) out.push_back(*it);
    }
  }
  return out;
}

std::vector<std::string> SocketFinder::WatchFolders() {
  std::vector<std::string> out;
  const SearchRoots r = roots();
  for (const std::string& top : {r.runtime_dir, r.tmpdir, r.tmp}) {
    if (!top.empty() && !Contains(out, CleanFolder(top))) out.push_back(CleanFolder(top));
  }
  if (!r.runtime_dir.empty()) {
    // The sandboxes' id folders appear in these, also while they hold none
    // yet (and so no place of the search is below them).
    for (const char* base : {"app", ".flatpak"}) {
      std::string f = JoinClean(CleanFolder(r.runtime_dir), base);
      if (!Contains(out, f)) out.push_back(std::move(f));
    }
  }
  for (std::string& f : Folders()) {
    if (!Contains(out, f)) out.push_back(std::move(f));
  }
  return out;
}

common::Result<common::UnixSocket> GetPipeSocket() {
  SocketFinder finder;
  auto c = finder.Connect();
  if (!c) return c.error();
  return std::move(c->socket);
}

}  // namespace discordrpc::pipe
