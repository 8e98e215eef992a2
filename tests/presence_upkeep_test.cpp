#include "presence_upkeep.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unix_socket.h"
#include "discordrpc/presence.h"
#include "support/beat.h"
#include "support/fake_chat.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace bridge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::DetailsOf;
using testing_support::FakeChat;
using testing_support::IsClearFromThisProcess;
using testing_support::Titled;

class PresenceUpkeepTest : public ::testing::Test {
 protected:
  // An upkeep of `presence` that retries as `options` say (by default
  // presence_, every 50 ms) and records fatal errors.
  std::unique_ptr<PresenceUpkeep> MakeUpkeep(discordrpc::Presence& presence, PresenceUpkeep::Options options) {
    return std::make_unique<PresenceUpkeep>(
        presence, [this](const common::Error& e) { fatal_.push_back(e.text()); }, options);
  }
  std::unique_ptr<PresenceUpkeep> MakeUpkeep(PresenceUpkeep::Options options) {
    return MakeUpkeep(presence_, options);
  }
  std::unique_ptr<PresenceUpkeep> MakeUpkeep() { return MakeUpkeep(presence_, fast_); }
  // A started upkeep, once it has logged that it is connected.
  std::unique_ptr<PresenceUpkeep> ConnectedUpkeep() {
    auto upkeep = MakeUpkeep();
    upkeep->StartConnecting();
    EXPECT_TRUE(WaitForLog("(discord-ipc): connected", seconds(5)));
    return upkeep;
  }
  // A connected upkeep whose chat application read the handshake and then
  // stopped reading, and which is blocked in writing an activity far larger
  // than the socket buffer (details "huge") until it reads again.
  std::unique_ptr<PresenceUpkeep> BlockedOnAHugeActivity(FakeChat& chat) {
    chat.ReadOnly(1);
    auto upkeep = ConnectedUpkeep();
    EXPECT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 1; }));
    discordrpc::Activity huge = Titled("huge");
    huge.Party = std::make_shared<discordrpc::ActivityParty>(
        discordrpc::ActivityParty{std::string(4 << 20, 'p'), 1, 2});
    upkeep->Submit(huge);
    std::this_thread::sleep_for(milliseconds(200));
    return upkeep;
  }
  std::string Socket() const { return dir_.File("discord-ipc-0"); }
  std::string LogText() { return log_.Text(); }
  // Waits until the log holds `line` `times` times.
  bool WaitForLog(const std::string& line, milliseconds timeout = milliseconds(5000), size_t times = 1) {
    return log_.WaitFor(line, timeout, times);
  }

  testing_support::LogCapture log_;
  testing_support::TempDir dir_;
  testing_support::ScopedEnv env_{"XDG_RUNTIME_DIR", dir_.path()};
  discordrpc::Presence presence_{"123"};
  std::vector<std::string> fatal_;
  // Every update submitted is sent (Options' default pace, every cycle):
  // these tests pin what each Submit writes; the pace has tests of its own.
  PresenceUpkeep::Options fast_{milliseconds(50)};
};

TEST_F(PresenceUpkeepTest, ConnectsOnceTheChatApplicationAppears) {
  auto upkeep = MakeUpkeep();
  upkeep->StartConnecting();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(presence_.IsClosed());
  FakeChat chat(Socket());
  ASSERT_TRUE(WaitForLog("(discord-ipc): connected", seconds(5)));
  upkeep->Submit(Titled("first"));
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 2; }));
  const auto frames = chat.Frames(0);
  EXPECT_EQ(frames[0].opcode, 0);
  EXPECT_EQ(frames[1].opcode, 1);
  EXPECT_EQ(DetailsOf(frames[1]), "first");
  EXPECT_EQ(chat.Connections(), 1u);
  ASSERT_TRUE(upkeep->Shutdown().ok());
  EXPECT_TRUE(fatal_.empty());
  // Failed attempts before the socket existed were not logged.
  EXPECT_EQ(LogText(), "(discord-ipc): connected\n");
}

TEST_F(PresenceUpkeepTest, AChatApplicationThatStopsReadingGetsOnlyTheNewestActivity) {
  FakeChat chat(Socket());
  auto upkeep = BlockedOnAHugeActivity(chat);
  for (int i = 1; i <= 20; ++i) upkeep->Submit(Titled("cycle " + std::to_string(i)));

  chat.ResumeReading();
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 3; }));
  std::this_thread::sleep_for(milliseconds(300));
  const auto frames = chat.Frames(0);
  ASSERT_EQ(frames.size(), 3u) << "only the newest activity waited behind the blocked one";
  EXPECT_EQ(DetailsOf(frames[1]), "huge");
  EXPECT_EQ(DetailsOf(frames[2]), "cycle 20");
  ASSERT_TRUE(upkeep->Shutdown().ok());
}

