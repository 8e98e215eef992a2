// hide_paths against a real mpv: every form in which mpv names a file of a
// private folder, and a playlist that flips between a public and a private
// file faster than the bridge asks. No byte of a private file's title, tags
// or name may reach the chat application.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_chat.h"
#include "support/mpv_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"
#include "support/zip_file.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing_support::ActivityOf;
using testing_support::DetailsOf;
using testing_support::FakeChat;
using testing_support::IsClear;
using testing_support::MpvOptions;
using testing_support::MpvProcess;
using testing_support::Process;
using testing_support::WavTags;
using Frames = std::vector<discordrpc::Frame>;
using Lines = std::vector<std::string>;

constexpr auto kLong = seconds(20);

// The private file's tags and name; none of them may ever be sent.
const WavTags kSecret{"Secret Night", "Hidden Band", "Closed Album"};
constexpr const char* kSecretName = "hush-track";
const WavTags kOpen{"Open Air", "Known Band", "Public Album"};

// The first secret `payload` holds, or empty.
std::string SecretIn(const std::string& payload) {
  for (const std::string& secret : {kSecret.title, kSecret.artist, kSecret.album, std::string(kSecretName)}) {
    if (payload.find(secret) != std::string::npos) return secret;
  }
  return {};
}

class PrivacyMpvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"run", "config", "Private", "public"}) fs::create_directory(dir_.File(sub));
    song_ = dir_.File(std::string("Private/") + kSecretName + ".wav");
    open_ = dir_.File("public/open-song.wav");
    ASSERT_TRUE(testing_support::WriteWavFile(song_, 60, kSecret).ok());
    ASSERT_TRUE(testing_support::WriteWavFile(open_, 60, kOpen).ok());
    chat_ = std::make_unique<FakeChat>(dir_.File("run/discord-ipc-0"));
  }

  void StartPlayer(const std::vector<std::string>& files, const std::vector<std::string>& extra_args) {
    MpvOptions options;
    options.extra_args = extra_args;
    auto mpv = MpvProcess::Start(dir_.File("mpv.sock"), files, options);
    ASSERT_TRUE(mpv.ok()) << mpv.error().text();
    mpv_ = std::move(*mpv);
  }

  std::unique_ptr<Process> StartBridge(const Lines& settings) {
    Lines args = {mpv_->socket_path(), "123"};
    args.insert(args.end(), settings.begin(), settings.end());
    auto p = Process::Start(MPV_PRESENCE_BINARY, args,
                            {{"XDG_RUNTIME_DIR", dir_.File("run")}, {"MPV_HOME", dir_.File("config")}});
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? std::move(*p) : nullptr;
  }

  // mpv's loadfile of `path`, written as a JSON text (mpv takes \xNN for a
  // byte of a name that is not UTF-8).
  void Load(const std::string& json_path) {
    ASSERT_TRUE(mpv_->Command(R"({"command":["loadfile",)" + json_path + "]}").ok()) << json_path;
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

  void ExpectNoSecretSent() {
    for (const discordrpc::Frame& f : chat_->Frames(0)) EXPECT_EQ(SecretIn(f.payload), "") << f.payload;
  }

  testing_support::TempDir dir_;
  std::string song_;
  std::string open_;
  std::unique_ptr<MpvProcess> mpv_;
  std::unique_ptr<FakeChat> chat_;
};

