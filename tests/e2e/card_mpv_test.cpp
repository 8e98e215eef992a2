// The card settings against a real mpv: templates expanded by mpv itself
// from real tags, and the hide key's script message sent over mpv's socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_chat.h"
#include "support/mpv_process.h"
#include "support/process.h"
#include "support/tagged_song.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::ActivityOf;
using testing_support::FakeChat;
using testing_support::IsClear;
using testing_support::MpvOptions;
using testing_support::MpvProcess;
using testing_support::Process;
using Frames = std::vector<discordrpc::Frame>;
using Lines = std::vector<std::string>;

constexpr auto kLong = seconds(15);


class CardMpvTest : public ::testing::Test {
 protected:
  // A real mpv playing the tagged song, and the fake chat application.
  void StartPlayer(const MpvOptions& options = {}) {
    const std::string song = dir_.File("song.wav");
    ASSERT_TRUE(testing_support::WriteTaggedSong(song, 60).ok());
    auto mpv = MpvProcess::Start(dir_.File("mpv.sock"), {song}, options);
    ASSERT_TRUE(mpv.ok()) << mpv.error().text();
    mpv_ = std::move(*mpv);
    ASSERT_TRUE(mpv_->WaitForProperty("percent-pos", [](const json& v) { return v.is_number(); }).ok());
    std::filesystem::create_directory(dir_.File("run"));
    std::filesystem::create_directory(dir_.File("config"));
    chat_ = std::make_unique<FakeChat>(dir_.File("run/discord-ipc-0"));
  }

  std::unique_ptr<Process> StartBridge(const Lines& settings) {
    Lines args = {mpv_->socket_path(), "123"};
    args.insert(args.end(), settings.begin(), settings.end());
    // An empty mpv config folder: the user's own settings stay out.
    auto p = Process::Start(MPV_PRESENCE_BINARY, args,
                            {{"XDG_RUNTIME_DIR", dir_.File("run")}, {"MPV_HOME", dir_.File("config")}});
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? std::move(*p) : nullptr;
  }

  // Waits for a frame after the first `from` that `pred` holds for.
  template <typename Pred>
  bool WaitForFrame(size_t from, Pred pred) {
    return chat_->WaitFor(
        0,
        [&](const Frames& f) {
          for (size_t i = from; i < f.size(); ++i) {
            if (pred(f[i])) return true;
          }
          return false;
        },
        kLong);
  }

  testing_support::TempDir dir_;
  std::unique_ptr<MpvProcess> mpv_;
  std::unique_ptr<FakeChat> chat_;
};

TEST_F(CardMpvTest, TemplatesAreExpandedByMpvFromRealTagsWithConditionalsAndOneItCannotExpand) {
  ASSERT_NO_FATAL_FAILURE(StartPlayer());
  auto p = StartBridge({
      "--details=${metadata/by-key/Title} (${metadata/by-key/Album})",
      "--state=${?metadata/by-key/Artist:by ${metadata/by-key/Artist}}${!metadata/by-key/Artist:no artist}",
      "--large-text=${?pause==yes:Paused}${?pause==no:Playing} ${filename}",
      // No composer tag: mpv has nothing to expand it from.
      "--small-text=written by ${metadata/by-key/Composer}",
      "--activity-type=auto",
      "--status-display=details",
      // A frame a cycle: the cycles after the pause show that the failed
      // template is logged once, not once a cycle.
      "--pace=every_cycle",
  });
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitForFrame(0, [](const auto& f) { return ActivityOf(f).is_object(); })) << p->Output();
  json a;
  for (const auto& f : chat_->Frames(0)) {
    if (ActivityOf(f).is_object()) a = ActivityOf(f);
  }
  EXPECT_EQ(a["details"], "Night Train (Test Pressings)");
  EXPECT_EQ(a["state"], "by The Examples");
  EXPECT_EQ(a["assets"]["large_text"], "Playing song.wav");
  EXPECT_TRUE(a["assets"]["small_text"].get<std::string>().starts_with("Playing (")) << a;
  EXPECT_EQ(a["type"], 2);
  EXPECT_EQ(a["status_display_type"], 2);

  // The conditional follows the player.
  ASSERT_TRUE(mpv_->Command(R"({"command":["set_property","pause",true]})").ok());
  const size_t from = chat_->Frames(0).size();
  ASSERT_TRUE(WaitForFrame(from, [](const auto& f) {
    return ActivityOf(f).is_object() && ActivityOf(f)["assets"]["large_text"] == "Paused song.wav";
  }));
  ASSERT_TRUE(chat_->WaitFor(0, [&](const Frames& f) { return f.size() >= from + 3; }, kLong));

  ASSERT_TRUE(mpv_->Command(R"({"command":["quit"]})").ok());
  ASSERT_TRUE(p->WaitForExit(kLong));
  const Lines lines = p->Lines();
  const std::string once =
      "small_text: mpv could not expand the template (it gave \"written by (error)\"); the usual text is "
      "shown";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), once), 1) << p->Output();
  EXPECT_EQ(lines.size(), 5u) << p->Output();
}

