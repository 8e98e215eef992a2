/*
 * Checks how the search for the chat application's socket picks a path, against real files and
 * sockets in temporary folders. The first tests point XDG_RUNTIME_DIR and TMPDIR at such a folder
 * and look at the first choice and its errors. The later ones build a World, which lays out
 * sockets, files and links and hands the finder its search roots directly, so the environment and
 * the real /tmp play no part. World also notes each path dialed, so a test can check the attempts
 * as well as the outcome. Listeners must stay open while the finder runs, or their sockets would
 * refuse connections.
 */
#include "discordrpc/pipe/pipe_unix.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace discordrpc::pipe {
namespace {

using testing_support::ScopedEnv;

enum class Entry { kNone, kSocket, kFile, kDirectory, kDanglingLink };

// The first choice of a search over the environment's folders, as the
// search names it: the path it connected to, else the path its error names
// ("dial unix <path>: <reason>").
std::string FirstChoice() {
  SocketFinder finder;
  auto c = finder.Connect();
  if (c) return c->path;
  const std::string text = c.error().text();
  // In "dial unix /a/b: not a socket" the prefix is 10 characters and the first ": " is at 14, so
  // the path is the 4 characters between them. This relies on the path itself holding no ": ".
  const std::string prefix = "dial unix ";
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  return text.substr(prefix.size(), text.find(": ") - prefix.size());
}

TEST(FirstChoiceTest, PicksTheFolderAndTheCandidate) {
  struct Case {
    const char* name;
    // "<tmp>" in the variables stands for the test's folder.
    std::optional<std::string> xdg, tmpdir;
    Entry entry;  // What is at <tmp>/discord-ipc-0.
    std::string want;
  };
  // Only a first candidate that is missing sends the choice on to the snap folder. Something of
  // the wrong kind keeps the first candidate, and so does a runtime folder that is really a file,
  // since looking below it fails with ENOTDIR and not ENOENT. An empty XDG_RUNTIME_DIR counts as
  // unset.
  const std::vector<Case> cases = {
      {"XDG_RUNTIME_DIR with the socket", "<tmp>", std::nullopt, Entry::kSocket,
       "<tmp>/discord-ipc-0"},
      {"nothing there: the snap folder", "<tmp>", "/nowhere", Entry::kNone,
       "<tmp>/snap.discord/discord-ipc-0"},
      {"a plain file keeps the first candidate", "<tmp>", std::nullopt, Entry::kFile,
       "<tmp>/discord-ipc-0"},
      {"a folder keeps the first candidate", "<tmp>", std::nullopt, Entry::kDirectory,
       "<tmp>/discord-ipc-0"},
      {"a dangling link is followed and counts as missing", "<tmp>", std::nullopt,
       Entry::kDanglingLink, "<tmp>/snap.discord/discord-ipc-0"},
      {"empty XDG_RUNTIME_DIR falls back to TMPDIR", "", "<tmp>", Entry::kSocket,
       "<tmp>/discord-ipc-0"},
      {"unset XDG_RUNTIME_DIR falls back to TMPDIR", std::nullopt, "<tmp>/", Entry::kSocket,
       "<tmp>/discord-ipc-0"},
      {"the folder is cleaned", "<tmp>//./x/../", std::nullopt, Entry::kSocket,
       "<tmp>/discord-ipc-0"},
      {"a runtime \"folder\" that is a file keeps the first candidate (not ENOENT)", "<tmp>/f",
       std::nullopt, Entry::kNone, "<tmp>/f/discord-ipc-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    // A variable without a value stays without one, so a row can tell an unset variable from an
    // empty one. Only the first "<tmp>" is replaced, and 5 is its length.
    const auto fill = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
      if (!v) return v;
      std::string s = *v;
      if (auto at = s.find("<tmp>"); at != std::string::npos) s.replace(at, 5, dir.path());
      return s;
    };
    // The folder "x" and the file "f" are made for each row, though just two rows name them: "x"
    // for the path that needs cleaning, "f" for the runtime folder that is a file.
    ASSERT_EQ(::mkdir(dir.File("x").c_str(), 0700), 0);
    std::ofstream(dir.File("f")) << "a file";
    const std::string first = dir.File("discord-ipc-0");
    // Declared outside the switch so that the socket is still listening when FirstChoice runs;
    // inside the case it would be closed at the break.
    std::optional<common::UnixListener> listener;
    switch (c.entry) {
      case Entry::kNone: break;
      case Entry::kSocket: {
        auto l = common::UnixListener::Listen(first);
        ASSERT_TRUE(l.ok()) << l.error().text();
        listener = std::move(*l);
        break;
      }
      case Entry::kFile: std::ofstream(first) << "not a socket"; break;
      case Entry::kDirectory: ASSERT_EQ(::mkdir(first.c_str(), 0700), 0); break;
      case Entry::kDanglingLink: ASSERT_EQ(::symlink("missing", first.c_str()), 0); break;
    }
    ScopedEnv xdg("XDG_RUNTIME_DIR", fill(c.xdg));
    ScopedEnv tmpdir("TMPDIR", fill(c.tmpdir));
    // The wanted path goes through the same replacement as the variables, so both sides name this
    // row's folder.
    EXPECT_EQ(FirstChoice(), *fill(c.want));
  }
}

// Empty and unset are both tried here, one for each variable. Only the computed names are
// compared, and nothing is connected.
TEST(FirstChoiceTest, DefaultsToTmp) {
  ScopedEnv xdg("XDG_RUNTIME_DIR", "");
  ScopedEnv tmpdir("TMPDIR", std::nullopt);
  EXPECT_EQ(SocketDir(), "/tmp");
  EXPECT_EQ(PrimarySocketPath(), "/tmp/discord-ipc-0");
}

TEST(ConnectTest, ConnectsToTheListeningSocket) {
  testing_support::TempDir dir;
  auto l = common::UnixListener::Listen(dir.File("discord-ipc-0"));
  ASSERT_TRUE(l.ok()) << l.error().text();
  ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path());
  auto socket = SocketFinder().Connect();
  ASSERT_TRUE(socket.ok()) << socket.error().text();
  // On a Unix stream socket a connection completes once it is in the listener's queue, so one
  // thread can connect first and accept afterwards. Accepting shows that the connection reached
  // this listener.
  auto peer = l->Accept();
  ASSERT_TRUE(peer.ok()) << peer.error().text();
}

