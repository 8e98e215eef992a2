// The client against a real mpv player started by the test.
#include "mpvrpc/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/mpv_process.h"
#include "support/tagged_song.h"
#include "support/temp_dir.h"

namespace mpvrpc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::MpvProcess;

class ClientWithMpvTest : public ::testing::Test {
 protected:
  // Starts mpv, paused, on a file whose name is Latin-1 ("café.wav" with the
  // single byte 0xE9), which mpv reports raw inside its JSON strings.
  void SetUp() override {
    const std::string file = dir_.File("caf\xe9.wav");
    ASSERT_TRUE(testing_support::WriteTaggedSong(file, 30).ok());
    testing_support::MpvOptions options;
    options.paused = true;
    auto mpv = MpvProcess::Start(dir_.File("mpv.sock"), {file}, options);
    ASSERT_TRUE(mpv.ok()) << mpv.error().text();
    mpv_ = std::move(*mpv);
    auto loaded = mpv_->WaitForProperty("duration", [](const json& v) { return v.is_number(); });
    ASSERT_TRUE(loaded.ok()) << loaded.error().text() << "\n" << mpv_->Log();
    ASSERT_TRUE(client_.Open(mpv_->socket_path()).ok());
  }

  testing_support::TempDir dir_;
  std::unique_ptr<MpvProcess> mpv_;
  Client client_;
};

TEST_F(ClientWithMpvTest, QueriesTheRealPlayer) {
  common::Result<std::string> version = client_.GetPropertyString("mpv-version");
  ASSERT_TRUE(version.ok()) << version.error().text();
  EXPECT_EQ(version->rfind("mpv ", 0), 0u) << *version;

  EXPECT_EQ(client_.GetPropertyString("filename").value(), "caf\xef\xbf\xbd.wav");
  // The same bytes as sent, for the path: mpv writes them raw.
  EXPECT_EQ(client_.GetPropertyAsSent("path").value(), Value::Text(dir_.File("caf\xe9.wav")));
  EXPECT_EQ(client_.GetProperty("path").value(), Value::Text(dir_.File("caf\xef\xbf\xbd.wav")));
  EXPECT_EQ(client_.GetProperty("pause").value(), Value::Boolean(true));
  EXPECT_EQ(client_.GetProperty("metadata/by-key/Artist").value(), Value::Text(testing_support::kSongTags.artist));

  Reply<Value> duration = client_.GetProperty("duration");
  ASSERT_TRUE(duration.ok()) << duration.error().text();
  ASSERT_TRUE(duration->number().has_value());
  EXPECT_NEAR(*duration->number(), 30.0, 0.5);

  Reply<Value> missing = client_.GetProperty("no-such-property");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "property not found");
  EXPECT_FALSE(missing.error().IsBrokenPipe());
  EXPECT_TRUE(missing.answered());
}

// mpv tells every client of each file change by its events, unasked. A
// reply may show the new file before them (mpv writes them while it closes
// the old file, some milliseconds later, many replies later); the card,
// which waits a cycle (a second) for them, relies on their coming within
// that second.
TEST_F(ClientWithMpvTest, AFileChangesEventsComeWithinASecondOfTheFirstReplyThatShowsIt) {
  const std::string songs[] = {dir_.File("a.wav"), dir_.File("b.wav")};
  for (const std::string& song : songs) ASSERT_TRUE(testing_support::WriteTaggedSong(song, 30, song).ok());
  for (int round = 0; round < 10; ++round) {
    const std::string& next = songs[round % 2];
    const uint64_t before = client_.FileEvents();
    ASSERT_TRUE(mpv_->Command(R"({"command":["loadfile",)" + json(next).dump() + "]}").ok());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (client_.GetPropertyAsSent("path").value() != Value::Text(next)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "not playing " << next;
    }
    const auto shown = std::chrono::steady_clock::now();
    while (client_.FileEvents() < before + 2 && std::chrono::steady_clock::now() < shown + 1s) {
      ASSERT_TRUE(client_.GetProperty("pause").ok());
    }
    EXPECT_GE(client_.FileEvents(), before + 2) << "end-file and start-file, round " << round;
  }
  // Events are never taken for replies.
  EXPECT_EQ(client_.GetProperty("pause").value(), Value::Boolean(true));
}

TEST_F(ClientWithMpvTest, CallsFailWithBrokenPipeOnceThePlayerHasQuit) {
  ASSERT_TRUE(client_.GetProperty("pause").ok());
  // The player may go before it answers; only its exit counts.
  (void)mpv_->Command(R"({"command":["quit"]})");
  ASSERT_TRUE(mpv_->WaitExit(10s).ok());
  for (int i = 0; i < 2; ++i) {
    Reply<Value> r = client_.GetProperty("pause");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().IsBrokenPipe()) << r.error().text();
  }
  EXPECT_TRUE(client_.Close().ok());
  EXPECT_TRUE(client_.IsClosed());
}

}  // namespace
}  // namespace mpvrpc
