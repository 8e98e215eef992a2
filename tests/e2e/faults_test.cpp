// Faults from the two peers, against the built bridge as a process: a player
// killed outright or answering with huge or garbage lines, and a chat
// application that dies in the middle of a frame, restarts over and over,
// or stops reading for a long time. Whatever the peers do, the bridge must
// not crash, hang, leak or lose its orderly stop.

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/unix_socket.h"
#include "discordrpc/frame.h"
#include "support/fake_chat.h"
#include "support/fake_mpv.h"
#include "support/mpv_process.h"
#include "support/process.h"
#include "support/tagged_song.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing_support::DecodeFrames;
using testing_support::DetailsOf;
using testing_support::FakeChat;
using testing_support::FakeMpv;
using testing_support::MpvProcess;
using testing_support::Process;
using testing_support::SetSong;
using testing_support::SongProperties;
using testing_support::TempDir;
using Lines = std::vector<std::string>;

constexpr auto kLong = seconds(10);
// "About 2 seconds", with room for a loaded machine.
constexpr auto kPromptStop = seconds(4);
constexpr std::string_view kHandshake = R"({"v":"1","client_id":"123"})";

// Under a sanitizer the bridge's allocator holds on to freed memory (ASan's
// quarantine) or keeps its own records growing (TSan), so its RSS says
// nothing about the program's; memory is judged in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

const std::set<std::string, std::less<>> kStatusLines = {
    "(mpv-ipc): connected",          "(mpv-ipc): disconnected",
    "(discord-ipc): connected",      "(discord-ipc): reconnecting...",
    "(discord-ipc): disconnected",
};

// ---------------------------------------------------------------------------
// What /proc tells about the bridge.

// The number in the "<name>:" line of /proc/<pid>/status (kB for the Vm
// lines); -1 when there is none.
long StatusField(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

struct Descriptors {
  int all = 0;
  int sockets = 0;
};

// The open descriptors of `pid`, and how many of them are sockets.
Descriptors OpenDescriptors(pid_t pid) {
  Descriptors d;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++d.all;
    std::error_code link_ec;
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), link_ec);
    if (!link_ec && target.native().starts_with("socket:")) ++d.sockets;
  }
  return d;
}

// ---------------------------------------------------------------------------
// The player side.

// The reply a well-behaved player gives to `req` out of `props`, with the
// playlist place set to `cycle`, so that each frame tells which cycle it
// came from ("Playing (40%) [<cycle>/12]").
std::string GoodAnswer(const FakeMpv::Request& req, const std::map<std::string, json>& props,
                       int cycle) {
  if (req.command.size() < 2) return FakeMpv::ErrorReply(req.id, "invalid parameter");
  if (req.command[1] == "playlist-pos-1") return FakeMpv::Reply(req.id, cycle);
  auto it = props.find(req.command[1]);
  if (it == props.end()) return FakeMpv::ErrorReply(req.id, "property not found");
  return FakeMpv::Reply(req.id, it->second);
}

std::string SmallTextOfCycle(int cycle) {
  return "Playing (40%) [" + std::to_string(cycle) + "/12]";
}

bool IsCycleStart(const FakeMpv::Request& req) {
  return req.command.size() == 2 && req.command[1] == "mpv-version";
}

// ---------------------------------------------------------------------------
// The chat side.

// The "/args/activity" object of a SET_ACTIVITY frame; null when it has
// none.
json ActivityOf(const discordrpc::Frame& frame) {
  const json j = json::parse(frame.payload, nullptr, false);
  if (!j.is_object()) return nullptr;
  return j.value(json::json_pointer("/args/activity"), json());
}

