// The least program that scripts/bench sets beside the bridge is a floor
// only while it makes the bridge's exchanges: the same request lines, in the
// same order, with the same ids.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card/activity_builder.h"
#include "mpvrpc/client.h"
#include "support/fake_mpv.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::FakeMpv;
using testing_support::Process;

// An untagged file, playing, entry 1 of a playlist of 2: the state the
// benchmark's mpv is in, where a cycle makes every query.
void SetUpFullCycle(FakeMpv& mpv) {
  mpv.SetProperty("mpv-version", "mpv 0.35.1");
  mpv.SetProperty("media-title", "first.wav");
  mpv.SetProperty("aid", 1);
  mpv.SetProperty("vid", false);
  mpv.SetProperty("time-pos", 1.5);
  mpv.SetProperty("duration", 5.0);
  mpv.SetProperty("paused-for-cache", false);
  mpv.SetProperty("pause", false);
  mpv.SetProperty("loop-file", "inf");
  mpv.SetProperty("loop-playlist", "no");
  mpv.SetProperty("percent-pos", 30.0);
  mpv.SetProperty("playlist-count", 2);
  mpv.SetProperty("playlist-pos-1", 1);
  mpv.SetProperty("time-remaining", "3.5");
  mpv.SetProperty("playtime-remaining", "3.5");
}

std::vector<std::string> Lines(const FakeMpv& mpv) {
  std::vector<std::string> lines;
  for (const FakeMpv::Request& r : mpv.requests()) lines.push_back(r.line);
  return lines;
}

TEST(LeastProgramTest, SendsTheBridgesRequestLinesInBothReadingModes) {
  FakeMpv bridge_side;
  SetUpFullCycle(bridge_side);
  {
    mpvrpc::Client client;
    ASSERT_TRUE(client.Open(bridge_side.path()).ok());
    for (int cycle = 0; cycle < 2; ++cycle) {
      bridge::ActivityResult result = bridge::getActivity(client);
      ASSERT_FALSE(result.error) << result.error->text();
    }
  }
  const std::vector<std::string> bridge_lines = Lines(bridge_side);
  ASSERT_EQ(bridge_lines.size(), 2u * 17u);

  for (const char* mode : {"block", "poll"}) {
    FakeMpv least_side;
    SetUpFullCycle(least_side);
    auto least = Process::Start(LEAST_BINARY, {"--read", mode, "--cycles", "2", least_side.path()});
    ASSERT_TRUE(least.ok()) << least.error().text();
    const std::optional<Process::Exit> exit = (*least)->WaitForExit(20s);
    ASSERT_TRUE(exit) << mode;
    EXPECT_EQ(*exit, (Process::Exit{true, 0, 0}))
        << mode << ": " << (*least)->Output(Process::Stream::kStderr);
    EXPECT_EQ((*least)->Lines(), std::vector<std::string>{"2 cycles of 17 exchanges"}) << mode;
    EXPECT_EQ(Lines(least_side), bridge_lines) << mode;
  }
}

}  // namespace
