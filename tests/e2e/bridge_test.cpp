// The built bridge as a process, between a fake mpv and a fake chat
// application.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_chat.h"
#include "support/fake_mpv.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::DetailsOf;
using testing_support::FakeChat;
using testing_support::FakeMpv;
using testing_support::Process;
using Lines = std::vector<std::string>;

constexpr auto kLong = seconds(10);

void SetPlayingSong(FakeMpv& mpv, const std::string& title) {
  mpv.SetProperty("mpv-version", "mpv 0.35.1");
  mpv.SetProperty("media-title", title + ".flac");
  mpv.SetProperty("metadata/by-key/Title", title);
  mpv.SetProperty("metadata/by-key/Artist", "Artist");
  mpv.SetProperty("metadata/by-key/Album", "Album");
  mpv.SetProperty("paused-for-cache", false);
  mpv.SetProperty("pause", false);
  mpv.SetProperty("loop-file", "no");
  mpv.SetProperty("loop-playlist", "no");
  mpv.SetProperty("percent-pos", 40.2);
  mpv.SetProperty("playlist-count", 12);
  mpv.SetProperty("playlist-pos-1", 3);
  mpv.SetProperty("time-remaining", "100.5");
}

class BridgeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPlayingSong(mpv_, "Song"); }

  std::unique_ptr<Process> StartBridge(const std::vector<std::string>& args) {
    auto p = Process::Start(MPV_PRESENCE_BINARY, args, {{"XDG_RUNTIME_DIR", runtime_.path()}});
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? std::move(*p) : nullptr;
  }
  std::unique_ptr<Process> StartBridge() { return StartBridge({mpv_.path(), "123"}); }
  std::string ChatSocket() const { return runtime_.File("discord-ipc-0"); }

  testing_support::TempDir runtime_;
  FakeMpv mpv_;
};

TEST_F(BridgeProcessTest, WrongCommandLineIsAUsageError) {
  auto p = StartBridge({mpv_.path()});
  ASSERT_TRUE(p);
  auto exit = p->WaitForExit(kLong);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Process::Exit{true, 2, 0}));
  EXPECT_EQ(p->Output(), "");
  EXPECT_NE(p->Output(Process::Stream::kStderr).find("usage:"), std::string::npos);
  EXPECT_EQ(mpv_.connections(), 0);
}

TEST_F(BridgeProcessTest, UnreachablePlayerSocketIsOneLineAndStatusOne) {
  const std::string missing = runtime_.File("no-mpv-here");
  const std::string too_long = runtime_.path() + "/" + std::string(120, 'x');
  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {missing, "dial unix " + missing + ": connect: No such file or directory"},
      {too_long, "dial unix " + too_long + ": socket path too long (" +
                     std::to_string(too_long.size()) + " bytes, at most 107)"},
  };
  for (const auto& c : cases) {
    auto p = StartBridge({c.path, "123"});
    ASSERT_TRUE(p);
    auto exit = p->WaitForExit(kLong);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (Process::Exit{true, 1, 0})) << c.path;
    EXPECT_EQ(p->Lines(), Lines{c.line});
  }
}

TEST_F(BridgeProcessTest, AsksThePropertiesInOrderWithIdsFromOne) {
  auto p = StartBridge();
  ASSERT_TRUE(p);
  ASSERT_TRUE(mpv_.WaitForRequests(11, kLong));
  const std::vector<std::string> expected = {
      R"({"command":["get_property_string","mpv-version"],"request_id":1})",
      R"({"command":["get_property_string","media-title"],"request_id":2})",
      R"({"command":["get_property","metadata/by-key/Title"],"request_id":3})",
      R"({"command":["get_property","metadata/by-key/Artist"],"request_id":4})",
      R"({"command":["get_property","metadata/by-key/Album"],"request_id":5})",
      R"({"command":["get_property","paused-for-cache"],"request_id":6})",
      R"({"command":["get_property","pause"],"request_id":7})",
      R"({"command":["get_property_string","loop-file"],"request_id":8})",
      R"({"command":["get_property_string","loop-playlist"],"request_id":9})",
      R"({"command":["get_property","percent-pos"],"request_id":10})",
      R"({"command":["get_property","playlist-count"],"request_id":11})",
      R"({"command":["get_property","playlist-pos-1"],"request_id":12})",
      R"({"command":["get_property_string","time-remaining"],"request_id":13})",
      R"({"command":["get_property_string","mpv-version"],"request_id":14})",
  };
  ASSERT_TRUE(mpv_.WaitForRequests(expected.size(), kLong));
  const auto requests = mpv_.requests();
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(requests[i].line, expected[i]);
}

TEST_F(BridgeProcessTest, StopsInOrderWhenThePlayerGoesAndTheChatWasNeverReached) {
  auto p = StartBridge();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForLine("(mpv-ipc): connected", kLong));
  ASSERT_TRUE(mpv_.WaitForRequests(13, kLong));
  mpv_.CloseConnection();
  auto exit = p->WaitForExit(kLong);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Process::Exit{true, 0, 0}));
  EXPECT_EQ(p->Lines(), (Lines{"(mpv-ipc): connected", "(mpv-ipc): disconnected"}));
}

