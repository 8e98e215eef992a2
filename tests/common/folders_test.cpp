/*
 * Checks that MakeFolders creates the missing part of a path and returns the folders it made,
 * parents first, and that a failed call leaves none of them behind. RemoveFolders takes such a
 * list and undoes it. Each test works in its own temporary folder.
 */
#include "common/folders.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace common {
namespace {

namespace fs = std::filesystem;
using Folders = std::vector<std::string>;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FoldersTest, MakesWhatIsMissingWithItsModeAndSaysWhatItMade) {
  testing_support::TempDir dir;
  // The expected modes depend on the umask, so it is fixed here: 0777 & ~022 gives 0755, while
  // 0700 stays 0700.
  const mode_t umask_before = ::umask(022);
  const struct {
    const char* name;
    std::string folder;
    mode_t mode;
    Folders made;
  } cases[] = {
      {"three missing, private", dir.File("a/b/c"), 0700, {dir.File("a"), dir.File("a/b"), dir.File("a/b/c")}},
      {"one more below, as the umask leaves it", dir.File("a/b/c/d//"), 0777, {dir.File("a/b/c/d")}},
      {"all there", dir.File("a/b"), 0700, {}},
  };
  // The cases build on each other in order: the second needs the a/b/c that the first made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Folders> made = MakeFolders(c.folder, c.mode);
    ASSERT_TRUE(made.ok()) << made.error().text();
    EXPECT_EQ(*made, c.made);
    for (const std::string& f : c.made) EXPECT_EQ(ModeOf(f), c.mode & ~022);
  }
  ::umask(umask_before);
}

TEST(FoldersTest, AFailureTakesBackWhatItMade) {
  testing_support::TempDir dir;
  std::ofstream(dir.File("file")) << "x";
  // Made "x" and "x/y", then failed below the file: nothing stays.
  Result<Folders> made = MakeFolders(dir.File("x/y/../../file/z"), 0700);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().text(), "mkdir " + dir.File("x/y/../../file/z") + ": Not a directory");
  EXPECT_FALSE(fs::exists(dir.File("x")));
  RemoveFolders({});
  ASSERT_TRUE(MakeFolders(dir.File("p/q"), 0700).ok());
  // The parent comes first in the list, yet p can only go once p/q is out of it.
  RemoveFolders({dir.File("p"), dir.File("p/q")});
  EXPECT_FALSE(fs::exists(dir.File("p")));
}

}  // namespace
}  // namespace common
