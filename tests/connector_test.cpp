// The connector of the presence upkeep on a busy desktop: what other
// programs' files cost it (a trickle and a flood, in each folder searched),
// sandbox folders made in quick succession or while their watch is being
// put in place, and the fallback when the system gives no file-system
// notifications.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discordrpc/pipe/folder_glance.h"
#include "discordrpc/pipe/folder_watch.h"
#include "discordrpc/pipe/pipe_unix.h"
#include "discordrpc/presence.h"
#include "presence_upkeep.h"
#include "support/beat.h"
#include "support/fake_chat.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace bridge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::FakeChat;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A field of this process's thread named `name`, read from its /proc entry
// `file` ("status", "io") on the line that starts with `key`. -1 when there
// is no such thread.
long long ThreadField(const std::string& name, const char* file, const std::string& key) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  long long found = -1;
  while (const dirent* e = ::readdir(tasks)) {
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    if (!std::getline(std::ifstream(task + "/comm"), comm) || comm != name) continue;
    std::ifstream in(task + "/" + file);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key)) found = std::stoll(line.substr(line.find(':') + 1));
    }
  }
  ::closedir(tasks);
  return found;
}

// The voluntary context switches of this process's thread named `name` so
// far: each is a wake-up after a wait. -1 when there is no such thread.
long WakeUpsOf(const std::string& name) {
  return static_cast<long>(ThreadField(name, "status", "voluntary_ctxt_switches:"));
}

// The bytes that thread has read with read() so far (notifications among
// them). -1 when there is no such thread.
long long BytesReadBy(const std::string& name) { return ThreadField(name, "io", "rchar:"); }

// Creates and removes files named unlike anything the search uses in
// `folder`, about `rate` of each a second (in steps of 10 ms), until it is
// destroyed.
class Churn {
 public:
  Churn(std::string folder, int rate)
      : thread_([folder = std::move(folder), rate](std::stop_token stop) {
          long n = 0;
          long steps = 0;
          auto at = std::chrono::steady_clock::now();
          while (!stop.stop_requested()) {
            ++steps;
            for (; n < steps * rate / 100; ++n) {
              const std::string path = folder + "/build-" + std::to_string(n) + ".o";
              const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
              if (fd >= 0) ::close(fd);
              ::unlink(path.c_str());
            }
            at += milliseconds(10);
            std::this_thread::sleep_until(at);
          }
        }) {}

 private:
  std::jthread thread_;
};

class ConnectorTest : public ::testing::Test {
 protected:
  std::unique_ptr<PresenceUpkeep> StartUpkeep(PresenceUpkeep::Options options) {
    auto upkeep = std::make_unique<PresenceUpkeep>(
        presence_, [this](const common::Error& e) { fatal_.push_back(e.text()); }, std::move(options));
    upkeep->StartConnecting();
    return upkeep;
  }

  testing_support::LogCapture log_;
  TempDir dir_;
  // The folders searched are all the test's own.
  ScopedEnv xdg_{"XDG_RUNTIME_DIR", dir_.path()};
  ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
  discordrpc::Presence presence_{"123"};
  std::vector<std::string> fatal_;
};

// A flood of names that do not matter wakes the connector a few times at
// most, not once per name (counted, not timed), and a socket that appears
// in the flooded folder is still connected (the poll cycle's glance).
TEST_F(ConnectorTest, AFloodOfOtherNamesCostsAFewWakeUpsASecondAndTheSocketIsStillFound) {
  auto upkeep = StartUpkeep(PresenceUpkeep::Options{milliseconds(50)});
  testing_support::Beat cycles(milliseconds(1000), [&] { upkeep->LookAside(); });
  // Past the first look: the connector sleeps.
  std::this_thread::sleep_for(milliseconds(500));
  const long before = WakeUpsOf("connector");
  ASSERT_GE(before, 0);
  {
    Churn churn(dir_.path(), 5000);
    std::this_thread::sleep_for(seconds(3));
    const long during = WakeUpsOf("connector") - before;
    // About four a second while its notifications are read, fewer once
    // the folder counts as flooded; one per name would be 15,000.
    EXPECT_LE(during, 45) << "connector wake-ups in 3 s of 5,000 names a second";
    FakeChat chat(dir_.path() + "/discord-ipc-0");
    EXPECT_TRUE(log_.WaitFor("(discord-ipc): connected", seconds(3)));
  }
  ASSERT_TRUE(upkeep->Shutdown().ok());
  EXPECT_TRUE(fatal_.empty());
}

