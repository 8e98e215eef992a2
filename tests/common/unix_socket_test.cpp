#include "common/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace common {
namespace {

using std::chrono::milliseconds;

TEST(UnixSocketTest, ConnectErrorsNameNetworkPathAndReason) {
  testing_support::TempDir dir;
  const std::string missing = dir.File("nothing-here");
  auto r = UnixSocket::Connect(missing, milliseconds(500));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dial unix " + missing + ": connect: No such file or directory");
  EXPECT_EQ(r.error().sys_errno(), ENOENT);
}

TEST(UnixSocketTest, RefusesAPathTooLongForASocketAddress) {
  testing_support::TempDir dir;
  // A listener at the truncated path must never be reached.
  const std::string longer = dir.File(std::string(150, 'x'));
  auto listener = UnixListener::Listen(longer.substr(0, 107));
  auto r = UnixSocket::Connect(longer, milliseconds(500));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("socket path too long"), std::string::npos) << r.error().text();
}

TEST(UnixSocketTest, WriteToAGonePeerIsBrokenPipeNotASignal) {
  auto pair = UnixSocket::Pair();
  ASSERT_TRUE(pair.ok());
  ASSERT_TRUE(pair->second.Close().ok());
  Status s = pair->first.WriteAll("hello");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().IsBrokenPipe()) << s.error().text();
}

TEST(UnixSocketTest, ShutdownWakesABlockedReader) {
  auto pair = UnixSocket::Pair();
  ASSERT_TRUE(pair.ok());
  std::thread reader([&] {
    char buf[16];
    auto n = pair->first.Read(buf, sizeof(buf));
    EXPECT_TRUE(n.ok());
    if (n.ok()) {
      EXPECT_EQ(*n, 0u);
    }
  });
  std::this_thread::sleep_for(milliseconds(50));
  pair->first.Shutdown();
  reader.join();
}

// ReadWithin waits in the read itself, under a receive time limit it keeps
// on the socket: each call must get the limit it asks for, not the one an
// earlier call left there.
TEST(UnixSocketTest, ReadWithinWaitsAsLongAsEachCallAsks) {
  auto pair = UnixSocket::Pair();
  ASSERT_TRUE(pair.ok());
  UnixSocket& reader = pair->first;
  char buf[16];

  // Nothing comes: nothing is read, at once for no time at all, else
  // after the limit.
  auto none = reader.ReadWithin(buf, sizeof(buf), milliseconds(0));
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->has_value());
  const auto before = std::chrono::steady_clock::now();
  none = reader.ReadWithin(buf, sizeof(buf), milliseconds(50));
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_FALSE(none->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(40));

  // A longer limit now: bytes that come after the 50 ms set before are
  // still read.
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(pair->second.WriteAll("hello").ok());
  });
  auto got = reader.ReadWithin(buf, sizeof(buf), milliseconds(10000));
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(std::string(buf, **got), "hello");

  // The peer gone: end of stream, as 0.
  ASSERT_TRUE(pair->second.Close().ok());
  got = reader.ReadWithin(buf, sizeof(buf), milliseconds(10000));
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, 0u);
}

TEST(UnixListenerTest, ListensReplacesStaleSocketsAndRefusesLiveOnes) {
  testing_support::TempDir dir;
  const std::string path = dir.File("s");
  {
    auto first = UnixListener::Listen(path);
    ASSERT_TRUE(first.ok()) << first.error().text();
    auto client = UnixSocket::Connect(path, milliseconds(500));
    ASSERT_TRUE(client.ok());
    auto server = first->Accept();
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(client->WriteAll("ping").ok());
    char buf[8];
    auto n = server->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "ping");

    auto second = UnixListener::Listen(path);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().sys_errno(), EADDRINUSE);
  }
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "Close removes the socket file";

  // A socket file left behind by an owner that died is replaced.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  auto again = UnixListener::Listen(path);
  EXPECT_TRUE(again.ok()) << again.error().text();
}

}  // namespace
}  // namespace common