// Holds when `bytes`, as far as they go, are the handshake frame followed
// by SET_ACTIVITY command frames and pongs, the last of which may be cut
// off.
testing::AssertionResult HandshakeFirst(const std::string& bytes) {
  const std::string handshake = discordrpc::EncodeFrame(discordrpc::Opcode::kHandshake, kHandshake);
  const size_t n = std::min(bytes.size(), handshake.size());
  if (bytes.compare(0, n, handshake, 0, n) != 0) {
    return testing::AssertionFailure() << "does not start with the handshake: " << bytes.substr(0, 64);
  }
  const std::vector<discordrpc::Frame> frames = DecodeFrames(bytes);
  for (size_t i = 1; i < frames.size(); ++i) {
    if (frames[i].opcode == static_cast<int32_t>(discordrpc::Opcode::kPong)) continue;
    const json j = json::parse(frames[i].payload, nullptr, false);
    if (frames[i].opcode != 1 || !j.is_object() || j.value("cmd", "") != "SET_ACTIVITY") {
      return testing::AssertionFailure() << "frame " << i << " is not a command: " << frames[i].payload;
    }
  }
  return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------

class FaultTest : public ::testing::Test {
 protected:
  // These tests tell the cycles apart by their frames: every cycle sends
  // one (pace=every_cycle), as the bridge did before it kept the chat
  // application's pace.
  std::unique_ptr<Process> StartBridge(const std::string& mpv_socket) {
    auto p = Process::Start(MPV_PRESENCE_BINARY, {mpv_socket, "123", "--pace=every_cycle"},
                            {{"XDG_RUNTIME_DIR", runtime_.path()}});
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? std::move(*p) : nullptr;
  }
  std::string ChatSocket() const { return runtime_.File("discord-ipc-0"); }

  // A real mpv playing the tagged song, a minute long.
  std::unique_ptr<MpvProcess> StartRealPlayer() {
    const std::string file = files_.File("song.wav");
    common::Status written = testing_support::WriteTaggedSong(file, 60);
    EXPECT_TRUE(written.ok()) << written.error().text();
    auto mpv = MpvProcess::Start(files_.File("mpv.sock"), {file});
    EXPECT_TRUE(mpv.ok()) << mpv.error().text();
    return mpv.ok() ? std::move(*mpv) : nullptr;
  }

  // Starts a real player (StartRealPlayer) and the bridge between it and
  // `chat`, and returns just after a cycle has sent its frame: the next
  // cycle is about a second away.
  void StartJustAfterACycle(FakeChat& chat, std::unique_ptr<MpvProcess>& mpv,
                            std::unique_ptr<Process>& bridge) {
    mpv = StartRealPlayer();
    ASSERT_TRUE(mpv);
    bridge = StartBridge(mpv->socket_path());
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 2; }, kLong)) << bridge->Output();
    EXPECT_EQ(DetailsOf(chat.Frames(0)[1]), testing_support::kSongTags.title);
    const size_t seen = chat.Frames(0).size();
    ASSERT_TRUE(chat.WaitFor(0, [&](auto& f) { return f.size() > seen; }, kLong));
  }

  // mpv goes; the bridge must stop in order within kPromptStop.
  void ExpectPromptOrderlyStop(Process& bridge, steady_clock::time_point since) {
    auto exit = bridge.WaitForExit(kLong);
    ASSERT_TRUE(exit) << "still running; output:\n" << bridge.Output();
    EXPECT_LT(steady_clock::now() - since, kPromptStop);
    EXPECT_EQ(*exit, (Process::Exit{true, 0, 0})) << bridge.Output();
  }

  TempDir runtime_;
  TempDir files_;
};

// ---------------------------------------------------------------------------
// The player killed.