// Once connected, the cycles' activities, written by the submitting thread
// when the socket takes them, wake neither the connector nor the updater
// (counted, not timed).
TEST_F(ConnectorTest, ActivitiesSentWhileConnectedWakeNoOtherThread) {
  FakeChat chat(dir_.path() + "/discord-ipc-0");
  auto upkeep = StartUpkeep(PresenceUpkeep::Options{milliseconds(50)});
  ASSERT_TRUE(log_.WaitFor("(discord-ipc): connected", seconds(5)));
  // Let the connector and the updater settle into their waits.
  std::this_thread::sleep_for(milliseconds(300));
  const long connector = WakeUpsOf("connector");
  const long updater = WakeUpsOf("updater");
  ASSERT_GE(connector, 0);
  ASSERT_GE(updater, 0);
  constexpr int kCycles = 20;
  for (int i = 0; i < kCycles; ++i) {
    discordrpc::Activity activity;
    activity.Details = "cycle " + std::to_string(i);
    upkeep->Submit(activity);
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(chat.WaitFor(0, [&](const auto& frames) { return frames.size() >= kCycles + 1; }))
      << "the handshake and every activity arrive";
  EXPECT_EQ(WakeUpsOf("connector") - connector, 0) << "connector wake-ups over " << kCycles << " cycles";
  EXPECT_EQ(WakeUpsOf("updater") - updater, 0) << "updater wake-ups over " << kCycles << " cycles";
  ASSERT_TRUE(upkeep->Shutdown().ok());
  EXPECT_TRUE(fatal_.empty());
}

// Sandboxed clients make their folders one right after another when they
// start; whatever was made before a folder's watch began is found by a look
// into it.
TEST_F(ConnectorTest, SandboxFoldersMadeInQuickSuccessionAreEachConnected) {
  struct Layout {
    const char* name;
    std::vector<std::string> folders;  // made one after another
    std::string socket;
  };
  const std::vector<Layout> layouts = {
      {"Flatpak", {"app", "app/com.discordapp.Discord"}, "app/com.discordapp.Discord/discord-ipc-0"},
      {"xdg-run", {".flatpak", ".flatpak/dev.client", ".flatpak/dev.client/xdg-run"},
       ".flatpak/dev.client/xdg-run/discord-ipc-0"},
      {"Snap after another name", {"other", "snap.discord"}, "snap.discord/discord-ipc-0"},
  };
  for (const Layout& layout : layouts) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(std::string(layout.name) + ", round " + std::to_string(round));
      TempDir runtime;
      ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
      auto upkeep = StartUpkeep(PresenceUpkeep::Options{milliseconds(50), seconds(60)});
      // The connector sleeps on its first look.
      std::this_thread::sleep_for(milliseconds(150));
      for (const std::string& f : layout.folders) {
        ASSERT_EQ(::mkdir((runtime.path() + "/" + f).c_str(), 0700), 0) << f;
      }
      // The socket a little later, as a client makes it once it runs; in
      // some rounds at once.
      std::this_thread::sleep_for(milliseconds(round % 2 == 0 ? 0 : 30 * round));
      FakeChat chat(runtime.path() + "/" + layout.socket);
      ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return !f.empty(); }, milliseconds(1500)));
      ASSERT_TRUE(upkeep->Shutdown().ok());
    }
  }
  EXPECT_TRUE(fatal_.empty());
}

