// The built bridge as a process, between a fake mpv and a fake chat
// application.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unix_socket.h"
#include "common/version.h"
#include "support/fake_chat.h"
#include "support/fake_mpv.h"
#include "support/process.h"
#include "support/tagged_song.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::DetailsOf;
using testing_support::FakeChat;
using testing_support::FakeMpv;
using testing_support::Process;
using testing_support::SetSong;
using Lines = std::vector<std::string>;

constexpr auto kLong = seconds(10);

class BridgeProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSong(mpv_, "Song"); }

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

// --help and --version alone print on standard output, exit 0 and touch
// neither peer; with a second argument they are a socket path as any other.
TEST_F(BridgeProcessTest, HelpAndVersionAloneArePrintedAndExitZero) {
  const std::string version = "mpv-presence " + std::string(common::kVersion) + "\n";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> expected;  // Texts on standard output, in order.
  } cases[] = {
      {{"--help"},
       {"usage: mpv-presence <mpv-ipc-socket>|--mpv-ipc-fd=N <client-id>\n", "mpv's JSON IPC socket", "--mpv-ipc-fd=N",
        "discord-ipc-0",
        "$XDG_RUNTIME_DIR, else $TMPDIR, else /tmp", "Exit status: 0", "--version"}},
      {{"-h"}, {"usage: mpv-presence <mpv-ipc-socket>|--mpv-ipc-fd=N <client-id>\n"}},
      {{"--version"}, {version}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto p = StartBridge(c.args);
    ASSERT_TRUE(p);
    auto exit = p->WaitForExit(kLong);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (Process::Exit{true, 0, 0}));
    const std::string out = p->Output();
    EXPECT_TRUE(out.starts_with(c.expected[0])) << out;
    size_t at = 0;
    for (const std::string& text : c.expected) {
      at = out.find(text, at);
      EXPECT_NE(at, std::string::npos) << text << " in\n" << out;
      if (at == std::string::npos) break;
    }
    if (c.args[0] == "--version") {
      EXPECT_EQ(out, version);  // Nothing more.
    }
    EXPECT_EQ(p->Output(Process::Stream::kStderr), "");
  }
  EXPECT_EQ(mpv_.connections(), 0);

  auto p = StartBridge({"--version", "123"});
  ASSERT_TRUE(p);
  auto exit = p->WaitForExit(kLong);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Process::Exit{true, 1, 0}));
  EXPECT_EQ(p->Output(), "dial unix --version: connect: No such file or directory\n");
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

// A descriptor number for the child: `fd` left open across exec.
std::string Inheritable(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  EXPECT_EQ(::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC), 0);
  return std::to_string(fd);
}

// The "flags:" field of /proc/<pid>/fdinfo/<fd> (the open flags, in octal).
int OpenFlags(pid_t pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string key;
  std::string value;
  while (in >> key >> value) {
    if (key == "flags:") return std::stoi(value, nullptr, 8);
  }
  return -1;
}

TEST_F(BridgeProcessTest, ABadInheritedPlayerDescriptorIsOneLineAndStatusOne) {
  const std::string file = runtime_.File("plain-file");
  const int file_fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(file_fd, 0);
  // Far above what this test opens, so no descriptor of its own takes it.
  const int closed_fd = 1000;
  ASSERT_LT(::fcntl(closed_fd, F_GETFD), 0);
  auto listener = common::UnixListener::Listen(runtime_.File("listening"));
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  const int unconnected = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const int datagram = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(unconnected, 0);
  ASSERT_GE(datagram, 0);
  const struct {
    std::string n;
    std::string reason;
  } cases[] = {
      {"99999999999", "not a descriptor number"},
      {std::to_string(closed_fd), "not an open descriptor"},
      {Inheritable(file_fd), "not a socket"},
      {Inheritable(listener->fd()), "a listening socket, not a connection"},
      {Inheritable(unconnected), "socket is not connected"},
      {Inheritable(datagram), "not a Unix-domain stream socket"},
  };
  for (const auto& c : cases) {
    auto p = StartBridge({"--mpv-ipc-fd=" + c.n, "123"});
    ASSERT_TRUE(p);
    auto exit = p->WaitForExit(kLong);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (Process::Exit{true, 1, 0})) << c.n;
    EXPECT_EQ(p->Lines(), Lines{"--mpv-ipc-fd=" + c.n + ": " + c.reason});
  }
  ::close(file_fd);
  ::close(unconnected);
  ::close(datagram);
}