// Killed between cycles, or in the middle of one: frozen just after a cycle,
// within a second the next cycle writes its first request, which then waits
// for a reply that cannot come (the reply bound is 2 s), and is killed in
// that wait. Either way the bridge stops in order, and no time-out is logged:
// the waiting call ends with the connection.
TEST_F(FaultTest, PlayerKilledStopsInOrder) {
  const struct {
    const char* when;
    bool frozen_first;
  } cases[] = {
      {"between cycles", false},
      {"while a request is outstanding", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    FakeChat chat(ChatSocket());
    std::unique_ptr<MpvProcess> mpv;
    std::unique_ptr<Process> bridge;
    ASSERT_NO_FATAL_FAILURE(StartJustAfterACycle(chat, mpv, bridge));
    if (c.frozen_first) {
      ASSERT_EQ(::kill(mpv->pid(), SIGSTOP), 0);
      std::this_thread::sleep_for(milliseconds(1400));
    }
    ASSERT_EQ(::kill(mpv->pid(), SIGKILL), 0);
    const auto killed = steady_clock::now();
    ExpectPromptOrderlyStop(*bridge, killed);
    EXPECT_EQ(bridge->Lines(), (Lines{"(mpv-ipc): connected", "(discord-ipc): connected",
                                      "(mpv-ipc): disconnected", "(discord-ipc): disconnected"}));
  }
}

// Stopped for seven seconds, then continued: each cycle that meets the stopped
// player gives up after the reply bound (2 s) on its first query, logs one
// line and sends nothing; after SIGCONT the card is right again.
TEST_F(FaultTest, PlayerStoppedForSecondsCostsOneLinePerCycleAndNoCardWithMissingFields) {
  FakeChat chat(ChatSocket());
  std::unique_ptr<MpvProcess> mpv;
  std::unique_ptr<Process> bridge;
  // Just after a cycle, so the next cycle's first query is the first to
  // meet the stopped player.
  ASSERT_NO_FATAL_FAILURE(StartJustAfterACycle(chat, mpv, bridge));
  const size_t before_stop = chat.Frames(0).size();
  ASSERT_EQ(::kill(mpv->pid(), SIGSTOP), 0);
  const auto stopped = steady_clock::now();
  const std::string kNoReply = "mpv-ipc: no reply to request ";
  auto error_lines = [&] {
    Lines errors;
    for (const std::string& line : bridge->Lines()) {
      if (!kStatusLines.contains(line)) errors.push_back(line);
    }
    return errors;
  };
  std::this_thread::sleep_for(seconds(7));
  const Lines while_stopped = error_lines();
  const size_t frames_while_stopped = chat.Frames(0).size();
  ASSERT_EQ(::kill(mpv->pid(), SIGCONT), 0);

  // The right card again, from a cycle after the stop.
  ASSERT_TRUE(chat.WaitFor(0, [&](auto& f) { return f.size() > frames_while_stopped; }, kLong))
      << bridge->Output();
  EXPECT_LT(steady_clock::now() - stopped, seconds(7) + kPromptStop);
  EXPECT_EQ(frames_while_stopped, before_stop) << "a card sent while the player was stopped";

  // Seven seconds stopped hold three cycles (four at the most) that each
  // end after the 2 s bound; each stalls on its first query, so the
  // requests named run one after another.
  const Lines errors = error_lines();
  ASSERT_GE(while_stopped.size(), 2u) << bridge->Output();
  // At most the cycle whose bound ran out as the player came back.
  EXPECT_LE(errors.size(), while_stopped.size() + 1) << bridge->Output();
  EXPECT_LE(errors.size(), 4u) << bridge->Output();
  for (size_t i = 0; i < errors.size(); ++i) {
    ASSERT_TRUE(errors[i].starts_with(kNoReply) && errors[i].ends_with(" within 2s")) << errors[i];
    if (i == 0) continue;
    const long id = std::stol(errors[i].substr(kNoReply.size()));
    const long previous = std::stol(errors[i - 1].substr(kNoReply.size()));
    EXPECT_EQ(id, previous + 1) << "a query after the one that had no reply";
  }

  // Every card, before the stop and after it, is whole.
  const std::vector<discordrpc::Frame> frames = chat.Frames(0);
  for (size_t i = 1; i < frames.size(); ++i) {
    const json a = ActivityOf(frames[i]);
    ASSERT_TRUE(a.is_object()) << frames[i].payload;
    EXPECT_EQ(a.value("details", ""), testing_support::kSongTags.title) << a.dump();
    EXPECT_EQ(a.value("state", ""), testing_support::kSongState) << a.dump();
    EXPECT_TRUE(a.value(json::json_pointer("/assets/large_text"), "").starts_with("mpv 0."))
        << a.dump();
    EXPECT_EQ(a.value(json::json_pointer("/assets/small_image"), ""), "play") << a.dump();
    EXPECT_TRUE(a.value(json::json_pointer("/assets/small_text"), "").starts_with("Playing ("))
        << a.dump();
    EXPECT_TRUE(a.contains(json::json_pointer("/timestamps/end"))) << a.dump();
  }
}

// ---------------------------------------------------------------------------
// The player answering with what it should not.

// The activities of the command frames so far, in order.
std::vector<json> Activities(FakeChat& chat) {
  std::vector<json> out;
  for (const auto& f : chat.Frames(0)) {
    if (f.opcode == 1) out.push_back(ActivityOf(f));
  }
  return out;
}

// The cycle that `activity` came from, by its playlist place; 0 when it
// shows none.
int CycleOf(const json& activity) {
  if (!activity.is_object()) return 0;
  const std::string small = activity.value(json::json_pointer("/assets/small_text"), "");
  for (int c = 1; c <= 12; ++c) {
    if (small == SmallTextOfCycle(c)) return c;
  }
  return 0;
}

// Whether `activity` is exactly what a well-answered cycle `cycle` gives.
bool RightActivityOfCycle(const json& activity, int cycle) {
  return activity.is_object() && activity.value("details", "") == "Song" &&
         activity.value("state", "") == testing_support::kSongState &&
         activity.value(json::json_pointer("/assets/large_text"), "") == "mpv 0.35.1" &&
         activity.value(json::json_pointer("/assets/small_text"), "") == SmallTextOfCycle(cycle);
}

// Waits until some frame on the first connection is cycle `cycle`'s right
// activity.
bool WaitForRightCycle(FakeChat& chat, int cycle, std::chrono::milliseconds timeout) {
  return chat.WaitFor(0, [cycle](auto& f) {
    return std::any_of(f.begin(), f.end(), [cycle](const discordrpc::Frame& frame) {
      return RightActivityOfCycle(ActivityOf(frame), cycle);
    });
  }, timeout);
}

TEST_F(FaultTest, AnEightMebibyteReplyLineDoesNoHarmToLaterReplies) {
  const std::string huge(8 << 20, 'x');
  const auto props = SongProperties("Song");
  int cycle = 0;  // Used on the fake's thread only.
  FakeMpv mpv;
  mpv.SetHandler([&](const FakeMpv::Request& req) -> std::string {
    if (IsCycleStart(req)) {
      ++cycle;
      // Cycle 2: the version is 8 MiB long. Cycle 3: an 8 MiB line that
      // answers nothing pending, straight followed by the real answer.
      if (cycle == 2) return FakeMpv::Reply(req.id, "mpv " + huge);
      if (cycle == 3) return FakeMpv::Reply(req.id + 100000, huge) + GoodAnswer(req, props, cycle);
    }
    return GoodAnswer(req, props, cycle);
  });
  FakeChat chat(ChatSocket());
  auto bridge = StartBridge(mpv.path());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->WaitForLine("(discord-ipc): connected", kLong));
  // The cycles after the big lines are answered and sent whole.
  ASSERT_TRUE(WaitForRightCycle(chat, 4, seconds(20))) << bridge->Output();

  bool matched_huge = false;
  for (const json& activity : Activities(chat)) {
    const int c = CycleOf(activity);
    if (c != 2) {
      EXPECT_TRUE(RightActivityOfCycle(activity, c)) << activity.dump();
      continue;
    }
    // The cycle of the 8 MiB version: matched and fitted to the chat's
    // limit. (Had its call given up, that cycle would have sent nothing.)
    const std::string large = activity.value(json::json_pointer("/assets/large_text"), "");
    matched_huge = true;
    EXPECT_TRUE(large.starts_with("mpv xxxx")) << large.substr(0, 64);
    EXPECT_LE(large.size(), 128u + 3u);
    EXPECT_EQ(activity.value("details", ""), "Song");
  }
  // A skipped huge reply makes its call give up; nothing else is logged.
  for (const std::string& line : bridge->Lines()) {
    if (kStatusLines.contains(line)) continue;
    EXPECT_FALSE(matched_huge) << line;
    EXPECT_TRUE(line.starts_with("mpv-ipc: no reply to request ")) << line;
  }
  mpv.CloseConnection();
  ExpectPromptOrderlyStop(*bridge, steady_clock::now());
}

