// Cover art with a real mpv: the release id tag as mpv reads it from a
// file (an ID3 user text frame, in either spelling and any case), looked up
// at fake services on 127.0.0.1, the cover on the card.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_chat.h"
#include "support/fake_services.h"
#include "support/mpv_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing_support::ActivityOf;
using testing_support::FakeChat;
using testing_support::FakeServices;
using testing_support::MpvProcess;
using testing_support::Process;
using testing_support::TestReleaseId;
using Frames = std::vector<discordrpc::Frame>;

constexpr milliseconds kLong{20000};

TEST(ArtMpvTest, TheReleaseTagIsReadInEitherSpellingAndAnyCase) {
  FakeServices services;
  struct Case {
    std::string tag;
    int release;
  };
  const std::vector<Case> cases = {
      {"MusicBrainz Album Id", 1},  // as ID3 writes it
      {"MUSICBRAINZ_ALBUMID", 2},   // as Vorbis comments write it
      {"musicbrainz_albumid", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    services.AddCover(TestReleaseId(c.release));
    testing_support::TempDir dir;
    const std::string song = dir.File("song.wav");
    ASSERT_TRUE(testing_support::WriteWavFileWithUserTags(song, 30, {"Title", "Artist", "Album"},
                                                          {{c.tag, TestReleaseId(c.release)}})
                    .ok());
    auto mpv = MpvProcess::Start(dir.File("mpv.sock"), {song});
    ASSERT_TRUE(mpv.ok()) << mpv.error().text();
    FakeChat chat(dir.File("discord-ipc-0"));
    std::vector<Process::EnvVar> env = services.Env();
    env.push_back({"XDG_RUNTIME_DIR", dir.path()});
    env.push_back({"MPV_PRESENCE_CACHE_DIR", dir.File("cache")});
    auto bridge = Process::Start(MPV_PRESENCE_BINARY,
                                 {dir.File("mpv.sock"), "123", "--cover_art=musicbrainz", "--links=auto"}, env);
    ASSERT_TRUE(bridge.ok()) << bridge.error().text();
    json shown;
    EXPECT_TRUE(chat.WaitFor(
        0,
        [&](const Frames& frames) {
          for (const auto& f : frames) {
            const json a = ActivityOf(f);
            if (a.is_object() && a["assets"].value("large_image", "") == services.ImageURL(TestReleaseId(c.release))) {
              shown = a;
              return true;
            }
          }
          return false;
        },
        kLong));
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["assets"]["large_url"], "https://musicbrainz.org/release/" + TestReleaseId(c.release));
    EXPECT_TRUE(services.SearchRequests().empty()) << "the tag's release needs no search";
  }
}

}  // namespace