// With both of the first folder's candidates missing, the error names the snap path, the last one
// the first choice came to, and not discord-ipc-0.
TEST(ConnectTest, TheSnapCandidatesFailureIsReturned) {
  testing_support::TempDir dir;
  ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path());
  auto socket = SocketFinder().Connect();
  ASSERT_FALSE(socket.ok());
  // Nothing is there, so no socket was made to find that out.
  EXPECT_EQ(socket.error().text(), "dial unix " + dir.path() +
                                       "/snap.discord/discord-ipc-0: stat: No such file or directory");
}

// The error names the plain file itself. Had the search reported the snap path instead, the user
// would not learn what is in the way.
TEST(ConnectTest, ANonSocketAtTheFirstCandidateIsRefused) {
  testing_support::TempDir dir;
  std::ofstream(dir.File("discord-ipc-0")) << "x";
  ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path());
  auto socket = SocketFinder().Connect();
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error().text(), "dial unix " + dir.path() + "/discord-ipc-0: not a socket");
}

TEST(ConnectTest, APathTooLongIsAnErrorNotATruncation) {
  testing_support::TempDir dir;
  // A socket file at a path longer than a socket address holds: made at a
  // short path, then moved there.
  const std::string deep = dir.path() + "/" + std::string(120, 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  auto l = common::UnixListener::Listen(dir.File("s"));
  ASSERT_TRUE(l.ok()) << l.error().text();
  // A rename keeps the file a socket, so the search gets past the check of its kind and reaches
  // the one on length.
  ASSERT_EQ(::rename(dir.File("s").c_str(), (deep + "/discord-ipc-0").c_str()), 0);
  ScopedEnv xdg("XDG_RUNTIME_DIR", deep);
  auto socket = SocketFinder().Connect();
  ASSERT_FALSE(socket.ok());
  EXPECT_NE(socket.error().text().find("socket path too long"), std::string::npos)
      << socket.error().text();
}

// ---------------------------------------------------------------------------
// The search: a runtime folder, a TMPDIR and a stand-in for /tmp, each a
// folder of its own, filled with what a row lists.

enum class Kind {
  kListening,  // a socket that accepts
  kStale,      // a socket file nobody listens on (a chat application that crashed)
  kFile,       // a plain file
  kFolder,     // a folder
  kDangling,   // a link to nothing
  kLink,       // a link to a listening socket elsewhere
  kOthers,     // a socket that accepts, owned by another user (needs root)
};

// One thing to put on disk before a search. The tag at the start of the path is replaced by
// World::Fill.
struct Layout {
  std::string path;  // "<run>/...", "<tmpdir>/..." or "<tmp>/..."
  Kind kind;
};

// The user that owns kOthers sockets: "nobody" on Debian.
constexpr uid_t kOtherUser = 65534;

// A set of folders for one search, with what is in them. Make fills them, Roots describes them to
// a SocketFinder, and Connect runs the finder while noting what it dials.
class World {
 public:
  World() {
    // "elsewhere" is not among the search roots. It holds the targets of links, so such a socket
    // can be found only through its link.
    for (const char* f : {"run", "tmpdir", "tmp", "elsewhere"}) {
      EXPECT_EQ(::mkdir(top_.File(f).c_str(), 0700), 0);
    }
  }

  std::string Fill(std::string s) const {
    for (const char* root : {"run", "tmpdir", "tmp"}) {
      // The closing bracket is part of the tag, so "<tmp>" does not match inside "<tmpdir>". A
      // path without a tag comes back unchanged, which Make relies on when it passes itself a
      // link's real target.
      const std::string tag = std::string("<") + root + ">";
      if (auto at = s.find(tag); at != std::string::npos) s.replace(at, tag.size(), top_.File(root));
    }
    return s;
  }

  // An ASSERT that fails here leaves only this call: the failure is recorded, but the test that
  // called Make goes on.
  void Make(const Layout& e) {
    const std::string path = Fill(e.path);
    // Missing parents are made first, so "<run>/app/a/x" also creates app and a. Some tests add a
    // file "x" only to have its folder.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    switch (e.kind) {
      case Kind::kListening: {
        auto l = common::UnixListener::Listen(path);
        ASSERT_TRUE(l.ok()) << l.error().text();
        // Kept for as long as the World lives, since a listener destroyed here would leave nothing
        // to accept.
        listeners_.push_back(std::make_unique<common::UnixListener>(std::move(*l)));
        break;
      }
      case Kind::kStale: {
        // Bound, then closed without removing the file.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The zeroed address ends the copied path with a null byte. The strict comparison below
        // leaves room for it.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof(addr.sun_path));
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
        ::close(fd);
        break;
      }
      case Kind::kOthers:
        // Made as an ordinary listening socket first, then given away, so ownership is all that
        // sets it apart from kListening.
        Make({e.path, Kind::kListening});
        ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
        break;
      case Kind::kFile: std::ofstream(path) << "not a socket"; break;
      case Kind::kFolder: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
      case Kind::kDangling: ASSERT_EQ(::symlink(top_.File("elsewhere/missing").c_str(), path.c_str()), 0); break;
      case Kind::kLink: {
        // The number of listeners so far gives the target its name. Making the target adds a
        // listener, so a first link made in an empty World points to s0 and a second to s1.
        const std::string target = top_.File("elsewhere/s" + std::to_string(listeners_.size()));
        Make({target, Kind::kListening});
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        break;
      }
    }
  }

  // An empty root stands for an unset variable. The third root is the World's own folder in place
  // of /tmp, so sockets on the machine running the tests are not found.
  SearchRoots Roots(bool xdg = true, bool tmpdir = true) const {
    return SearchRoots{xdg ? top_.File("run") : "", tmpdir ? top_.File("tmpdir") : "", top_.File("tmp")};
  }

  // Connects as the bridge would, noting every path it dials.
  common::Result<PipeConnection> Connect(SocketFinder& finder) {
    // Each search starts a new list, so dialed() describes the latest Connect only.
    dialed_.clear();
    return finder.Connect([this](const std::string& path) {
      // Noted before the attempt, so paths that refuse the connection are in the list too.
      dialed_.push_back(path);
      return Dial(path);
    });
  }

  const std::vector<std::string>& dialed() const { return dialed_; }
  // Can be changed by the caller, so a test can close the listeners as a chat application that
  // exits would.
  std::vector<std::unique_ptr<common::UnixListener>>& listeners() { return listeners_; }

 private:
  // Declared first and so destroyed last, after the listeners whose sockets lie inside it.
  testing_support::TempDir top_;
  std::vector<std::unique_ptr<common::UnixListener>> listeners_;
  std::vector<std::string> dialed_;
};

