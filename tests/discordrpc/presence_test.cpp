#include "discordrpc/presence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unix_socket.h"
#include "discordrpc/frame.h"
#include "discordrpc/payload_reader.h"
#include "discordrpc/payloads/payloads.h"
#include "support/log_capture.h"
#include "support/open_presence.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace discordrpc {
namespace {

using testing_support::OpenPresence;
using testing_support::ScopedEnv;

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

// A stand-in for the chat application: a listener at discord-ipc-0 in a
// fresh folder that XDG_RUNTIME_DIR points to. The tests drive the accepted
// connections themselves, so they choose every byte, pause and fault.
class PresenceTest : public ::testing::Test {
 protected:
  PresenceTest() : env_("XDG_RUNTIME_DIR", dir_.path()) {}

  void SetUp() override {
    auto l = common::UnixListener::Listen(dir_.File("discord-ipc-0"));
    ASSERT_TRUE(l.ok()) << l.error().text();
    listener_ = std::move(*l);
  }

  // The next connection; connects finish in the listen queue, so Open
  // returns before this is called.
  common::UnixSocket Accept() {
    auto s = listener_.Accept();
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(*s) : common::UnixSocket();
  }

  // The next frame the bridge wrote, waiting at most kPatience for it.
  static common::Result<Frame> Next(const common::UnixSocket& peer) {
    auto ready = peer.WaitReadable(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    if (!ready) return ready.error();
    if (!*ready) return common::Error::Message("no frame within the time limit");
    return ReadFrame(peer, 64 << 20);
  }

  static common::Status Reply(const common::UnixSocket& peer, Opcode op, std::string_view json) {
    return peer.WriteAll(EncodeFrame(op, json));
  }

  testing_support::TempDir dir_;
  ScopedEnv env_;
  common::UnixListener listener_;
};

const char kHandshake123[] = R"({"v":"1","client_id":"123"})";

TEST_F(PresenceTest, HandshakeFirstThenOneCommandPerUpdate) {
  Presence presence("123");
  EXPECT_TRUE(presence.IsClosed());
  ASSERT_TRUE(OpenPresence(presence).ok());
  EXPECT_FALSE(presence.IsClosed());
  common::UnixSocket peer = Accept();

  auto hs = Next(peer);
  ASSERT_TRUE(hs.ok()) << hs.error().text();
  EXPECT_EQ(hs->opcode, 0);
  EXPECT_EQ(hs->payload, kHandshake123);

  ASSERT_TRUE(presence.Update({.State = "Playing", .Details = "\xC3\xA9t\xC3\xA9"}).ok());
  auto cmd = Next(peer);
  ASSERT_TRUE(cmd.ok()) << cmd.error().text();
  EXPECT_EQ(cmd->opcode, 1);
  auto parsed = payloads::ParseActivity(cmd->payload);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->Cmd, "SET_ACTIVITY");
  EXPECT_EQ(parsed->Nonce.size(), 20u);
  EXPECT_EQ(parsed->Args.Pid, static_cast<int64_t>(::getpid()));
  ASSERT_TRUE(parsed->Args.Activity.has_value());
  EXPECT_EQ(parsed->Args.Activity->State, "Playing");
  EXPECT_EQ(parsed->Args.Activity->Details, "\xC3\xA9t\xC3\xA9");

  ASSERT_TRUE(presence.Close().ok());
  EXPECT_TRUE(presence.IsClosed());
  auto end = Next(peer);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "read frame: unexpected EOF");
}

TEST_F(PresenceTest, WithoutAConnectionCallsFailWithoutBrokenPipe) {
  Presence presence("123");
  common::Status update = presence.Update({});
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().text(), "discord-ipc: not connected");
  EXPECT_FALSE(update.error().IsBrokenPipe());
  common::Status close = presence.Close();
  ASSERT_FALSE(close.ok());
  EXPECT_EQ(close.error().text(), "discord-ipc: not connected");

  // After a close, too.
  ASSERT_TRUE(OpenPresence(presence).ok());
  ASSERT_TRUE(presence.Close().ok());
  EXPECT_EQ(presence.Update({}).error().text(), "discord-ipc: not connected");
  EXPECT_EQ(presence.Close().error().text(), "discord-ipc: not connected");
}

TEST_F(PresenceTest, ConnectFailureLeavesThePresenceClosed) {
  ASSERT_TRUE(listener_.Close().ok());
  Presence presence("123");
  common::Status s = OpenPresence(presence);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "dial unix " + dir_.path() + "/snap.discord/discord-ipc-0: stat: No such file or directory");
  EXPECT_TRUE(presence.IsClosed());
}

