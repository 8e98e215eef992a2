// The bridge's cycles (PollOnce: the builder, the card, the upkeep) against
// a fake player whose state the test sets before each cycle, and a fake chat
// application that records each frame with the cycle that wrote it. Time is
// the test's: each cycle runs at the second the test names, on both the
// wall clock (the card's time stamps) and the pace's clock, so a minute of
// play takes a fraction of a second.

#include "poll_cycle.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "card/card.h"
#include "common/unix_socket.h"
#include "discordrpc/presence.h"
#include "mpvrpc/client.h"
#include "presence_upkeep.h"
#include "support/fake_chat.h"
#include "support/fake_mpv.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace bridge {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The chat application's side, read by the test after each cycle: a cycle
// that sends writes its frame before it returns (the socket takes it at
// once), so what the test reads then is exactly what that cycle sent.
class RecordingChat {
 public:
  explicit RecordingChat(const std::string& path) {
    auto listener = common::UnixListener::Listen(path);
    EXPECT_TRUE(listener.ok()) << listener.error().text();
    if (listener.ok()) listener_ = std::move(*listener);
  }

  // Takes the next connection, waiting up to 5 s for it.
  bool Accept() {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    auto conn = listener_.Accept();
    if (!conn.ok()) return false;
    conn_ = std::move(*conn);
    bytes_.clear();
    taken_ = 0;
    return true;
  }

  // The frames that came since the last call.
  std::vector<discordrpc::Frame> Take() {
    char buf[65536];
    for (;;) {
      auto n = conn_.TryRead(buf, sizeof buf);
      if (!n.ok() || !*n || **n == 0) break;
      bytes_.append(buf, **n);
    }
    std::vector<discordrpc::Frame> all = testing_support::DecodeFrames(bytes_);
    std::vector<discordrpc::Frame> fresh(all.begin() + static_cast<std::ptrdiff_t>(taken_), all.end());
    taken_ = all.size();
    return fresh;
  }

  // The chat application quits: the connection ends.
  void Hangup() { (void)conn_.Close(); }

 private:
  common::UnixListener listener_;
  common::UnixSocket conn_;
  std::string bytes_;
  size_t taken_ = 0;
};

// What the fake player plays during one cycle.
struct Play {
  bool stopped = false;  // nothing loaded
  std::string title = "film";
  bool tagged = false;
  double position = 79;
  double duration = 3068;  // 00:51:08
  bool paused = false;
  bool buffering = false;
  std::string loop = "no";
  int playlist_place = 1;
  int playlist_count = 1;
  // Added to the play time left: how far a cycle's end lands from the
  // last one's.
  double jitter = 0;
};

// A frame sent, at the second of the cycle that sent it; `activity` is
// null for a clear.
struct Sent {
  double at;
  json activity;
};

class PacedCyclesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client_.Open(mpv_.path()).ok());
    PresenceUpkeep::Options options{milliseconds(20)};
    options.pace = pace();
    options.now = [this] { return steady_; };
    upkeep_ = std::make_unique<PresenceUpkeep>(
        presence_, [](const common::Error& e) { ADD_FAILURE() << e.text(); }, options);
    upkeep_->StartConnecting();
    ASSERT_NO_FATAL_FAILURE(Connected());
  }

  virtual Pace pace() const { return Pace::kDiscord; }

  // Waits for the upkeep's next connection to the chat application.
  void Connected() {
    ASSERT_TRUE(chat_.Accept());
    ASSERT_TRUE(log_.WaitFor("(discord-ipc): connected", seconds(5), ++connections_));
    handshake_ = chat_.Take();
  }

  // One cycle at second `at`, the player playing `play`; records what it
  // sent.
  void Cycle(double at, const Play& play) {
    Show(play);
    const auto offset = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(at));
    steady_ = steady_start_ + offset;
    const auto wall = wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset);
    ASSERT_EQ(PollOnce(client_, card_, *upkeep_, [wall] { return wall; }), CycleEnd::kGoOn);
    for (const discordrpc::Frame& f : chat_.Take()) {
      ASSERT_EQ(f.opcode, 1) << f.payload;
      ASSERT_TRUE(testing_support::IsClear(f) || testing_support::ActivityOf(f).is_object()) << f.payload;
      sent_.push_back(Sent{at, testing_support::ActivityOf(f)});
    }
  }

  // Plays `play` from second `from` to second `to` (both included), one
  // cycle each `step` seconds, the position moving on with the time.
  void PlayFor(double from, double to, Play play, double step = 1) {
    const double start = play.position;
    for (double at = from; at <= to + 1e-9; at += step) {
      if (!play.paused) play.position = start + (at - from);
      // The end lands up to 0.9 s either side of the last one.
      play.jitter = static_cast<int>(at / step) % 2 ? 0.9 : -0.9;
      ASSERT_NO_FATAL_FAILURE(Cycle(at, play));
    }
  }

  void Show(const Play& p) {
    mpv_.SetProperty("mpv-version", "mpv 0.35.1");
    if (p.stopped) {
      mpv_.SetPropertyError("media-title", "property unavailable");
    } else {
      mpv_.SetProperty("media-title", p.title + ".mkv");
    }
    for (const char* tag : {"Title", "Artist", "Album"}) {
      const std::string name = std::string("metadata/by-key/") + tag;
      if (p.tagged) {
        mpv_.SetProperty(name, std::string(tag) == "Title" ? p.title : std::string(tag) + " of it");
      } else {
        mpv_.SetPropertyError(name, "property unavailable");
      }
    }
    mpv_.SetProperty("aid", 1);
    mpv_.SetProperty("vid", p.tagged ? json("no") : json(1));
    mpv_.SetProperty("time-pos", p.position);
    mpv_.SetProperty("duration", p.duration);
    mpv_.SetProperty("paused-for-cache", p.buffering);
    mpv_.SetProperty("pause", p.paused);
    mpv_.SetProperty("loop-file", p.loop);
    mpv_.SetProperty("loop-playlist", "no");
    mpv_.SetProperty("percent-pos", 100 * p.position / p.duration);
    mpv_.SetProperty("playlist-count", p.playlist_count);
    mpv_.SetProperty("playlist-pos-1", p.playlist_place);
    char left[64];
    std::snprintf(left, sizeof left, "%.6f", p.duration - p.position + p.jitter);
    mpv_.SetProperty("playtime-remaining", std::string(left));
  }

  // The seconds at which frames were sent.
  std::vector<double> Times() const {
    std::vector<double> out;
    for (const Sent& s : sent_) out.push_back(s.at);
    return out;
  }

  // Fails unless no 20 s hold more than five frames.
  void ExpectAtMostFiveInAnyTwentySeconds() const {
    for (size_t i = 0; i + 5 < sent_.size(); ++i) {
      EXPECT_GE(sent_[i + 5].at - sent_[i].at, 20) << "frames " << i << " to " << i + 5;
    }
  }

  testing_support::LogCapture log_;
  testing_support::TempDir dir_;
  testing_support::ScopedEnv env_{"XDG_RUNTIME_DIR", dir_.path()};
  RecordingChat chat_{dir_.File("discord-ipc-0")};
  testing_support::FakeMpv mpv_;
  mpvrpc::Client client_;
  Card card_{CardSettings{}, [](std::string_view) {}};
  discordrpc::Presence presence_{"123"};
  std::unique_ptr<PresenceUpkeep> upkeep_;
  size_t connections_ = 0;
  std::vector<discordrpc::Frame> handshake_;
  const std::chrono::steady_clock::time_point steady_start_ = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point wall_start_ = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point steady_ = steady_start_;
  std::vector<Sent> sent_;
};

TEST_F(PacedCyclesTest, AMinuteOfAnUntaggedFileSendsItsClockEveryFifteenSeconds) {
  ASSERT_NO_FATAL_FAILURE(PlayFor(0, 60, Play{}));
  ExpectAtMostFiveInAnyTwentySeconds();
  EXPECT_EQ(Times(), (std::vector<double>{0, 15, 30, 45, 60}));
  // Each the newest clock, not the first one held back.
  for (const Sent& s : sent_) {
    const int at = 79 + static_cast<int>(s.at);
    char state[32];
    std::snprintf(state, sizeof state, "AV: 00:%02d:%02d/00:51:08", at / 60, at % 60);
    EXPECT_EQ(s.activity["state"], state);
  }
}

TEST_F(PacedCyclesTest, ATaggedFileAtSteadyPlaySendsNothingNewUntilARefreshIsDue) {
  const struct {
    const char* what;
    double duration;
    std::vector<double> times;
  } cases[] = {
      // The percentage stays at 0: only the end jitters.
      {"end-time jitter only", 100000, {0}},
      // The percentage moves every 2 s: cosmetic.
      {"the percentage moving", 200, {0, 15, 30, 45, 60}},
  };
  double from = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sent_.clear();
    Play play;
    play.tagged = true;
    play.title = c.what;
    play.position = 10;
    play.duration = c.duration;
    ASSERT_NO_FATAL_FAILURE(PlayFor(from, from + 60, play));
    std::vector<double> expected;
    for (double t : c.times) expected.push_back(from + t);
    EXPECT_EQ(Times(), expected);
    from += 100;
  }
}