TEST_F(PresenceUpkeepTest, ShutdownDoesNotWaitForAWriterStuckOnAStalledChatApplication) {
  FakeChat chat(Socket());
  chat.ReadOnly(1);
  auto upkeep = ConnectedUpkeep();
  discordrpc::Activity huge = Titled("huge");
  huge.Secrets = std::make_shared<discordrpc::ActivitySecrets>(
      discordrpc::ActivitySecrets{std::string(4 << 20, 's'), "", ""});
  upkeep->Submit(huge);
  std::this_thread::sleep_for(milliseconds(200));

  const auto start = std::chrono::steady_clock::now();
  auto closed = upkeep->Shutdown();
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_TRUE(*closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_TRUE(presence_.IsClosed());
  // The write that shutdown cut short is not reported.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(LogText(), "(discord-ipc): connected\n");
  chat.ResumeReading();
}

TEST_F(PresenceUpkeepTest, BrokenPipeReconnectsWithAFreshHandshake) {
  FakeChat chat(Socket());
  auto upkeep = ConnectedUpkeep();
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 1; }));
  chat.Hangup();
  // Keep sending, as the poll loop does, until the broken pipe is noticed.
  for (int i = 0; i < 100 && !WaitForLog("(discord-ipc): reconnecting...", milliseconds(50)); ++i) {
    upkeep->Submit(Titled("again"));
  }
  ASSERT_TRUE(WaitForLog("(discord-ipc): reconnecting..."));
  ASSERT_TRUE(chat.WaitFor(1, [](auto& f) { return !f.empty(); }));
  EXPECT_EQ(chat.Frames(1)[0].opcode, 0) << "the new connection starts with its handshake";
  // The new connection is stored once its handshake is written, and logged.
  ASSERT_TRUE(WaitForLog("(discord-ipc): connected", milliseconds(5000), 2));
  upkeep->Submit(Titled("after"));
  ASSERT_TRUE(chat.WaitFor(1, [](auto& f) { return f.size() >= 2; }));
  EXPECT_EQ(DetailsOf(chat.Frames(1)[1]), "after");
  ASSERT_TRUE(upkeep->Shutdown().ok());
  EXPECT_TRUE(fatal_.empty());
  EXPECT_EQ(log_.Count("(discord-ipc): reconnecting..."), 1u) << LogText();
}

