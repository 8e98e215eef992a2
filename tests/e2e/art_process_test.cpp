// Cover art and links in the built bridge, between a fake mpv, a fake chat
// application and fake MusicBrainz and Cover Art Archive services on
// 127.0.0.1.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_chat.h"
#include "support/fake_mpv.h"
#include "support/fake_services.h"
#include "support/process.h"
#include "support/tagged_song.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing_support::ActivityOf;
using testing_support::FakeChat;
using testing_support::FakeMpv;
using testing_support::FakeServices;
using testing_support::Process;
using testing_support::SetSong;
using testing_support::TestReleaseId;
using Lines = std::vector<std::string>;
using Frames = std::vector<discordrpc::Frame>;

constexpr milliseconds kLong{20000};
const std::string kYouTube = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

class ArtProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSong(mpv_, "Song");
    mpv_.SetProperty("path", "/music/Song.flac");
    // Templates come back as they are; the OSD takes any text.
    mpv_.SetHandler([this](const FakeMpv::Request& req) -> std::string {
      if (req.command.size() == 2 && req.command[0] == "expand-text") {
        return FakeMpv::Reply(req.id, req.command[1]);
      }
      return mpv_.DefaultReply(req);
    });
    std::filesystem::create_directory(config_.File("script-opts"));
  }

  std::unique_ptr<Process> StartBridge(const Lines& settings) {
    Lines args = {mpv_.path(), "123"};
    args.insert(args.end(), settings.begin(), settings.end());
    std::vector<Process::EnvVar> env = services_.Env();
    env.push_back({"XDG_RUNTIME_DIR", runtime_.path()});
    env.push_back({"MPV_HOME", config_.path()});
    env.push_back({"MPV_PRESENCE_CACHE_DIR", cache_.path()});
    auto p = Process::Start(MPV_PRESENCE_BINARY, args, env);
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? std::move(*p) : nullptr;
  }

  std::string ChatSocket() const { return runtime_.File("discord-ipc-0"); }

  // Waits for an activity for which `pred` holds; it, or null on timeout.
  json WaitForActivity(FakeChat& chat, const std::function<bool(const json&)>& pred,
                       milliseconds timeout = kLong) {
    json found;
    chat.WaitFor(
        0,
        [&](const Frames& frames) {
          for (const auto& f : frames) {
            const json a = ActivityOf(f);
            if (a.is_object() && pred(a)) {
              found = a;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  json WaitForLargeImage(FakeChat& chat, const std::string& image) {
    return WaitForActivity(chat, [&](const json& a) { return a["assets"].value("large_image", "") == image; });
  }
  // Waits for `n` more cycles of the player (each asks "mpv-version").
  void WaitCycles(size_t n) {
    auto count = [this] {
      size_t c = 0;
      for (const auto& r : mpv_.requests()) c += r.line.find("\"mpv-version\"") != std::string::npos;
      return c;
    };
    const size_t target = count() + n;
    const auto deadline = steady_clock::now() + kLong;
    while (count() < target && steady_clock::now() < deadline) {
      mpv_.WaitForRequests(mpv_.requests().size() + 1, milliseconds(2000));
    }
    EXPECT_GE(count(), target);
  }

  Lines Stop(Process& p) {
    mpv_.CloseConnection();
    auto exit = p.WaitForExit(kLong);
    EXPECT_TRUE(exit);
    if (exit) {
      EXPECT_EQ(*exit, (Process::Exit{true, 0, 0}));
    }
    return p.Lines();
  }

  testing_support::TempDir runtime_;
  testing_support::TempDir config_;
  testing_support::TempDir cache_;
  FakeServices services_;
  FakeMpv mpv_;
};

TEST_F(ArtProcessTest, TheCoverComesFromTheTagsOrASearch) {
  const std::string tagged = TestReleaseId(7);
  const std::string found = TestReleaseId(8);
  const std::string bare = TestReleaseId(9);
  services_.AddCover(tagged);
  services_.AddCover(found);
  struct Case {
    const char* name;
    std::string tag;  // the release id's tag, set to `tagged`
    std::string album;
    int score;
    std::string release;  // what the search finds
    std::string image;
    size_t searches;
  };
  const std::vector<Case> cases = {
      {"Vorbis comment spelling", "MUSICBRAINZ_ALBUMID", "A1", 100, found, services_.ImageURL(tagged), 0},
      {"ID3 spelling", "MusicBrainz Album Id", "A2", 100, found, services_.ImageURL(tagged), 0},
      {"search", "", "A3", 95, found, services_.ImageURL(found), 1},
      {"low score", "", "A4", 80, found, "mpv", 1},
      {"no front cover", "", "A5", 100, bare, "mpv", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mpv_.SetProperty("metadata/by-key/Album", c.album);
    for (const char* tag : {"MUSICBRAINZ_ALBUMID", "MusicBrainz Album Id"}) {
      if (c.tag == tag) {
        mpv_.SetProperty(std::string("metadata/by-key/") + tag, tagged);
      } else {
        mpv_.SetPropertyError(std::string("metadata/by-key/") + tag, "property unavailable");
      }
    }
    services_.AddRelease(testing_support::kSongTags.artist, c.album, c.release, c.score);
    const size_t searches = services_.SearchRequests().size();
    const size_t covers = services_.CoverRequests().size();
    FakeChat chat(ChatSocket());
    auto p = StartBridge({"--cover_art=musicbrainz"});
    ASSERT_TRUE(p);
    // The first card has the built-in image: the cover is not known yet.
    const json first = WaitForActivity(chat, [](const json&) { return true; });
    EXPECT_EQ(first["assets"]["large_image"], "mpv");
    if (c.image != "mpv") {
      EXPECT_TRUE(WaitForLargeImage(chat, c.image).is_object());
    } else {
      ASSERT_TRUE(services_.WaitForSearches(searches + 1, kLong));
      if (c.score >= 90) {
        ASSERT_TRUE(services_.WaitForCoverRequests(covers + 1, kLong));
      }
      WaitCycles(2);
      for (const auto& f : chat.Frames(0)) {
        const json a = ActivityOf(f);
        if (a.is_object()) {
          EXPECT_EQ(a["assets"]["large_image"], "mpv");
        }
      }
    }
    const Lines lines = Stop(*p);
    EXPECT_EQ(services_.SearchRequests().size() - searches, c.searches);
    EXPECT_EQ(lines, (Lines{"(mpv-ipc): connected", "(discord-ipc): connected", "(mpv-ipc): disconnected",
                            "(discord-ipc): disconnected"}));
  }
}

TEST_F(ArtProcessTest, SlowServicesNeitherHoldUpTheCardsNorTheStop) {
  services_.SetMode(FakeServices::Mode::kSlow);
  FakeChat chat(ChatSocket());
  auto p = StartBridge({"--cover_art=musicbrainz", "--links=auto"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(services_.http().WaitFor([](const auto& r) { return !r.empty(); }, kLong));
  // While the search waits for its answer, each new song's card, of an
  // album of its own, comes as it would without the setting, with the
  // built-in image: well before the services' 10 s.
  for (const std::string title : {"Second", "Third"}) {
    SetSong(mpv_, title);
    mpv_.SetProperty("metadata/by-key/Album", title + " Album");
    const json a = WaitForActivity(chat, [&](const json& a) { return a.value("details", "") == title; },
                                   milliseconds(8000));
    ASSERT_TRUE(a.is_object()) << title;
    EXPECT_EQ(a["assets"]["large_image"], "mpv");
  }
  const auto start = steady_clock::now();
  p->Signal(SIGTERM);
  const auto exit = p->WaitForExit(kLong);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Process::Exit{true, 0, 0}));
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000)) << "the search still had seconds to go";
}

TEST_F(ArtProcessTest, ErrorsAndGarbageAreOneLineAndNoStorm) {
  for (const auto mode : {FakeServices::Mode::kError, FakeServices::Mode::kGarbage}) {
    services_.SetMode(mode);
    const size_t before = services_.requests().size();
    FakeChat chat(ChatSocket());
    auto p = StartBridge({"--cover_art=musicbrainz"});
    ASSERT_TRUE(p);
    ASSERT_TRUE(services_.http().WaitFor([&](const auto& r) { return r.size() > before; }, kLong));
    WaitCycles(5);
    const Lines lines = Stop(*p);
    EXPECT_EQ(services_.requests().size() - before, 1u) << "tried again within the minute";
    size_t art_lines = 0;
    for (const std::string& line : lines) art_lines += line.starts_with("cover art: ");
    EXPECT_EQ(art_lines, 1u) << ::testing::PrintToString(lines);
    // The next bridge keeps to the wait the first one wrote to the cache.
    auto again = StartBridge({"--cover_art=musicbrainz"});
    ASSERT_TRUE(again);
    WaitCycles(3);
    Stop(*again);
    EXPECT_EQ(services_.requests().size() - before, 1u);
    // A fresh cache for the next mode.
    for (const auto& f : std::filesystem::directory_iterator(cache_.path())) std::filesystem::remove(f);
  }
}

TEST_F(ArtProcessTest, TwoAlbumsBackToBackAskMusicBrainzASecondApart) {
  services_.AddRelease(testing_support::kSongTags.artist, "First", TestReleaseId(1), 100);
  services_.AddRelease(testing_support::kSongTags.artist, "Second", TestReleaseId(2), 100);
  FakeChat chat(ChatSocket());
  mpv_.SetProperty("metadata/by-key/Album", "First");
  auto p = StartBridge({"--cover_art=musicbrainz"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(services_.WaitForCoverRequests(1, kLong));
  mpv_.SetProperty("metadata/by-key/Album", "Second");
  ASSERT_TRUE(services_.WaitForSearches(2, kLong));
  Stop(*p);
  const auto searches = services_.SearchRequests();
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_GE(searches[1].at - searches[0].at, milliseconds(1000));
}

TEST_F(ArtProcessTest, ASecondBridgeOnTheSameFileIsServedFromTheCache) {
  services_.AddRelease(testing_support::kSongTags.artist, testing_support::kSongTags.album,
                       TestReleaseId(5), 100);
  services_.AddCover(TestReleaseId(5));
  for (int run = 0; run < 2; ++run) {
    const size_t before = services_.requests().size();
    FakeChat chat(ChatSocket());
    auto p = StartBridge({"--cover_art=musicbrainz"});
    ASSERT_TRUE(p);
    EXPECT_TRUE(WaitForLargeImage(chat, services_.ImageURL(TestReleaseId(5))).is_object()) << run;
    Stop(*p);
    if (run == 1) {
      EXPECT_EQ(services_.requests().size(), before) << "no request";
    }
  }
}

TEST_F(ArtProcessTest, NothingIsLookedUpForAHiddenFileOrCardOrWithoutTheSetting) {
  services_.AddRelease(testing_support::kSongTags.artist, testing_support::kSongTags.album,
                       TestReleaseId(5), 100);
  services_.AddCover(TestReleaseId(5));
  mpv_.SetProperty("metadata/by-key/MUSICBRAINZ_ALBUMID", TestReleaseId(5));
  const std::vector<Lines> runs = {
      {"--cover_art=musicbrainz", "--links=auto", "--hide_paths=/music"},
      {"--cover_art=musicbrainz", "--links=auto", "--start_hidden=yes"},
      {"--cover_art=none", "--links=auto"},
  };
  for (const Lines& settings : runs) {
    FakeChat chat(ChatSocket());
    auto p = StartBridge(settings);
    ASSERT_TRUE(p);
    WaitCycles(4);
    Stop(*p);
    EXPECT_EQ(services_.requests().size(), 0u) << ::testing::PrintToString(settings);
  }
  // The same file shown: looked up.
  FakeChat chat(ChatSocket());
  auto p = StartBridge({"--cover_art=musicbrainz", "--hide_paths=/private"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(WaitForLargeImage(chat, services_.ImageURL(TestReleaseId(5))).is_object());
  Stop(*p);
}

TEST_F(ArtProcessTest, TheNewSettingsAtTheirDefaultsChangeNothing) {
  auto run = [&](const Lines& settings) {
    FakeChat chat(ChatSocket());
    const size_t first = mpv_.requests().size();
    auto p = StartBridge(settings);
    EXPECT_TRUE(p);
    std::vector<json> activities;
    if (!p) return std::make_pair(Lines(), activities);
    EXPECT_TRUE(chat.WaitFor(0, [](const Frames& f) { return f.size() >= 3; }, kLong));
    WaitCycles(1);
    Stop(*p);
    Lines requests;
    const auto all = mpv_.requests();
    for (size_t i = first; i < first + 26; ++i) requests.push_back(all[i].line);
    for (const auto& f : chat.Frames(0)) {
      json a = ActivityOf(f);
      if (!a.is_object()) continue;
      if (a.contains("timestamps")) a["timestamps"]["end"] = 0;
      activities.push_back(a);
    }
    activities.resize(2);
    return std::make_pair(requests, activities);
  };
  const auto none = run({});
  const auto defaults = run({"--cover_art=none", "--links=none", "--button1_label=", "--button1_url=",
                             "--button2_label=", "--button2_url="});
  const auto half_buttons = run({"--button1_label=Only a label", "--button2_url=https://example.org"});
  EXPECT_EQ(defaults, none);
  EXPECT_EQ(half_buttons, none);
  EXPECT_EQ(services_.requests().size(), 0u);
}

TEST_F(ArtProcessTest, AYouTubeVideoShowsItsThumbnailWithNoRequest) {
  mpv_.SetProperty("path", kYouTube);
  FakeChat chat(ChatSocket());
  auto p = StartBridge({"--cover_art=musicbrainz", "--links=auto"});
  ASSERT_TRUE(p);
  const json a = WaitForLargeImage(chat, "https://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg");
  ASSERT_TRUE(a.is_object());
  EXPECT_EQ(a["buttons"], json::parse(R"([{"label":"Watch on YouTube","url":")" + kYouTube + R"("}])"));
  EXPECT_EQ(a["details_url"], kYouTube);
  WaitCycles(2);
  Stop(*p);
  EXPECT_EQ(services_.requests().size(), 0u);
  for (const auto& r : mpv_.requests()) {
    EXPECT_EQ(r.line.find("MUSICBRAINZ"), std::string::npos) << "no tag asked: " << r.line;
  }
}

TEST_F(ArtProcessTest, AutomaticLinksForAStreamAndForAFile) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> release;
    json buttons;
    std::string details_url;
    std::string large_url;
  };
  const std::string release = TestReleaseId(3);
  const std::string page = "https://musicbrainz.org/release/" + release;
  const std::vector<Case> cases = {
      {"a stream", "http://radio.example:8000/live", std::nullopt,
       json::parse(R"([{"label":"Open stream","url":"http://radio.example:8000/live"}])"),
       "http://radio.example:8000/live", ""},
      {"a file with a release", "/music/Song.flac", release,
       json::parse(R"([{"label":"MusicBrainz","url":")" + page + R"("}])"), "", page},
      {"a file without one", "/music/Song.flac", std::nullopt, json(), "", ""},
      {"a stream with a password", "https://me:secret@radio.example/live", std::nullopt, json(), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mpv_.SetProperty("path", c.path);
    if (c.release) {
      mpv_.SetProperty("metadata/by-key/MusicBrainz Album Id", *c.release);
    } else {
      mpv_.SetPropertyError("metadata/by-key/MusicBrainz Album Id", "property unavailable");
    }
    FakeChat chat(ChatSocket());
    auto p = StartBridge({"--links=auto"});
    ASSERT_TRUE(p);
    WaitCycles(3);
    Stop(*p);
    const Frames frames = chat.Frames(0);
    ASSERT_GE(frames.size(), 2u);
    const json a = ActivityOf(frames.back());
    ASSERT_TRUE(a.is_object());
    EXPECT_EQ(a.value("buttons", json()), c.buttons);
    EXPECT_EQ(a.value("details_url", ""), c.details_url);
    EXPECT_EQ(a["assets"].value("large_url", ""), c.large_url);
    EXPECT_EQ(a["assets"]["large_image"], "mpv") << "links alone look nothing up";
    for (const auto& f : frames) {
      EXPECT_EQ(f.payload.find("/music/"), std::string::npos) << "a link never points at a local path";
    }
  }
  EXPECT_EQ(services_.requests().size(), 0u);
}

TEST_F(ArtProcessTest, ButtonsFromTemplatesAndThoseThatCannotGoOut) {
  const std::string long_url = "https://example.org/" + std::string(500, 'a');
  struct Case {
    const char* name;
    std::string url2;
    json buttons;
    Lines lines;
  };
  const json first = json::parse(R"({"label":"A label that is longer than thi…","url":"https://example.org/1"})");
  const std::vector<Case> cases = {
      {"both go out", "http://example.org/2",
       json::array({first, json::parse(R"({"label":"Second","url":"http://example.org/2"})")}), {}},
      {"not http", "ftp://example.org/2", json::array({first}),
       {"button2: \"ftp://example.org/2\" is not an http(s) address of at most 512 bytes; the button is left out"}},
      {"too long", long_url, json::array({first}),
       {"button2: \"" + long_url.substr(0, 80) +
        "...\" is not an http(s) address of at most 512 bytes; the button is left out"}},
  };
  mpv_.SetProperty("path", "http://radio.example/live");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChat chat(ChatSocket());
    auto p = StartBridge({"--links=auto", "--button1_label=A label that is longer than thirty-two characters",
                          "--button1_url=https://example.org/1", "--button2_label=Second",
                          "--button2_url=" + c.url2});
    ASSERT_TRUE(p);
    WaitCycles(3);
    Lines lines = Stop(*p);
    const json a = ActivityOf(chat.Frames(0).back());
    EXPECT_EQ(a["buttons"], c.buttons) << "the user's buttons take the place of the stream's";
    Lines expected = {"(mpv-ipc): connected", "(discord-ipc): connected"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.insert(expected.end(), {"(mpv-ipc): disconnected", "(discord-ipc): disconnected"});
    // Told once, whatever the number of cycles; the line may come before
    // or after the connection's.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
  }
}

}  // namespace