// A reply line too long to keep (over 16 MiB), cycle after cycle: each
// ends its call at once, its value counts as absent (the version here),
// the card goes on every cycle, and one line says what happened, once,
// never "no reply".
TEST_F(FaultTest, AReplyLineTooLongToKeepIsSaidOnceAndTheCardGoesOn) {
  // The line is made once, not per request: encoding 17 MiB as the fake's
  // reply takes long enough under a sanitizer on a loaded machine to use up
  // the bridge's wait for the reply, which is not what is tested here.
  const std::string huge_data = "{\"data\":\"mpv " + std::string(17 << 20, 'x') + "\"";
  const auto props = SongProperties("Song");
  int cycle = 0;  // Used on the fake's thread only.
  FakeMpv mpv;
  mpv.SetHandler([&](const FakeMpv::Request& req) -> std::string {
    if (IsCycleStart(req)) ++cycle;
    if (IsCycleStart(req) && cycle <= 3) {
      return huge_data + ",\"error\":\"success\",\"request_id\":" + std::to_string(req.id) + "}\n";
    }
    return GoodAnswer(req, props, cycle);
  });
  FakeChat chat(ChatSocket());
  auto bridge = StartBridge(mpv.path());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(WaitForRightCycle(chat, 4, seconds(30))) << bridge->Output();
  int long_cycles = 0;
  for (const json& activity : Activities(chat)) {
    const int c = CycleOf(activity);
    if (c >= 1 && c <= 3) {
      ++long_cycles;
      // The version absent: the image's text is the player's name alone.
      EXPECT_EQ(activity.value(json::json_pointer("/assets/large_text"), ""), "mpv") << activity.dump();
      EXPECT_EQ(activity.value("details", ""), "Song");
    }
  }
  EXPECT_EQ(long_cycles, 3) << "each of those cycles sent its card";
  Lines said;
  for (const std::string& line : bridge->Lines()) {
    if (!kStatusLines.contains(line)) said.push_back(line);
  }
  EXPECT_EQ(said, (Lines{"mpv-ipc: mpv's reply to request 1 is longer than 16 MiB and was left out; such a reply "
                         "counts as no value (said once)"}));
  mpv.CloseConnection();
  ExpectPromptOrderlyStop(*bridge, steady_clock::now());
}