// While nothing is there to connect to, the connector sleeps until the
// file system reports a change in the folders it watches, or, for TMPDIR
// and /tmp, the poll cycle's glance finds one (within two cycles). The
// interval is long here, so only that can get it connected in time.
TEST_F(PresenceUpkeepTest, ASocketThatAppearsIsConnectedAtOnceWithoutTicking) {
  struct Case {
    const char* name;
    // The runtime folder, below the test's folder ("" for itself).
    std::string runtime;
    // TMPDIR, below the test's folder, made before the start; unset when
    // empty.
    std::string tmpdir;
    // What happens once the connector sleeps: returns the chat application.
    std::function<std::unique_ptr<FakeChat>(const std::string& runtime)> change;
    // How soon it is connected at the latest: a watched folder at once, a
    // glanced one at the next cycle.
    std::chrono::milliseconds within = milliseconds(1500);
  };
  auto pause = [] { std::this_thread::sleep_for(milliseconds(150)); };
  const std::vector<Case> cases = {
      {"the socket appears", "", "",
       [](const std::string& rt) { return std::make_unique<FakeChat>(rt + "/discord-ipc-0"); }},
      {"the Snap folder is made after the start, then its socket", "", "",
       [&](const std::string& rt) {
         EXPECT_EQ(::mkdir((rt + "/snap.discord").c_str(), 0700), 0);
         pause();
         return std::make_unique<FakeChat>(rt + "/snap.discord/discord-ipc-0");
       }},
      {"the runtime folder is removed and made again", "/run", "",
       [&](const std::string& rt) {
         EXPECT_EQ(::rmdir(rt.c_str()), 0);
         pause();
         EXPECT_EQ(::mkdir(rt.c_str(), 0700), 0);
         pause();
         return std::make_unique<FakeChat>(rt + "/discord-ipc-0");
       }},
      {"a Flatpak's app/<id> folder is made after the start, then its socket", "", "",
       [&](const std::string& rt) {
         EXPECT_EQ(::mkdir((rt + "/app").c_str(), 0700), 0);
         pause();
         EXPECT_EQ(::mkdir((rt + "/app/com.discordapp.Discord").c_str(), 0700), 0);
         pause();
         return std::make_unique<FakeChat>(rt + "/app/com.discordapp.Discord/discord-ipc-0");
       }},
      {"a sandbox's .flatpak/<id>/xdg-run is made after the start, then its socket", "", "",
       [&](const std::string& rt) {
         // Each level at once after the one above: none may be missed.
         for (const char* f : {"/.flatpak", "/.flatpak/dev.client", "/.flatpak/dev.client/xdg-run"}) {
           EXPECT_EQ(::mkdir((rt + f).c_str(), 0700), 0);
         }
         return std::make_unique<FakeChat>(rt + "/.flatpak/dev.client/xdg-run/discord-ipc-0");
       }},
      {"a socket appears in TMPDIR while the runtime folder has none", "/run-empty", "/tmpdir",
       [&](const std::string&) { return std::make_unique<FakeChat>(dir_.path() + "/tmpdir/discord-ipc-0"); },
       milliseconds(3500)},
  };
  constexpr auto kInterval = seconds(2);
  // The folders searched are all the test's own, /tmp too: no other
  // program's socket there can be found instead.
  ASSERT_EQ(::mkdir((dir_.path() + "/tmp").c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string runtime = dir_.path() + c.runtime;
    if (!c.runtime.empty()) {
      ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    }
    if (!c.tmpdir.empty()) {
      ASSERT_EQ(::mkdir((dir_.path() + c.tmpdir).c_str(), 0700), 0);
    }
    discordrpc::Presence presence(
        "123", discordrpc::pipe::Dial,
        discordrpc::pipe::SearchRoots{runtime, c.tmpdir.empty() ? "" : dir_.path() + c.tmpdir, dir_.path() + "/tmp"});
    auto upkeep = MakeUpkeep(presence, PresenceUpkeep::Options{kInterval});
    upkeep->StartConnecting();
    testing_support::Beat cycles(milliseconds(1000), [&] { upkeep->LookAside(); });
    // Past the first look, one interval after the start.
    std::this_thread::sleep_for(kInterval + milliseconds(300));
    ASSERT_TRUE(presence.IsClosed());
    const auto changed = std::chrono::steady_clock::now();
    auto chat = c.change(runtime);
    ASSERT_TRUE(chat->WaitFor(0, [](auto& f) { return !f.empty(); }, c.within));
    EXPECT_LT(std::chrono::steady_clock::now() - changed, c.within);
    ASSERT_TRUE(upkeep->Shutdown().ok());
  }
  EXPECT_TRUE(fatal_.empty());
}

TEST_F(PresenceUpkeepTest, ASocketThatRefusesAtFirstIsTriedEachIntervalUntilItAccepts) {
  // Bound but not yet listening: connecting is refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(Socket().size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, Socket().c_str(), Socket().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);

  auto upkeep = MakeUpkeep();
  upkeep->StartConnecting();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(presence_.IsClosed());
  // Nothing changes in the folder now: only the attempts at each interval
  // find that it accepts.
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(WaitForLog("(discord-ipc): connected", seconds(5)));
  ASSERT_TRUE(upkeep->Shutdown().ok());
  ::close(fd);
  EXPECT_EQ(LogText(), "(discord-ipc): connected\n");
}

TEST_F(PresenceUpkeepTest, AConnectorRunEndsQuietlyOnceThePlayerHasGone) {
  auto upkeep = MakeUpkeep();
  upkeep->StartConnecting();
  std::this_thread::sleep_for(milliseconds(150));
  // The player goes: the program begins its shutdown.
  upkeep->BeginShutdown();
  FakeChat chat(Socket());
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(chat.Connections(), 0u);
  auto closed = upkeep->Shutdown();
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(*closed);
  EXPECT_EQ(LogText(), "");
}

TEST_F(PresenceUpkeepTest, NothingPlayingClearsAShownActivityOnce) {
  FakeChat chat(Socket());
  auto upkeep = ConnectedUpkeep();
  auto frames_after = [&](size_t n) {
    // Gives the updater time to send anything it wrongly would.
    std::this_thread::sleep_for(milliseconds(200));
    return chat.Frames(0).size() == n;
  };
  // Nothing was shown yet: nothing to clear.
  upkeep->Submit(std::nullopt);
  EXPECT_TRUE(frames_after(1));

  upkeep->Submit(Titled("playing"));
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 2; }));
  for (int i = 0; i < 3; ++i) upkeep->Submit(std::nullopt);
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 3; }));
  EXPECT_TRUE(frames_after(3)) << "one clear, however many idle cycles";
  EXPECT_TRUE(IsClearFromThisProcess(chat.Frames(0)[2])) << chat.Frames(0)[2].payload;

  // Something plays again: shown as usual, and cleared again when it ends.
  upkeep->Submit(Titled("again"));
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 4; }));
  EXPECT_EQ(DetailsOf(chat.Frames(0)[3]), "again");
  upkeep->Submit(std::nullopt);
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 5 && IsClearFromThisProcess(f[4]); }));
  ASSERT_TRUE(upkeep->Shutdown().ok());
  EXPECT_TRUE(fatal_.empty());
}

