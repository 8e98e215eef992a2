#include "card/private_folders.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

class PrivateFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(priv_ + "/sub");
    fs::create_directories(dir_.File("public"));
    std::ofstream(priv_ + "/sub/film.mkv") << "";
    std::ofstream(priv_ + "/secret.mkv") << "";
    std::ofstream(dir_.File("public/secret.mkv")) << "";
    fs::create_directory_symlink(priv_, dir_.File("public/link"));
    fs::create_directory_symlink(priv_ + "/sub", dir_.File("public/sublink"));
  }

  testing_support::TempDir dir_;
  const std::string priv_ = dir_.File("private");
};

TEST_F(PrivateFoldersTest, ALocalPathIsCheckedAsWrittenAsItsLinksResolveAndAsTheKernelOpensIt) {
  const std::vector<std::string> forms = FolderFormsNow({priv_ + "/"});
  EXPECT_EQ(forms, std::vector<std::string>{priv_});
  const struct {
    std::string path;
    std::string cwd;
    bool is_private;
  } cases[] = {
      {priv_ + "/sub/film.mkv", "", true},
      {priv_, "", true},
      {priv_ + "x/film.mkv", "", false},
      {dir_.File("public/secret.mkv"), "", false},
      {dir_.File("public/../private/film.mkv"), "", true},
      // Already clean, through a link into the private folder: only the
      // file system tells.
      {dir_.File("public/link/sub/film.mkv"), "", true},
      // Through the link to a file not made yet.
      {dir_.File("public/link/new/film.mkv"), "", true},
      // After a link, ".." leads out of its target: the private folder's
      // secret.mkv, not the public one the clean path reads as.
      {dir_.File("public/sublink/../secret.mkv"), "", true},
      {"sublink/../secret.mkv", dir_.File("public"), true},
      {"secret.mkv", dir_.File("public"), false},
      {"../private/film.mkv", dir_.File("public"), true},
      {"sub/film.mkv", priv_, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalPathIsPrivate(c.path, c.cwd, forms), c.is_private) << c.path << " in " << c.cwd;
  }
}

// mpv names the file by its real path; the setting names the folder by a
// link to it.
TEST_F(PrivateFoldersTest, AFolderNamedByALinkHoldsItsTargetsFiles) {
  fs::create_directory_symlink(priv_, dir_.File("hidden"));
  const std::vector<std::string> forms = FolderFormsNow({dir_.File("hidden")});
  EXPECT_EQ(forms, (std::vector<std::string>{dir_.File("hidden"), priv_}));
  EXPECT_TRUE(LocalPathIsPrivate(priv_ + "/sub/film.mkv", "", forms));
  EXPECT_TRUE(LocalPathIsPrivate(dir_.File("hidden/sub/film.mkv"), "", forms));
  EXPECT_FALSE(LocalPathIsPrivate(dir_.File("public/secret.mkv"), "", forms));
  // A folder not there yet, below a link: resolved as far as it exists.
  EXPECT_EQ(FolderFormsNow({dir_.File("hidden/later/")}),
            (std::vector<std::string>{dir_.File("hidden/later"), priv_ + "/later"}));
}

TEST(TextHoldsFolderTest, AFolderIsHeldAsAPathInAnyTextAsItIsOrPercentEncoded) {
  const std::vector<std::string> forms = {"/home/u/Private", "/srv/real"};
  const struct {
    std::string text;
    bool holds;
  } cases[] = {
      {"x:/home/u/Private", true},
      {"x:/home/u/Private/a.wav", true},
      {"x://h/home/u/Private|y", true},
      {"x:/home/u/Private a.wav", true},
      {"x:/home/u/Private,1", true},
      {"x:%2Fhome%2Fu%2FPrivate%2Fa.wav", true},
      {"x:%252Fhome%252Fu%252FPrivate", true},
      {"x:/home/u/Private%2Fa", true},
      {"x:/srv/real?q", true},
      {"x:/home/u/Privateer/a.wav", false},
      {"x:/home/u/Private.bak", false},
      {"x:/home/u/Private_2", false},
      {"x:/home/u/Private\xC3\xA9", false},
      {"x:/home/u/Priv", false},
      {"x:/srv/reality", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextHoldsFolder(c.text, forms), c.holds) << c.text;
  }
  EXPECT_TRUE(TextHoldsFolder("x:/a", {"/"}));
  EXPECT_FALSE(TextHoldsFolder("memory://abc", {"/home"}));
}

TEST(PathInFolderTest, AFolderHoldsItselfAndWhatLiesBelowIt) {
  EXPECT_TRUE(PathInFolder("/a/b", "/a"));
  EXPECT_TRUE(PathInFolder("/a", "/a"));
  EXPECT_FALSE(PathInFolder("/ab", "/a"));
  EXPECT_TRUE(PathInFolder("/anything", "/"));
}

}  // namespace
}  // namespace bridge
