// The connector of the presence upkeep on a busy desktop: what a flood of
// file names costs it, sandbox folders made in quick succession, and the
// fallback when the system gives no file-system notifications.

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

#include "discordrpc/pipe/folder_watch.h"
#include "discordrpc/pipe/pipe_unix.h"
#include "discordrpc/presence.h"
#include "presence_upkeep.h"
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

// The voluntary context switches of this process's thread named `name` so
// far: each is a wake-up after a wait. -1 when there is no such thread.
long WakeUpsOf(const std::string& name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  long found = -1;
  while (const dirent* e = ::readdir(tasks)) {
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    if (!std::getline(std::ifstream(task + "/comm"), comm) || comm != name) continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) found = std::stol(line.substr(line.find(':') + 1));
    }
  }
  ::closedir(tasks);
  return found;
}

// Creates and removes files named unlike anything the search uses in
// `folder`, about `rate` of each a second, until it is destroyed.
class Churn {
 public:
  Churn(std::string folder, int rate)
      : thread_([folder = std::move(folder), rate](std::stop_token stop) {
          long n = 0;
          auto at = std::chrono::steady_clock::now();
          while (!stop.stop_requested()) {
            for (int i = 0; i < rate / 100; ++i, ++n) {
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

// A flood of names that do not matter wakes the connector a few times a
// second, not once per name (counted, not timed), and a socket that
// appears in the flooded folder is still connected.
TEST_F(ConnectorTest, AFloodOfOtherNamesCostsAFewWakeUpsASecondAndTheSocketIsStillFound) {
  auto upkeep = StartUpkeep(PresenceUpkeep::Options{milliseconds(50)});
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
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(finder.Look().empty());
  auto listener = common::UnixListener::Listen(top.File("run/app/x/discord-ipc-0"));
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  ASSERT_EQ(::utimensat(AT_FDCWD, top.File("run/app/x").c_str(), future, 0), 0);
  ASSERT_EQ(finder.Look().size(), 1u);
}

}  // namespace
}  // namespace bridge