TEST_F(FaultTest, GarbageRepliesThenTheNextCycleIsRightAgain) {
  using namespace std::string_literals;
  const auto props = SongProperties("Song");
  // Lines that answer nothing: not JSON, not an object, an id of the wrong
  // kind or beyond range, no id, bytes that are not text, empty lines.
  const std::string unanswering =
      "not json at all\n"
      "\x00\xff\xfe{\"request_id\":\x01\n"s
      "[1,2,3]\n"
      "\"text\"\n"
      "null\n"
      "{\"request_id\":\"7\",\"error\":\"success\",\"data\":\"WRONG\"}\n"
      "{\"request_id\":7.0,\"error\":\"success\",\"data\":\"WRONG\"}\n"
      "{\"request_id\":99999999999999999999,\"error\":\"success\",\"data\":\"WRONG\"}\n"
      "{\"error\":\"success\",\"data\":\"WRONG\"}\n"
      "\n\n\r\n";
  // The answers below go out one per query from cycle 2 on. Those that
  // leave their query without a reply (the first, the fifth and the sixth)
  // end their cycle, so the list runs on in the next cycle where it stopped;
  // the first cycle that starts after the last of them is answered well.
  constexpr int kLastGarbage = 8;
  bool garbage = false;  // These three used on the fake's thread only.
  int cycle = 0;
  int index = 0;
  std::atomic<int> first_good_cycle{0};
  FakeMpv mpv;
  mpv.SetHandler([&](const FakeMpv::Request& req) -> std::string {
    if (IsCycleStart(req)) {
      ++cycle;
      if (cycle == 2) garbage = true;
      if (garbage && index > kLastGarbage) {
        garbage = false;
        first_good_cycle = cycle;
      }
    }
    if (!garbage) return GoodAnswer(req, props, cycle);
    const std::string id = std::to_string(req.id);
    const std::string tail = ",\"error\":\"success\",\"request_id\":" + id + "}\n";
    switch (index++) {
      case 0:
        // Nothing that answers, an event carrying this request's id, then
        // a reply to the next request before it has been asked.
        return unanswering + "{\"event\":\"idle\",\"request_id\":" + id + "}\n" +
               FakeMpv::Reply(req.id + 1, "WRONG");
      case 1:
        return "{\"error\":\"\xff\xfe bad\",\"request_id\":" + id + "}\n";
      case 2:
        return "{\"data\":{\"a\":[1,{\"b\":null}]}" + tail;
      case 3:
        return "{\"data\":" + std::string(100000, '[') + std::string(100000, ']') + tail;
      case 4:
        // Half a line; the next answer completes it as a late reply to this
        // request, after its call has given up.
        return "{\"data\":\"WRONG\",\"error\":\"success\",\"request_id\":";
      case 5:
        return std::to_string(req.id - 1) + "}\n{\"data\":1e999" + tail;
      case 6:
        return "{\"data\":true" + tail;
      case 7:
        return "{\"Data\":-0.0,\"ERROR\":\"success\",\"Request_ID\":" + id + ",\"extra\":[]}\n";
      default:
        // A text where the builder may want a number or a flag.
        return std::string(10000, '\n') + FakeMpv::Reply(req.id, "\xc3\x28 mangled");
    }
  });
  FakeChat chat(ChatSocket());
  auto bridge = StartBridge(mpv.path());
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(bridge->WaitForLine("(discord-ipc): connected", kLong));
  // The cycle after the garbage is right in every part.
  ASSERT_TRUE(chat.WaitFor(0, [&](auto& f) {
    const int good = first_good_cycle;
    return good > 0 && std::any_of(f.begin(), f.end(), [good](const discordrpc::Frame& frame) {
      return RightActivityOfCycle(ActivityOf(frame), good);
    });
  }, seconds(30))) << bridge->Output();
  for (const auto& f : chat.Frames(0)) {
    EXPECT_EQ(f.payload.find("WRONG"), std::string::npos)
        << "a reply was matched to the wrong request: " << f.payload;
  }
  mpv.CloseConnection();
  ExpectPromptOrderlyStop(*bridge, steady_clock::now());
  const Lines lines = bridge->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "(discord-ipc): disconnected");
  // One line for each cycle that a query without a reply ended.
  int ended = 0;
  for (const std::string& line : lines) {
    if (kStatusLines.contains(line)) continue;
    EXPECT_TRUE(line.starts_with("mpv-ipc: no reply to request ")) << line;
    ++ended;
  }
  EXPECT_EQ(ended, 3) << bridge->Output();
}