TEST_F(PacedCyclesTest, AChangeThatMattersIsSentByTheCycleThatSeesIt) {
  const struct {
    const char* what;
    void (*change)(Play&);
    const char* expect_key;  // the activity member that shows it
    json expect_value;
  } cases[] = {
      {"paused", [](Play& p) { p.paused = true; }, "/assets/small_image", "pause"},
      {"a new file", [](Play& p) { p.title = "next"; }, "/details", "next.mkv"},
      {"a seek", [](Play& p) { p.position += 300; }, "/state", "AV: 00:07:40/00:51:08"},
      {"buffering", [](Play& p) { p.buffering = true; }, "/assets/small_image", "buffer"},
      {"looping", [](Play& p) { p.loop = "inf"; }, "/assets/small_image", "loop"},
      {"the playlist's next entry",
       [](Play& p) {
         p.playlist_place = 2;
         p.playlist_count = 2;
       },
       "/assets/small_text", "Playing (5%) [2/2]"},
      {"stopped", [](Play& p) { p.stopped = true; }, "", nullptr},
  };
  double from = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sent_.clear();
    // Ten seconds of steady play, a title of its own each round.
    Play play;
    play.title = std::string("file ") + c.what;
    play.position = 150;
    ASSERT_NO_FATAL_FAILURE(PlayFor(from, from + 9, play));
    ASSERT_EQ(Times(), std::vector<double>{from});
    play.position += 10;
    c.change(play);
    ASSERT_NO_FATAL_FAILURE(Cycle(from + 10, play));
    ASSERT_EQ(Times(), (std::vector<double>{from, from + 10}));
    if (c.expect_value.is_null()) {
      EXPECT_TRUE(sent_.back().activity.is_null()) << "a clear";
    } else {
      EXPECT_EQ(sent_.back().activity.value(json::json_pointer(c.expect_key), json()), c.expect_value)
          << sent_.back().activity;
    }
    // Then nothing plays: cleared once.
    play.stopped = true;
    ASSERT_NO_FATAL_FAILURE(Cycle(from + 11, play));
    ASSERT_NO_FATAL_FAILURE(Cycle(from + 12, play));
    EXPECT_TRUE(sent_.back().activity.is_null());
    EXPECT_EQ(sent_.size(), c.expect_value.is_null() ? 2u : 3u) << "cleared once";
    from += 100;
  }
}

TEST_F(PacedCyclesTest, TenPauseTogglesInFiveSecondsEndWithTheRightCardWithinTheBudget) {
  // Cycles every half second here, so that each toggle has a cycle.
  Play a;
  a.title = "first";
  ASSERT_NO_FATAL_FAILURE(Cycle(0, a));
  Play b;
  b.title = "second";
  b.position = 0;
  b.paused = true;
  ASSERT_NO_FATAL_FAILURE(Cycle(1, b));
  double last_toggle = 0;
  for (int toggle = 1; toggle <= 10; ++toggle) {
    b.paused = !b.paused;
    last_toggle = 1.5 + 0.5 * toggle;
    ASSERT_NO_FATAL_FAILURE(Cycle(last_toggle, b));
  }
  ASSERT_TRUE(b.paused);
  for (double at = last_toggle + 0.5; at <= 40; at += 0.5) ASSERT_NO_FATAL_FAILURE(Cycle(at, b));
  ExpectAtMostFiveInAnyTwentySeconds();
  ASSERT_FALSE(sent_.empty());
  const Sent& last = sent_.back();
  EXPECT_EQ(last.activity["details"], "second.mkv");
  EXPECT_EQ(last.activity["assets"]["small_image"], "pause");
  EXPECT_GT(last.at, last_toggle) << "the card held back went out";
  EXPECT_LE(last.at, last_toggle + 20);
  ASSERT_GE(sent_.size(), 2u);
  EXPECT_EQ(sent_[sent_.size() - 2].activity["assets"]["small_image"], "play")
      << "the card before it was the one the budget left";
}

TEST_F(PacedCyclesTest, ANewConnectionGetsTheCurrentCardAtOnceWithTheWholeBudget) {
  // Five files in five seconds spend the budget; the sixth is held back.
  Play play;
  for (int i = 0; i <= 5; ++i) {
    play.title = "file " + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(Cycle(i, play));
  }
  ASSERT_EQ(sent_.size(), 5u);
  // The chat application restarts.
  chat_.Hangup();
  ASSERT_NO_FATAL_FAILURE(Cycle(6, play));  // It finds the connection gone.
  ASSERT_TRUE(log_.WaitFor("(discord-ipc): reconnecting...", seconds(5)));
  ASSERT_NO_FATAL_FAILURE(Connected());
  ASSERT_EQ(handshake_.size(), 1u);
  EXPECT_EQ(handshake_[0].payload, R"({"v":"1","client_id":"123"})");
  ASSERT_NO_FATAL_FAILURE(Cycle(7, play));
  ASSERT_EQ(sent_.size(), 6u) << "the next cycle after the handshake";
  EXPECT_EQ(sent_.back().activity["details"], "file 5.mkv");
  // And four more changes at once.
  for (int i = 8; i < 12; ++i) {
    play.title = "file " + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(Cycle(i, play));
  }
  EXPECT_EQ(sent_.size(), 10u);
}

class EveryCycleTest : public PacedCyclesTest {
 protected:
  Pace pace() const override { return Pace::kEveryCycle; }
};

TEST_F(EveryCycleTest, SendsAFrameEachCycle) {
  Play play;
  play.tagged = true;
  play.duration = 100000;
  ASSERT_NO_FATAL_FAILURE(PlayFor(0, 29, play));
  std::vector<double> each;
  for (int t = 0; t < 30; ++t) each.push_back(t);
  EXPECT_EQ(Times(), each);
}

}  // namespace
}  // namespace bridge