// At the chat application's pace, against a real mpv: a song playing on
// sends nothing new (its percentage is cosmetic, the end the same), while a
// pause, a stop and the next file each go out with the cycle that sees them.
TEST_F(CardMpvTest, AtTheDefaultPaceASteadySongSendsNothingNewAndEachChangeGoesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartPlayer());
  const std::string second = dir_.File("second.wav");
  ASSERT_TRUE(testing_support::WriteTaggedSong(second, 60, "Second Song").ok());
  auto p = StartBridge({});
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitForFrame(0, [](const auto& f) { return ActivityOf(f).is_object(); })) << p->Output();
  // Five cycles of steady play: nothing new, the percentage moving. (An
  // mpv starved of time by a loaded machine falls behind the wall clock,
  // and its end moves on: that alone may send a frame, and nothing else.)
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Frames steady = chat_->Frames(0);
  ASSERT_GE(steady.size(), 2u);
  for (size_t i = 2; i < steady.size(); ++i) {
    const json before = ActivityOf(steady[i - 1]);
    const json now = ActivityOf(steady[i]);
    EXPECT_GE(std::abs(now["timestamps"]["end"].get<int64_t>() - before["timestamps"]["end"].get<int64_t>()), 1)
        << "frame " << i << " sent for no change that matters: " << now;
    EXPECT_EQ(now["assets"]["small_image"], "play");
  }
  EXPECT_LE(steady.size(), 3u) << "the handshake and the first card";

  // Each change: its card within a cycle (a generous bound here; the cycle
  // tests pin the cycle itself).
  const struct {
    const char* what;
    std::string command;
    std::function<bool(const json&)> shown;
  } changes[] = {
      {"pause", R"({"command":["set_property","pause",true]})",
       [](const json& a) { return a.is_object() && a["assets"]["small_image"] == "pause"; }},
      {"stop", R"({"command":["stop"]})", [](const json& a) { return a.is_null(); }},
      {"the next file", R"({"command":["loadfile",")" + second + R"("]})",
       [](const json& a) { return a.is_object() && a["details"] == "Second Song"; }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const size_t from = chat_->Frames(0).size();
    ASSERT_TRUE(mpv_->Command(c.command).ok());
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitForFrame(from, [&](const auto& f) { return c.shown(ActivityOf(f)); })) << p->Output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    EXPECT_EQ(chat_->Frames(0).size(), from + 1) << "one frame for it";
  }
  ASSERT_TRUE(mpv_->Command(R"({"command":["quit"]})").ok());
  ASSERT_TRUE(p->WaitForExit(kLong));
}

// Runs mpv in its encoding mode (--o=): `source`, one of its lavfi sources,
// written to `out`.
void Encode(const std::string& source, const std::string& out, const Lines& more = {}) {
  Lines args = {"--no-config", "--really-quiet", source, "--o=" + out};
  args.insert(args.end(), more.begin(), more.end());
  std::string command = "exec mpv";
  for (const std::string& a : args) command += " '" + a + "'";
  auto p = Process::Start("/bin/sh", {"-c", command});
  ASSERT_TRUE(p.ok()) << p.error().text();
  const auto exit = (*p)->WaitForExit(seconds(60));
  ASSERT_TRUE(exit.has_value()) << "mpv still encoding " << out;
  ASSERT_EQ(*exit, (Process::Exit{true, 0, 0})) << (*p)->Output(Process::Stream::kStderr);
}

