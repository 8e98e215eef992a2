// The activity builder against a real mpv playing WAV files the tests write.
// Playback runs in real time (--ao=null), so time-dependent parts are
// checked within bounds.

#include <chrono>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "card/activity_builder.h"
#include "mpvrpc/client.h"
#include "support/mpv_process.h"
#include "support/tagged_song.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

namespace bridge {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;
using testing_support::MpvOptions;
using testing_support::MpvProcess;
using testing_support::kSongTags;
using testing_support::TempDir;

// Starting paused holds the position at the beginning of the file, so tests can compare exact text
// such as "Paused (0%)". The lambda runs once, which lets the object be const although a field is
// set after construction.
const MpvOptions kPaused = [] {
  MpvOptions options;
  options.paused = true;
  return options;
}();

// StartPlayer waits with this predicate, so a null or any other non-numeric answer does not count
// as loaded.
bool isNumber(const json& value) { return value.is_number(); }

// True when `text` is `before`, a decimal number from 0 to `max`, and
// `after`.
bool HasNumberBetween(std::string_view text, std::string_view before, std::string_view after,
                      int max) {
  // At least one character must remain for the number, and this also keeps the two affixes from
  // overlapping and the substr length from wrapping. "Playing (%)" has 11 characters, exactly 9 +
  // 2, and is refused.
  if (text.size() <= before.size() + after.size()) return false;
  if (!text.starts_with(before) || !text.ends_with(after)) return false;
  const std::string_view digits =
      text.substr(before.size(), text.size() - before.size() - after.size());
  // Three digits at most keep the value at or below 999, so the int cannot overflow. Leading zeros
  // are accepted.
  if (digits.size() > 3) return false;
  int value = 0;
  for (char c : digits) {
    // Signs, spaces and decimal points are refused too, so "12.5" does not pass for a percentage.
    if (c < '0' || c > '9') return false;
    // For "42" the value goes from 0 to 4, then to 4 * 10 + 2 = 42.
    value = value * 10 + (c - '0');
  }
  return value <= max;
}

// A test writes its files first, then calls StartPlayer, then queries through client_. A failed
// ASSERT in a helper returns only from that helper, so tests wrap these calls in
// ASSERT_NO_FATAL_FAILURE to stop as well.
class RealMpvBuilderTest : public ::testing::Test {
 protected:
  // Starts mpv on `files` (in the temp folder), waits until the first one
  // is loaded and has a position, and connects the client.
  void StartPlayer(const std::vector<std::string>& files, const MpvOptions& options = {}) {
    std::vector<std::string> paths;
    for (const std::string& file : files) paths.push_back(dir_.File(file));
    auto started = MpvProcess::Start(dir_.File("mpv.sock"), paths, options);
    ASSERT_TRUE(started.ok()) << started.error().text();
    mpv_ = std::move(started).value();
    auto duration = mpv_->WaitForProperty("duration", isNumber);
    ASSERT_TRUE(duration.ok()) << duration.error().text() << "\n" << mpv_->Log();
    // mpv has the position a little after the duration; on a loaded
    // machine a cycle could fall in between and find no percentage.
    auto percent = mpv_->WaitForProperty("percent-pos", isNumber);
    ASSERT_TRUE(percent.ok()) << percent.error().text() << "\n" << mpv_->Log();
    // The client talks to the same player that mpv_ controls, so a test can change or read the
    // player through mpv_ and compare that with what getActivity(client_) reports.
    common::Status opened = client_.Open(mpv_->socket_path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
  }

  void WriteWav(const std::string& name, double length) {
    common::Status written = testing_support::WriteWavFile(dir_.File(name), length);
    ASSERT_TRUE(written.ok()) << written.error().text();
  }

  void WriteSong(const std::string& name, double length) {
    common::Status written = testing_support::WriteTaggedSong(dir_.File(name), length);
    ASSERT_TRUE(written.ok()) << written.error().text();
  }

  json Property(const std::string& name) {
    // A failed query turns into a null value, which then fails the caller's comparison or
    // is_number check instead of ending the test here.
    auto value = mpv_->GetProperty(name);
    return value.ok() ? *value : json();
  }

  // Members are destroyed in reverse order: the client goes first, then the player, and last the
  // folder that holds the socket and the media files.
  TempDir dir_;
  std::unique_ptr<MpvProcess> mpv_;
  mpvrpc::Client client_;
};

TEST_F(RealMpvBuilderTest, GeneratedWavTagsReachThePlayer) {
  ASSERT_NO_FATAL_FAILURE(WriteSong("tagged.wav", 10));
  ASSERT_NO_FATAL_FAILURE(StartPlayer({"tagged.wav"}, kPaused));
  // The whole object is compared, so an extra tag fails the test just as a missing one does.
  EXPECT_EQ(Property("metadata"),
            json({{"title", kSongTags.title}, {"artist", kSongTags.artist},
                  {"album", kSongTags.album}}));
  EXPECT_EQ(Property("duration"), 10.0);
}

TEST_F(RealMpvBuilderTest, TaggedFilePlaying) {
  ASSERT_NO_FATAL_FAILURE(WriteSong("tagged.wav", 30));
  ASSERT_NO_FATAL_FAILURE(StartPlayer({"tagged.wav"}));
  // The file keeps playing during the query, so its exact moment is unknown. Clock readings on
  // both sides of it give the bounds for the end time below.
  const system_clock::time_point before = system_clock::now();
  ActivityResult result = getActivity(client_);
  const system_clock::time_point after = system_clock::now();

  ASSERT_FALSE(result.error.has_value()) << result.error->text();
  const discordrpc::Activity& a = result.activity;
  EXPECT_EQ(a.Details, kSongTags.title);
  EXPECT_EQ(a.State, testing_support::kSongState);
  EXPECT_EQ(a.LargeImageKey, "mpv");
  // The version text reads "mpv 0.35.1"; it comes out unchanged.
  EXPECT_EQ(a.LargeImageText, Property("mpv-version"));
  EXPECT_TRUE(a.LargeImageText.starts_with("mpv 0.")) << a.LargeImageText;
  EXPECT_EQ(a.SmallImageKey, "play");
  EXPECT_TRUE(HasNumberBetween(a.SmallImageText, "Playing (", "%)", 100)) << a.SmallImageText;
  EXPECT_EQ(a.Party, nullptr);
  EXPECT_EQ(a.Secrets, nullptr);
  // The file lasts 30 s and has just started: it ends 30 s from now, less
  // the little that has played.
  ASSERT_NE(a.Timestamps, nullptr);
  EXPECT_FALSE(a.Timestamps->Start.has_value());
  ASSERT_TRUE(a.Timestamps->End.has_value());
  // With 2 s already played, the end lies about 28 s after the query, inside the range. The lower
  // bound of 20 s allows up to 10 s of playback before the query on a slow machine.
  EXPECT_LE(*a.Timestamps->End, after + seconds(30));
  EXPECT_GE(*a.Timestamps->End, before + seconds(20));
}

// At speed 2 the 60 s file plays out in 30 s, so an end computed from the file time left would be
// up to 30 s too late.
TEST_F(RealMpvBuilderTest, AtTwiceTheSpeedTheEndIsWhenThePlayTimeRunsOut) {
  ASSERT_NO_FATAL_FAILURE(WriteWav("talk.wav", 60));
  MpvOptions fast;
  fast.extra_args = {"--speed=2"};
  ASSERT_NO_FATAL_FAILURE(StartPlayer({"talk.wav"}, fast));
  ActivityResult result = getActivity(client_);
  // Taken right after the activity and before the property queries, so that little time passes
  // between the two estimates of the end. The one-second tolerances absorb what does pass.
  const system_clock::time_point asked = system_clock::now();
  const json play_left = Property("playtime-remaining");
  const json file_left = Property("time-remaining");
  ASSERT_FALSE(result.error.has_value()) << result.error->text();
  ASSERT_TRUE(play_left.is_number() && file_left.is_number()) << play_left << file_left;
  // The player's own figures: at speed 2 the play time left is half the
  // file time left.
  EXPECT_NEAR(file_left.get<double>(), 2 * play_left.get<double>(), 1.0);

  ASSERT_NE(result.activity.Timestamps, nullptr);
  ASSERT_TRUE(result.activity.Timestamps->End.has_value());
  // The player gives fractional seconds, which need an explicit cast to the clock's integer ticks:
  // with 29.5 s left, the expected end is asked + 29.5 s.
  const auto expected =
      asked + std::chrono::duration_cast<system_clock::duration>(
                  std::chrono::duration<double>(play_left.get<double>()));
  const auto off = *result.activity.Timestamps->End - expected;
  EXPECT_LT(std::chrono::abs(off), seconds(1))
      << std::chrono::duration_cast<milliseconds>(off).count() << " ms off";
}

TEST_F(RealMpvBuilderTest, UntaggedFileShowsTrackLettersAndClock) {
  // A length of 9 s keeps the elapsed seconds to one digit. In "A: 00:00:04/00:00:09" the fixed
  // text around the number leaves just "4" to check.
  ASSERT_NO_FATAL_FAILURE(WriteWav("plain.wav", 9));
  ASSERT_NO_FATAL_FAILURE(StartPlayer({"plain.wav"}));
  ASSERT_EQ(Property("vid"), false);  // how mpv says "no video track"

  ActivityResult result = getActivity(client_);
  ASSERT_FALSE(result.error.has_value()) << result.error->text();
  const discordrpc::Activity& a = result.activity;
  // With no title tag, the file's name without its folder takes the title's place.
  EXPECT_EQ(a.Details, "plain.wav");
  // "A" alone: mpv answers false for "vid", which means no video track.
  EXPECT_TRUE(HasNumberBetween(a.State, "A: 00:00:0", "/00:00:09", 9)) << a.State;
  EXPECT_EQ(a.SmallImageKey, "play");
  EXPECT_TRUE(a.SmallImageText.starts_with("Playing (")) << a.SmallImageText;
  ASSERT_NE(a.Timestamps, nullptr);
}

TEST_F(RealMpvBuilderTest, PausedFileHasNoEnd) {
  ASSERT_NO_FATAL_FAILURE(WriteSong("tagged.wav", 30));
  ASSERT_NO_FATAL_FAILURE(StartPlayer({"tagged.wav"}, kPaused));
  ActivityResult result = getActivity(client_);
  ASSERT_FALSE(result.error.has_value()) << result.error->text();
  EXPECT_EQ(result.activity.SmallImageKey, "pause");
  EXPECT_EQ(result.activity.SmallImageText, "Paused (0%)");
  EXPECT_EQ(result.activity.Timestamps, nullptr);
}

TEST_F(RealMpvBuilderTest, PlaylistPlaceAndLooping) {
  ASSERT_NO_FATAL_FAILURE(WriteWav("one.wav", 30));
  ASSERT_NO_FATAL_FAILURE(WriteWav("two.wav", 30));
  ASSERT_NO_FATAL_FAILURE(StartPlayer({"one.wav", "two.wav"}, kPaused));
  ActivityResult result = getActivity(client_);
  ASSERT_FALSE(result.error.has_value()) << result.error->text();
  EXPECT_EQ(result.activity.SmallImageText, "Paused (0%) [1/2]");

  // The pause is lifted only after looping is set, and client_ stays connected, so the second
  // getActivity must pick up both changes over the same connection.
  auto looped = mpv_->Command(R"({"command":["set_property","loop-file","inf"]})");
  ASSERT_TRUE(looped.ok()) << looped.error().text();
  auto playing = mpv_->Command(R"({"command":["set_property","pause",false]})");
  ASSERT_TRUE(playing.ok()) << playing.error().text();
  result = getActivity(client_);
  ASSERT_FALSE(result.error.has_value()) << result.error->text();
  EXPECT_EQ(result.activity.SmallImageKey, "loop");
  EXPECT_TRUE(HasNumberBetween(result.activity.SmallImageText, "Looping (", "%) [1/2]", 100))
      << result.activity.SmallImageText;
  // A looping file still carries timestamps, unlike a paused one.
  EXPECT_NE(result.activity.Timestamps, nullptr);
}

TEST_F(RealMpvBuilderTest, PlayerThatQuitGivesBrokenPipe) {
  ASSERT_NO_FATAL_FAILURE(WriteWav("plain.wav", 8));
  ASSERT_NO_FATAL_FAILURE(StartPlayer({"plain.wav"}, kPaused));
  auto quit = mpv_->Command(R"({"command":["quit"]})");
  ASSERT_TRUE(quit.ok()) << quit.error().text();
  // Accepting the quit command does not mean that the process has ended. Without this wait the
  // query below could still reach a live player and succeed.
  auto status = mpv_->WaitExit(milliseconds(10000));
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(*status, 0);

  ActivityResult result = getActivity(client_);
  // The client connected while the player was running, so this error comes from using an
  // established connection whose other end is gone, not from a failed Open.
  ASSERT_TRUE(result.error.has_value());
  EXPECT_TRUE(result.error->IsBrokenPipe()) << result.error->text();
}

}  // namespace
}  // namespace bridge
