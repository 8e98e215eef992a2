#ifndef MPV_PRESENCE_DISCORDRPC_PIPE_PIPE_UNIX_H_
#define MPV_PRESENCE_DISCORDRPC_PIPE_PIPE_UNIX_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unix_socket.h"

namespace discordrpc::pipe {

inline constexpr std::chrono::seconds kConnectTimeout{5};

// The folder that holds the chat application's socket: XDG_RUNTIME_DIR when
// set and not empty, else TMPDIR likewise, else "/tmp".
std::string SocketDir();

// `dir` joined with `name` by one slash and cleaned lexically: doubled
// slashes, "." and ".." parts resolved, a trailing slash dropped.
std::string JoinClean(std::string_view dir, std::string_view name);

// The socket the chat application listens on: SocketDir()/discord-ipc-0.
std::string PrimarySocketPath();

// The first place to try: the primary path, or, when nothing exists there
// (stat fails with ENOENT), SocketDir()/snap.discord/discord-ipc-0. The
// first of SocketFinder's places.
std::string ChooseSocketPath();

// The folders the search starts from. Empty texts stand for unset
// variables; `tmp` is "/tmp" but for tests.
struct SearchRoots {
  std::string runtime_dir;
  std::string tmpdir;
  std::string tmp = "/tmp";

  // XDG_RUNTIME_DIR and TMPDIR as they are now.
  static SearchRoots FromEnvironment();
  bool operator==(const SearchRoots&) const = default;
};

// A socket file found by SocketFinder::Look.
struct FoundSocket {
  std::string path;
  // The file's identity: a chat application that starts again makes a new
  // one, even at the same path (where the inode number may come back, the
  // change time does not).
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FoundSocket&) const = default;
};

// A connection made by SocketFinder::Connect and the path it was made to.
struct PipeConnection {
  common::UnixSocket socket;
  std::string path;
};

// Connects to a socket path; the default is common::UnixSocket::Connect
// with kConnectTimeout. Tests pass their own to see or delay each connect.
using Dialer = std::function<common::Result<common::UnixSocket>(const std::string& path)>;
common::Result<common::UnixSocket> Dial(const std::string& path);

// Finds the chat application's socket without creating a socket for a path
// that does not exist. The places, in the order they are tried:
//
//  1. ChooseSocketPath(): the first choice, <first>/discord-ipc-0 or the
//     Snap path, where <first> is SocketDir();
//  2. <first>/discord-ipc-1 ... discord-ipc-9, then
//     <first>/snap.discord/discord-ipc-0 when that was not the first choice;
//  3. when XDG_RUNTIME_DIR is set: <it>/app/<id>/discord-ipc-<n> for every
//     <id> folder there, then <it>/.flatpak/<id>/xdg-run/discord-ipc-<n>,
//     the ids in sorted (byte) order, n from 0 to 9 within each id;
//  4. the same names as in 1 and 2 (discord-ipc-0 ... 9, then
//     snap.discord/discord-ipc-0) in TMPDIR and then /tmp, each when it is
//     set and differs from the folders before it.
//
// A place counts only when it exists (links followed) and is a socket. Past
// the first choice it must also belong to this user: TMPDIR and /tmp may be
// shared with other users, and what the bridge sends tells what is playing.
//
// Cost: an attempt asks the file system for the status of each folder it
// reads (three or four when nothing is there) and reads a folder's names
// only when the folder has changed since it was read; it stats only names
// that are there. A folder changed less than 200 ms before it was read is
// read again next time, since its time stamp may not show a change made
// within the same clock tick.
//
// Not thread-safe: one thread at a time.
class SocketFinder {
 public:
  // Takes the roots from the environment at each call.
  SocketFinder() = default;
  // Always searches from `roots`.
  explicit SocketFinder(SearchRoots roots) : fixed_roots_(std::move(roots)) {}

  // Every place in the order above, present or not; the first is the first
  // choice. The id folders are read to make it.
  std::vector<std::string> Candidates();

  // The places that hold a socket now (as defined above), in order.
  std::vector<FoundSocket> Look();

  // Connects to the first place Look finds that accepts a connection. When
  // none does, the error is the first choice's: its connect error, or
  // "dial unix <path>: stat: <reason>" / "dial unix <path>: not a socket".
  common::Result<PipeConnection> Connect(const Dialer& dial = Dial);

  // The folders whose names decide the search (for a caller that watches
  // them for changes), in search order: those that exist now.
  std::vector<std::string> Folders();

  // The folders to watch so that every change that matters to the search
  // is seen: the roots that are set and, below the runtime folder, the
  // sandboxes' app/ and .flatpak/, there or not (a watcher stands a parent
  // in for one that is not), then Folders().
  std::vector<std::string> WatchFolders();

 private:
  // What a folder held when it was read: the names that matter to the
  // search, or nothing known when it could not be read.
  struct Listing {
    // The Look that last asked for the folder's status.
    unsigned checked = 0;
    bool exists = false;
    // False when the folder exists but its names could not be read; every
    // name is then asked for one by one.
    bool known = false;
    std::vector<std::string> names;
    // The folder's status when read, and whether it may be trusted later.
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime = {};
    bool settled = false;
  };

  // One place: `name` in `folder`. `parent`, when not empty, is the folder
  // above `folder` that must list `leaf` (the folder's own name).
  struct Place {
    std::string folder;
    std::string name;
    std::string path;
    std::string parent;
    std::string leaf;
    bool first_choice = false;
  };

  SearchRoots roots() const;
  // The folder's listing, read again when it changed. `all_names`: keep
  // every name (the id folders), else only the names the search uses.
  const Listing& list(const std::string& folder, bool all_names);
  // Whether the place may exist: false when a listing shows it cannot.
  bool mayExist(const Place& place);
  // Starts a new look: each folder's status is asked for once per look.
  void begin();
  // Whether the top folders hold none of the names the search uses.
  bool quiet();
  std::vector<Place> places();
  void addFolderGroup(std::vector<Place>& out, const std::string& folder, bool with_first_choice);
  void addIdFolders(std::vector<Place>& out, const std::string& runtime_dir);

  std::optional<SearchRoots> fixed_roots_;
  std::optional<SearchRoots> last_roots_;
  std::map<std::string, Listing> listings_;
  // The top folders in search order (the first folder, then TMPDIR and
  // /tmp when they differ), and the first choice when nothing is there.
  std::vector<std::string> folders_;
  std::string quiet_first_choice_;
  unsigned look_ = 0;
  // The first choice of the last Look and why it was not found: an errno
  // value, or 0 when it exists but is not a socket (or it was found).
  std::string first_choice_;
  int first_choice_errno_ = 0;
};

// Connects with a fresh SocketFinder over the environment's roots.
common::Result<common::UnixSocket> GetPipeSocket();

}  // namespace discordrpc::pipe

#endif  // MPV_PRESENCE_DISCORDRPC_PIPE_PIPE_UNIX_H_