TEST(SearchTest, ChoosesTheFirstPlaceThatAcceptsAndDialsOnlySockets) {
  struct Row {
    const char* name;
    std::vector<Layout> layout;
    std::string want;  // "" when nothing accepts
    // The exact paths dialed, in order. A path that is looked at but is not a socket must not
    // appear.
    std::vector<std::string> dialed;
    bool xdg = true;
    bool tmpdir = true;
  };
  // A dial that fails does not end the search. With discord-ipc-0 stale and discord-ipc-3
  // listening, 0 is dialed and refused, 1 and 2 do not exist and are not dialed, and 3 is chosen.
  // When TMPDIR is itself the first folder, its stale socket is dialed once, not again when the
  // search comes to the other folders.
  const std::vector<Row> rows = {
      // The first choice, as ever.
      {"the socket in the runtime folder", {{"<run>/discord-ipc-0", Kind::kListening}},
       "<run>/discord-ipc-0", {"<run>/discord-ipc-0"}},
      {"nothing there: the snap socket", {{"<run>/snap.discord/discord-ipc-0", Kind::kListening}},
       "<run>/snap.discord/discord-ipc-0", {"<run>/snap.discord/discord-ipc-0"}},
      {"a dangling link counts as missing",
       {{"<run>/discord-ipc-0", Kind::kDangling}, {"<run>/snap.discord/discord-ipc-0", Kind::kListening}},
       "<run>/snap.discord/discord-ipc-0", {"<run>/snap.discord/discord-ipc-0"}},
      {"a link to a socket is followed", {{"<run>/discord-ipc-0", Kind::kLink}}, "<run>/discord-ipc-0",
       {"<run>/discord-ipc-0"}},
      {"no runtime folder: TMPDIR first",
       {{"<tmpdir>/discord-ipc-0", Kind::kListening}, {"<run>/discord-ipc-0", Kind::kListening}},
       "<tmpdir>/discord-ipc-0", {"<tmpdir>/discord-ipc-0"}, /*xdg=*/false},
      {"nothing anywhere: nothing dialed", {}, "", {}},
      {"plain files, folders and dangling links anywhere: nothing dialed",
       {{"<run>/discord-ipc-0", Kind::kFile},
        {"<run>/discord-ipc-1", Kind::kFolder},
        {"<run>/discord-ipc-2", Kind::kDangling},
        {"<run>/app/com.discordapp.Discord/discord-ipc-0", Kind::kFile},
        {"<tmpdir>/discord-ipc-0", Kind::kFolder},
        {"<tmp>/discord-ipc-0", Kind::kDangling}},
       "", {}},
      // The next numbers in the first folder.
      {"a stale first socket, then the next number",
       {{"<run>/discord-ipc-0", Kind::kStale}, {"<run>/discord-ipc-3", Kind::kListening}},
       "<run>/discord-ipc-3", {"<run>/discord-ipc-0", "<run>/discord-ipc-3"}},
      {"a plain file where the socket is expected is passed over",
       {{"<run>/discord-ipc-0", Kind::kFile}, {"<run>/discord-ipc-1", Kind::kListening}},
       "<run>/discord-ipc-1", {"<run>/discord-ipc-1"}},
      {"the lowest number of several",
       {{"<run>/discord-ipc-5", Kind::kListening}, {"<run>/discord-ipc-2", Kind::kListening}},
       "<run>/discord-ipc-2", {"<run>/discord-ipc-2"}},
      {"stale ones are passed over in order",
       {{"<run>/discord-ipc-1", Kind::kStale},
        {"<run>/discord-ipc-2", Kind::kStale},
        {"<run>/discord-ipc-9", Kind::kListening}},
       "<run>/discord-ipc-9", {"<run>/discord-ipc-1", "<run>/discord-ipc-2", "<run>/discord-ipc-9"}},
      {"the snap socket after the numbers when the first is stale",
       {{"<run>/discord-ipc-0", Kind::kStale}, {"<run>/snap.discord/discord-ipc-0", Kind::kListening}},
       "<run>/snap.discord/discord-ipc-0", {"<run>/discord-ipc-0", "<run>/snap.discord/discord-ipc-0"}},
      // Sandboxed installs.
      {"the Flatpak of the official client",
       {{"<run>/app/com.discordapp.Discord/discord-ipc-0", Kind::kListening}},
       "<run>/app/com.discordapp.Discord/discord-ipc-0", {"<run>/app/com.discordapp.Discord/discord-ipc-0"}},
      {"ids in sorted order, each with its numbers",
       {{"<run>/app/com.discordapp.DiscordCanary/discord-ipc-0", Kind::kListening},
        {"<run>/app/com.discordapp.Discord/discord-ipc-4", Kind::kStale},
        {"<run>/app/com.discordapp.Discord/discord-ipc-7", Kind::kListening}},
       "<run>/app/com.discordapp.Discord/discord-ipc-7",
       {"<run>/app/com.discordapp.Discord/discord-ipc-4", "<run>/app/com.discordapp.Discord/discord-ipc-7"}},
      {"the numbers of the first folder come before the sandboxes",
       {{"<run>/app/com.discordapp.Discord/discord-ipc-0", Kind::kListening},
        {"<run>/discord-ipc-8", Kind::kListening}},
       "<run>/discord-ipc-8", {"<run>/discord-ipc-8"}},
      {"an alternative client's xdg-run folder",
       {{"<run>/.flatpak/dev.vencord.Vesktop/xdg-run/discord-ipc-0", Kind::kListening}},
       "<run>/.flatpak/dev.vencord.Vesktop/xdg-run/discord-ipc-0",
       {"<run>/.flatpak/dev.vencord.Vesktop/xdg-run/discord-ipc-0"}},
      {"app folders before .flatpak ones",
       {{"<run>/.flatpak/a.first/xdg-run/discord-ipc-0", Kind::kListening},
        {"<run>/app/z.last/discord-ipc-9", Kind::kListening}},
       "<run>/app/z.last/discord-ipc-9", {"<run>/app/z.last/discord-ipc-9"}},
      {"no sandbox search without a runtime folder",
       {{"<tmpdir>/app/com.discordapp.Discord/discord-ipc-0", Kind::kListening}}, "", {}, /*xdg=*/false},
      // The other folders.
      {"TMPDIR when the runtime folder has nothing",
       {{"<tmpdir>/discord-ipc-0", Kind::kListening}}, "<tmpdir>/discord-ipc-0", {"<tmpdir>/discord-ipc-0"}},
      {"TMPDIR before /tmp, with the numbers and the snap folder",
       {{"<tmp>/discord-ipc-0", Kind::kListening}, {"<tmpdir>/snap.discord/discord-ipc-0", Kind::kListening}},
       "<tmpdir>/snap.discord/discord-ipc-0", {"<tmpdir>/snap.discord/discord-ipc-0"}},
      {"/tmp last", {{"<run>/discord-ipc-0", Kind::kStale}, {"<tmp>/discord-ipc-6", Kind::kListening}},
       "<tmp>/discord-ipc-6", {"<run>/discord-ipc-0", "<tmp>/discord-ipc-6"}},
      {"/tmp when TMPDIR is unset", {{"<tmp>/discord-ipc-1", Kind::kListening}}, "<tmp>/discord-ipc-1",
       {"<tmp>/discord-ipc-1"}, true, /*tmpdir=*/false},
      {"the first folder is not searched twice",
       {{"<tmpdir>/discord-ipc-0", Kind::kStale}}, "", {"<tmpdir>/discord-ipc-0"}, /*xdg=*/false},
      // TMPDIR and /tmp may be shared with other users: past the first
      // choice, another user's socket is not dialed.
      {"another user's socket in TMPDIR is passed over",
       {{"<run>/discord-ipc-0", Kind::kStale},
        {"<tmpdir>/discord-ipc-0", Kind::kOthers},
        {"<tmp>/discord-ipc-0", Kind::kListening}},
       "<tmp>/discord-ipc-0", {"<run>/discord-ipc-0", "<tmp>/discord-ipc-0"}},
      {"and in a sandbox folder", {{"<run>/app/x.y/discord-ipc-0", Kind::kOthers}}, "", {}},
      {"the first choice is dialed whoever owns it", {{"<tmpdir>/discord-ipc-0", Kind::kOthers}},
       "<tmpdir>/discord-ipc-0", {"<tmpdir>/discord-ipc-0"}, /*xdg=*/false},
  };
  // chown to another user needs root, so the rows with kOthers depend on it.
  const bool root = ::geteuid() == 0;
  // Rows left out because only root can make another user's socket.
  std::vector<std::string> not_run;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool needs_root = std::any_of(row.layout.begin(), row.layout.end(),
                                        [](const Layout& e) { return e.kind == Kind::kOthers; });
    // The row is noted and the loop goes on, because GTEST_SKIP returns from the test and would
    // drop the remaining rows if called here.
    if (needs_root && !root) {
      not_run.push_back(row.name);
      continue;
    }
    // A new World for each row, so sockets and files of one row cannot be found in the next.
    World w;
    for (const Layout& e : row.layout) w.Make(e);
    SocketFinder finder(w.Roots(row.xdg, row.tmpdir));
    auto got = w.Connect(finder);
    std::vector<std::string> want_dialed;
    for (const std::string& d : row.dialed) want_dialed.push_back(w.Fill(d));
    EXPECT_EQ(w.dialed(), want_dialed);
    if (row.want.empty()) {
      // The text after << is evaluated only when the check fails, which is when got does hold a
      // connection and a path.
      EXPECT_FALSE(got.ok()) << got->path;
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->path, w.Fill(row.want));
    }
  }
  if (!not_run.empty()) {
    std::string names;
    // The first name gets only its opening quote, later ones a comma before it: two rows a and b
    // give "a", "b".
    for (const std::string& n : not_run) names += (names.empty() ? "\"" : ", \"") + n + "\"";
    // The other rows have run; these are reported as skipped, not passed.
    GTEST_SKIP() << "not run as root, so another user's socket cannot be made; rows not run: " << names;
  }
}

