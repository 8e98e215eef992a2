#include "art/musicbrainz.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace art {
namespace {

TEST(ReleaseIdTest, TakesOnlyUuids) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"b1392450-e666-3926-a536-22c65f834433", "b1392450-e666-3926-a536-22c65f834433"},
      {"B1392450-E666-3926-A536-22C65F834433", "b1392450-e666-3926-a536-22c65f834433"},
      {" b1392450-e666-3926-a536-22c65f834433\n", "b1392450-e666-3926-a536-22c65f834433"},
      {"", std::nullopt},
      {"b1392450e6663926a53622c65f834433", std::nullopt},
      {"b1392450-e666-3926-a536-22c65f83443", std::nullopt},
      {"b1392450-e666-3926-a536-22c65f834433x", std::nullopt},
      {"g1392450-e666-3926-a536-22c65f834433", std::nullopt},
      {"../../../etc/passwd-0000-0000-000000", std::nullopt},
      {"b1392450-e666-3926-a536/22c65f834433", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReleaseId(c.in), c.out) << c.in;
}

TEST(SearchURLTest, QuotesTheTagsSoNoneChangesTheQuery) {
  EXPECT_EQ(SearchURL("https://mb", "The Examples", "Test Pressings"),
            "https://mb/ws/2/release/?query=release%3A%22Test%20Pressings%22%20AND%20artist%3A"
            "%22The%20Examples%22&fmt=json&limit=5");
  // A quote, a backslash and an & in a tag stay inside its phrase.
  EXPECT_EQ(SearchURL("b", "A\"B", "C\\&D"),
            "b/ws/2/release/?query=release%3A%22C%5C%5C%26D%22%20AND%20artist%3A%22A%5C%22B%22"
            "&fmt=json&limit=5");
}

TEST(BestReleaseTest, TakesTheBestMatchAtNinetyOrMore) {
  const std::string a = "11111111-1111-1111-1111-111111111111";
  const std::string b = "22222222-2222-2222-2222-222222222222";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"one at 100", R"({"releases":[{"id":")" + a + R"(","score":100}]})", a},
      {"exactly 90", R"({"releases":[{"id":")" + a + R"(","score":90}]})", a},
      {"89 is too low", R"({"releases":[{"id":")" + a + R"(","score":89}]})", std::nullopt},
      {"the best, not the first",
       R"({"releases":[{"id":")" + a + R"(","score":91},{"id":")" + b + R"(","score":99}]})", b},
      {"a score as text", R"({"releases":[{"id":")" + a + R"(","score":"95"}]})", a},
      {"no releases", R"({"count":0,"releases":[]})", std::nullopt},
      {"an id that is not one is passed over",
       R"({"releases":[{"id":"../x","score":100},{"id":")" + b + R"(","score":92}]})", b},
      {"entries of the wrong kind are passed over",
       R"({"releases":[1,"x",{"id":5,"score":100},{"id":")" + a + R"(","score":true}]})", std::nullopt},
  };
  for (const Case& c : cases) {
    common::Result<std::optional<std::string>> got = BestRelease(c.body);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.out) << c.name;
  }
  for (const std::string bad : {"", "<html>", "[]", R"({"releases":{}})", R"({"error":"x"})"}) {
    EXPECT_FALSE(BestRelease(bad).ok()) << bad;
  }
}

TEST(CoverURLTest, FrontImageAndReleasePage) {
  EXPECT_EQ(CoverURL("https://coverartarchive.org", "abc"),
            "https://coverartarchive.org/release/abc/front-500");
  EXPECT_EQ(ReleasePageURL("abc"), "https://musicbrainz.org/release/abc");
}

}  // namespace
}  // namespace art
