// The presence upkeep's rare paths: shutdown meeting a connect or a
// reconnect, updates racing a close, a chat application that goes while
// nothing is written, and a stalled standard output.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/unix_socket.h"
#include "discordrpc/frame.h"
#include "discordrpc/presence.h"
#include "presence_upkeep.h"
#include "support/fake_chat.h"
#include "support/log_capture.h"
#include "support/open_presence.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace bridge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::FakeChat;
using testing_support::IsClearFromThisProcess;
using testing_support::Titled;

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class UpkeepFaultTest : public ::testing::Test {
 protected:
  std::unique_ptr<PresenceUpkeep> MakeUpkeep(discordrpc::Presence& presence) {
    return std::make_unique<PresenceUpkeep>(
        presence, [this](const common::Error& e) { fatal_.push_back(e.text()); },
        PresenceUpkeep::Options{milliseconds(50)});
  }
  // An upkeep of `presence`, started, once `log` shows it connected.
  std::unique_ptr<PresenceUpkeep> ConnectedUpkeep(discordrpc::Presence& presence,
                                                  testing_support::LogCapture& log) {
    auto upkeep = MakeUpkeep(presence);
    upkeep->StartConnecting();
    EXPECT_TRUE(log.WaitFor("(discord-ipc): connected", seconds(5)));
    return upkeep;
  }
  // The program's shutdown, as main runs it once the player has gone.
  void ShutDownAsTheProgramDoes(PresenceUpkeep& upkeep) {
    upkeep.BeginShutdown();
    common::Log("(mpv-ipc): disconnected");
    auto closed = upkeep.Shutdown();
    ASSERT_TRUE(closed.ok()) << closed.error().text();
    if (*closed) common::Log("(discord-ipc): disconnected");
  }
  std::string Socket() const { return dir_.File("discord-ipc-0"); }

  testing_support::TempDir dir_;
  testing_support::ScopedEnv env_{"XDG_RUNTIME_DIR", dir_.path()};
  std::vector<std::string> fatal_;
};

// A connect under way when shutdown begins brings a connection that is
// dropped unused; the chat application's refusal waiting on it is not
// logged when it closes.
TEST_F(UpkeepFaultTest, ShutdownDuringASlowConnectLogsNothingAfterThePlayerLine) {
  testing_support::LogCapture log;
  FakeChat chat(Socket());  // So that the search finds a socket to dial.
  std::mutex mu;
  std::condition_variable cv;
  bool dialing = false, release = false;
  // A connect that waits until the test lets it go on, to a chat
  // application that has already answered with a refusal.
  discordrpc::Presence presence("123", [&](const std::string&) -> common::Result<common::UnixSocket> {
    auto pair = common::UnixSocket::Pair();
    (void)pair->second.WriteAll(
        discordrpc::EncodeFrame(discordrpc::Opcode::kClose, R"({"code":4000,"message":"Invalid Client ID"})"));
    std::unique_lock<std::mutex> lock(mu);
    dialing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::move(pair->first);
  });
  auto upkeep = MakeUpkeep(presence);
  upkeep->StartConnecting();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, seconds(5), [&] { return dialing; }));
  }
  ShutDownAsTheProgramDoes(*upkeep);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(presence.IsClosed());
  EXPECT_EQ(log.Text(), "(mpv-ipc): disconnected\n");
}