TEST(SearchTest, ASocketThatAppearsIsFoundAtTheNextLook) {
  // Right after a look, and after the folders have been still long enough
  // for their listings to be kept.
  for (const auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(400)}) {
    SCOPED_TRACE(pause.count());
    World w;
    w.Make({"<run>/discord-ipc-0", Kind::kDangling});
    SocketFinder finder(w.Roots());
    // The wait comes before the first look, so that in the second round the folders have been
    // unchanged for a while when they are first listed.
    std::this_thread::sleep_for(pause);
    EXPECT_TRUE(finder.Look().empty());
    // Looks again with nothing changed, so a listing kept from the first look would be in use
    // before the new socket appears.
    EXPECT_TRUE(finder.Look().empty());
    w.Make({"<tmp>/discord-ipc-2", Kind::kListening});
    auto found = finder.Look();
    // Just the new socket: the dangling link in the runtime folder is not reported.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, w.Fill("<tmp>/discord-ipc-2"));
    // A link whose target appears elsewhere: its folder does not change.
    ASSERT_EQ(::unlink(w.Fill("<run>/discord-ipc-0").c_str()), 0);
    ASSERT_EQ(::symlink(w.Fill("<tmp>/discord-ipc-2").c_str(), w.Fill("<run>/discord-ipc-0").c_str()), 0);
    std::this_thread::sleep_for(pause);
    // The same socket counts twice, once through the link in the runtime folder and once at its
    // own path.
    ASSERT_EQ(finder.Look().size(), 2u);
    // Removing the target ends both entries, though the runtime folder itself has not changed. A
    // kept listing may therefore supply names, but what a link leads to has to be checked at each
    // look.
    ASSERT_EQ(::unlink(w.Fill("<tmp>/discord-ipc-2").c_str()), 0);
    EXPECT_TRUE(finder.Look().empty());
  }
}