// An N that is not a number is a wrong command line, as is an empty
// --log-file=: status 2, the reason and the usage on standard error,
// nothing reached.
TEST_F(BridgeProcessTest, ABadDescriptorTextOrLogOptionIsAUsageError) {
  const struct {
    std::vector<std::string> args;
    std::string reason;  // the line before the usage, if any
  } cases[] = {
      {{"--mpv-ipc-fd=abc", "123"}, "mpv-presence: --mpv-ipc-fd=abc: not a descriptor number"},
      {{"--mpv-ipc-fd=", "123"}, "mpv-presence: --mpv-ipc-fd=: not a descriptor number"},
      {{"--mpv-ipc-fd=-3", "123"}, "mpv-presence: --mpv-ipc-fd=-3: not a descriptor number"},
      {{"--mpv-ipc-fd=3x", "123"}, "mpv-presence: --mpv-ipc-fd=3x: not a descriptor number"},
      {{mpv_.path(), "123", "--log-file="}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto p = StartBridge(c.args);
    ASSERT_TRUE(p);
    auto exit = p->WaitForExit(kLong);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (Process::Exit{true, 2, 0}));
    EXPECT_EQ(p->Output(), "");
    Lines usage = {"usage: mpv-presence <mpv-ipc-socket>|--mpv-ipc-fd=N <client-id>",
                   "       mpv-presence --enable <client-id> | --disable | --check [<client-id>]",
                   "       mpv-presence --help | --version"};
    if (!c.reason.empty()) usage.insert(usage.begin(), c.reason);
    EXPECT_EQ(p->Lines(Process::Stream::kStderr), usage);
  }
  EXPECT_EQ(mpv_.connections(), 0);
}

// SIGTERM and Ctrl-C (SIGINT) end a running bridge as mpv quitting does:
// both links closed, the same lines, status 0.
TEST_F(BridgeProcessTest, SigtermAndCtrlCStopInOrder) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    FakeChat chat(ChatSocket());
    auto p = StartBridge();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->WaitForLine("(discord-ipc): connected", kLong));
    ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 2; }, kLong)) << "an activity shown";
    p->Signal(sig);
    auto exit = p->WaitForExit(kLong);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (Process::Exit{true, 0, 0}));
    EXPECT_EQ(p->Lines(), (Lines{"(mpv-ipc): connected", "(discord-ipc): connected", "(mpv-ipc): disconnected",
                                 "(discord-ipc): disconnected"}));
    EXPECT_TRUE(chat.WaitForRecords([](const auto& records) { return records[0]->ended.has_value(); }, kLong))
        << "the chat link closed";
    // (The next round's bridge is answered only once this one's mpv link
    // has closed: the fake mpv serves one connection at a time.)
  }
}

