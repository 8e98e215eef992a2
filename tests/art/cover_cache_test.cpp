#include "art/cover_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace art {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing_support::ScopedEnv;
using testing_support::TempDir;

CacheEntry Found(const std::string& url) {
  CacheEntry e;
  e.state = CacheEntry::State::kFound;
  e.image_url = url;
  e.release_id = "rel";
  e.written = system_clock::time_point(seconds(1700000000));
  return e;
}

TEST(CoverCacheTest, KeepsEachAlbumsEntryInAPrivateFolder) {
  TempDir dir;
  const std::string folder = dir.File("a/b/mpv-presence");
  CoverCache cache(folder);
  EXPECT_FALSE(cache.Read("album x").has_value());
  CacheEntry failed;
  failed.state = CacheEntry::State::kFailed;
  failed.failures = 3;
  failed.retry_at = system_clock::time_point(seconds(1700000600));
  ASSERT_TRUE(cache.Write("album x", Found("https://img/x")).ok());
  ASSERT_TRUE(cache.Write("album \"y\"\nz", failed).ok());
  std::optional<CacheEntry> x = cache.Read("album x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->state, CacheEntry::State::kFound);
  EXPECT_EQ(x->image_url, "https://img/x");
  EXPECT_EQ(x->release_id, "rel");
  EXPECT_EQ(x->written, system_clock::time_point(seconds(1700000000)));
  std::optional<CacheEntry> y = CoverCache(folder).Read("album \"y\"\nz");
  ASSERT_TRUE(y);
  EXPECT_EQ(y->state, CacheEntry::State::kFailed);
  EXPECT_EQ(y->failures, 3);
  EXPECT_EQ(y->retry_at, failed.retry_at);
  // A later write replaces the entry.
  ASSERT_TRUE(cache.Write("album x", Found("https://img/x2")).ok());
  EXPECT_EQ(cache.Read("album x")->image_url, "https://img/x2");

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  size_t files = 0;
  for (const auto& f : std::filesystem::directory_iterator(folder)) {
    ++files;
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path();
    EXPECT_EQ(f.path().extension(), ".json") << "no temporary file is left";
  }
  EXPECT_EQ(files, 2u);
}

TEST(CoverCacheTest, AnEntryThatIsNotOneIsNoEntry) {
  TempDir dir;
  CoverCache cache(dir.path());
  ASSERT_TRUE(cache.Write("k", Found("https://img/k")).ok());
  std::string file;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) file = f.path();
  const std::vector<std::string> bad = {
      "", "not json", "[]", R"({"key":"other","state":"found","image":"u","written":1})",
      R"({"key":"k","state":"maybe","image":"u","written":1})",
      R"({"key":"k","state":"found","image":"","written":1})",
      R"({"key":"k","state":"found","image":"u"})",
      R"({"key":"k","state":"found","image":"u","written":1,"pad":")" + std::string(20000, 'x') + "\"}",
  };
  for (const std::string& text : bad) {
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_FALSE(cache.Read("k").has_value()) << text.substr(0, 80);
  }
  EXPECT_FALSE(CoverCache("").Read("k").has_value());
  EXPECT_TRUE(CoverCache("").Write("k", Found("u")).ok());
}

TEST(CoverCacheTest, WritersAtOnceLeaveAWholeEntry) {
  TempDir dir;
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      CoverCache cache(dir.path());
      for (int n = 0; n < 50; ++n) {
        EXPECT_TRUE(cache.Write("k", Found("https://img/" + std::to_string(i))).ok());
        std::optional<CacheEntry> e = cache.Read("k");
        EXPECT_TRUE(e.has_value());
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_TRUE(CoverCache(dir.path()).Read("k").has_value());
}

TEST(CacheFolderTest, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> dir, xdg, home;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"/c", "/x", "/h", "/c"},
      {std::nullopt, "/x", "/h", "/x/mpv-presence"},
      {"", "/x", "/h", "/x/mpv-presence"},
      {std::nullopt, "relative", "/h", "/h/.cache/mpv-presence"},
      {std::nullopt, std::nullopt, "/h", "/h/.cache/mpv-presence"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ScopedEnv dir("MPV_PRESENCE_CACHE_DIR", c.dir);
    ScopedEnv xdg("XDG_CACHE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(CacheFolder(), c.out) << c.out;
  }
}

}  // namespace
}  // namespace art