TEST(SearchTest, LookTellsARestartedChatApplicationFromTheOneBefore) {
  World w;
  w.Make({"<run>/discord-ipc-0", Kind::kListening});
  SocketFinder finder(w.Roots());
  const auto before = finder.Look();
  ASSERT_EQ(before.size(), 1u);
  // Two looks at an unchanged socket must compare equal, or a running chat application would seem
  // to have restarted.
  EXPECT_EQ(finder.Look(), before);
  // A new socket file at the same path, a moment later.
  w.listeners().clear();
  // The file system may give the new file the old inode number, so the pause makes sure that its
  // times differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  w.Make({"<run>/discord-ipc-0", Kind::kListening});
  EXPECT_NE(finder.Look(), before);
}

// The candidates are names to try, listed whether or not they exist, while the sandbox folders are
// those found on disk. Each of the three roots gives ten numbers and a snap path, and each of the
// three sandbox folders ten numbers, so 3 x 11 + 3 x 10 = 63 paths are expected.
TEST(SearchTest, CandidatesAndFoldersFollowTheSearchOrder) {
  World w;
  w.Make({"<run>/discord-ipc-0", Kind::kStale});
  // "b" is made before "a", so the expected order shows sorting and not the order of creation.
  w.Make({"<run>/app/b/discord-ipc-0", Kind::kStale});
  w.Make({"<run>/app/a/x", Kind::kFile});
  w.Make({"<run>/.flatpak/c/xdg-run/x", Kind::kFile});
  SocketFinder finder(w.Roots());
  std::vector<std::string> want;
  auto group = [&](const std::string& folder) {
    for (int n = 0; n <= 9; ++n) want.push_back(w.Fill(folder + "/discord-ipc-" + std::to_string(n)));
    want.push_back(w.Fill(folder + "/snap.discord/discord-ipc-0"));
  };
  group("<run>");
  // Sandbox folders have the ten numbers but no snap path, so they do not use group.
  for (const char* id_folder : {"<run>/app/a", "<run>/app/b", "<run>/.flatpak/c/xdg-run"}) {
    for (int n = 0; n <= 9; ++n) want.push_back(w.Fill(std::string(id_folder) + "/discord-ipc-" + std::to_string(n)));
  }
  group("<tmpdir>");
  group("<tmp>");
  EXPECT_EQ(finder.Candidates(), want);
  std::vector<std::string> folders;
  // The folders between a root and a sandbox are listed too, each before what is below it, because
  // a new sandbox first shows up as a new entry in one of them.
  for (const char* f : {"<run>", "<run>/app", "<run>/app/a", "<run>/app/b", "<run>/.flatpak", "<run>/.flatpak/c",
                        "<run>/.flatpak/c/xdg-run", "<tmpdir>", "<tmp>"}) {
    folders.push_back(w.Fill(f));
  }
  EXPECT_EQ(finder.Folders(), folders);
}