// ---------------------------------------------------------------------------
// The chat application dying, restarting and stalling.

TEST_F(FaultTest, ChatApplicationKilledInTheMiddleOfAFrameIsReconnectedWithAHandshake) {
  FakeMpv mpv;
  SetSong(mpv, "Song");
  const size_t handshake_size = discordrpc::kFrameHeaderSize + kHandshake.size();
  auto first = std::make_unique<FakeChat>(ChatSocket(), handshake_size + 10);
  auto bridge = StartBridge(mpv.path());
  ASSERT_TRUE(bridge);
  // It has taken the handshake and ten bytes of the first activity frame.
  ASSERT_TRUE(first->WaitForRecords([&](const auto& conns) {
    return !conns.empty() && conns[0]->bytes.size() == handshake_size + 10;
  })) << bridge->Output();
  first->Kill();
  ASSERT_TRUE(bridge->WaitForLine("(discord-ipc): reconnecting...", kLong)) << bridge->Output();
  EXPECT_TRUE(HandshakeFirst(first->Records()[0].bytes));

  SetSong(mpv, "Second song");
  FakeChat second(ChatSocket());
  ASSERT_TRUE(second.WaitForRecords([](const auto& conns) {
    if (conns.empty()) return false;
    const auto& frames = conns[0]->frames;
    return frames.size() >= 2 && DetailsOf(frames.back()) == "Second song";
  })) << bridge->Output();
  ASSERT_EQ(second.Connections(), 1u);
  EXPECT_TRUE(HandshakeFirst(second.Records()[0].bytes));

  mpv.CloseConnection();
  ExpectPromptOrderlyStop(*bridge, steady_clock::now());
  // A write that fails with a reset (the chat application went with bytes
  // unread) is the same event as a broken pipe: no line of its own.
  EXPECT_EQ(bridge->Lines(), (Lines{"(mpv-ipc): connected", "(discord-ipc): connected",
                           "(discord-ipc): reconnecting...", "(discord-ipc): connected",
                           "(mpv-ipc): disconnected", "(discord-ipc): disconnected"}));
}

TEST_F(FaultTest, ChatApplicationRestartingEveryThreeHundredMillisecondsLeaksNothing) {
  FakeMpv mpv;
  SetSong(mpv, "Song");
  auto bridge = StartBridge(mpv.path());
  ASSERT_TRUE(bridge);
  const pid_t pid = bridge->pid();
  std::vector<FakeChat::Record> all;
  auto keep = [&](FakeChat& life) {
    for (auto& c : life.Records()) all.push_back(std::move(c));
  };
  auto got_activity = [](const auto& conns) {
    return !conns.empty() && conns.back()->frames.size() >= 2;
  };

  // Settled: connected, with the activity sent.
  Descriptors settled;
  long settled_threads = 0;
  {
    FakeChat life(ChatSocket());
    ASSERT_TRUE(life.WaitForRecords(got_activity)) << bridge->Output();
    settled = OpenDescriptors(pid);
    settled_threads = StatusField(pid, "Threads");
    keep(life);
  }
  ASSERT_GT(settled.sockets, 0);

  // Twenty seconds of lives of about 300 ms, back to back. Such a life
  // never sees an activity frame (the bridge writes one a second, half a
  // second after each connect), so every fifth life lasts 2.6 s. Every other
  // life stops reading in the middle of a frame: of the handshake in a
  // short life, of the first activity frame in a long one. The bridge's
  // sockets are counted all along: the player's one and at most one towards
  // the chat application.
  const size_t handshake_size = discordrpc::kFrameHeaderSize + kHandshake.size();
  std::minstd_rand jitter(7);  // Fixed, so every run sees the same lives.
  int most_sockets = 0;
  int most_descriptors = 0;
  const auto churn_end = steady_clock::now() + seconds(20);
  for (int i = 0; steady_clock::now() < churn_end; ++i) {
    const bool long_life = i % 5 == 4;
    const size_t cut = long_life ? handshake_size + 10 : 20;
    FakeChat life(ChatSocket(), i % 2 == 0 ? SIZE_MAX : cut);
    const auto death =
        steady_clock::now() + milliseconds(long_life ? 2600 : 200 + jitter() % 201);
    while (steady_clock::now() < death) {
      const Descriptors d = OpenDescriptors(pid);
      most_sockets = std::max(most_sockets, d.sockets);
      most_descriptors = std::max(most_descriptors, d.all);
      std::this_thread::sleep_for(milliseconds(20));
    }
    life.Kill();
    keep(life);
  }
  EXPECT_LE(most_sockets, settled.sockets) << "two connections at once";
  EXPECT_LE(most_descriptors, settled.all + 1);

  // Settled again: the same descriptors and threads as before.
  {
    FakeChat life(ChatSocket());
    ASSERT_TRUE(life.WaitForRecords(got_activity)) << bridge->Output();
    const Descriptors d = OpenDescriptors(pid);
    EXPECT_LE(d.all, settled.all + 1);
    EXPECT_LE(d.sockets, settled.sockets);
    EXPECT_LE(StatusField(pid, "Threads"), settled_threads + 1);
    keep(life);
  }

  ASSERT_GT(all.size(), 5u);
  int with_activity = 0;
  int cut_mid_frame = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_FALSE(all[i].overlapped) << "connection " << i;
    EXPECT_TRUE(HandshakeFirst(all[i].bytes)) << "connection " << i;
    if (DecodeFrames(all[i].bytes).size() >= 2) ++with_activity;
    if (all[i].bytes.size() == 20 || all[i].bytes.size() == handshake_size + 10) ++cut_mid_frame;
  }
  EXPECT_GE(with_activity, 3);
  EXPECT_GE(cut_mid_frame, 1);

  mpv.CloseConnection();
  ExpectPromptOrderlyStop(*bridge, steady_clock::now());
  // A write on a connection that the chat application left with bytes
  // unread may fail with a reset: the same as a broken pipe, no line.
  for (const std::string& line : bridge->Lines()) EXPECT_TRUE(kStatusLines.contains(line)) << line;
}