// Shutdown beginning while a broken pipe is being handled, at many moments:
// either the reconnect came first (its line before the player's, and no
// closing line: nothing is open), or shutdown did (the closing line, and no
// reconnect). Nothing else follows the player's line.
TEST_F(UpkeepFaultTest, ShutdownDuringABrokenPipesReconnectKeepsTheLinesInOrder) {
  std::mt19937 random(20261225);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing_support::LogCapture log;
    discordrpc::Presence presence("123");
    FakeChat chat(Socket());
    auto upkeep = ConnectedUpkeep(presence, log);
    chat.Hangup();
    std::atomic<bool> stop{false};
    std::jthread cycles([&] {
      while (!stop) {
        upkeep->Submit(Titled("cycle"));
        upkeep->ReadReplies();
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ShutDownAsTheProgramDoes(*upkeep);
    stop = true;
    cycles.join();
    std::this_thread::sleep_for(milliseconds(100));
    const std::vector<std::string> lines = LinesOf(log.Text());
    const std::vector<std::string> reconnected = {"(discord-ipc): connected", "(discord-ipc): reconnecting...",
                                                  "(mpv-ipc): disconnected"};
    const std::vector<std::string> closed = {"(discord-ipc): connected", "(mpv-ipc): disconnected",
                                             "(discord-ipc): disconnected"};
    EXPECT_TRUE(lines == reconnected || lines == closed) << log.Text();
    chat.Kill();
  }
  EXPECT_TRUE(fatal_.empty());
}

// The same, made certain: the broken pipe's close is held up by a stalled
// standard output (a line of the closing connection being written) while
// shutdown begins. Shutdown waits for the reconnect, so its line comes
// before the player's.
TEST_F(UpkeepFaultTest, ShutdownWaitsForABrokenPipesReconnectHeldUpByItsLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  common::SetLogFdForTesting(fds[1]);
  discordrpc::Presence presence("123");
  FakeChat chat(Socket());
  auto upkeep = MakeUpkeep(presence);
  upkeep->StartConnecting();
  std::string text;
  auto read_some = [&] {
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  while (text.find("(discord-ipc): connected\n") == std::string::npos && read_some()) {
  }
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return !f.empty(); }));
  // A close message waits unread; the chat application goes.
  ASSERT_TRUE(chat.Send(0, discordrpc::EncodeFrame(discordrpc::Opcode::kClose, R"({"code":1000,"message":"bye"})")).ok());
  chat.Hangup();
  // Standard output full: the next line stalls.
  const int flags = ::fcntl(fds[1], F_GETFL);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
  const std::string fill(4096, '\n');
  size_t filled = 0;
  for (ssize_t n; (n = ::write(fds[1], fill.data(), fill.size())) > 0;) filled += static_cast<size_t>(n);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags), 0);
  // A cycle's update meets the broken pipe; the close logs the message and
  // stalls.
  std::jthread cycle([&] { upkeep->Submit(Titled("cycle")); });
  std::this_thread::sleep_for(milliseconds(200));
  std::jthread shutdown([&] { ShutDownAsTheProgramDoes(*upkeep); });
  std::this_thread::sleep_for(milliseconds(200));
  // Standard output moves again.
  size_t skipped = 0;
  for (char c; skipped < filled && ::read(fds[0], &c, 1) == 1;) ++skipped;
  shutdown.join();
  cycle.join();
  common::SetLogFdForTesting(STDOUT_FILENO);
  ::close(fds[1]);
  while (read_some()) {
  }
  ::close(fds[0]);
  const std::vector<std::string> lines = LinesOf(text);
  EXPECT_EQ(lines, (std::vector<std::string>{"(discord-ipc): connected", "(discord-ipc): closed: bye",
                                             "(discord-ipc): reconnecting...", "(mpv-ipc): disconnected"}))
      << text;
  EXPECT_TRUE(fatal_.empty());
}

// Updates submitted from two threads while the connection breaks: none is
// written to the closed presence (no "not connected" line), and the new
// connection, which shows nothing yet, is not cleared.
TEST_F(UpkeepFaultTest, ASubmitRacingACloseLogsNothingAndCostsNoClear) {
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing_support::LogCapture log;
    discordrpc::Presence presence("123");
    FakeChat chat(Socket());
    auto upkeep = ConnectedUpkeep(presence, log);
    upkeep->Submit(Titled("playing"));
    ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 2; }));
    chat.Hangup();
    std::atomic<bool> stop{false};
    auto submit = [&] {
      while (!stop) upkeep->Submit(Titled("playing"));
    };
    {
      std::jthread a(submit), b(submit);
      ASSERT_TRUE(log.WaitFor("(discord-ipc): reconnecting...", seconds(5)));
      stop = true;
    }
    ASSERT_TRUE(log.WaitFor("(discord-ipc): connected", seconds(5), 2));
    // Nothing plays now: the new connection shows nothing, so nothing is
    // cleared.
    upkeep->Submit(std::nullopt);
    std::this_thread::sleep_for(milliseconds(150));
    const auto frames = chat.Frames(1);
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_FALSE(IsClearFromThisProcess(frames[i])) << "a needless clear";
    ASSERT_TRUE(upkeep->Shutdown().ok());
    EXPECT_EQ(log.Text(), "(discord-ipc): connected\n(discord-ipc): reconnecting...\n(discord-ipc): connected\n");
  }
  EXPECT_TRUE(fatal_.empty());
}