// What the card says a file is, with activity_type=auto, and a title that
// holds mpv's own words for a property it cannot expand, all as a real mpv
// plays and expands them.
TEST_F(CardMpvTest, AutoTellsARealVideoFromACoverAndARealTitleFromAFailedTemplate) {
  std::filesystem::create_directory(dir_.File("run"));
  std::filesystem::create_directory(dir_.File("config"));
  chat_ = std::make_unique<FakeChat>(dir_.File("run/discord-ipc-0"));
  // An untagged song with its cover beside it, which mpv shows as a video
  // track; a video with an artist tag; a song whose title holds "(error)".
  ASSERT_TRUE(testing_support::WriteWavFile(dir_.File("song.wav"), 60).ok());
  ASSERT_NO_FATAL_FAILURE(Encode("av://lavfi:testsrc=s=32x32", dir_.File("song.png"), {"--frames=1"}));
  ASSERT_NO_FATAL_FAILURE(Encode("av://lavfi:testsrc=s=32x32:d=60:r=5", dir_.File("clip.mkv"),
                                 {"--oset-metadata=artist=The Examples"}));
  ASSERT_TRUE(testing_support::WriteWavFile(dir_.File("live.wav"), 60, {"Live (error) Tapes", "", ""}).ok());
  const struct {
    const char* name;
    std::string file;
    std::string details;  // expected
    int type;
  } cases[] = {
      {"an untagged song with a cover", "song.wav", "song.wav played", 2},
      {"a video with an artist tag", "clip.mkv", "clip.mkv played", 3},
      {"a title holding (error)", "live.wav", "Live (error) Tapes played", 2},
  };
  size_t connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mpv = MpvProcess::Start(dir_.File("mpv.sock"), {dir_.File(c.file)});
    ASSERT_TRUE(mpv.ok()) << mpv.error().text();
    mpv_ = std::move(*mpv);
    ASSERT_TRUE(mpv_->WaitForProperty("percent-pos", [](const json& v) { return v.is_number(); }).ok());
    auto p = StartBridge({"--activity-type=auto", "--details=${metadata/by-key/Title:${filename}} played"});
    ASSERT_TRUE(p);
    const size_t conn = connection++;
    const auto activity = [](const discordrpc::Frame& f) { return ActivityOf(f).is_object(); };
    ASSERT_TRUE(chat_->WaitFor(
        conn, [&](const Frames& f) { return std::any_of(f.begin(), f.end(), activity); }, kLong))
        << p->Output();
    const Frames frames = chat_->Frames(conn);
    const json a = ActivityOf(*std::find_if(frames.begin(), frames.end(), activity));
    EXPECT_EQ(a["details"], c.details);
    EXPECT_EQ(a["type"], c.type);
    ASSERT_TRUE(mpv_->Command(R"({"command":["quit"]})").ok());
    ASSERT_TRUE(p->WaitForExit(kLong));
    EXPECT_EQ(p->Lines(), (Lines{"(mpv-ipc): connected", "(discord-ipc): connected", "(mpv-ipc): disconnected",
                                 "(discord-ipc): disconnected"}));
  }
}

TEST_F(CardMpvTest, AScriptMessageOverMpvsSocketHidesAndShowsTheCardWithItsOsdText) {
  MpvOptions options;
  // The on-screen text goes to mpv's terminal output (its log here).
  options.extra_args = {"--term-osd=force"};
  ASSERT_NO_FATAL_FAILURE(StartPlayer(options));
  auto p = StartBridge({});
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitForFrame(0, [](const auto& f) { return ActivityOf(f).is_object(); })) << p->Output();

  const auto toggle = [&] {
    ASSERT_TRUE(mpv_->Command(R"({"command":["script-message","mpv-presence","toggle"]})").ok());
  };
  const auto wait_for_osd = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kLong;
    while (mpv_->Log().find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    return mpv_->Log().find(text) != std::string::npos;
  };
  size_t from = chat_->Frames(0).size();
  toggle();
  ASSERT_TRUE(WaitForFrame(from, IsClear));
  EXPECT_TRUE(wait_for_osd("Presence: hidden")) << mpv_->Log();
  EXPECT_EQ(mpv_->Log().find("Presence: shown"), std::string::npos);
  // Hidden: nothing more for a few cycles.
  from = chat_->Frames(0).size();
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_EQ(chat_->Frames(0).size(), from);

  toggle();
  ASSERT_TRUE(WaitForFrame(from, [](const auto& f) { return ActivityOf(f).is_object(); }));
  EXPECT_TRUE(wait_for_osd("Presence: shown")) << mpv_->Log();
  EXPECT_EQ(ActivityOf(chat_->Frames(0).back())["details"], testing_support::kSongTags.title);

  ASSERT_TRUE(mpv_->Command(R"({"command":["quit"]})").ok());
  ASSERT_TRUE(p->WaitForExit(kLong));
  EXPECT_EQ(p->Lines(), (Lines{"(mpv-ipc): connected", "(discord-ipc): connected", "(mpv-ipc): disconnected",
                               "(discord-ipc): disconnected"}));
}

}  // namespace