// Each form plays the private file in mpv (its title shows there), then
// the bridge clears the card; the public file after it is shown again.
TEST_F(PrivacyMpvTest, NoFormOfAPrivateFilesPathShowsIt) {
  const std::string priv = dir_.File("Private");
  // The private folder's song in an archive, under a name holding "://",
  // and in a folder whose name is not UTF-8 (Latin-1 "Privé").
  ASSERT_TRUE(testing_support::WriteStoredZip(priv + "/album-hush.zip",
                                              {{std::string(kSecretName) + ".wav", testing_support::MakeWav(60, kSecret)}})
                  .ok());
  fs::create_directory(priv + "/odd:");
  fs::copy_file(song_, priv + "/odd:/" + kSecretName + ".wav");
  const std::string latin1 = dir_.File("Priv\xe9");
  fs::create_directory(latin1);
  fs::copy_file(song_, latin1 + "/" + kSecretName + ".wav");
  const std::string file = std::string(kSecretName) + ".wav";
  const std::string in_priv = priv + "/" + file;
  const struct {
    const char* name;
    std::string json_path;
  } forms[] = {
      {"a zip archive", json(priv + "/album-hush.zip").dump()},
      {"archive://", json("archive://" + priv + "/album-hush.zip|/" + file).dump()},
      {"edl://", json("edl://" + in_priv).dump()},
      {"edl:// with a quoted entry and a public one",
       json("edl://%" + std::to_string(in_priv.size()) + "%" + in_priv + ",0,30;" + open_ + ",0,1").dump()},
      {"appending://", json("appending://" + in_priv).dump()},
      {"slice://", json("slice://0@" + in_priv).dump()},
      {"lavf://file:", json("lavf://file:" + in_priv).dump()},
      {"lavf://concat:", json("lavf://concat:" + in_priv + "|" + in_priv).dump()},
      {"a name holding ://", json(priv + "/odd://" + file).dump()},
      {"a folder whose name is not UTF-8", "\"" + dir_.File("Priv\\xe9/") + file + "\""},
  };
  ASSERT_NO_FATAL_FAILURE(StartPlayer({open_}, {"--loop-file=inf"}));
  // Each --hide-paths adds its folder; one template asks the file name too.
  auto p = StartBridge({"--hide-paths=" + priv, "--hide-paths=" + latin1, "--small-text=${filename}"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitForFrame(0, [](const auto& f) { return DetailsOf(f) == kOpen.title; })) << p->Output();
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    size_t from = chat_->Frames(0).size();
    ASSERT_NO_FATAL_FAILURE(Load(form.json_path));
    // mpv plays the private file: the bridge could send it.
    ASSERT_TRUE(mpv_->WaitForProperty("media-title", [&](const json& v) {
                     return v == kSecret.title || v == file;
                   }, kLong).ok()) << mpv_->Log();
    ASSERT_TRUE(WaitForFrame(from, IsClear)) << "the card cleared";
    from = chat_->Frames(0).size();
    ASSERT_NO_FATAL_FAILURE(Load(json(open_).dump()));
    ASSERT_TRUE(WaitForFrame(from, [](const auto& f) { return DetailsOf(f) == kOpen.title; }));
  }
  ExpectNoSecretSent();
  ASSERT_TRUE(mpv_->Command(R"({"command":["quit"]})").ok());
  ASSERT_TRUE(p->WaitForExit(kLong));
  EXPECT_EQ(p->Lines(), (Lines{"(mpv-ipc): connected", "(discord-ipc): connected", "(mpv-ipc): disconnected",
                               "(discord-ipc): disconnected"}));
}

// A playlist of a public and a private file, flipped every 5 to 100 ms in
// bursts with rests between them, for about a minute: whatever falls
// between the bridge's queries, no private frame. The rests let the bridge
// show the public file and clear the private one now and then.
TEST_F(PrivacyMpvTest, APlaylistFlippingFasterThanTheBridgeAsksNeverShowsThePrivateFile) {
  ASSERT_NO_FATAL_FAILURE(StartPlayer({open_, song_}, {"--loop-playlist=inf"}));
  auto p = StartBridge({"--hide-paths=" + dir_.File("Private"), "--details=${media-title}",
                        "--state=${?metadata/by-key/Artist:${metadata/by-key/Artist}}"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(WaitForFrame(0, [](const auto& f) { return DetailsOf(f) == kOpen.title; })) << p->Output();
  std::mt19937 random(20261225);
  std::uniform_int_distribution<int> flip_ms(5, 100);
  std::uniform_int_distribution<int> burst(5, 40);
  std::uniform_int_distribution<int> rest_ms(2500, 4000);
  const auto end = steady_clock::now() + seconds(60);
  int flips = 0;
  while (steady_clock::now() < end) {
    for (int n = burst(random); n > 0 && steady_clock::now() < end; --n) {
      ASSERT_TRUE(mpv_->Command(R"({"command":["playlist-next"]})").ok());
      ++flips;
      std::this_thread::sleep_for(milliseconds(flip_ms(random)));
    }
    std::this_thread::sleep_for(milliseconds(rest_ms(random)));
  }
  ASSERT_TRUE(mpv_->Command(R"({"command":["quit"]})").ok());
  ASSERT_TRUE(p->WaitForExit(kLong));
  size_t cards = 0;
  size_t clears = 0;
  for (const discordrpc::Frame& f : chat_->Frames(0)) {
    cards += ActivityOf(f).is_object();
    clears += IsClear(f);
  }
  ExpectNoSecretSent();
  EXPECT_GT(flips, 100);
  EXPECT_GE(cards, 2u) << "the public file was shown between bursts";
  EXPECT_GE(clears, 1u) << "the private file was cleared between bursts";
}

}  // namespace
