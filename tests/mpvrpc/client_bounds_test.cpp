// The player link when mpv misbehaves at the socket: an mpv that stops
// reading our requests, and one that resets the connection.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/unix_socket.h"
#include "mpvrpc/client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace mpvrpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Opens `client` on one end of a socket pair with a small send buffer, so
// that requests nobody reads fill it quickly; `mpv` gets the other end. The
// client takes the descriptor over, as it does mpv's when mpv starts the
// program.
void OpenOnASmallBuffer(Client& client, common::UnixSocket& mpv) {
  auto pair = common::UnixSocket::Pair();
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  const int small = 4096;
  ASSERT_EQ(::setsockopt(pair->first.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  const int fd = ::dup(pair->first.fd());
  ASSERT_GE(fd, 0);
  (void)pair->first.Close();
  ASSERT_TRUE(client.OpenInherited(std::to_string(fd)).ok());
  mpv = std::move(pair->second);
}

// mpv alive but reading nothing: its socket fills up (a small buffer makes
// that quick), and then each call still ends within its bound, with the
// "no reply" error, never blocking the calling thread in the write.
TEST(ClientBoundsTest, AnMpvThatStopsReadingCostsEachCallItsBoundAndNeverBlocksTheWrite) {
  Client client(milliseconds(100));
  common::UnixSocket mpv;
  ASSERT_NO_FATAL_FAILURE(OpenOnASmallBuffer(client, mpv));
  // Far more request bytes than the buffer holds.
  auto calls = std::async(std::launch::async, [&] {
    for (int i = 1; i <= 80; ++i) {
      Reply<Value> r = client.GetProperty("a-property-name-long-enough-to-fill-the-buffer-soon");
      if (r.ok() || r.answered()) return std::string("call ") + std::to_string(i) + " answered";
      const std::string want = "mpv-ipc: no reply to request " + std::to_string(i) + " within 100ms";
      if (r.error().text() != want) return r.error().text() + " (wanted " + want + ")";
    }
    return std::string();
  });
  // 80 bounds of 100 ms, with room for a slow machine.
  const bool ended = calls.wait_for(seconds(60)) == std::future_status::ready;
  if (!ended) (void)mpv.Close();  // So that a blocked write ends.
  ASSERT_TRUE(ended) << "a call blocked in its write";
  EXPECT_EQ(calls.get(), "");
}

// The bound is for the whole call: a request that waits for room to be
// written leaves its reply only what is left of the bound. mpv takes the
// request (a line far longer than the socket holds) only after a while and
// never answers: the call ends one bound after it began, not that while
// plus a whole bound.
TEST(ClientBoundsTest, TheBoundCoversTheWriteAndTheReplyTogether) {
  constexpr auto kBound = seconds(4);
  constexpr auto kTakenAfter = seconds(2);
  Client client(kBound);
  common::UnixSocket mpv;
  ASSERT_NO_FATAL_FAILURE(OpenOnASmallBuffer(client, mpv));
  std::jthread reader([&, peer = &mpv](std::stop_token stop) {
    std::this_thread::sleep_for(kTakenAfter);
    char buf[4096];
    while (!stop.stop_requested()) {
      auto readable = peer->WaitReadable(milliseconds(50));
      if (!readable.ok()) return;
      if (!*readable) continue;
      auto n = peer->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
    }
  });
  const auto began = std::chrono::steady_clock::now();
  Reply<Value> r = client.GetProperty(std::string(256 << 10, 'p'));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r.ok() || r.answered());
  EXPECT_EQ(r.error().text(), "mpv-ipc: no reply to request 1 within 4s");
  EXPECT_GE(took, kBound - milliseconds(50));
  // Taken no sooner than kTakenAfter, so a reply wait of a whole bound
  // after it ends no sooner than 6 s.
  EXPECT_LT(took, kBound + kTakenAfter - milliseconds(500)) << "the reply had a whole bound after the write";
}

// While mpv reads nothing, the requests that find no room are not kept for
// later: when it reads again it gets whole lines, the begun one finished,
// not every request made meanwhile (which would also grow the program's
// memory for as long as mpv stays stuck).
TEST(ClientBoundsTest, RequestsThatFindNoRoomAreNotKeptForLater) {
  Client client(milliseconds(20));
  common::UnixSocket mpv;
  ASSERT_NO_FATAL_FAILURE(OpenOnASmallBuffer(client, mpv));
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    Reply<Value> r = client.GetProperty("a-property-name-long-enough-to-fill-the-buffer-soon");
    ASSERT_FALSE(r.ok() || r.answered());
  }
  // mpv reads again; one more call sends what is left of the begun line,
  // then its own.
  std::string received;
  std::jthread reader([&, peer = &mpv](std::stop_token stop) {
    char buf[4096];
    while (!stop.stop_requested()) {
      auto readable = peer->WaitReadable(milliseconds(50));
      if (!readable.ok()) return;
      if (!*readable) continue;
      auto n = peer->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      received.append(buf, *n);
    }
  });
  Reply<Value> last = client.GetProperty("last");
  EXPECT_FALSE(last.ok() || last.answered());
  std::this_thread::sleep_for(milliseconds(300));
  reader.request_stop();
  reader.join();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), '\n') << "whole lines";
  size_t lines = 0;
  for (char c : received) lines += c == '\n';
  EXPECT_LT(lines, static_cast<size_t>(kCalls / 2)) << "requests kept while mpv read nothing";
  EXPECT_NE(received.find("\"last\""), std::string::npos) << "the call after mpv reads again goes out";
}

// mpv goes with a request of ours unread: the connection is reset, which
// means the player has gone, as a broken pipe does: the program stops in
// order, with no error line.
TEST(ClientBoundsTest, AResetFromMpvIsAnOrderlyStop) {
  testing_support::TempDir dir;
  auto listener = common::UnixListener::Listen(dir.File("mpv.sock"));
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  auto bridge = testing_support::Process::Start(MPV_PRESENCE_BINARY, {dir.File("mpv.sock"), "123"},
                                                {{"XDG_RUNTIME_DIR", dir.File("none")}, {"TMPDIR", dir.File("none")}});
  ASSERT_TRUE(bridge.ok()) << bridge.error().text();
  auto conn = listener->Accept();
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // The first request comes; it is left unread, its reply is written, and
  // the connection closed: the bridge reads the reply, and its next
  // request meets the reset.
  auto readable = conn->WaitReadable(milliseconds(10000));
  ASSERT_TRUE(readable.ok() && *readable);
  ASSERT_TRUE(conn->WriteAll("{\"data\":\"mpv 0.35.1\",\"error\":\"success\",\"request_id\":1}\n").ok());
  ASSERT_TRUE(conn->Close().ok());
  const auto exit = (*bridge)->WaitForExit(milliseconds(10000));
  ASSERT_TRUE(exit.has_value()) << (*bridge)->Output();
  EXPECT_EQ(*exit, (testing_support::Process::Exit{true, 0, 0})) << (*bridge)->Output();
  EXPECT_EQ((*bridge)->Lines(), (std::vector<std::string>{"(mpv-ipc): connected", "(mpv-ipc): disconnected"}));
}

}  // namespace
}  // namespace mpvrpc
