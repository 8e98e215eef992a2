#include "art/links.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace art {
namespace {

TEST(YouTubeVideoIdTest, KnowsTheFourForms) {
  struct Case {
    std::string url;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtube.com/watch?feature=share&v=dQw4w9WgXcQ&t=10", "dQw4w9WgXcQ"},
      {"http://m.youtube.com/watch?v=dQw4w9WgXcQ#t=3", "dQw4w9WgXcQ"},
      {"https://youtu.be/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtu.be/dQw4w9WgXcQ?si=abc", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/shorts/a_b-c1234XY", "a_b-c1234XY"},
      {"https://music.youtube.com/watch?v=dQw4w9WgXcQ&list=RD", "dQw4w9WgXcQ"},
      {"HTTPS://WWW.YOUTUBE.COM/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?v=short", std::nullopt},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ/../x", std::nullopt},
      {"https://www.youtube.com/watch?vv=dQw4w9WgXcQ", std::nullopt},
      {"https://www.youtube.com/playlist?list=dQw4w9WgXcQ", std::nullopt},
      {"https://youtube.com.evil.example/watch?v=dQw4w9WgXcQ", std::nullopt},
      {"https://evil.example/youtu.be/dQw4w9WgXcQ", std::nullopt},
      {"ytdl://dQw4w9WgXcQ", std::nullopt},
      {"/music/youtu.be/dQw4w9WgXcQ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(YouTubeVideoId(c.url), c.id) << c.url;
  EXPECT_EQ(YouTubeThumbnail("dQw4w9WgXcQ"), "https://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg");
}

TEST(IsWebLinkTest, OnlyPlainWebAddresses) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://example.org/a?b=c", true},
      {"http://radio.example:8000/stream", true},
      {"HTTPS://example.org", true},
      {"https://example.org/" + std::string(512 - 20, 'a'), true},
      {"https://example.org/" + std::string(512 - 19, 'a'), false},
      {"/home/me/music/a.flac", false},
      {"file:///home/me/a.flac", false},
      {"ftp://example.org/a", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"https://user:secret@example.org/a", false},
      {"https://example.org/a b", false},
      {"https://example.org/\n", false},
      {"javascript:alert(1)", false},
      {"https://example.org/path@at-sign-in-path", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWebLink(c.url), c.ok) << c.url;
}

TEST(LinkEscapedTest, WritesWhatAURLCannotHoldAsPercentEscapes) {
  EXPECT_EQ(LinkEscaped("https://d.example/?q=Miles Davis \"So What\""),
            "https://d.example/?q=Miles%20Davis%20%22So%20What%22");
  EXPECT_EQ(LinkEscaped("https://e.example/caf\xC3\xA9/<a>{b}|c\\d^e`"),
            "https://e.example/caf%C3%A9/%3Ca%3E%7Bb%7D%7Cc%5Cd%5Ee%60");
  EXPECT_EQ(LinkEscaped("https://e.example/a%20b?x=1&y=2#z"), "https://e.example/a%20b?x=1&y=2#z");
  EXPECT_FALSE(IsWebLink(LinkEscaped("https://e.example/\n"))) << "control bytes stay refused";
  EXPECT_TRUE(IsWebLink(LinkEscaped("https://e.example/a b")));
}

}  // namespace
}  // namespace art