TEST_F(FaultTest, AChatApplicationRefusingEveryHandshakeIsAskedLessAndLessOften) {
  FakeMpv mpv;
  SetSong(mpv, "Song");
  FakeChat chat(ChatSocket());
  chat.Refuse(R"({"code":4000,"message":"Invalid Client ID"})");
  auto bridge = StartBridge(mpv.path());
  ASSERT_TRUE(bridge);
  std::this_thread::sleep_for(seconds(20));
  // Asked at once, then after 0.5, 1, 2, 4 and 8 s, each refusal noticed
  // at the next cycle's write: six or so connections, where asking again
  // each time would make one every second or two.
  const size_t connections = chat.Connections();
  EXPECT_GE(connections, 3u);
  EXPECT_LE(connections, 8u);
  mpv.CloseConnection();
  ExpectPromptOrderlyStop(*bridge, steady_clock::now());
  const Lines lines = bridge->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "(discord-ipc): closed: Invalid Client ID"), 1) << bridge->Output();
  for (const std::string& line : lines) {
    if (line != "(discord-ipc): closed: Invalid Client ID") {
      EXPECT_TRUE(kStatusLines.contains(line)) << line;
    }
  }
  EXPECT_LE(lines.size(), 2 * connections + 4) << bridge->Output();
}

