#include "art/cover_finder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/version.h"
#include "support/fake_services.h"
#include "support/temp_dir.h"

namespace art {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testing_support::FakeServices;
using testing_support::TempDir;
using testing_support::TestReleaseId;

constexpr milliseconds kLong{10000};

class CoverFinderTest : public ::testing::Test {
 protected:
  FinderOptions Options() {
    FinderOptions o;
    o.musicbrainz_base = services_.base();
    o.coverart_base = services_.base();
    o.test_services = true;
    o.cache_folder = cache_.path();
    o.now = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return now_;
    };
    return o;
  }
  std::unique_ptr<CoverFinder> Finder() { return Finder(Options()); }
  std::unique_ptr<CoverFinder> Finder(FinderOptions o) {
    return std::make_unique<CoverFinder>(std::move(o), [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Asks until the lookup has ended, then once more.
  std::optional<Cover> Settle(CoverFinder& f, const Album& album) {
    if (std::optional<Cover> c = f.Find(album)) return c;
    EXPECT_TRUE(f.WaitIdle(kLong));
    return f.Find(album);
  }
  void Advance(std::chrono::seconds s) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += s;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  FakeServices services_;
  TempDir cache_;
  std::mutex mu_;
  system_clock::time_point now_ = system_clock::time_point(seconds(1800000000));
  std::vector<std::string> lines_;
};

TEST_F(CoverFinderTest, FindsTheCoverWhereTheRedirectsEnd) {
  const std::string tagged = TestReleaseId(1);
  const std::string searched = TestReleaseId(2);
  const std::string coverless = TestReleaseId(3);
  services_.AddCover(tagged);
  services_.AddCover(searched);
  services_.AddRelease("Artist", "Found", searched, 95);
  services_.AddRelease("Artist", "Weak", TestReleaseId(4), 89);
  services_.AddRelease("Artist", "Bare", coverless, 100);
  struct Case {
    const char* name;
    Album album;
    std::string image;
    std::string release;
    size_t searches;
  };
  const std::vector<Case> cases = {
      {"a release id from the tags, no search", {tagged, "x", "y"}, services_.ImageURL(tagged), tagged, 0},
      {"a search by artist and album", {"", "Artist", "Found"}, services_.ImageURL(searched), searched, 1},
      {"a score under 90 keeps the built-in image", {"", "Artist", "Weak"}, "", "", 1},
      {"no match at all", {"", "Nobody", "Nothing"}, "", "", 1},
      {"a release without a front cover", {"", "Artist", "Bare"}, "", coverless, 1},
  };
  for (const Case& c : cases) {
    const size_t searches = services_.SearchRequests().size();
    auto finder = Finder();
    std::optional<Cover> cover = Settle(*finder, c.album);
    ASSERT_TRUE(cover) << c.name;
    EXPECT_EQ(cover->image_url, c.image) << c.name;
    EXPECT_EQ(cover->release_id, c.release) << c.name;
    EXPECT_EQ(services_.SearchRequests().size() - searches, c.searches) << c.name;
  }
  EXPECT_EQ(Lines(), std::vector<std::string>{});
  for (const auto& r : services_.requests()) {
    EXPECT_EQ(r.headers.at("user-agent"),
              "mpv-presence/" + std::string(common::kVersion) + " ( " + std::string(common::kHomepage) + " )");
  }
  // Only the artist and album (and the release id) went out.
  const auto searches = services_.SearchRequests();
  ASSERT_FALSE(searches.empty());
  EXPECT_EQ(testing_support::QueryDecoded(searches[0].target),
            R"(/ws/2/release/?query=release:"Found" AND artist:"Artist"&fmt=json&limit=5)");
}

TEST_F(CoverFinderTest, ASecondFinderIsServedFromTheCache) {
  services_.AddCover(TestReleaseId(1));
  services_.AddRelease("A", "B", TestReleaseId(1), 100);
  services_.AddRelease("A", "None", TestReleaseId(2), 100);
  for (const Album& album : {Album{"", "A", "B"}, Album{"", "A", "None"}}) {
    auto first = Finder();
    ASSERT_TRUE(Settle(*first, album));
    const size_t requests = services_.requests().size();
    auto second = Finder();
    std::optional<Cover> cover = Settle(*second, album);
    ASSERT_TRUE(cover);
    EXPECT_EQ(cover->release_id, album.album == "B" ? TestReleaseId(1) : TestReleaseId(2));
    EXPECT_EQ(services_.requests().size(), requests) << album.album;
  }
  // Past their lifetimes they are looked up again: a cover after four
  // weeks, "none" after a day.
  const size_t before = services_.requests().size();
  Advance(std::chrono::hours(25));
  {
    auto f = Finder();
    ASSERT_TRUE(Settle(*f, {"", "A", "B"}));
    ASSERT_TRUE(Settle(*f, {"", "A", "None"}));
  }
  EXPECT_EQ(services_.SearchRequests().size(), 3u) << "only the none was asked again";
  Advance(std::chrono::hours(24 * 28));
  {
    auto f = Finder();
    ASSERT_TRUE(Settle(*f, {"", "A", "B"}));
  }
  EXPECT_EQ(services_.SearchRequests().size(), 4u);
  EXPECT_GT(services_.requests().size(), before);
}

TEST_F(CoverFinderTest, FailuresAreLoggedOncePerKindAndTriedAgainLater) {
  struct Case {
    const char* name;
    FakeServices::Mode mode;
    std::string line_start;
  };
  const std::vector<Case> cases = {
      {"an error reply", FakeServices::Mode::kError, "cover art: MusicBrainz answered with status 503"},
      {"garbage", FakeServices::Mode::kGarbage, "cover art: MusicBrainz: the search answer is not JSON"},
  };
  for (const Case& c : cases) {
    TempDir cache;
    FinderOptions o = Options();
    o.cache_folder = cache.path();
    services_.SetMode(c.mode);
    lines_.clear();
    auto finder = Finder(o);
    const size_t before = services_.SearchRequests().size();
    const Album album{"", "Some", c.name};
    EXPECT_FALSE(Settle(*finder, album)) << c.name;
    // Within the minute: asked every cycle, no request.
    for (int i = 0; i < 5; ++i) {
      Advance(seconds(10));
      EXPECT_FALSE(finder->Find(album)) << c.name;
      EXPECT_TRUE(finder->WaitIdle(kLong));
    }
    EXPECT_EQ(services_.SearchRequests().size() - before, 1u) << c.name;
    // A second bridge respects the wait too.
    {
      auto other = Finder(o);
      EXPECT_FALSE(Settle(*other, album));
    }
    EXPECT_EQ(services_.SearchRequests().size() - before, 1u) << c.name;
    // After it, once more; the wait has doubled.
    Advance(seconds(15));
    EXPECT_FALSE(Settle(*finder, album));
    EXPECT_EQ(services_.SearchRequests().size() - before, 2u) << c.name;
    Advance(seconds(100));
    EXPECT_FALSE(Settle(*finder, album));
    EXPECT_EQ(services_.SearchRequests().size() - before, 2u) << c.name;
    Advance(seconds(30));
    EXPECT_FALSE(Settle(*finder, album));
    EXPECT_EQ(services_.SearchRequests().size() - before, 3u) << c.name;
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with(c.line_start)) << lines[0];
    // The service back: the cover, and the next failure is told again.
    services_.SetMode(FakeServices::Mode::kNormal);
    Advance(seconds(3600));
    EXPECT_TRUE(Settle(*finder, album)) << c.name;
    services_.SetMode(c.mode);
    EXPECT_FALSE(Settle(*finder, {"", "Other", c.name}));
    EXPECT_EQ(Lines().size(), 2u) << c.name;
    services_.SetMode(FakeServices::Mode::kNormal);
  }
}

TEST_F(CoverFinderTest, AnUnreachableServiceIsOneLine) {
  FinderOptions o = Options();
  // A port nothing listens on: the fake's, once it is gone.
  {
    FakeServices gone;
    o.musicbrainz_base = gone.base();
  }
  auto finder = Finder(o);
  EXPECT_FALSE(Settle(*finder, {"", "A", "1"}));
  EXPECT_FALSE(Settle(*finder, {"", "A", "2"}));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("cover art: MusicBrainz could not be reached (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); tried again later")) << lines[0];
}

TEST_F(CoverFinderTest, MusicBrainzIsAskedAtMostOnceASecond) {
  auto finder = Finder();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Settle(*finder, {"", "Artist", "Album " + std::to_string(i)}));
  }
  const auto searches = services_.SearchRequests();
  ASSERT_EQ(searches.size(), 3u);
  for (size_t i = 1; i < searches.size(); ++i) {
    EXPECT_GE(searches[i].at - searches[i - 1].at, milliseconds(1000)) << i;
  }
}

TEST_F(CoverFinderTest, ASlowServiceNeverHoldsUpTheCallerNorTheStop) {
  services_.SetMode(FakeServices::Mode::kSlow);
  auto finder = Finder();
  const auto start = steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(finder->Find({"", "A", "B"}));
  EXPECT_FALSE(finder->Find({"", "A", "C"}));
  ASSERT_TRUE(services_.http().WaitFor([](const auto& r) { return !r.empty(); }, kLong));
  finder.reset();
  // The request under way is abandoned at the next progress call, well
  // before the service's 10 s.
  EXPECT_LT(steady_clock::now() - start, milliseconds(8000));
  EXPECT_EQ(services_.requests().size(), 1u) << "the lookup waiting behind it never started";
}

}  // namespace
}  // namespace art
