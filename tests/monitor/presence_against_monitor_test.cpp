// The bridge's presence link against the monitor: what the monitor prints is
// what Presence sent.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discordrpc/activity.h"
#include "discordrpc/presence.h"
#include "support/open_presence.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::OpenPresence;
using testing_support::Process;

// The limit given to each wait on the monitor's output, so that a line that never comes fails the
// test instead of hanging it.
constexpr auto kWait = 10s;

// Puts both ends in one private runtime directory: the monitor gets it through its start
// environment, Presence through env_. Each test therefore meets only its own monitor's socket.
class PresenceAgainstMonitorTest : public ::testing::Test {
 protected:
  // Returns null when the process can't start, so callers assert on the result before using it. A
  // missing listening line is recorded as a failure, yet the process is still returned. The wait
  // comes before any client connects, so the socket is there to be found. `listening` is the text
  // before the socket path, which differs between the two output modes.
  std::unique_ptr<Process> StartMonitor(const std::vector<std::string>& args, const std::string& listening) {
    auto p = Process::Start(PRESENCE_MONITOR_BINARY, args, {{"XDG_RUNTIME_DIR", dir_.path()}});
    EXPECT_TRUE(p.ok()) << p.error().text();
    if (!p.ok()) return nullptr;
    EXPECT_TRUE((*p)->WaitForLine(listening + dir_.File("discord-ipc-0"), kWait)) << (*p)->Output();
    return std::move(*p);
  }

  // Sets only the end time, never a start, so the payload's timestamps must hold "end" alone.
  static discordrpc::Activity TypicalActivity(std::chrono::system_clock::time_point end) {
    discordrpc::Activity a;
    a.State = "Playing";
    a.Details = "Big Buck Bunny";
    a.LargeImageKey = "mpv";
    a.LargeImageText = "mpv 0.35.1";
    a.SmallImageKey = "play";
    a.SmallImageText = "Playing";
    auto ts = std::make_shared<discordrpc::ActivityTimestamps>();
    ts->End = end;
    a.Timestamps = ts;
    return a;
  }

  // Must stay declared before env_, whose initializer reads dir_.path().
  testing_support::TempDir dir_;
  // Presence finds the socket through this process's environment.
  testing_support::ScopedEnv env_{"XDG_RUNTIME_DIR", dir_.path()};
};

TEST_F(PresenceAgainstMonitorTest, UpdateArrivesAsTheSetActivityPayload) {
  auto monitor = StartMonitor({"--json"}, "# listening on ");
  ASSERT_TRUE(monitor);
  discordrpc::Presence presence("123");
  ASSERT_TRUE(OpenPresence(presence).ok());
  ASSERT_TRUE(monitor->WaitForLine(R"({"v":"1","client_id":"123"})", kWait)) << monitor->Output();
  ASSERT_TRUE(monitor->WaitForLine("# [1] handshake ok (client id 123)", kWait));

  // A fixed whole second, so the expected JSON can name 1900000000 exactly.
  const std::chrono::system_clock::time_point end{std::chrono::seconds(1900000000)};
  ASSERT_TRUE(presence.Update(TypicalActivity(end)).ok());
  ASSERT_TRUE(monitor->WaitForLine("# [1] accepted SET_ACTIVITY", kWait)) << monitor->Output();

  std::string payload;
  // Keeps the last matching line. The match needs "cmd" to be the first member sent.
  for (const auto& line : monitor->Lines()) {
    if (line.starts_with(R"({"cmd":"SET_ACTIVITY")")) payload = line;
  }
  ASSERT_FALSE(payload.empty()) << monitor->Output();
  // With exceptions off, malformed text gives a discarded value, which fails the is_object() check
  // and prints the payload.
  const auto j = nlohmann::json::parse(payload, nullptr, false);
  ASSERT_TRUE(j.is_object()) << payload;
  EXPECT_EQ(j["nonce"].get<std::string>().size(), 20u) << payload;
  // Presence runs inside the test, so the pid is this process's and not the monitor's.
  EXPECT_EQ(j["args"]["pid"], ::getpid());
  // Compares parsed values: member order doesn't matter, but an extra or missing member fails.
  EXPECT_EQ(j["args"]["activity"], nlohmann::json::parse(R"({"state":"Playing","details":"Big Buck Bunny",)"
                                                         R"("assets":{"large_image":"mpv","large_text":"mpv 0.35.1",)"
                                                         R"("small_image":"play","small_text":"Playing"},)"
                                                         R"("timestamps":{"end":1900000000}})"))
      << payload;

  ASSERT_TRUE(presence.Close().ok());
  EXPECT_TRUE(monitor->WaitForLine("# [1] disconnected", kWait));
}

TEST_F(PresenceAgainstMonitorTest, UpdateShowsAsACard) {
  auto monitor = StartMonitor({}, "listening on ");
  ASSERT_TRUE(monitor);
  discordrpc::Presence presence("123");
  ASSERT_TRUE(OpenPresence(presence).ok());
  // 205 s is 3 min 25 s, hence "03:25 left" as the highest accepted value below.
  ASSERT_TRUE(presence.Update(TypicalActivity(std::chrono::system_clock::now() + 205s)).ok());
  // The bottom edge ends the card, so the lines above it have been printed by then.
  ASSERT_TRUE(monitor->WaitForLine("╰─", kWait)) << monitor->Output();

  const auto lines = monitor->Lines();
  // Without the header line the card is empty, and the size check stops the test before any
  // indexing.
  const std::vector<std::string> card(std::find(lines.begin(), lines.end(), "╭─ [1] client 123"), lines.end());
  ASSERT_EQ(card.size(), 8u) << monitor->Output();
  EXPECT_EQ(card[1], "│ Big Buck Bunny");
  EXPECT_EQ(card[2], "│ Playing");
  // The end is whole seconds, so a second may pass between sending and
  // printing, and a loaded machine may stop either process for a second or
  // two on the way.
  const std::vector<std::string> left = {"│ 03:25 left", "│ 03:24 left", "│ 03:23 left", "│ 03:22 left"};
  EXPECT_NE(std::find(left.begin(), left.end(), card[3]), left.end()) << card[3];
  EXPECT_EQ(card[4], "│ large image: mpv 0.35.1 [mpv]");
  EXPECT_EQ(card[5], "│ small image: Playing [play]");
  EXPECT_EQ(card[6], "╰─");
  EXPECT_EQ(card[7], "");
  ASSERT_TRUE(presence.Close().ok());
}

}  // namespace