TEST_F(PresenceTest, WriteAfterTheChatApplicationLeftIsBrokenPipe) {
  Presence presence("123");
  ASSERT_TRUE(OpenPresence(presence).ok());
  {
    common::UnixSocket peer = Accept();
    ASSERT_TRUE(Next(peer).ok());
  }  // The chat application closes its end.
  common::Status s = presence.Update({.State = "Playing"});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().IsBrokenPipe()) << s.error().text();
  EXPECT_FALSE(presence.IsClosed());
  EXPECT_TRUE(presence.Close().ok());
}

TEST_F(PresenceTest, ConcurrentUpdatesArriveAsWholeFrames) {
  Presence presence("123");
  ASSERT_TRUE(OpenPresence(presence).ok());
  common::UnixSocket peer = Accept();

  // Frames far larger than the socket buffers, so each write is split into
  // many sends; image keys are not shortened.
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  constexpr size_t kKeySize = 300 * 1024;
  std::atomic<int> failures{0};
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const Activity a{.LargeImageKey = std::string(kKeySize, static_cast<char>('a' + t))};
      for (int i = 0; i < kEach; ++i) {
        if (!presence.Update(a).ok()) ++failures;
      }
    });
  }
  auto hs = Next(peer);
  ASSERT_TRUE(hs.ok()) << hs.error().text();
  EXPECT_EQ(hs->payload, kHandshake123);
  std::vector<int> per_thread(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto f = Next(peer);
    ASSERT_TRUE(f.ok()) << f.error().text();
    ASSERT_EQ(f->opcode, 1);
    auto parsed = payloads::ParseActivity(f->payload);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    const std::string& key = parsed->Args.Activity->Assets.LargeImage;
    ASSERT_EQ(key.size(), kKeySize);
    const int t = key[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(key, std::string(kKeySize, key[0]));
    ++per_thread[t];
  }
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(per_thread, std::vector<int>(kThreads, kEach));
}

TEST_F(PresenceTest, CloseReturnsWhileAWriterIsBlocked) {
  Presence presence("123");
  ASSERT_TRUE(OpenPresence(presence).ok());
  common::UnixSocket peer = Accept();
  ASSERT_TRUE(Next(peer).ok());

  // A frame of 8 MiB to a chat application that stops reading after the
  // first bytes of it: the write cannot finish.
  std::promise<common::Status> written;
  std::jthread writer([&] {
    written.set_value(presence.Update({.LargeImageKey = std::string(8 << 20, 'k')}));
  });
  auto ready = peer.WaitReadable(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  ASSERT_TRUE(ready.ok() && *ready);

  auto closed = std::async(std::launch::async, [&] { return presence.Close(); });
  ASSERT_EQ(closed.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(closed.get().ok());
  EXPECT_TRUE(presence.IsClosed());

  auto result = written.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  common::Status s = result.get();
  ASSERT_FALSE(s.ok());
  // Our own close is not the chat application leaving.
  EXPECT_FALSE(s.error().IsBrokenPipe()) << s.error().text();
  EXPECT_EQ(s.error().text(), "discord-ipc: connection closed");
}

TEST_F(PresenceTest, RepliesAreReadAndDropped) {
  Presence presence("123");
  ASSERT_TRUE(OpenPresence(presence).ok());
  common::UnixSocket peer = Accept();
  ASSERT_TRUE(Next(peer).ok());

  // Far more replies than the socket buffers hold, and one longer than the
  // reader keeps: the chat application's writes finish only if the bridge
  // reads them, as it does once a cycle.
  auto replies = std::async(std::launch::async, [&]() -> common::Status {
    const std::string reply =
        R"({"cmd":"SET_ACTIVITY","data":{"name":")" + std::string(1000, 'n') + R"("},"evt":null})";
    for (int i = 0; i < 4000; ++i) {
      if (auto s = Reply(peer, Opcode::kFrame, reply); !s) return s;
    }
    return Reply(peer, Opcode::kFrame, std::string(200 * 1024, ' '));
  });
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (replies.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    presence.ReadReplies();
  }
  ASSERT_EQ(replies.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(replies.get().ok());

  // The connection still works.
  ASSERT_TRUE(presence.Update({.State = "Playing"}).ok());
  auto f = Next(peer);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->opcode, 1);
}

TEST_F(PresenceTest, LogsErrorRepliesAndTheCloseMessage) {
  testing_support::LogCapture log;
  Presence presence("123");
  ASSERT_TRUE(OpenPresence(presence).ok());
  common::UnixSocket peer = Accept();
  ASSERT_TRUE(Next(peer).ok());

  const std::vector<std::pair<Opcode, std::string>> frames = {
      // Not logged: the READY dispatch, an ordinary reply, a reply without a
      // message, one that is not JSON.
      {Opcode::kFrame, R"({"cmd":"DISPATCH","data":{"v":1},"evt":"READY","nonce":null})"},
      {Opcode::kFrame, R"({"cmd":"SET_ACTIVITY","data":{"message":"fine"},"evt":null})"},
      {Opcode::kFrame, R"({"cmd":"SET_ACTIVITY","data":{"code":4000},"evt":"ERROR"})"},
      {Opcode::kFrame, "not json"},
      // Logged, each on one line.
      {Opcode::kFrame,
       R"({"cmd":"SET_ACTIVITY","data":{"code":4000,"message":"child \"activity\" fails\nbecause"},)"
       R"("evt":"ERROR","nonce":"x"})"},
      {Opcode::kClose, R"({"code":4000,"message":"Invalid Client ID"})"},
  };
  for (const auto& [op, json] : frames) ASSERT_TRUE(Reply(peer, op, json).ok());
  ASSERT_TRUE(peer.Close().ok());
  presence.ReadReplies();

  EXPECT_EQ(log.Take(2),
            "(discord-ipc): error: child \"activity\" fails because\n"
            "(discord-ipc): closed: Invalid Client ID\n");
  ASSERT_TRUE(presence.Close().ok());
  EXPECT_TRUE(log.Quiet());
}