// Other programs' names, in each folder searched, at a trickle and in a
// flood, while the poll cycle glances once a second: the connector wakes
// at most about once every two seconds (counted from /proc, not timed: a
// wake-up per name would be 20 to 20,000 in the window), reads only a
// sample of a flood, and a socket made there meanwhile is still connected.
// Every folder is the test's own, /tmp included, so no other program's
// files count.
TEST_F(ConnectorTest, OtherProgramsNamesInEachFolderSearchedWakeTheConnectorAtMostEveryTwoSeconds) {
  struct Row {
    const char* folder;  // "run", "tmpdir" or "tmp", below the test's folder
    int rate;            // names made and removed a second
  };
  const std::vector<Row> rows = {
      {"run", 5}, {"run", 5000}, {"tmpdir", 5}, {"tmpdir", 5000}, {"tmp", 5}, {"tmp", 5000},
  };
  constexpr auto kWindow = seconds(4);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.folder) + ", " + std::to_string(row.rate) + " names a second");
    TempDir top;
    for (const char* f : {"run", "tmpdir", "tmp"}) ASSERT_EQ(::mkdir(top.File(f).c_str(), 0700), 0) << f;
    discordrpc::Presence presence("123", discordrpc::pipe::Dial,
                                  discordrpc::pipe::SearchRoots{top.File("run"), top.File("tmpdir"), top.File("tmp")});
    PresenceUpkeep upkeep(presence, [this](const common::Error& e) { fatal_.push_back(e.text()); },
                          PresenceUpkeep::Options{milliseconds(50)});
    upkeep.StartConnecting();
    testing_support::Beat cycles(milliseconds(1000), [&] { upkeep.LookAside(); });
    // Past the first look: the connector sleeps.
    std::this_thread::sleep_for(milliseconds(500));
    const long wakeups = WakeUpsOf("connector");
    const long long read = BytesReadBy("connector");
    ASSERT_GE(wakeups, 0);
    ASSERT_GE(read, 0);
    {
      Churn churn(top.File(row.folder), row.rate);
      std::this_thread::sleep_for(kWindow);
      // The first names, then one read at the end of each rest of 2 s: 3
      // or 4; the bound leaves room for a loaded machine's odd extra wait
      // (a lock), while a name's own wake-up makes 20 at the trickle.
      EXPECT_LE(WakeUpsOf("connector") - wakeups, 8) << "connector wake-ups in 4 s";
      // A flood is known by how much piled up, and dropped unread; reading
      // it all would be about a megabyte.
      EXPECT_LE(BytesReadBy("connector") - read, 64 * 1024) << "bytes the connector read in 4 s";
      FakeChat chat(top.File(row.folder) + "/discord-ipc-0");
      // At the end of a rest, or at the next cycle's glance.
      ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return !f.empty(); }, milliseconds(4000)));
    }
    ASSERT_TRUE(upkeep.Shutdown().ok());
  }
  EXPECT_TRUE(fatal_.empty());
}

// The rounds of watching: a sandbox folder made after its parent was
// examined and before the parent's watch is in place raises nothing; only
// examining the parent again once its watch is there finds it. The seam in
// the watcher makes the folder at exactly that moment; the socket in it
// comes later, so a folder left unwatched is never connected.
TEST_F(ConnectorTest, ASandboxFolderMadeJustBeforeItsParentsWatchIsStillWatched) {
  struct Layout {
    const char* name;
    std::vector<std::string> before;  // made before the start
    std::string parent;               // whose watch the folder comes before
    std::string made;                 // made then
    std::string socket;
  };
  const std::vector<Layout> layouts = {
      {"Flatpak", {"app"}, "app", "app/com.discordapp.Discord", "app/com.discordapp.Discord/discord-ipc-0"},
      {"xdg-run", {".flatpak", ".flatpak/dev.client"}, ".flatpak/dev.client", ".flatpak/dev.client/xdg-run",
       ".flatpak/dev.client/xdg-run/discord-ipc-0"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir runtime;
    for (const std::string& f : layout.before) ASSERT_EQ(::mkdir(runtime.File(f).c_str(), 0700), 0) << f;
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
    discordrpc::pipe::NotificationCalls calls = discordrpc::pipe::SystemNotificationCalls();
    auto made = std::make_shared<std::atomic<bool>>(false);
    calls.add_watch = [add = calls.add_watch, parent = runtime.File(layout.parent),
                       folder = runtime.File(layout.made), made](int fd, const char* path, uint32_t mask) {
      if (parent == path && !made->exchange(true)) {
        EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
      }
      return add(fd, path, mask);
    };
    auto upkeep = StartUpkeep(PresenceUpkeep::Options{milliseconds(50), seconds(60), calls});
    // The connector sleeps on its first look, the folder made.
    std::this_thread::sleep_for(milliseconds(500));
    ASSERT_TRUE(made->load());
    FakeChat chat(runtime.File(layout.socket));
    ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return !f.empty(); }, milliseconds(3000)));
    ASSERT_TRUE(upkeep->Shutdown().ok());
  }
  EXPECT_TRUE(fatal_.empty());
}