TEST_F(BridgeProcessTest, RunsOnAnInheritedPlayerConnectionAndKeepsItToItself) {
  auto conn = common::UnixSocket::Connect(mpv_.path(), seconds(5));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // As a peer may hand it over: non-blocking. The bridge's reads must block.
  ASSERT_EQ(::fcntl(conn->fd(), F_SETFL, ::fcntl(conn->fd(), F_GETFL) | O_NONBLOCK), 0);
  const std::string n = Inheritable(conn->fd());
  auto p = StartBridge({"--mpv-ipc-fd=" + n, "123"});
  ASSERT_TRUE(p);
  (void)conn->Close();  // Only the bridge holds the connection now.
  ASSERT_TRUE(p->WaitForLine("(mpv-ipc): connected", kLong));
  ASSERT_TRUE(mpv_.WaitForRequests(13, kLong));
  EXPECT_EQ(mpv_.requests()[0].line,
            R"({"command":["get_property_string","mpv-version"],"request_id":1})");
  const int flags = OpenFlags(p->pid(), std::stoi(n));
  EXPECT_NE(flags & O_CLOEXEC, 0) << "passed on to nothing the bridge starts";
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  mpv_.CloseConnection();
  auto exit = p->WaitForExit(kLong);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Process::Exit{true, 0, 0}));
  EXPECT_EQ(p->Lines(), (Lines{"(mpv-ipc): connected", "(mpv-ipc): disconnected"}));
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
      R"({"command":["get_property_string","playtime-remaining"],"request_id":13})",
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
  mpv_.SetPropertyError("playtime-remaining", "property unavailable");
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
  EXPECT_EQ(activity["state"], testing_support::kSongState);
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
  SetSong(mpv_, "Second song");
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
    SetSong(mpv_, "Song " + std::to_string(i));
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

TEST_F(BridgeProcessTest, FindsTheChatApplicationInItsSandboxAndAgainWhereItMovesTo) {
  // The monitor stands in for a Flatpak install of the chat application,
  // then for one that keeps its socket in TMPDIR under the next number.
  testing_support::TempDir tmpdir;
  const std::string flatpak = runtime_.File("app/com.discordapp.Discord");
  std::filesystem::create_directories(flatpak);
  auto start_monitor = [&](const std::string& path) {
    auto m = Process::Start(PRESENCE_MONITOR_BINARY, {"--socket", path}, {{"XDG_RUNTIME_DIR", runtime_.path()}});
    EXPECT_TRUE(m.ok()) << m.error().text();
    if (!m.ok()) return std::unique_ptr<Process>();
    EXPECT_TRUE((*m)->WaitForLine("listening on " + path, kLong)) << (*m)->Output();
    return std::move(*m);
  };
  auto monitor = start_monitor(flatpak + "/discord-ipc-0");
  ASSERT_TRUE(monitor);
  auto p = Process::Start(MPV_PRESENCE_BINARY, {mpv_.path(), "123"},
                          {{"XDG_RUNTIME_DIR", runtime_.path()}, {"TMPDIR", tmpdir.path()}});
  ASSERT_TRUE(p.ok()) << p.error().text();
  auto& bridge = *p;
  ASSERT_TRUE(monitor->WaitForLine("│ Song", kLong)) << monitor->Output() << bridge->Output();

  monitor->Signal(SIGTERM);
  ASSERT_TRUE(monitor->WaitForExit(kLong));
  SetSong(mpv_, "Moved");
  auto moved = start_monitor(tmpdir.File("discord-ipc-3"));
  ASSERT_TRUE(moved);
  ASSERT_TRUE(moved->WaitForLine("│ Moved", kLong)) << moved->Output() << bridge->Output();

  mpv_.CloseConnection();
  auto exit = bridge->WaitForExit(kLong);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Process::Exit{true, 0, 0}));
  EXPECT_EQ(bridge->Lines(), (Lines{"(mpv-ipc): connected", "(discord-ipc): connected",
                                    "(discord-ipc): reconnecting...", "(discord-ipc): connected",
                                    "(mpv-ipc): disconnected", "(discord-ipc): disconnected"}));
}