TEST_F(FaultTest, WhateverTheChatApplicationSendsBackDoesNoHarm) {
  FakeMpv mpv;
  SetSong(mpv, "Song");
  FakeChat chat(ChatSocket());
  auto bridge = StartBridge(mpv.path());
  ASSERT_TRUE(bridge);
  auto last_details = [](const auto& conns) {
    if (conns.empty()) return std::string();
    const auto& frames = conns[0]->frames;
    return frames.size() < 2 ? std::string() : DetailsOf(frames.back());
  };
  ASSERT_TRUE(chat.WaitForRecords([&](const auto& conns) { return last_details(conns) == "Song"; }))
      << bridge->Output();

  // Replies that are not JSON, a payload over the bridge's limit, a close
  // frame and an error reply (both logged, on one line each), a flood of
  // pings, and at last a length no payload follows: the bridge reads and
  // drops it all and goes on sending.
  std::string junk = discordrpc::EncodeFrame(discordrpc::Opcode::kFrame, "not json {{{") +
                     discordrpc::EncodeFrame(discordrpc::Opcode::kPing, std::string(1 << 20, 'p')) +
                     discordrpc::EncodeFrame(discordrpc::Opcode::kClose, R"({"code":1000,"message":"going\naway"})") +
                     discordrpc::EncodeFrame(
                         discordrpc::Opcode::kFrame, R"({"cmd":"SET_ACTIVITY","evt":"ERROR","data":{"code":4000,"message":"bad"}})");
  for (int i = 0; i < 20000; ++i) junk += discordrpc::EncodeFrame(discordrpc::Opcode::kPing, "{}");
  junk += discordrpc::EncodeFrame(discordrpc::Opcode::kFrame, "").substr(0, 4) + std::string("\xff\xff\xff\x7f", 4) + "tail";
  ASSERT_TRUE(chat.Send(0, junk).ok());
  ASSERT_TRUE(bridge->WaitForLine("(discord-ipc): error: bad", kLong)) << bridge->Output();
  // Each ping that was read whole is answered with its own payload.
  auto pongs = [](const auto& conns) {
    int n = 0;
    for (const auto& f : conns[0]->frames) {
      if (f.opcode == static_cast<int32_t>(discordrpc::Opcode::kPong) && f.payload == "{}") ++n;
    }
    return n;
  };
  EXPECT_TRUE(chat.WaitForRecords([&](const auto& conns) { return pongs(conns) == 20000; }));

  SetSong(mpv, "Second song");
  ASSERT_TRUE(chat.WaitForRecords([&](const auto& conns) { return last_details(conns) == "Second song"; }))
      << bridge->Output();
  ASSERT_EQ(chat.Connections(), 1u);
  EXPECT_TRUE(HandshakeFirst(chat.Records()[0].bytes));

  mpv.CloseConnection();
  ExpectPromptOrderlyStop(*bridge, steady_clock::now());
  EXPECT_EQ(bridge->Lines(),
            (Lines{"(mpv-ipc): connected", "(discord-ipc): connected",
                   "(discord-ipc): closed: going away", "(discord-ipc): error: bad",
                   "(mpv-ipc): disconnected", "(discord-ipc): disconnected"}));
}

TEST_F(FaultTest, ChatApplicationStalledForThirtySecondsCostsNoMemoryAndGetsTheNewestActivity) {
  // The frames are small: in thirty seconds they fill only part of the
  // socket's buffer, so what is checked here is that nothing in the bridge
  // grows cycle by cycle while the chat application takes nothing. (A
  // writer blocked on a full buffer is a case of the upkeep's own tests.)
  FakeMpv mpv;
  auto set_song = [&](int n) { SetSong(mpv, "Song " + std::to_string(n)); };
  set_song(0);
  FakeChat chat(ChatSocket());
  chat.ReadOnly(1);  // The handshake, then nothing.
  auto bridge = StartBridge(mpv.path());
  ASSERT_TRUE(bridge);
  const pid_t pid = bridge->pid();
  ASSERT_TRUE(bridge->WaitForLine("(discord-ipc): connected", kLong));
  ASSERT_TRUE(mpv.WaitForRequests(2 * 13, kLong));

  const long rss_start = StatusField(pid, "VmRSS");
  ASSERT_GT(rss_start, 0);
  long rss_most = rss_start;
  int song = 0;
  const auto start = steady_clock::now();
  for (auto next_song = start; steady_clock::now() < start + seconds(30);) {
    if (steady_clock::now() >= next_song) {
      set_song(++song);
      next_song += seconds(5);
    }
    std::this_thread::sleep_for(milliseconds(250));
    rss_most = std::max(rss_most, StatusField(pid, "VmRSS"));
  }
  if (!kSanitized) {
    EXPECT_LT(rss_most - rss_start, 1024) << "kB of VmRSS gained during the stall";
  }
  EXPECT_EQ(chat.Frames(0).size(), 1u);

  // Reading again, it ends up with the newest activity.
  const std::string newest = "Song " + std::to_string(song);
  chat.ResumeReading();
  ASSERT_TRUE(chat.WaitFor(0, [&](auto& f) { return DetailsOf(f.back()) == newest; },
                           kLong))
      << DetailsOf(chat.Frames(0).back());

  // Stalled again, and mpv quits: the stop is still prompt and orderly.
  chat.ReadOnly(chat.Frames(0).size());
  ASSERT_TRUE(mpv.WaitForRequests(mpv.requests().size() + 2 * 13, kLong));
  mpv.CloseConnection();
  ExpectPromptOrderlyStop(*bridge, steady_clock::now());
  EXPECT_EQ(bridge->Lines(), (Lines{"(mpv-ipc): connected", "(discord-ipc): connected",
                                    "(mpv-ipc): disconnected", "(discord-ipc): disconnected"}));
}

}  // namespace