TEST_F(PresenceUpkeepTest, NothingPlayingDropsAnActivityStillWaiting) {
  FakeChat chat(Socket());
  auto upkeep = BlockedOnAHugeActivity(chat);
  upkeep->Submit(Titled("waiting"));
  upkeep->Submit(std::nullopt);
  chat.ResumeReading();
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 3; }));
  std::this_thread::sleep_for(milliseconds(200));
  const auto frames = chat.Frames(0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(DetailsOf(frames[1]), "huge");
  EXPECT_TRUE(IsClearFromThisProcess(frames[2])) << "the huge one was shown, so it is cleared";
  ASSERT_TRUE(upkeep->Shutdown().ok());
}

TEST_F(PresenceUpkeepTest, ANewConnectionIsNotClearedBeforeItShowsAnything) {
  FakeChat chat(Socket());
  auto upkeep = ConnectedUpkeep();
  upkeep->Submit(Titled("playing"));
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 2; }));
  chat.Hangup();
  for (int i = 0; i < 100 && !WaitForLog("(discord-ipc): reconnecting...", milliseconds(50)); ++i) {
    upkeep->Submit(Titled("playing"));
  }
  ASSERT_TRUE(chat.WaitFor(1, [](auto& f) { return !f.empty(); }));
  // The second connection's line: the new connection is stored.
  ASSERT_TRUE(WaitForLog("(discord-ipc): connected", milliseconds(5000), 2));
  // The chat application dropped what the closed connection showed.
  upkeep->Submit(std::nullopt);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(chat.Frames(1).size(), 1u) << "only the handshake";
  ASSERT_TRUE(upkeep->Shutdown().ok());
}

TEST(ChatApplicationLeftTest, AResetIsTheSameEventAsABrokenPipe) {
  const auto wrapped = [](int err) {
    return common::Error::Wrap("discord-ipc", common::Error::System("write unix /run/x", err));
  };
  EXPECT_TRUE(ChatApplicationLeft(wrapped(EPIPE)));
  EXPECT_TRUE(ChatApplicationLeft(wrapped(ECONNRESET)));
  EXPECT_FALSE(ChatApplicationLeft(wrapped(EAGAIN)));
  EXPECT_FALSE(ChatApplicationLeft(common::Error::Message("discord-ipc: connection closed")));
}