// Only the first folder and what is below it are watched; the folders past
// it, shared with every program, are glanced at.
TEST(SearchTest, WatchesTheFirstFolderAndGlancesAtTheOthers) {
  World w;
  w.Make({"<run>/app/a/x", Kind::kFile});
  w.Make({"<tmpdir>/snap.discord/x", Kind::kFile});
  struct Row {
    const char* name;
    bool xdg, tmpdir;
    // The flag is true for app and .flatpak, whose entries are application ids and can have any
    // name.
    std::vector<std::pair<std::string, bool>> watch;  // path, all names
    std::vector<std::string> glance;
  };
  // .flatpak is expected in the first row although this World does not have it, whereas
  // snap.discord is listed only where it was made, under TMPDIR. With /tmp alone, that folder is
  // the first one and is watched, which leaves nothing to glance at.
  const std::vector<Row> rows = {
      {"with a runtime folder", true, true,
       {{"<run>", false}, {"<run>/app", true}, {"<run>/.flatpak", true}, {"<run>/app/a", false}},
       {"<tmpdir>", "<tmp>"}},
      {"TMPDIR first", false, true, {{"<tmpdir>", false}, {"<tmpdir>/snap.discord", false}}, {"<tmp>"}},
      {"/tmp alone", false, false, {{"<tmp>", false}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One World serves all the rows: only the roots differ, and a new finder for each row carries
    // nothing over.
    SocketFinder finder(w.Roots(row.xdg, row.tmpdir));
    std::vector<WatchedFolder> watch;
    for (const auto& [path, all] : row.watch) watch.push_back(WatchedFolder{w.Fill(path), all});
    std::vector<std::string> glance;
    for (const std::string& path : row.glance) glance.push_back(w.Fill(path));
    EXPECT_EQ(finder.WatchFolders(), watch);
    EXPECT_EQ(finder.GlanceFolders(), glance);
  }
}

}  // namespace
}  // namespace discordrpc::pipe