TEST_F(BridgeProcessTest, StopsInOrderWhenThePlayerQuitsWithARequestOutstanding) {
  // mpv goes away after reading the third request, without answering it.
  mpv_.SetHandler([&](const FakeMpv::Request& req) -> std::string {
    if (req.id == 3) {
      mpv_.CloseConnection();
      return "";
    }
    return FakeMpv::Reply(req.id, "mpv 0.35.1");
  });
  auto p = StartBridge();
  ASSERT_TRUE(p);
  const auto start = std::chrono::steady_clock::now();
  auto exit = p->WaitForExit(kLong);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Process::Exit{true, 0, 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_EQ(p->Lines(), (Lines{"(mpv-ipc): connected", "(mpv-ipc): disconnected"}));
}

TEST_F(BridgeProcessTest, ACycleWhoseLastQueryFailsLogsThePlayersTextAndSendsNothing) {
  mpv_.SetPropertyError("time-remaining", "property unavailable");
  FakeChat chat(ChatSocket());
  auto p = StartBridge();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForLine("(discord-ipc): connected", kLong));
  ASSERT_TRUE(mpv_.WaitForRequests(3 * 13, kLong));
  mpv_.CloseConnection();
  ASSERT_TRUE(p->WaitForExit(kLong));
  const Lines lines = p->Lines();
  ASSERT_GE(lines.size(), 4u);
  int errors = 0;
  for (const auto& l : lines) {
    if (l == "property unavailable") ++errors;
  }
  EXPECT_GE(errors, 2) << "one line per cycle";
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return !f.empty(); }));
  for (const auto& f : chat.Frames(0)) EXPECT_EQ(f.opcode, 0) << "only the handshake was sent";
}

TEST_F(BridgeProcessTest, ConnectsToAChatApplicationStartedLaterAndSendsTheActivity) {
  auto p = StartBridge();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForLine("(mpv-ipc): connected", kLong));
  std::this_thread::sleep_for(milliseconds(1500));
  FakeChat chat(ChatSocket());
  const auto appeared = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->WaitForLine("(discord-ipc): connected", kLong));
  EXPECT_LT(std::chrono::steady_clock::now() - appeared, milliseconds(1500));
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 2; }));
  const auto frames = chat.Frames(0);
  EXPECT_EQ(frames[0].opcode, 0);
  EXPECT_EQ(frames[0].payload, R"({"v":"1","client_id":"123"})");
  EXPECT_EQ(frames[1].opcode, 1);
  const auto payload = nlohmann::json::parse(frames[1].payload);
  EXPECT_EQ(payload["cmd"], "SET_ACTIVITY");
  EXPECT_EQ(payload["args"]["pid"], p->pid());
  const auto& activity = payload["args"]["activity"];
  EXPECT_EQ(activity["details"], "Song");
  EXPECT_EQ(activity["state"], " by Artist on Album");
  EXPECT_EQ(activity["assets"]["large_image"], "mpv");
  EXPECT_EQ(activity["assets"]["large_text"], "mpv 0.35.1");
  EXPECT_EQ(activity["assets"]["small_image"], "play");
  EXPECT_EQ(activity["assets"]["small_text"], "Playing (40%) [3/12]");
  const int64_t end = activity["timestamps"]["end"];
  const int64_t now = std::chrono::duration_cast<seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(end), static_cast<double>(now + 100), 5.0);
}

TEST_F(BridgeProcessTest, ReconnectsWithAFreshHandshakeWhenTheChatApplicationComesBack) {
  auto chat = std::make_unique<FakeChat>(ChatSocket());
  auto p = StartBridge();
  ASSERT_TRUE(p);
  ASSERT_TRUE(chat->WaitFor(0, [](auto& f) { return f.size() >= 2; }, kLong));
  chat.reset();  // The chat application quits.
  ASSERT_TRUE(p->WaitForLine("(discord-ipc): reconnecting...", kLong));
  std::this_thread::sleep_for(milliseconds(1200));  // Absent for a while.
  SetPlayingSong(mpv_, "Second song");
  chat = std::make_unique<FakeChat>(ChatSocket());
  ASSERT_TRUE(chat->WaitFor(0, [](auto& f) { return f.size() >= 2; }, kLong));
  const auto frames = chat->Frames(0);
  EXPECT_EQ(frames[0].payload, R"({"v":"1","client_id":"123"})");
  EXPECT_EQ(DetailsOf(frames[1]), "Second song");
  mpv_.CloseConnection();
  auto exit = p->WaitForExit(kLong);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Process::Exit{true, 0, 0}));
  EXPECT_EQ(p->Lines(), (Lines{"(mpv-ipc): connected", "(discord-ipc): connected",
                               "(discord-ipc): reconnecting...", "(discord-ipc): connected",
                               "(mpv-ipc): disconnected", "(discord-ipc): disconnected"}));
}

TEST_F(BridgeProcessTest, AStalledChatApplicationEndsUpWithTheNewestActivityAndShutdownStaysPrompt) {
  FakeChat chat(ChatSocket());
  chat.ReadOnly(1);  // The handshake, then nothing.
  auto p = StartBridge();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForLine("(discord-ipc): connected", kLong));
  for (int i = 1; i <= 3; ++i) {
    SetPlayingSong(mpv_, "Song " + std::to_string(i));
    ASSERT_TRUE(mpv_.WaitForRequests(mpv_.requests().size() + 13, kLong));
  }
  chat.ResumeReading();
  ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return !f.empty() && DetailsOf(f.back()) == "Song 3"; },
                           kLong));

  // Stalled again when mpv quits: the bridge still stops at once.
  chat.ReadOnly(0);
  std::this_thread::sleep_for(milliseconds(1500));
  mpv_.CloseConnection();
  const auto start = std::chrono::steady_clock::now();
  auto exit = p->WaitForExit(kLong);
  ASSERT_TRUE(exit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  EXPECT_EQ(*exit, (Process::Exit{true, 0, 0}));
  EXPECT_EQ(p->Lines(), (Lines{"(mpv-ipc): connected", "(discord-ipc): connected",
                               "(mpv-ipc): disconnected", "(discord-ipc): disconnected"}));
}

}  // namespace