TEST_F(PresenceTest, HandshakeStaysFirstWhenUpdatesRaceOpen) {
  Presence presence("123");
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Writers try from before the connection exists until each one has sent
    // a frame, so some land in the moment the connection is stored.
    constexpr int kWriters = 4;
    std::atomic<bool> give_up{false};
    std::vector<std::jthread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&] {
        while (!give_up.load() && !presence.Update({.State = "Playing"}).ok()) {
        }
      });
    }
    ASSERT_TRUE(OpenPresence(presence).ok());
    common::UnixSocket peer = Accept();
    auto first = Next(peer);
    give_up = !first.ok();
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(first->opcode, 0);
    EXPECT_EQ(first->payload, kHandshake123);
    for (int n = 0; n < kWriters; ++n) {
      auto f = Next(peer);
      if (!f.ok()) give_up = true;
      ASSERT_TRUE(f.ok()) << f.error().text();
      EXPECT_EQ(f->opcode, 1);
    }
    writers.clear();
    ASSERT_TRUE(presence.Close().ok());
  }
}

TEST_F(PresenceTest, OpenClosesTheConnectionItReplaces) {
  Presence presence("123");
  ASSERT_TRUE(OpenPresence(presence).ok());
  common::UnixSocket first = Accept();
  ASSERT_TRUE(Next(first).ok());

  ASSERT_TRUE(OpenPresence(presence).ok());
  common::UnixSocket second = Accept();
  auto hs = Next(second);
  ASSERT_TRUE(hs.ok()) << hs.error().text();
  EXPECT_EQ(hs->payload, kHandshake123);

  // The replaced connection was closed, not left behind.
  auto end = Next(first);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "read frame: unexpected EOF");

  ASSERT_TRUE(presence.Update({.State = "Playing"}).ok());
  auto cmd = Next(second);
  ASSERT_TRUE(cmd.ok()) << cmd.error().text();
  EXPECT_EQ(cmd->opcode, 1);

  // A connect that fails after the stored connection was closed (as the
  // bridge closes it before it connects again) leaves the presence closed.
  ASSERT_TRUE(listener_.Close().ok());
  ASSERT_TRUE(presence.Close().ok());
  ASSERT_FALSE(OpenPresence(presence).ok());
  EXPECT_TRUE(presence.IsClosed());
  end = Next(second);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "read frame: unexpected EOF");
}

TEST_F(PresenceTest, APathTooLongIsAConnectError) {
  // A socket file at a path longer than a socket address holds (made at a
  // short path, then moved there).
  const std::string deep = dir_.path() + "/" + std::string(120, 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  ASSERT_EQ(::rename(dir_.File("discord-ipc-0").c_str(), (deep + "/discord-ipc-0").c_str()), 0);
  ScopedEnv env("XDG_RUNTIME_DIR", deep);
  Presence presence("123");
  common::Status s = OpenPresence(presence);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("socket path too long"), std::string::npos) << s.error().text();
  EXPECT_TRUE(presence.IsClosed());
}

}  // namespace
}  // namespace discordrpc

