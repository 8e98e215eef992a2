#ifndef MPV_PRESENCE_DISCORDRPC_PIPE_PIPE_UNIX_H_
#define MPV_PRESENCE_DISCORDRPC_PIPE_PIPE_UNIX_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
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

// The socket the chat application listens on: SocketDir()/discord-ipc-0.
std::string PrimarySocketPath();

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
  // Kept as the system gives it (no arithmetic: a file system may report
  // any time at all).
  time_t ctime_sec = 0;
  long ctime_nsec = 0;
  bool operator==(const FoundSocket&) const = default;
};

// A folder to watch for the search (SocketFinder::WatchFolders), and which
// of the names that appear in it matter: every name (the sandboxes' id
// folders appear in app/ and .flatpak/), or only those the search uses.
struct WatchedFolder {
  std::string path;
  bool all_names = false;
  bool operator==(const WatchedFolder&) const = default;
};

// The names of the places of a folder that is no sandbox's: discord-ipc-0
// ... 9 and snap.discord/discord-ipc-0, relative to the folder.
std::vector<std::string> GroupNames();

// Whether `name` is one the search uses in a folder it reads: a socket
// (discord-ipc-0 to -9) or a folder it goes down into (snap.discord, app,
// .flatpak, xdg-run).
bool UsedName(std::string_view name);

// A connection made by SocketFinder::Connect: the socket, the path it was
// made to, and what the look that found it found (every socket there, in
// search order).
struct PipeConnection {
  common::UnixSocket socket;
  std::string path;
  std::vector<FoundSocket> found;
};

// Connects to a socket path; the default is common::UnixSocket::Connect
// with kConnectTimeout. Tests pass their own to see or delay each connect.
using Dialer = std::function<common::Result<common::UnixSocket>(const std::string& path)>;
common::Result<common::UnixSocket> Dial(const std::string& path);

// Finds the chat application's socket without creating a socket for a path
// that does not exist. The places, in the order they are tried:
//
//  1. the first choice: <first>/discord-ipc-0, or, when nothing exists
//     there (stat fails with ENOENT), <first>/snap.discord/discord-ipc-0,
//     where <first> is SocketDir();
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
// Cost: a look asks for the status of each place whose folder exists (a
// folder that cannot be examined counts as existing) and reads the names of
// app/ and .flatpak/ only, the few folders where the names are not known
// beforehand; a folder crowded with other files (TMPDIR, /tmp) costs no
// more than an empty one. A caller that watches the folders for changes
// (WatchFolders) looks only when something there changed.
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

  // The folders whose names decide the search, in search order: those that
  // exist now.
  std::vector<std::string> Folders();

  // The folders to watch so that every change that matters to the first
  // folder's places is seen: the first folder and, when it is the runtime
  // folder, the sandboxes' app/ and .flatpak/, there or not (a watcher
  // stands a parent in for one that is not), then the folders of Folders()
  // at or below the first folder. The folders that exist are examined when
  // this is called: a caller that watches them, then calls this again and
  // gets no folder it does not watch yet, has missed no folder made in
  // between.
  std::vector<WatchedFolder> WatchFolders();

  // The folders searched past the first (TMPDIR, then /tmp, when they
  // differ from it), in search order, there or not. Their places are only
  // discord-ipc-0 ... 9 and snap.discord/discord-ipc-0 (GroupNames); a
  // chat application uses them only when it has no runtime folder, and they
  // are shared with every other program, so a caller looks at them now and
  // then rather than watching them.
  std::vector<std::string> GlanceFolders();

 private:
  // One place: `name` in `folder`.
  struct Place {
    std::string folder;
    std::string path;
    bool first_choice = false;
  };

  SearchRoots roots() const;
  // Sets folders_ and the roots from the environment or fixed_roots_.
  void begin();
  std::vector<Place> places();
  void addFolderGroup(std::vector<Place>& out, const std::string& folder, bool with_first_choice);
  void addIdFolders(std::vector<Place>& out, const std::string& runtime_dir);

  std::optional<SearchRoots> fixed_roots_;
  SearchRoots roots_;
  // The top folders in search order (the first folder, then TMPDIR and
  // /tmp when they differ).
  std::vector<std::string> folders_;
  // The first choice of the last Look and why it was not found: an errno
  // value, or 0 when it exists but is not a socket (or it was found).
  std::string first_choice_;
  int first_choice_errno_ = 0;
};

}  // namespace discordrpc::pipe

#endif  // MPV_PRESENCE_DISCORDRPC_PIPE_PIPE_UNIX_H_
