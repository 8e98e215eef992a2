/*
 * Checks JoinClean, which joins a folder and a name and resolves ".", ".." and doubled slashes
 * from the text alone, as none of these paths is created first.
 */
#include "common/path.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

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
      // A file's path made absolute against the folder it is relative to.
      {"/home/u/", "a/./b//c/../d", "/home/u/a/b/d"},
      {"", "/../..", "/"},
      {"", "/a/b/", "/a/b"},
      {"", "film.mkv", "/film.mkv"},
      // An absolute name stands alone.
      {"/home/u", "/srv/x/../y", "/srv/y"},
      {"rel", "/abs", "/abs"},
  };
  // A ".." at the root is dropped, but a relative path keeps what it cannot resolve: in
  // "rel/../.." the first ".." cancels "rel" and the second stays. An empty folder counts as the
  // root.
  for (const Case& c : cases) {
    EXPECT_EQ(JoinClean(c.dir, c.name), c.out) << c.dir << " + " << c.name;
  }
}

}  // namespace
}  // namespace common
