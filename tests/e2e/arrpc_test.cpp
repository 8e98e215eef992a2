// The bridge between a real mpv and a real, open RPC server (arrpc) standing
// in for the chat application: what arrpc accepts is what a profile shows.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/mpv_process.h"
#include "support/process.h"
#include "support/tagged_song.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::Process;
using Lines = std::vector<std::string>;

constexpr auto kLong = seconds(15);

// A TCP port on the loopback that nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The first line of `p` after `*from` lines (all lines when `from` is
// null) that is a bridge message whose activity satisfies `pred`; waits up
// to `timeout`. On success `*from` moves past that line.
template <typename Pred>
std::optional<nlohmann::json> WaitForActivity(const Process& p, Pred pred,
                                              std::chrono::milliseconds timeout,
                                              size_t* from = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t seen = from != nullptr ? *from : 0;
  do {
    const Lines lines = p.Lines();
    for (; seen < lines.size(); ++seen) {
      auto msg = nlohmann::json::parse(lines[seen], nullptr, false);
      if (msg.is_object() && msg.contains("activity") && pred(msg["activity"])) {
        if (from != nullptr) *from = seen + 1;
        return msg;
      }
    }
    std::this_thread::sleep_for(milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Starts arrpc with its IPC socket in `runtime` (made here) and the
// reader of its bridge WebSocket, and waits until both are up.
void StartArrpc(const std::string& arrpc, const std::string& runtime, std::unique_ptr<Process>& server,
                std::unique_ptr<Process>& reader) {
  std::filesystem::create_directory(runtime);
  const int port = FreePort();
  ASSERT_GT(port, 0);
  auto started = Process::Start(NODE_BINARY, {arrpc},
                                {{"XDG_RUNTIME_DIR", runtime},
                                 {"ARRPC_BRIDGE_PORT", std::to_string(port)},
                                 {"ARRPC_NO_PROCESS_SCANNING", "1"},
                                 {"NO_COLOR", "1"}});
  ASSERT_TRUE(started.ok()) << started.error().text();
  server = std::move(*started);
  auto read = Process::Start(NODE_BINARY, {std::string(ARRPC_DIR) + "/read_bridge.mjs", std::to_string(port)});
  ASSERT_TRUE(read.ok()) << read.error().text();
  reader = std::move(*read);
  ASSERT_TRUE(reader->WaitForLine("# open", kLong)) << server->Output();
  // The IPC socket is listened on before the bridge WebSocket.
  ASSERT_TRUE(std::filesystem::exists(runtime + "/discord-ipc-0")) << server->Output();
}

TEST(ArrpcTest, ShowsWhatARealMpvPlaysClearsItWhenNothingPlaysAndWhenMpvQuits) {
  const std::string arrpc = std::string(ARRPC_DIR) + "/node_modules/arrpc/src/index.js";
  ASSERT_TRUE(std::filesystem::exists(arrpc))
      << arrpc << " is missing: ./scripts/test installs it (npm ci in tests/e2e/arrpc)";
  testing_support::TempDir dir;
  const std::string song = dir.File("song.wav");
  ASSERT_TRUE(testing_support::WriteTaggedSong(song, 30).ok());
  auto mpv = testing_support::MpvProcess::Start(dir.File("mpv.sock"), {song});
  ASSERT_TRUE(mpv.ok()) << mpv.error().text();
  ASSERT_TRUE((*mpv)->WaitForProperty("time-pos", [](const nlohmann::json& v) { return v.is_number(); }).ok());

  const std::string runtime = dir.File("run");
  std::unique_ptr<Process> server_process, reader_process;
  ASSERT_NO_FATAL_FAILURE(StartArrpc(arrpc, runtime, server_process, reader_process));
  auto* server = &server_process;
  auto* reader = &reader_process;

  auto bridge = Process::Start(MPV_PRESENCE_BINARY, {(*mpv)->socket_path(), "1234567890123"},
                               {{"XDG_RUNTIME_DIR", runtime}});
  ASSERT_TRUE(bridge.ok()) << bridge.error().text();
  ASSERT_TRUE((*bridge)->WaitForLine("(discord-ipc): connected", kLong)) << (*bridge)->Output();

  auto shown = WaitForActivity(**reader, [](const nlohmann::json& a) { return a.is_object(); }, kLong);
  ASSERT_TRUE(shown) << (*reader)->Output() << (*server)->Output();
  const nlohmann::json& a = (*shown)["activity"];
  const int64_t now_ms = std::chrono::duration_cast<milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ((*shown)["pid"], (*bridge)->pid());
  EXPECT_EQ(a["application_id"], "1234567890123");
  EXPECT_EQ(a["details"], testing_support::kSongTags.title);
  EXPECT_EQ(a["state"], testing_support::kSongState);
  EXPECT_EQ(a["assets"]["large_image"], "mpv");
  EXPECT_EQ(a["assets"]["large_text"].get<std::string>().rfind("mpv 0.", 0), 0u) << a;
  EXPECT_EQ(a["assets"]["small_image"], "play");
  EXPECT_EQ(a["assets"]["small_text"].get<std::string>().rfind("Playing (", 0), 0u) << a;
  // arrpc turns seconds into milliseconds; the file ends within 30 s.
  ASSERT_TRUE(a["timestamps"]["end"].is_number()) << a;
  const int64_t end_ms = a["timestamps"]["end"];
  EXPECT_GT(end_ms, now_ms - 2000);
  EXPECT_LT(end_ms, now_ms + 31000);

  // Pausing shows up on the next cycles, without an end time.
  ASSERT_TRUE((*mpv)->Command(R"({"command":["set_property","pause",true]})").ok());
  auto paused = WaitForActivity(
      **reader, [](const nlohmann::json& a) { return a.is_object() && a["assets"]["small_image"] == "pause"; },
      kLong);
  ASSERT_TRUE(paused) << (*reader)->Output();
  EXPECT_FALSE((*paused)["activity"].contains("timestamps"));

  // Stopped, with mpv left open and idle: nothing plays, and the bridge has
  // the activity cleared while it stays connected.
  size_t from = 0;
  ASSERT_TRUE(WaitForActivity(**reader, [](const nlohmann::json& a) { return a.is_object(); }, kLong, &from));
  ASSERT_TRUE((*mpv)->Command(R"({"command":["stop"]})").ok());
  auto cleared = WaitForActivity(**reader, [](const nlohmann::json& a) { return a.is_null(); }, kLong, &from);
  ASSERT_TRUE(cleared) << (*reader)->Output();
  EXPECT_EQ((*cleared)["pid"], (*bridge)->pid());
  EXPECT_EQ((*bridge)->Lines(), (Lines{"(mpv-ipc): connected", "(discord-ipc): connected"}));
  // A file loaded again is shown again.
  const nlohmann::json load = {{"command", {"loadfile", song}}};
  ASSERT_TRUE((*mpv)->Command(load.dump()).ok());
  ASSERT_TRUE(WaitForActivity(
      **reader, [](const nlohmann::json& a) { return a.is_object() && a["details"] == "Night Train"; },
      kLong, &from))
      << (*reader)->Output();

  ASSERT_TRUE((*mpv)->Command(R"({"command":["quit"]})").ok());
  auto exit = (*bridge)->WaitForExit(kLong);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Process::Exit{true, 0, 0}));
  EXPECT_EQ((*bridge)->Lines(), (Lines{"(mpv-ipc): connected", "(discord-ipc): connected",
                                       "(mpv-ipc): disconnected", "(discord-ipc): disconnected"}));
  // The server clears the presence when the bridge's connection closes.
  EXPECT_TRUE(WaitForActivity(**reader, [](const nlohmann::json& a) { return a.is_null(); }, kLong, &from));
}

// The card's settings reach the chat application: the activity's type
// (Listening) and what the member list shows (the details).
TEST(ArrpcTest, TheChosenTypeAndStatusDisplayArrive) {
  const std::string arrpc = std::string(ARRPC_DIR) + "/node_modules/arrpc/src/index.js";
  ASSERT_TRUE(std::filesystem::exists(arrpc)) << arrpc << " is missing: ./scripts/test installs it";
  testing_support::TempDir dir;
  const std::string song = dir.File("song.wav");
  ASSERT_TRUE(testing_support::WriteTaggedSong(song, 30).ok());
  auto mpv = testing_support::MpvProcess::Start(dir.File("mpv.sock"), {song});
  ASSERT_TRUE(mpv.ok()) << mpv.error().text();
  std::unique_ptr<Process> server, reader;
  ASSERT_NO_FATAL_FAILURE(StartArrpc(arrpc, dir.File("run"), server, reader));
  std::filesystem::create_directory(dir.File("config"));
  auto bridge = Process::Start(MPV_PRESENCE_BINARY,
                               {(*mpv)->socket_path(), "1234567890123", "--activity-type=auto",
                                "--status-display=details"},
                               {{"XDG_RUNTIME_DIR", dir.File("run")}, {"MPV_HOME", dir.File("config")}});
  ASSERT_TRUE(bridge.ok()) << bridge.error().text();
  auto shown = WaitForActivity(*reader, [](const nlohmann::json& a) { return a.is_object(); }, kLong);
  ASSERT_TRUE(shown) << reader->Output() << server->Output() << (*bridge)->Output();
  const nlohmann::json& a = (*shown)["activity"];
  EXPECT_EQ(a["type"], 2) << a;
  EXPECT_EQ(a["status_display_type"], 2) << a;
  EXPECT_EQ(a["details"], testing_support::kSongTags.title);
  ASSERT_TRUE((*mpv)->Command(R"({"command":["quit"]})").ok());
  EXPECT_TRUE((*bridge)->WaitForExit(kLong));
}

// mpv-presence --check against arrpc: every step passes, the READY names
// arrpc's own account, and the test activity is what arrpc shows.
TEST(ArrpcTest, CheckPassesEveryStep) {
  const std::string arrpc = std::string(ARRPC_DIR) + "/node_modules/arrpc/src/index.js";
  ASSERT_TRUE(std::filesystem::exists(arrpc))
      << arrpc << " is missing: ./scripts/test installs it (npm ci in tests/e2e/arrpc)";
  testing_support::TempDir dir;
  const std::string runtime = dir.File("run");
  std::unique_ptr<Process> server, reader;
  ASSERT_NO_FATAL_FAILURE(StartArrpc(arrpc, runtime, server, reader));
  const std::vector<Process::EnvVar> env = {{"HOME", dir.File("home")},
                                            {"XDG_RUNTIME_DIR", runtime},
                                            {"TMPDIR", runtime},
                                            {"XDG_CONFIG_HOME", std::nullopt},
                                            {"MPV_HOME", std::nullopt},
                                            {"MPV_PRESENCE_CLIENT_ID", std::nullopt}};
  const std::string id = "123456789012345678";
  auto enable = Process::Start(MPV_PRESENCE_BINARY, {"--enable", id}, env);
  ASSERT_TRUE(enable.ok());
  ASSERT_EQ((*enable)->WaitForExit(kLong), (Process::Exit{true, 0, 0}));
  auto check = Process::Start(MPV_PRESENCE_BINARY, {"--check"}, env);
  ASSERT_TRUE(check.ok());
  EXPECT_EQ((*check)->WaitForExit(kLong), (Process::Exit{true, 0, 0})) << (*check)->Output() << server->Output();
  const Lines out = (*check)->Lines();
  EXPECT_NE(std::find(out.begin(), out.end(), "   ok: READY, logged in as arRPC (arrpc), user id 1045800378228281345"),
            out.end())
      << (*check)->Output();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().starts_with("all good: ")) << (*check)->Output();
  auto shown = WaitForActivity(*reader, [](const nlohmann::json& a) { return a.is_object(); }, kLong);
  ASSERT_TRUE(shown) << reader->Output();
  EXPECT_EQ((*shown)["activity"]["details"], "mpv-presence check");
  EXPECT_EQ((*shown)["activity"]["application_id"], id);
}

}  // namespace
