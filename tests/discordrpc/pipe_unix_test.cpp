#include "discordrpc/pipe/pipe_unix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "discordrpc/scoped_env.h"
#include "support/temp_dir.h"

namespace discordrpc::pipe {
namespace {

using discordrpc::ScopedEnv;

TEST(JoinCleanTest, JoinsWithOneSlashAndCleans) {
  struct Case {
    std::string dir, name, out;
  };
  const std::vector<Case> cases = {
      {"/run/user/1000", "discord-ipc-0", "/run/user/1000/discord-ipc-0"},
      {"/run/user/1000/", "discord-ipc-0", "/run/user/1000/discord-ipc-0"},
      {"/tmp//a/./b/../", "discord-ipc-0", "/tmp/a/discord-ipc-0"},
      {"/tmp", "snap.discord/discord-ipc-0", "/tmp/snap.discord/discord-ipc-0"},
      {"/../..", "discord-ipc-0", "/discord-ipc-0"},
      {"rel/../..", "discord-ipc-0", "../discord-ipc-0"},
      {"./rel", "discord-ipc-0", "rel/discord-ipc-0"},
      {"/a", "..", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinClean(c.dir, c.name), c.out) << c.dir << " + " << c.name;
  }
}

enum class Entry { kNone, kSocket, kFile, kDirectory, kDanglingLink };

TEST(ChooseSocketPathTest, PicksTheFolderAndTheCandidate) {
  struct Case {
    const char* name;
    // "<tmp>" in the variables stands for the test's folder.
    std::optional<std::string> xdg, tmpdir;
    Entry entry;  // What is at <tmp>/discord-ipc-0.
    std::string want;
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const auto fill = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
      if (!v) return v;
      std::string s = *v;
      if (auto at = s.find("<tmp>"); at != std::string::npos) s.replace(at, 5, dir.path());
      return s;
    };
    ASSERT_EQ(::mkdir(dir.File("x").c_str(), 0700), 0);
    const std::string first = dir.File("discord-ipc-0");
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
    EXPECT_EQ(ChooseSocketPath(), *fill(c.want));
  }
}

TEST(ChooseSocketPathTest, DefaultsToTmp) {
  ScopedEnv xdg("XDG_RUNTIME_DIR", "");
  ScopedEnv tmpdir("TMPDIR", std::nullopt);
  EXPECT_EQ(SocketDir(), "/tmp");
  EXPECT_EQ(PrimarySocketPath(), "/tmp/discord-ipc-0");
}

TEST(GetPipeSocketTest, ConnectsToTheListeningSocket) {
  testing_support::TempDir dir;
  auto l = common::UnixListener::Listen(dir.File("discord-ipc-0"));
  ASSERT_TRUE(l.ok()) << l.error().text();
  ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path());
  auto socket = GetPipeSocket();
  ASSERT_TRUE(socket.ok()) << socket.error().text();
  auto peer = l->Accept();
  ASSERT_TRUE(peer.ok()) << peer.error().text();
}

TEST(GetPipeSocketTest, TheSnapCandidatesFailureIsReturned) {
  testing_support::TempDir dir;
  ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path());
  auto socket = GetPipeSocket();
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error().text(), "dial unix " + dir.path() +
                                       "/snap.discord/discord-ipc-0: connect: No such file or directory");
}

TEST(GetPipeSocketTest, ANonSocketAtTheFirstCandidateIsRefused) {
  testing_support::TempDir dir;
  std::ofstream(dir.File("discord-ipc-0")) << "x";
  ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path());
  auto socket = GetPipeSocket();
  ASSERT_FALSE(socket.ok());
  EXPECT_EQ(socket.error().text(),
            "dial unix " + dir.path() + "/discord-ipc-0: connect: Connection refused");
}

TEST(GetPipeSocketTest, APathTooLongIsAnErrorNotATruncation) {
  testing_support::TempDir dir;
  ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path() + "/" + std::string(120, 'd'));
  auto socket = GetPipeSocket();
  ASSERT_FALSE(socket.ok());
  EXPECT_NE(socket.error().text().find("socket path too long"), std::string::npos)
      << socket.error().text();
}

}  // namespace
}  // namespace discordrpc::pipe