// While nothing is shown nothing is written; a chat application that goes
// then is noticed by reading, once a cycle, and connected again.
TEST_F(UpkeepFaultTest, AChatApplicationThatGoesWhileNothingIsWrittenIsNoticedAndReconnected) {
  struct Case {
    const char* name;
    // What the chat application does before it goes.
    std::function<void(FakeChat&)> before;
  };
  const std::vector<Case> cases = {
      {"it just goes", [](FakeChat&) {}},
      {"it sends a ping, then goes",
       [](FakeChat& chat) {
         (void)chat.Send(0, discordrpc::EncodeFrame(discordrpc::Opcode::kPing, R"({"n":1})"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    discordrpc::Presence presence("123");
    FakeChat chat(Socket());
    auto upkeep = ConnectedUpkeep(presence, log);
    ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return !f.empty(); }));
    c.before(chat);
    chat.Hangup();
    // The poll loop's cycles, with nothing playing: no update is written.
    for (int i = 0; i < 100 && chat.Connections() < 2; ++i) {
      upkeep->ReadReplies();
      upkeep->Submit(std::nullopt);
      std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_EQ(chat.Connections(), 2u) << log.Text();
    ASSERT_TRUE(log.WaitFor("(discord-ipc): connected", seconds(5), 2));
    for (const auto& f : chat.Frames(0)) EXPECT_NE(f.opcode, 1) << "an update was written";
    ASSERT_TRUE(upkeep->Shutdown().ok());
    EXPECT_EQ(log.Text(), "(discord-ipc): connected\n(discord-ipc): reconnecting...\n(discord-ipc): connected\n");
  }
  EXPECT_TRUE(fatal_.empty());
}

// An activity that found the connection taken (the pongs for a flood of
// pings being written to a chat application that does not read) went out in
// no part; dropped then because nothing plays, it leaves nothing to clear.
TEST_F(UpkeepFaultTest, AnActivityThatNeverWentOutCostsNoClear) {
  testing_support::LogCapture log;
  discordrpc::Presence presence("123");
  FakeChat chat(Socket());
  chat.ReadOnly(1);
  auto upkeep = ConnectedUpkeep(presence, log);
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 1; }));
  // More pongs than the socket holds: the updater is held writing them.
  constexpr int kPings = 300;
  std::string pings;
  for (int i = 0; i < kPings; ++i) {
    pings += discordrpc::EncodeFrame(discordrpc::Opcode::kPing, R"({"pad":")" + std::string(1000, 'p') + "\"}");
  }
  std::jthread sender([&] { (void)chat.Send(0, pings); });
  for (int i = 0; i < 10; ++i) {
    upkeep->ReadReplies();
    std::this_thread::sleep_for(milliseconds(20));
  }
  upkeep->Submit(Titled("never sent"));
  upkeep->Submit(std::nullopt);
  chat.ResumeReading();
  auto pongs = [](const std::vector<discordrpc::Frame>& frames) {
    return std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.opcode == 4; });
  };
  for (int i = 0; i < 250 && pongs(chat.Frames(0)) < kPings; ++i) {
    upkeep->ReadReplies();
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(pongs(chat.Frames(0)), kPings);
  std::this_thread::sleep_for(milliseconds(150));
  // Only an activity that went out (a machine too slow for the pongs to
  // hold the connection first) makes a clear due.
  bool shown = false;
  for (const auto& f : chat.Frames(0)) {
    if (f.opcode != 1) continue;
    if (!IsClearFromThisProcess(f)) shown = true;
    EXPECT_TRUE(shown) << "a clear with nothing shown";
  }
  ASSERT_TRUE(upkeep->Shutdown().ok());
  EXPECT_EQ(log.Text(), "(discord-ipc): connected\n");
  EXPECT_TRUE(fatal_.empty());
}

// A reader of standard output that stalls holds up only the thread that
// logs: a line being written while the replies are read keeps no lock that
// closing the presence needs.
TEST(StalledLogTest, ClosingThePresenceDoesNotWaitForALineBeingWritten) {
  testing_support::TempDir dir;
  testing_support::ScopedEnv env("XDG_RUNTIME_DIR", dir.path());
  auto listener = common::UnixListener::Listen(dir.File("discord-ipc-0"));
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  // Standard output as a full pipe that nobody reads (yet).
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int flags = ::fcntl(fds[1], F_GETFL);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
  const std::string fill(4096, 'x');
  while (::write(fds[1], fill.data(), fill.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, flags), 0);
  common::SetLogFdForTesting(fds[1]);

  discordrpc::Presence presence("123");
  ASSERT_TRUE(testing_support::OpenPresence(presence).ok());
  auto peer = listener->Accept();
  ASSERT_TRUE(peer.ok());
  // An error reply, which is logged as it is read.
  ASSERT_TRUE(peer->WriteAll(discordrpc::EncodeFrame(
                                 discordrpc::Opcode::kFrame,
                                 R"({"cmd":"SET_ACTIVITY","data":{"code":4000,"message":"bad"},"evt":"ERROR"})"))
                  .ok());
  std::this_thread::sleep_for(milliseconds(50));
  std::jthread reader([&] { presence.ReadReplies(); });  // Stalls in the log's write.
  std::this_thread::sleep_for(milliseconds(200));
  auto closed = std::async(std::launch::async, [&] { return presence.Close(); });
  const bool returned = closed.wait_for(seconds(5)) == std::future_status::ready;
  // Let the log go on again, in any case.
  std::jthread drain([&] {
    char buf[4096];
    while (::read(fds[0], buf, sizeof(buf)) > 0) {
    }
  });
  EXPECT_TRUE(returned) << "Close waited for the line being written";
  reader.join();
  common::SetLogFdForTesting(STDOUT_FILENO);
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);
  if (returned) {
    EXPECT_TRUE(closed.get().ok());
  }
}

}  // namespace
}  // namespace bridge