// A SET_ACTIVITY payload with what differs from cycle to cycle (the
// nonce, the end) and the process id replaced by fixed marks.
std::string Pinned(const std::string& payload, pid_t pid) {
  std::string out = std::regex_replace(payload, std::regex(R"("nonce":"[^"]*")"), R"("nonce":"N")");
  out = std::regex_replace(out, std::regex(R"("end":[0-9]+)"), R"("end":E)");
  return std::regex_replace(out, std::regex(R"("pid":)" + std::to_string(pid)), R"("pid":P)");
}

// The song's card as the bridge writes it, with the marks of Pinned.
const std::string kSongPayload =
    R"({"cmd":"SET_ACTIVITY","nonce":"N","args":{"pid":P,"activity":{"state":")" + testing_support::kSongState +
    R"(","details":"Song","assets":{"large_image":"mpv","large_text":"mpv 0.35.1","small_image":"play",)"
    R"("small_text":"Playing (40%) [3/12]"},"timestamps":{"end":E}}}})";

// pace=every_cycle: every cycle sends its frame, whether or not anything
// changed, each in the very bytes the paced bridge writes for the frames it
// sends.
TEST_F(BridgeProcessTest, EveryCycleSendsAFrameEachCycleInTheSameBytes) {
  for (const bool every_cycle : {true, false}) {
    SCOPED_TRACE(every_cycle ? "every cycle" : "the chat application's pace");
    FakeChat chat(ChatSocket());
    const size_t first = mpv_.requests().size();
    std::vector<std::string> args = {mpv_.path(), "123"};
    if (every_cycle) args.push_back("--pace=every_cycle");
    auto p = StartBridge(args);
    ASSERT_TRUE(p);
    ASSERT_TRUE(chat.WaitFor(0, [](auto& f) { return f.size() >= 2; }, kLong));
    // Eight cycles more (13 queries each).
    ASSERT_TRUE(mpv_.WaitForRequests(first + 9 * 13, kLong));
    mpv_.CloseConnection();
    ASSERT_TRUE(p->WaitForExit(kLong));
    const size_t cycles = (mpv_.requests().size() - first) / 13;
    const auto frames = chat.Frames(0);
    ASSERT_GE(frames.size(), 2u);
    for (size_t i = 1; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].opcode, 1);
      EXPECT_EQ(Pinned(frames[i].payload, p->pid()), kSongPayload) << i;
    }
    if (every_cycle) {
      // The cycle mpv's going cut short sent nothing, nor did a first one
      // that came before the connection on a loaded machine.
      EXPECT_GE(frames.size() - 1, cycles - 2);
      EXPECT_LE(frames.size() - 1, cycles);
    } else {
      // The end moves on by a second each cycle here (the fake's time left
      // stands still): a frame every other cycle at most.
      EXPECT_LE(frames.size() - 1, cycles / 2 + 1);
    }
  }
}

// A chat application that restarts gets the card at once, whatever the
// connection before it spent of the budget.
TEST_F(BridgeProcessTest, ARestartedChatApplicationGetsTheCurrentCardAtOnce) {
  auto chat = std::make_unique<FakeChat>(ChatSocket());
  SetSong(mpv_, "Song 1");
  auto p = StartBridge();
  ASSERT_TRUE(p);
  // Five songs, each sent by the cycle that sees it, spend the budget.
  for (int i = 1; i <= 5; ++i) {
    if (i > 1) SetSong(mpv_, "Song " + std::to_string(i));
    ASSERT_TRUE(chat->WaitFor(0, [&](auto& f) { return !f.empty() && DetailsOf(f.back()) == "Song " + std::to_string(i); },
                              kLong));
  }
  // The next song is held back (the old connection's budget is spent),
  // and the chat application restarts.
  SetSong(mpv_, "Held");
  chat.reset();
  ASSERT_TRUE(p->WaitForLine("(discord-ipc): reconnecting...", kLong));
  chat = std::make_unique<FakeChat>(ChatSocket());
  ASSERT_TRUE(chat->WaitFor(0, [](auto& f) { return f.size() >= 2; }, kLong));
  const auto shown = std::chrono::steady_clock::now();
  const auto records = chat->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(DetailsOf(records[0].frames[1]), "Held");
  // The next cycle after the handshake (a second at most; generous here,
  // and well below the 20 s that the old connection's budget would hold
  // it for).
  EXPECT_LT(shown - records[0].accepted, seconds(5));
  mpv_.CloseConnection();
  ASSERT_TRUE(p->WaitForExit(kLong));
}

}  // namespace