// When the system gives no notifications (its limits on instances or
// watches reached), the connector looks once per interval instead.
TEST_F(ConnectorTest, WithoutNotificationsASocketThatAppearsLaterIsConnected) {
  auto failing = [](int err) {
    return [err](auto...) {
      errno = err;
      return -1;
    };
  };
  discordrpc::pipe::NotificationCalls system = discordrpc::pipe::SystemNotificationCalls();
  const std::vector<std::pair<const char*, discordrpc::pipe::NotificationCalls>> rows = {
      {"no instance left", {failing(EMFILE), system.add_watch}},
      {"no watch left", {system.init, failing(ENOSPC)}},
  };
  for (const auto& [name, calls] : rows) {
    SCOPED_TRACE(name);
    TempDir runtime;
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
    auto upkeep = StartUpkeep(PresenceUpkeep::Options{milliseconds(500), seconds(60), calls});
    std::this_thread::sleep_for(seconds(1));
    EXPECT_TRUE(presence_.IsClosed());
    FakeChat chat(runtime.path() + "/discord-ipc-0");
    ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return !f.empty(); }, milliseconds(2000)));
    ASSERT_TRUE(upkeep->Shutdown().ok());
  }
  EXPECT_TRUE(fatal_.empty());
}

// Any user can give their own folders a time stamp far in the future; the
// search does no arithmetic on it (UBSan would report an overflow).
TEST(SearchStampTest, AFutureTimeStampOnEveryWatchedFolderIsHarmless) {
  TempDir top;
  for (const char* f : {"run", "run/app", "run/app/x", "run/.flatpak", "run/.flatpak/y",
                        "run/.flatpak/y/xdg-run", "run/snap.discord", "tmpdir", "tmp"}) {
    ASSERT_EQ(::mkdir(top.File(f).c_str(), 0700), 0) << f;
  }
  discordrpc::pipe::SocketFinder finder(
      discordrpc::pipe::SearchRoots{top.File("run"), top.File("tmpdir"), top.File("tmp")});
  // 2400-01-01: past what nanoseconds since the epoch hold in 64 bits.
  const timespec future[2] = {{13569465600, 0}, {13569465600, 0}};
  for (const discordrpc::pipe::WatchedFolder& f : finder.WatchFolders()) {
    ASSERT_EQ(::utimensat(AT_FDCWD, f.path.c_str(), future, 0), 0) << f.path;
  }
  for (const std::string& f : finder.GlanceFolders()) {
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), future, 0), 0) << f;
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(finder.Look().empty());
  discordrpc::pipe::FolderGlance glance;
  glance.Arm(finder.GlanceFolders(), {});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(glance.Glance());
  auto listener = common::UnixListener::Listen(top.File("run/app/x/discord-ipc-0"));
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  ASSERT_EQ(::utimensat(AT_FDCWD, top.File("run/app/x").c_str(), future, 0), 0);
  ASSERT_EQ(finder.Look().size(), 1u);
}

}  // namespace
}  // namespace bridge