TEST_F(PresenceUpkeepTest, AFailedHandshakeCountsAsAFailedAttempt) {
  // Each connect reaches a chat application that has already gone.
  std::atomic<int> dials{0};
  discordrpc::Presence presence("123", [&](const std::string&) -> common::Result<common::UnixSocket> {
    ++dials;
    auto pair = common::UnixSocket::Pair();
    (void)pair->second.Close();
    return std::move(pair->first);
  });
  FakeChat chat(Socket());  // So that the search finds a socket to dial.
  auto upkeep = MakeUpkeep(presence, fast_);
  upkeep->StartConnecting();
  for (int i = 0; i < 40; ++i) {
    upkeep->Submit(Titled("cycle"));
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_GE(dials.load(), 3) << "the run goes on trying";
  EXPECT_TRUE(presence.IsClosed());
  ASSERT_TRUE(upkeep->Shutdown().ok());
  // Neither "connected" nor a broken pipe's "reconnecting...".
  EXPECT_EQ(LogText(), "");
  EXPECT_TRUE(fatal_.empty());
}

TEST_F(PresenceUpkeepTest, AnUpdateThatFailsForAnotherReasonIsLoggedAndTheConnectionKept) {
  // A connection that takes each write whole or not at all (a packet
  // socket): the handshake goes through, a frame larger than its send
  // buffer fails with "message too long", which is neither a broken pipe
  // nor a reset.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  common::UnixSocket peer(fds[1], "peer");
  std::atomic<int> dials{0};
  discordrpc::Presence presence("123", [&](const std::string& path) -> common::Result<common::UnixSocket> {
    if (dials++ > 0) return discordrpc::pipe::Dial(path);
    return common::UnixSocket(fds[0], path);
  });
  FakeChat chat(Socket());  // So that the search finds a socket to dial.
  auto upkeep = MakeUpkeep(presence, fast_);
  upkeep->StartConnecting();
  ASSERT_TRUE(WaitForLog("(discord-ipc): connected", seconds(5)));

  discordrpc::Activity huge = Titled("huge");
  huge.Party = std::make_shared<discordrpc::ActivityParty>(
      discordrpc::ActivityParty{std::string(4 << 20, 'p'), 1, 2});
  upkeep->Submit(huge);
  ASSERT_TRUE(WaitForLog("write unix " + Socket() + ": Message too long"));
  // Time for a reconnect that must not come.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(LogText(), "(discord-ipc): connected\nwrite unix " + Socket() + ": Message too long\n");
  EXPECT_EQ(dials.load(), 1);
  EXPECT_FALSE(presence.IsClosed());

  // The connection still carries what fits.
  upkeep->Submit(Titled("small"));
  std::string received;
  char buf[4096];
  for (int i = 0; i < 100 && received.find(R"("details":"small")") == std::string::npos; ++i) {
    auto got = peer.TryRead(buf, sizeof(buf));
    ASSERT_TRUE(got.ok()) << got.error().text();
    if (got->has_value()) {
      received.append(buf, **got);
    } else {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  EXPECT_NE(received.find(R"("details":"small")"), std::string::npos);
  EXPECT_EQ(received.find("huge"), std::string::npos);
  ASSERT_TRUE(upkeep->Shutdown().ok());
  EXPECT_TRUE(fatal_.empty());
}

// At the chat application's pace, an update whose write failed does not
// count as shown: the next cycle's (the same card) is written again.
TEST_F(PresenceUpkeepTest, AtThePaceAFailedUpdateIsTriedAgainByTheNextCycle) {
  // A packet socket, as above: a frame larger than its buffer fails whole.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  common::UnixSocket peer(fds[1], "peer");
  discordrpc::Presence presence("123", [&](const std::string& path) -> common::Result<common::UnixSocket> {
    return common::UnixSocket(fds[0], path);
  });
  FakeChat chat(Socket());  // So that the search finds a socket to dial.
  PresenceUpkeep::Options paced = fast_;
  paced.pace = Pace::kDiscord;
  auto upkeep = MakeUpkeep(presence, paced);
  upkeep->StartConnecting();
  ASSERT_TRUE(WaitForLog("(discord-ipc): connected", seconds(5)));
  discordrpc::Activity huge = Titled("huge");
  huge.Party = std::make_shared<discordrpc::ActivityParty>(
      discordrpc::ActivityParty{std::string(4 << 20, 'p'), 1, 2});
  const std::string failed = "write unix " + Socket() + ": Message too long";
  upkeep->Submit(huge);
  ASSERT_TRUE(WaitForLog(failed));
  upkeep->Submit(huge);
  EXPECT_TRUE(WaitForLog(failed, milliseconds(5000), 2));
  ASSERT_TRUE(upkeep->Shutdown().ok());
  EXPECT_TRUE(fatal_.empty());
}

TEST_F(PresenceUpkeepTest, ShutdownDuringASlowConnectOpensNothingAndLogsNothing) {
  FakeChat chat(Socket());
  std::mutex mu;
  std::condition_variable cv;
  bool dialing = false, release = false;
  // A connect that waits (as one to a chat application whose listen queue
  // is full does) until the test lets it go on.
  discordrpc::Presence presence("123", [&](const std::string& path) {
    std::unique_lock<std::mutex> lock(mu);
    dialing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return discordrpc::pipe::Dial(path);
  });
  auto upkeep = MakeUpkeep(presence, fast_);
  upkeep->StartConnecting();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(5), [&] { return dialing; }));
  }
  // The player goes and shutdown runs, as in the program, while the
  // connect is under way; then the connect succeeds.
  upkeep->BeginShutdown();
  auto closed = upkeep->Shutdown();
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(*closed);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return !f.empty(); }));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(presence.IsClosed());
  EXPECT_EQ(LogText(), "");
}

