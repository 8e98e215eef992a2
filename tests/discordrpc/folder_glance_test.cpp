#include "discordrpc/pipe/folder_glance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/unix_socket.h"
#include "support/temp_dir.h"

namespace discordrpc::pipe {
namespace {

// A glance at stand-ins for TMPDIR and /tmp (shared folders) and for a
// flooded runtime folder.
class FolderGlanceTest : public ::testing::Test {
 protected:
  FolderGlanceTest() {
    for (const char* f : {"run", "tmpdir", "tmp", "elsewhere"}) EXPECT_EQ(::mkdir(top_.File(f).c_str(), 0700), 0);
  }

  void Listen(const std::string& path) {
    auto l = common::UnixListener::Listen(path);
    ASSERT_TRUE(l.ok()) << l.error().text();
    listeners_.push_back(std::make_unique<common::UnixListener>(std::move(*l)));
  }

  testing_support::TempDir top_;
  std::vector<std::unique_ptr<common::UnixListener>> listeners_;
};

// Each change that brings a socket is seen by the next glance, whether the
// folder's change time was old enough to be trusted (it changes) or not
// (the glance examines the names), and also where the folder itself does
// not change (a link's far end).
TEST_F(FolderGlanceTest, ASocketMadeAfterAGlanceIsSeenByTheNext) {
  struct Row {
    const char* name;
    std::function<void()> before;  // made before the folders settle
    std::function<void()> change;
  };
  const std::string tmpdir = top_.File("tmpdir");
  const std::vector<Row> rows = {
      {"in the folder", [] {}, [&] { Listen(tmpdir + "/discord-ipc-0"); }},
      // A chat application takes the first name no live socket holds.
      {"in the folder, past names that are there",
       [&] {
         for (const char* n : {"/discord-ipc-0", "/discord-ipc-1", "/discord-ipc-2"}) {
           ASSERT_TRUE(std::ofstream(tmpdir + n).good());
         }
       },
       [&] { Listen(tmpdir + "/discord-ipc-3"); }},
      {"in its snap.discord, there before",
       [&] { ASSERT_EQ(::mkdir((tmpdir + "/snap.discord").c_str(), 0700), 0); },
       [&] { Listen(tmpdir + "/snap.discord/discord-ipc-0"); }},
      {"in its snap.discord, made then", [] {},
       [&] {
         ASSERT_EQ(::mkdir((tmpdir + "/snap.discord").c_str(), 0700), 0);
         Listen(tmpdir + "/snap.discord/discord-ipc-0");
       }},
      {"at the far end of a link that was there before",
       [&] {
         ASSERT_EQ(::symlink(top_.File("elsewhere/s").c_str(), (tmpdir + "/discord-ipc-0").c_str()), 0);
       },
       [&] { Listen(top_.File("elsewhere/s")); }},
      {"in a sandbox folder below the flooded folder", [] {},
       [&] {
         ASSERT_EQ(::mkdir(top_.File("run/app").c_str(), 0700), 0);
         ASSERT_EQ(::mkdir(top_.File("run/app/x").c_str(), 0700), 0);
         Listen(top_.File("run/app/x/discord-ipc-0"));
       }},
  };
  for (bool settled : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (settled ? ", folders settled" : ", folders just changed"));
      row.before();
      // Change times two whole seconds old are trusted.
      if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
      FolderGlance glance;
      glance.Arm({tmpdir, top_.File("tmp")}, {top_.File("run")});
      EXPECT_FALSE(glance.Glance());
      EXPECT_FALSE(glance.Glance());
      row.change();
      EXPECT_TRUE(glance.Glance());
      // Seen once.
      EXPECT_FALSE(glance.Glance());
      listeners_.clear();
      std::filesystem::remove_all(tmpdir);
      std::filesystem::remove_all(top_.File("run"));
      std::filesystem::remove_all(top_.File("elsewhere"));
      for (const char* f : {"run", "tmpdir", "elsewhere"}) ASSERT_EQ(::mkdir(top_.File(f).c_str(), 0700), 0);
    }
  }
}

// The numbered names past the first missing one are not examined at every
// glance (no chat application that starts takes one), but they are not left
// out: a socket made there is seen within a full round of glances.
TEST_F(FolderGlanceTest, ASocketPastTheFirstMissingNameIsSeenWithinAFullRound) {
  FolderGlance glance;
  glance.Arm({top_.File("tmpdir"), top_.File("tmp")}, {});
  EXPECT_FALSE(glance.Glance());
  Listen(top_.File("tmp/discord-ipc-5"));
  int seen = 0;
  for (int i = 0; i < FolderGlance::kFullEvery; ++i) seen += glance.Glance() ? 1 : 0;
  EXPECT_EQ(seen, 1);
}

// A socket that goes is a change too (a chat application that refused us
// and quit); nothing armed looks at nothing.
TEST_F(FolderGlanceTest, ASocketThatGoesIsSeenAndADisarmedGlanceSeesNothing) {
  Listen(top_.File("tmp/discord-ipc-0"));
  FolderGlance glance;
  EXPECT_FALSE(glance.Glance());
  glance.Arm({top_.File("tmpdir"), top_.File("tmp")}, {});
  EXPECT_FALSE(glance.Glance());
  listeners_.clear();  // Which removes its file.
  ASSERT_NE(::access(top_.File("tmp/discord-ipc-0").c_str(), F_OK), 0);
  EXPECT_TRUE(glance.Glance());
  glance.Disarm();
  Listen(top_.File("tmp/discord-ipc-1"));
  EXPECT_FALSE(glance.Glance());
}

}  // namespace
}  // namespace discordrpc::pipe