namespace discordrpc {
namespace {

using testing_support::OpenPresence;

// A chat application that has gone by the time the handshake is written:
// the connect reaches a socket whose other end is already closed.
common::Result<common::UnixSocket> DialGone(const std::string&) {
  auto pair = common::UnixSocket::Pair();
  if (!pair) return pair.error();
  (void)pair->second.Close();
  return std::move(pair->first);
}

TEST_F(PresenceTest, AHandshakeThatCannotBeWrittenLeavesThePresenceClosed) {
  Presence presence("123", DialGone);
  common::Status s = OpenPresence(presence);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().IsBrokenPipe()) << s.error().text();
  // Counted as closed, so no update is written to it.
  EXPECT_TRUE(presence.IsClosed());
  EXPECT_EQ(presence.Update({}).error().text(), "discord-ipc: not connected");
}

TEST_F(PresenceTest, APingIsAnsweredWithAPongOfTheSamePayload) {
  Presence presence("123");
  ASSERT_TRUE(OpenPresence(presence).ok());
  common::UnixSocket peer = Accept();
  ASSERT_TRUE(Next(peer).ok());
  // Pings while large updates are being written: every frame comes whole.
  std::vector<std::string> pings;
  for (int i = 0; i < 50; ++i) pings.push_back(R"({"n":)" + std::to_string(i) + "}");
  std::jthread updates([&] {
    for (int i = 0; i < 10; ++i) (void)presence.Update({.LargeImageKey = std::string(100 * 1024, 'k')});
  });
  // The pings are read on one thread, as the poll loop reads, and their
  // pongs written on another, as the upkeep's updater writes them.
  std::jthread replies([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (presence.ReadReplies()) (void)presence.SendPongs();
      std::this_thread::sleep_for(5ms);
    }
  });
  for (const std::string& p : pings) ASSERT_TRUE(Reply(peer, Opcode::kPing, p).ok());
  std::vector<std::string> pongs;
  int commands = 0;
  while (pongs.size() < pings.size() || commands < 10) {
    auto f = Next(peer);
    ASSERT_TRUE(f.ok()) << f.error().text();
    if (f->opcode == static_cast<int32_t>(Opcode::kPong)) {
      pongs.push_back(f->payload);
    } else {
      ASSERT_EQ(f->opcode, 1);
      ASSERT_TRUE(payloads::ParseActivity(f->payload).ok());
      ++commands;
    }
  }
  EXPECT_EQ(pongs, pings);
  ASSERT_TRUE(presence.Close().ok());
}

TEST_F(PresenceTest, ARefusalRepeatedIsLoggedOnceAndTold) {
  testing_support::LogCapture log;
  Presence presence("123");
  const std::string refusal = R"({"code":4000,"message":"Invalid Client ID"})";
  // The chat application answers the handshake with a close frame, three
  // times; then it takes an activity, then refuses once more.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(OpenPresence(presence).ok());
    common::UnixSocket peer = Accept();
    ASSERT_TRUE(Next(peer).ok());
    ASSERT_TRUE(Reply(peer, Opcode::kClose, refusal).ok());
    ASSERT_TRUE(peer.Close().ok());
    presence.ReadReplies();  // As the poll loop does once a cycle.
    if (round == 0) {
      EXPECT_EQ(log.Take(1), "(discord-ipc): closed: Invalid Client ID\n");
    }
    ASSERT_TRUE(presence.Close().ok());
    EXPECT_EQ(presence.LastReception(), Reception::kRefused);
  }
  EXPECT_TRUE(log.Quiet());

  ASSERT_TRUE(OpenPresence(presence).ok());
  {
    common::UnixSocket peer = Accept();
    ASSERT_TRUE(Next(peer).ok());
    ASSERT_TRUE(Reply(peer, Opcode::kFrame, R"({"cmd":"DISPATCH","evt":"READY"})").ok());
    ASSERT_TRUE(presence.Update({.State = "Playing"}).ok());
    ASSERT_TRUE(Next(peer).ok());
    ASSERT_TRUE(Reply(peer, Opcode::kFrame, R"({"cmd":"SET_ACTIVITY","data":{},"evt":null})").ok());
    for (int i = 0; i < 500 && presence.LastReception() != Reception::kShown; ++i) {
      std::this_thread::sleep_for(10ms);
      presence.ReadReplies();
    }
    EXPECT_EQ(presence.LastReception(), Reception::kShown);
    // A close frame after the handshake's answer is no refusal.
    ASSERT_TRUE(Reply(peer, Opcode::kClose, R"({"code":1000,"message":"bye"})").ok());
    presence.ReadReplies();
    EXPECT_EQ(log.Take(1), "(discord-ipc): closed: bye\n");
  }
  ASSERT_TRUE(presence.Close().ok());
  EXPECT_EQ(presence.LastReception(), Reception::kShown);

  ASSERT_TRUE(OpenPresence(presence).ok());
  common::UnixSocket peer = Accept();
  ASSERT_TRUE(Next(peer).ok());
  ASSERT_TRUE(Reply(peer, Opcode::kClose, refusal).ok());
  presence.ReadReplies();
  EXPECT_EQ(log.Take(1), "(discord-ipc): closed: Invalid Client ID\n");
  ASSERT_TRUE(presence.Close().ok());
}

}  // namespace
}  // namespace discordrpc