TEST_F(PresenceUpkeepTest, RefusalsBackOffAndAreLoggedOnce) {
  FakeChat chat(Socket());
  chat.Refuse(R"({"code":4000,"message":"Invalid Client ID"})");
  PresenceUpkeep::Options options{milliseconds(50), milliseconds(400)};
  auto upkeep = MakeUpkeep(options);
  upkeep->StartConnecting();
  // Cycles every 20 ms for 3 s, so that a refused connection is noticed at
  // once. Without backing off, that is a connection every 50 to 70 ms.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < seconds(3)) {
    upkeep->Submit(Titled("cycle"));
    std::this_thread::sleep_for(milliseconds(20));
  }
  // 50 + 100 + 200 + 400 + 400 ...: about ten in three seconds.
  const size_t refused = chat.Connections();
  EXPECT_GE(refused, 4u);
  EXPECT_LE(refused, 13u);
  EXPECT_EQ(log_.Count("(discord-ipc): closed: Invalid Client ID"), 1u) << LogText();
  // The wait stops growing at 400 ms: four more refused connections come
  // within about two seconds. Had it gone on doubling (800 ms, 1.6 s, then
  // 3.2 s and more by now), they would take half a minute.
  const auto more_from = std::chrono::steady_clock::now();
  while (chat.Connections() < refused + 4 && std::chrono::steady_clock::now() - more_from < seconds(8)) {
    upkeep->Submit(Titled("cycle"));
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_GE(chat.Connections(), refused + 4) << "the wait between refusals has no cap";
  const size_t all_refused = chat.Connections();

  // Accepted at last: the activity shows, and a later hang-up is
  // reconnected at the usual pace.
  chat.Refuse(std::nullopt);
  chat.Reply(true);
  // Cycles go on: the last refused connection may only be noticed by the
  // next write, and a connection under way when the refusals stopped may
  // be the accepted one.
  for (int i = 0; i < 250 && presence_.LastReception() != discordrpc::Reception::kShown; ++i) {
    // A cycle of the poll loop: the replies come in, then the activity.
    upkeep->ReadReplies();
    upkeep->Submit(Titled("shown"));
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(presence_.LastReception(), discordrpc::Reception::kShown);
  const size_t accepted = chat.Connections() - 1;
  // The first connection made after the refusals stopped is the one kept:
  // at most one more was refused (one under way when they stopped).
  ASSERT_LE(accepted, all_refused + 1);
  ASSERT_GE(chat.Frames(accepted).size(), 2u);
  EXPECT_EQ(DetailsOf(chat.Frames(accepted).back()), "shown");
  chat.Hangup();
  const auto hung_up = std::chrono::steady_clock::now();
  for (int i = 0; i < 200 && chat.Connections() == accepted + 1; ++i) {
    upkeep->Submit(Titled("again"));
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(chat.Connections(), accepted + 2);
  EXPECT_LT(std::chrono::steady_clock::now() - hung_up, milliseconds(300));
  ASSERT_TRUE(upkeep->Shutdown().ok());
  EXPECT_TRUE(fatal_.empty());
}

TEST_F(PresenceUpkeepTest, ARefusingChatApplicationThatRestartsIsTriedAtOnce) {
  auto chat = std::make_unique<FakeChat>(Socket());
  chat->Refuse(R"({"code":4000,"message":"Invalid Client ID"})");
  PresenceUpkeep::Options options{milliseconds(50), seconds(60)};
  auto upkeep = MakeUpkeep(options);
  upkeep->StartConnecting();
  // Refused until the wait is long (50 ms doubled to 1.6 s).
  for (int i = 0; i < 300 && chat->Connections() < 6; ++i) {
    upkeep->Submit(Titled("cycle"));
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(chat->Connections(), 6u);
  // It goes and comes back, accepting now: connected within a few ticks.
  std::this_thread::sleep_for(milliseconds(100));
  chat.reset();
  std::this_thread::sleep_for(milliseconds(20));
  FakeChat again(Socket());
  const auto back = std::chrono::steady_clock::now();
  for (int i = 0; i < 200 && again.Connections() == 0; ++i) {
    upkeep->Submit(Titled("cycle"));
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(again.Connections(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - back, milliseconds(500));
  ASSERT_TRUE(upkeep->Shutdown().ok());
}

}  // namespace
}  // namespace bridge
