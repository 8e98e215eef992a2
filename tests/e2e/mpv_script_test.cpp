// mpv starting the bridge itself through mpv-presence.run, with
// presence-monitor as the chat application: a real mpv, the project's
// script, the built programs, and a temporary home for each test.

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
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

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing_support::MpvOptions;
using testing_support::MpvProcess;
using testing_support::Process;
using Lines = std::vector<std::string>;

constexpr auto kLong = seconds(15);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A process that has ended, reaped or not.
bool Gone(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return true;
  const char state = stat[paren + 2];
  return state == 'Z' || state == 'X';
}

// The running processes whose environment holds `entry` (NAME=value); mpv
// starts its scripts detached, so they are found by what they inherited.
std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  const std::string wanted = entry + '\0';
  for (const fs::directory_entry& dir : fs::directory_iterator("/proc")) {
    const std::string name = dir.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string env = '\0' + ReadFile(dir.path() / "environ");
    if (env.find('\0' + wanted) != std::string::npos && !Gone(pid)) found.push_back(pid);
  }
  return found;
}

// Waits until `done()` holds, checking every 20 ms; false after `timeout`.
template <typename Done>
bool WaitUntil(Done done, milliseconds timeout = kLong) {
  const auto deadline = steady_clock::now() + timeout;
  while (!done()) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

size_t Count(const Lines& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class MpvScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"home", "run", "state"}) fs::create_directory(dir_.File(sub));
  }

  // presence-monitor in the test's runtime folder: cards, or with `json`
  // the payloads as received (events then start with "# ").
  void StartMonitor(bool json) {
    std::vector<std::string> args;
    if (json) args.push_back("--json");
    auto monitor = Process::Start(PRESENCE_MONITOR_BINARY, args, {{"XDG_RUNTIME_DIR", Runtime()}});
    ASSERT_TRUE(monitor.ok()) << monitor.error().text();
    monitor_ = std::move(*monitor);
    const std::string listening = "listening on " + Runtime() + "/discord-ipc-0";
    ASSERT_TRUE(monitor_->WaitForLine((json ? "# " : "") + listening, kLong)) << monitor_->Output();
  }

  // The environment of an mpv run as a user's would be: the test's own home,
  // runtime and state folders, nothing from the caller's mpv set-up, and the
  // built bridge on PATH.
  std::vector<Process::EnvVar> Env(std::optional<std::string> client_id) const {
    const std::string bin_dir = fs::path(MPV_PRESENCE_BINARY).parent_path();
    const char* path = std::getenv("PATH");
    return {
        {"HOME", dir_.File("home")},
        {"XDG_RUNTIME_DIR", Runtime()},
        {"XDG_STATE_HOME", dir_.File("state")},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"MPV_HOME", std::nullopt},
        {"MPV_PRESENCE_CLIENT_ID", std::move(client_id)},
        {"PATH", bin_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
    };
  }

  // mpv with the project's script given by --script, playing `files`.
  std::unique_ptr<MpvProcess> StartMpv(const std::string& name, const std::vector<std::string>& files,
                                       std::vector<Process::EnvVar> env, const Lines& more_args = {}) {
    MpvOptions options;
    options.extra_args = {std::string("--script=") + MPV_PRESENCE_RUN_SCRIPT};
    options.extra_args.insert(options.extra_args.end(), more_args.begin(), more_args.end());
    options.env = std::move(env);
    auto mpv = MpvProcess::Start(dir_.File(name), files, options);
    EXPECT_TRUE(mpv.ok()) << mpv.error().text();
    return mpv.ok() ? std::move(*mpv) : nullptr;
  }

  std::string Song(const std::string& name, double seconds, const std::string& title) const {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(testing_support::WriteTaggedSong(path, seconds, title).ok());
    return path;
  }

  // What mpv started for this test and still runs: the script, the bridge.
  std::vector<pid_t> Started(std::initializer_list<const MpvProcess*> players) const {
    std::vector<pid_t> pids = ProcessesWithEnv("HOME=" + dir_.File("home"));
    for (const MpvProcess* mpv : players) std::erase(pids, mpv->pid());
    return pids;
  }

  std::string Runtime() const { return dir_.File("run"); }
  std::string LogPath() const { return dir_.File("state") + "/mpv-presence/mpv-presence.log"; }
  // The log's lines, each taken apart: the local time, the process id, and
  // the line as the bridge logged it. A line without that prefix fails the
  // test.
  struct LogLine {
    std::string when;
    pid_t pid = 0;
    std::string text;
  };
  std::vector<LogLine> LogEntries(const std::string& path) const {
    static const std::regex prefixed(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \[(\d+)\] (.*)$)");
    std::vector<LogLine> entries;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_match(line, m, prefixed)) {
        ADD_FAILURE() << "no time and process id: " << line;
        continue;
      }
      entries.push_back({m[1], std::stoi(m[2]), m[3]});
    }
    return entries;
  }
  // The texts of the log's lines, without their prefix.
  Lines LogLines() const {
    Lines lines;
    for (const LogLine& entry : LogEntries(LogPath())) lines.push_back(entry.text);
    return lines;
  }

  // In --json mode: the SET_ACTIVITY payloads received so far that carry
  // an activity.
  std::vector<nlohmann::json> Activities() const {
    std::vector<nlohmann::json> found;
    for (const std::string& line : monitor_->Lines()) {
      auto payload = nlohmann::json::parse(line, nullptr, false);
      if (payload.is_object() && payload["args"].contains("activity")) found.push_back(payload);
    }
    return found;
  }
  // In --json mode: whether the last SET_ACTIVITY received shows a card
  // (false: it clears), or nullopt before the first.
  std::optional<bool> LastShows() const {
    std::optional<bool> shows;
    for (const std::string& line : monitor_->Lines()) {
      auto payload = nlohmann::json::parse(line, nullptr, false);
      if (payload.is_object() && payload.value("cmd", "") == "SET_ACTIVITY") {
        shows = payload["args"].contains("activity");
      }
    }
    return shows;
  }
  // The process id of the bridge that sent an activity showing `details`.
  std::optional<pid_t> BridgeShowing(const std::string& details) const {
    for (const nlohmann::json& payload : Activities()) {
      if (payload["args"]["activity"]["details"] == details) return payload["args"]["pid"].get<pid_t>();
    }
    return std::nullopt;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<Process> monitor_;
};

TEST_F(MpvScriptTest, TheClientIdComesFromTheEnvironmentOrTheConfFile) {
  const std::string conf_dir = dir_.File("home") + "/.config/mpv/script-opts";
  fs::create_directories(conf_dir);
  {
    std::ofstream conf(conf_dir + "/mpv-presence.conf");
    conf << "# my application\n\nclient_id=111\nclient_id=2222\n";
  }
  // A log left over large from earlier runs is set aside at start-up.
  fs::create_directories(fs::path(LogPath()).parent_path());
  { std::ofstream(LogPath()) << std::string(1100 * 1024, 'x') << "\n"; }

  const struct {
    const char* name;
    std::optional<std::string> env_id;
    std::string shown_id;
  } cases[] = {
      {"conf file, last line wins", std::nullopt, "2222"},
      {"environment first", "3333", "3333"},
  };
  int connection = 0;
  StartMonitor(/*json=*/false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++connection;
    const std::string song = Song("song.wav", 30, "Night Train");
    auto mpv = StartMpv("mpv.sock", {song}, Env(c.env_id));
    ASSERT_TRUE(mpv);
    const auto started = steady_clock::now();
    const std::string card_top = "╭─ [" + std::to_string(connection) + "] client " + c.shown_id;
    ASSERT_TRUE(monitor_->WaitForLine(card_top, kLong)) << monitor_->Output() << mpv->Log();
    const auto took = steady_clock::now() - started;
    EXPECT_LT(took, milliseconds(4500)) << "about two seconds after mpv is up";
    std::cout << "card after " << std::chrono::duration_cast<milliseconds>(took).count()
              << " ms\n";
    EXPECT_TRUE(monitor_->WaitForLine("│ Night Train", kLong));
    ASSERT_TRUE(mpv->Command(R"({"command":["quit"]})").ok());
    ASSERT_TRUE(mpv->WaitExit(kLong).ok());
    ASSERT_TRUE(monitor_->WaitForLine("[" + std::to_string(connection) + "] disconnected", kLong));
    // mpv's terminal stays clean; the bridge's lines are in the log.
    EXPECT_EQ(mpv->Log().find("mpv-presence"), std::string::npos) << mpv->Log();
  }
  ASSERT_TRUE(WaitUntil([&] { return LogLines().size() >= 8; })) << ReadFile(LogPath());
  const Lines one_run = {"(mpv-ipc): connected", "(discord-ipc): connected",
                         "(mpv-ipc): disconnected", "(discord-ipc): disconnected"};
  Lines both = one_run;
  both.insert(both.end(), one_run.begin(), one_run.end());
  EXPECT_EQ(LogLines(), both);
  EXPECT_EQ(fs::file_size(LogPath() + ".1"), 1100u * 1024 + 1);
}

TEST_F(MpvScriptTest, WithoutAClientIdOrAProgramToRunOnlyOneLineOnMpvsTerminal) {
  const std::string no_id =
      "mpv-presence: no client id: set MPV_PRESENCE_CLIENT_ID, or put the line "
      "client_id=<your application id> in " +
      dir_.File("home") + "/.config/mpv/script-opts/mpv-presence.conf";
  // Neither beside the script (the source tree has no bin folder) nor on PATH:
  // PATH holds only the one outside tool the script uses, so that a
  // mpv-presence installed on this machine is not found either.
  const std::string bare_bin = dir_.File("bare-bin");
  fs::create_directory(bare_bin);
  fs::create_symlink("/usr/bin/readlink", bare_bin + "/readlink");
  std::vector<Process::EnvVar> no_program = Env("4444");
  no_program.back().value = bare_bin;
  const std::string script_dir = fs::canonical(MPV_PRESENCE_RUN_SCRIPT).parent_path();
  const std::string not_found = "mpv-presence: mpv-presence not found beside " + script_dir +
                                " or on PATH: install it (cmake --install) or add its folder to PATH";
  const struct {
    const char* name;
    std::vector<Process::EnvVar> env;
    std::string line;
  } cases[] = {
      {"no client id", Env(std::nullopt), no_id},
      {"no program", no_program, not_found},
  };
  StartMonitor(/*json=*/true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mpv = StartMpv("mpv.sock", {}, c.env);
    ASSERT_TRUE(mpv);
    ASSERT_TRUE(WaitUntil([&] { return mpv->Log().find(c.line + "\n") != std::string::npos; }))
        << mpv->Log();
    // The script has ended, and started nothing.
    EXPECT_TRUE(WaitUntil([&] { return Started({mpv.get()}).empty(); }));
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_TRUE(Started({mpv.get()}).empty());
    size_t lines = 0;
    std::istringstream log(mpv->Log());
    for (std::string line; std::getline(log, line);) lines += line.rfind("mpv-presence", 0) == 0;
    EXPECT_EQ(lines, 1u) << mpv->Log();
    EXPECT_FALSE(fs::exists(LogPath()));
  }
  EXPECT_EQ(Count(monitor_->Lines(), "# [1] connected"), 0u) << monitor_->Output();
}

TEST_F(MpvScriptTest, TwoMpvWindowsHaveABridgeEach) {
  StartMonitor(/*json=*/true);
  auto first = StartMpv("one.sock", {Song("one.wav", 30, "First Song")}, Env("5555"));
  auto second = StartMpv("two.sock", {Song("two.wav", 30, "Second Song")}, Env("5555"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(WaitUntil([&] { return BridgeShowing("First Song") && BridgeShowing("Second Song"); }))
      << monitor_->Output();
  EXPECT_NE(*BridgeShowing("First Song"), *BridgeShowing("Second Song"));
  EXPECT_EQ(Started({first.get(), second.get()}).size(), 2u) << "two bridges, nothing else";
  const Lines events = monitor_->Lines();
  EXPECT_EQ(Count(events, "# [1] connected"), 1u);
  EXPECT_EQ(Count(events, "# [2] connected"), 1u);
  EXPECT_EQ(Count(events, "# [3] connected"), 0u);
  // Each connection keeps showing its own file.
  for (const nlohmann::json& payload : Activities()) {
    const pid_t pid = payload["args"]["pid"];
    EXPECT_EQ(payload["args"]["activity"]["details"],
              pid == *BridgeShowing("First Song") ? "First Song" : "Second Song");
  }
  // Both append to one log, in whole lines.
  const Lines log = LogLines();
  EXPECT_EQ(Count(log, "(mpv-ipc): connected"), 2u) << ReadFile(LogPath());
  EXPECT_EQ(Count(log, "(discord-ipc): connected"), 2u) << ReadFile(LogPath());
  EXPECT_EQ(log.size(), 4u) << ReadFile(LogPath());
}

TEST_F(MpvScriptTest, TheBridgeEndsWithItsMpvWhetherItQuitsOrIsKilled) {
  const struct {
    const char* name;
    bool kill;
  } cases[] = {{"quit", false}, {"SIGKILL", true}};
  StartMonitor(/*json=*/true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = std::string("Ends on ") + c.name;
    auto mpv = StartMpv("mpv.sock", {Song("song.wav", 30, title)}, Env("6666"));
    ASSERT_TRUE(mpv);
    ASSERT_TRUE(WaitUntil([&] { return BridgeShowing(title).has_value(); })) << monitor_->Output();
    const pid_t bridge = *BridgeShowing(title);
    if (c.kill) {
      ASSERT_EQ(::kill(mpv->pid(), SIGKILL), 0);
    } else {
      ASSERT_TRUE(mpv->Command(R"({"command":["quit"]})").ok());
    }
    ASSERT_TRUE(mpv->WaitExit(kLong).ok());
    const auto ended = steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return Gone(bridge); })) << "bridge " << bridge << " still runs";
    const auto took = steady_clock::now() - ended;
    EXPECT_LT(took, milliseconds(4000)) << "about two seconds";
    std::cout << c.name << ": bridge gone after "
              << std::chrono::duration_cast<milliseconds>(took).count() << " ms\n";
    EXPECT_TRUE(Started({mpv.get()}).empty()) << "nothing left behind";
  }
  const Lines log = LogLines();
  EXPECT_EQ(Count(log, "(mpv-ipc): disconnected"), 2u) << ReadFile(LogPath());
  EXPECT_EQ(Count(log, "(discord-ipc): disconnected"), 2u) << ReadFile(LogPath());
}

TEST_F(MpvScriptTest, AnIdleMpvShowsNothingAndAnEndedPlaylistIsClearedOnce) {
  StartMonitor(/*json=*/false);
  auto mpv = StartMpv("mpv.sock", {}, Env("7777"));
  ASSERT_TRUE(mpv);
  ASSERT_TRUE(monitor_->WaitForLine("[1] handshake ok (client id 7777)", kLong)) << mpv->Log();
  // Idle: several cycles pass without a card or a clear.
  std::this_thread::sleep_for(milliseconds(2500));
  const Lines idle = {"listening on " + Runtime() + "/discord-ipc-0", "[1] connected",
                      "[1] handshake ok (client id 7777)"};
  EXPECT_EQ(monitor_->Lines(), idle);

  const std::string song = Song("short.wav", 2, "Short Song");
  const nlohmann::json load = {{"command", {"loadfile", song}}};
  ASSERT_TRUE(mpv->Command(load.dump()).ok());
  ASSERT_TRUE(monitor_->WaitForLine("│ Short Song", kLong)) << monitor_->Output();
  // The file ends and mpv stays open, idle: one clear, then nothing.
  ASSERT_TRUE(monitor_->WaitForLine("[1] activity cleared", kLong)) << monitor_->Output();
  const size_t lines_at_clear = monitor_->Lines().size();
  std::this_thread::sleep_for(milliseconds(2500));
  const Lines after = monitor_->Lines();
  EXPECT_EQ(after.size(), lines_at_clear) << monitor_->Output();
  EXPECT_EQ(Count(after, "[1] activity cleared"), 1u);
  EXPECT_EQ(after.back(), "[1] activity cleared") << "no card after the clear";
}

// As a user installs it: cmake --install into a prefix, the script linked
// into the scripts folder of mpv's config folder ($MPV_HOME), the conf file
// beside it, and the program found beside the script, not on PATH.
TEST_F(MpvScriptTest, InstalledAndLinkedIntoMpvsScriptsFolder) {
  const std::string prefix = dir_.File("prefix");
  auto install = Process::Start(CMAKE_COMMAND, {"--install", PROJECT_BINARY_DIR, "--prefix", prefix});
  ASSERT_TRUE(install.ok()) << install.error().text();
  auto installed = (*install)->WaitForExit(kLong);
  ASSERT_TRUE(installed);
  ASSERT_EQ(*installed, (Process::Exit{true, 0, 0})) << (*install)->Output();
  const std::string script = prefix + "/share/mpv-presence/mpv-presence.run";
  ASSERT_TRUE(fs::exists(script));
  EXPECT_NE(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::none);

  const std::string mpv_home = dir_.File("mpv-home");
  fs::create_directories(mpv_home + "/scripts");
  fs::create_directories(mpv_home + "/script-opts");
  fs::create_symlink(script, mpv_home + "/scripts/mpv-presence.run");
  { std::ofstream(mpv_home + "/script-opts/mpv-presence.conf") << "client_id=8888\n"; }

  std::vector<Process::EnvVar> env = Env(std::nullopt);
  env.back().value = "/usr/bin:/bin";
  env.push_back({"MPV_HOME", mpv_home});
  StartMonitor(/*json=*/true);
  MpvOptions options;
  options.no_config = false;
  options.env = env;
  auto mpv = MpvProcess::Start(dir_.File("mpv.sock"), {Song("song.wav", 30, "Installed")}, options);
  ASSERT_TRUE(mpv.ok()) << mpv.error().text();
  ASSERT_TRUE(WaitUntil([&] { return BridgeShowing("Installed").has_value(); }))
      << monitor_->Output() << (*mpv)->Log();
  EXPECT_TRUE(monitor_->WaitForLine("# [1] handshake ok (client id 8888)", kLong));
  const std::string exe = fs::read_symlink("/proc/" + std::to_string(*BridgeShowing("Installed")) + "/exe");
  EXPECT_EQ(exe, prefix + "/bin/mpv-presence");
}

// Two windows write to one log; each line says when it was written and by
// which bridge (the process id the chat application sees too).
TEST_F(MpvScriptTest, EachLogLineSaysWhenAndWhichBridge) {
  StartMonitor(/*json=*/true);
  const std::time_t began = std::time(nullptr);
  auto first = StartMpv("one.sock", {Song("one.wav", 30, "First Song")}, Env("5555"));
  auto second = StartMpv("two.sock", {Song("two.wav", 30, "Second Song")}, Env("5555"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(WaitUntil([&] { return BridgeShowing("First Song") && BridgeShowing("Second Song"); }))
      << monitor_->Output();
  for (MpvProcess* mpv : {first.get(), second.get()}) {
    ASSERT_TRUE(mpv->Command(R"({"command":["quit"]})").ok());
    ASSERT_TRUE(mpv->WaitExit(kLong).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return LogLines().size() >= 8; })) << ReadFile(LogPath());
  const std::time_t ended = std::time(nullptr);
  const Lines one_run = {"(mpv-ipc): connected", "(discord-ipc): connected", "(mpv-ipc): disconnected",
                         "(discord-ipc): disconnected"};
  for (const pid_t bridge : {*BridgeShowing("First Song"), *BridgeShowing("Second Song")}) {
    Lines own;
    for (const LogLine& entry : LogEntries(LogPath())) {
      if (entry.pid == bridge) own.push_back(entry.text);
    }
    EXPECT_EQ(own, one_run) << "bridge " << bridge << ":\n" << ReadFile(LogPath());
  }
  // Local time, to the second, between the start and the end of the test.
  auto text = [](std::time_t t) {
    struct tm local {};
    ::localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buf);
  };
  for (const LogLine& entry : LogEntries(LogPath())) {
    EXPECT_GE(entry.when, text(began));
    EXPECT_LE(entry.when, text(ended));
  }
}

// The client id is read from the settings file forgivingly; one that is not
// all digits is one line on mpv's terminal and in the log, and nothing
// starts.
TEST_F(MpvScriptTest, TheSettingsFileIsReadForgivingly) {
  const std::string conf = dir_.File("home") + "/.config/mpv/script-opts/mpv-presence.conf";
  const std::string hint =
      " is not a client id: use the Application ID of your Discord application (17 to 20 digits: "
      "Discord developer portal, your application, General Information)";
  const struct {
    const char* name;
    std::string text;
    std::string id;    // shown by the chat application, or empty
    std::string line;  // else the one line on mpv's terminal and in the log
  } cases[] = {
      {"blanks around = and the value", "  client_id =  123456789012345678 \t\n", "123456789012345678", ""},
      {"a Windows line end", "client_id=223456789012345678\r\n", "223456789012345678", ""},
      {"comments and blank lines", "# client_id=1\n\n   # another\nclient_id=323456789012345678", "323456789012345678",
       ""},
      {"a later line wins", "client_id=1\nother=x\nclient_id=423456789012345678\n", "423456789012345678", ""},
      {"the key with a hyphen, as - and _ are alike", "client_id=1\nclient-id=523456789012345678\n",
       "523456789012345678", ""},
      {"not digits", "x=1\nclient_id = My mpv app\n", "",
       "client_id \"My mpv app\" (" + conf + " line 2)" + hint},
      {"digits and more", "client_id=1234 5\n", "", "client_id \"1234 5\" (" + conf + " line 1)" + hint},
  };
  StartMonitor(/*json=*/false);
  int connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.File("state"));
    fs::create_directories(fs::path(conf).parent_path());
    { std::ofstream(conf, std::ios::binary) << c.text; }
    auto mpv = StartMpv("mpv.sock", {}, Env(std::nullopt));
    ASSERT_TRUE(mpv);
    if (!c.id.empty()) {
      ++connection;
      EXPECT_TRUE(monitor_->WaitForLine("[" + std::to_string(connection) + "] handshake ok (client id " + c.id + ")",
                                        kLong))
          << monitor_->Output() << mpv->Log();
    } else {
      ASSERT_TRUE(WaitUntil([&] { return mpv->Log().find("mpv-presence: " + c.line + "\n") != std::string::npos; }))
          << mpv->Log();
      EXPECT_TRUE(WaitUntil([&] { return Started({mpv.get()}).empty(); })) << "nothing starts";
      EXPECT_EQ(LogLines(), Lines{c.line});
    }
    ASSERT_TRUE(mpv->Command(R"({"command":["quit"]})").ok());
    ASSERT_TRUE(mpv->WaitExit(kLong).ok());
    ASSERT_TRUE(WaitUntil([&] { return Started({mpv.get()}).empty(); }));
  }
  EXPECT_EQ(Count(monitor_->Lines(), "[" + std::to_string(connection + 1) + "] connected"), 0u);
}

// Nothing at the log's or the settings file's place can make a start hang:
// a FIFO, a folder or a device there is one line on mpv's terminal, and
// nothing is left running.
TEST_F(MpvScriptTest, AFifoOrFolderAtTheLogOrSettingsPathIsOneLineAndNoHang) {
  const std::string conf = dir_.File("home") + "/.config/mpv/script-opts/mpv-presence.conf";
  const struct {
    const char* name;
    std::string path;
    std::string kind;  // "fifo", "folder" or "device"
    bool id_in_env;
    std::string line;
  } cases[] = {
      {"FIFO at the log", LogPath(), "fifo", true, "cannot write the log " + LogPath() + ": not a regular file"},
      {"folder at the log", LogPath(), "folder", true, "cannot write the log " + LogPath() + ": not a regular file"},
      {"device at the log", LogPath(), "device", true, "cannot write the log " + LogPath() + ": not a regular file"},
      {"FIFO at the settings file", conf, "fifo", false,
       "cannot read the settings file: " + conf + ": not a regular file"},
      // The client id from elsewhere: the settings may still hide folders.
      {"FIFO at the settings file, the id in the environment", conf, "fifo", true,
       "cannot read the settings file: " + conf + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.File("state"));
    fs::remove_all(dir_.File("home"));
    fs::create_directories(fs::path(c.path).parent_path());
    if (c.kind == "fifo") {
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    } else if (c.kind == "folder") {
      fs::create_directory(c.path);
    } else {
      fs::create_symlink("/dev/null", c.path);
    }
    auto mpv = StartMpv("mpv.sock", {}, Env(c.id_in_env ? std::optional<std::string>("9999") : std::nullopt));
    ASSERT_TRUE(mpv);
    ASSERT_TRUE(WaitUntil([&] { return mpv->Log().find("mpv-presence: " + c.line + "\n") != std::string::npos; }))
        << mpv->Log();
    EXPECT_TRUE(WaitUntil([&] { return Started({mpv.get()}).empty(); })) << "nothing left running";
    size_t lines = 0;
    std::istringstream log(mpv->Log());
    for (std::string line; std::getline(log, line);) lines += line.rfind("mpv-presence", 0) == 0;
    EXPECT_EQ(lines, 1u) << mpv->Log();
    ASSERT_TRUE(mpv->Command(R"({"command":["quit"]})").ok());
    ASSERT_TRUE(mpv->WaitExit(kLong).ok()) << "mpv itself was not held up";
  }
}

// Relative XDG_CONFIG_HOME and XDG_STATE_HOME are ignored, as the XDG base
// directory rules say: the settings and the log are in the home folder's
// default places, wherever mpv was started.
TEST_F(MpvScriptTest, RelativeXdgFoldersAreIgnored) {
  const std::string home = dir_.File("home");
  fs::create_directories(home + "/.config/mpv/script-opts");
  { std::ofstream(home + "/.config/mpv/script-opts/mpv-presence.conf") << "client_id=523456789012345678\n"; }
  // What a relative value would name, seen from where mpv starts.
  fs::create_directories(dir_.File("cwd/rel-config/mpv/script-opts"));
  { std::ofstream(dir_.File("cwd/rel-config/mpv/script-opts/mpv-presence.conf")) << "client_id=1\n"; }
  std::vector<Process::EnvVar> env = Env(std::nullopt);
  env.push_back({"XDG_CONFIG_HOME", "rel-config"});
  env.push_back({"XDG_STATE_HOME", "rel-state"});
  StartMonitor(/*json=*/false);
  // mpv starts where this test is: in cwd/.
  const fs::path was = fs::current_path();
  fs::current_path(dir_.File("cwd"));
  auto mpv = StartMpv("mpv.sock", {}, env);
  fs::current_path(was);
  ASSERT_TRUE(mpv);
  EXPECT_TRUE(monitor_->WaitForLine("[1] handshake ok (client id 523456789012345678)", kLong))
      << monitor_->Output() << mpv->Log();
  const std::string log = home + "/.local/state/mpv-presence/mpv-presence.log";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(log).find("(discord-ipc): connected") != std::string::npos; }))
      << ReadFile(log);
  EXPECT_FALSE(fs::exists(dir_.File("cwd/rel-state")));
  EXPECT_EQ(fs::status(home + "/.local/state/mpv-presence").permissions() & fs::perms::all, fs::perms::owner_all);
}

// Started by mpv, the bridge reads the card settings from the same file as
// the client id; a setting left out is one line on mpv's terminal and in
// the log, and the others take effect.
TEST_F(MpvScriptTest, CardSettingsComeFromTheSettingsFileAndABadOneIsToldOnMpvsTerminal) {
  const std::string conf = dir_.File("home") + "/.config/mpv/script-opts/mpv-presence.conf";
  fs::create_directories(fs::path(conf).parent_path());
  {
    std::ofstream(conf) << "client_id=123456789012345678\nactivity_type=loud\nstatus_display=details\n"
                           "details=${metadata/by-key/Title} (${metadata/by-key/Album})\n";
  }
  StartMonitor(/*json=*/true);
  auto mpv = StartMpv("mpv.sock", {Song("song.wav", 30, "Card")}, Env(std::nullopt));
  ASSERT_TRUE(mpv);
  const std::string line =
      conf + ":2: activity_type: \"loud\" is not one of playing, listening, watching, auto; line left out";
  ASSERT_TRUE(WaitUntil([&] { return BridgeShowing("Card (" + testing_support::kSongTags.album + ")").has_value(); }))
      << monitor_->Output() << mpv->Log();
  EXPECT_NE(mpv->Log().find("mpv-presence: " + line + "\n"), std::string::npos) << mpv->Log();
  const Lines lines = LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], line);
  const nlohmann::json activity = Activities().back()["args"]["activity"];
  EXPECT_EQ(activity["status_display_type"], 2) << activity;
  EXPECT_FALSE(activity.contains("type")) << "the bad line left out: playing, as by default";
  ASSERT_TRUE(mpv->Command(R"({"command":["quit"]})").ok());
  ASSERT_TRUE(mpv->WaitExit(kLong).ok());
}

// The hide key as mpv users bind it: script-binding mpv_presence/toggle in
// input.conf (a key going down, repeating while held, coming up: one
// toggle), the same command run by other means, and script-message-to
// mpv_presence.
TEST_F(MpvScriptTest, TheHideKeyBoundTheMpvWayTogglesOncePerPress) {
  const std::string input_conf = dir_.File("input.conf");
  { std::ofstream(input_conf) << "Ctrl+p script-binding mpv_presence/toggle\n"; }
  StartMonitor(/*json=*/true);
  // mpv's trace of the commands it runs tells each confirmation the bridge
  // asks for: one per press.
  const std::string mpv_log = dir_.File("mpv-log.txt");
  auto mpv = StartMpv("mpv.sock", {Song("song.wav", 60, "Key Song")}, Env("123456789012345678"),
                      {"--input-conf=" + input_conf, "--log-file=" + mpv_log, "--msg-level=cplayer=trace"});
  ASSERT_TRUE(mpv);
  auto confirmations = [&] {
    size_t n = 0;
    std::istringstream in(ReadFile(mpv_log));
    for (std::string line; std::getline(in, line);) {
      n += line.find(R"(Run command: show-text, flags=64, args=[text="Presence: )") != std::string::npos;
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return LastShows() == true; })) << monitor_->Output() << mpv->Log();
  const struct {
    const char* name;
    std::vector<nlohmann::json> commands;
    bool shows;  // afterwards
  } steps[] = {
      {"a key press", {{"keypress", "Ctrl+p"}}, false},
      {"the key held down a second, then let go", {{"keydown", "Ctrl+p"}, {"sleep"}, {"keyup", "Ctrl+p"}}, true},
      {"the script-binding command", {{"script-binding", "mpv_presence/toggle"}}, false},
      {"script-message-to", {{"script-message-to", "mpv_presence", "toggle"}}, true},
      {"script-message-to hide", {{"script-message-to", "mpv_presence", "hide"}}, false},
      {"the script-binding show", {{"script-binding", "mpv_presence/show"}}, true},
  };
  size_t confirmed = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const nlohmann::json& command : step.commands) {
      if (command[0] == "sleep") {
        std::this_thread::sleep_for(milliseconds(1000));
        continue;
      }
      ASSERT_TRUE(mpv->Command(nlohmann::json{{"command", command}}.dump()).ok());
    }
    ASSERT_TRUE(WaitUntil([&] { return LastShows() == step.shows; })) << monitor_->Output();
    // Still so two cycles later: the press was not taken twice.
    std::this_thread::sleep_for(milliseconds(2200));
    EXPECT_EQ(LastShows(), step.shows) << monitor_->Output();
    EXPECT_EQ(confirmations(), ++confirmed);
    confirmed = confirmations();
  }
  ASSERT_TRUE(mpv->Command(R"({"command":["quit"]})").ok());
  ASSERT_TRUE(mpv->WaitExit(kLong).ok());
}

// A settings file saved with a byte order mark keeps its first line, be it
// the client id or the private folders.
TEST_F(MpvScriptTest, ASettingsFileWithAByteOrderMarkKeepsItsFirstLine) {
  const std::string conf = dir_.File("home") + "/.config/mpv/script-opts/mpv-presence.conf";
  fs::create_directories(fs::path(conf).parent_path());
  fs::create_directories(dir_.File("private"));
  const std::string song = dir_.File("private/song.wav");
  ASSERT_TRUE(testing_support::WriteTaggedSong(song, 30, "Hush").ok());
  StartMonitor(/*json=*/true);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"client id first", "\xEF\xBB\xBF" "client_id=623456789012345678\r\nhide_paths=" + dir_.File("private") + "\r\n"},
      {"private folders first", "\xEF\xBB\xBF" "hide_paths=" + dir_.File("private") + "\nclient_id=623456789012345678\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(conf, std::ios::trunc) << c.text; }
    fs::remove_all(dir_.File("state"));
    const size_t seen = monitor_->Output().size();
    const size_t shown = Activities().size();
    auto mpv = StartMpv("mpv.sock", {song}, Env(std::nullopt));
    ASSERT_TRUE(mpv);
    ASSERT_TRUE(WaitUntil([&] {
      return monitor_->Output().find("handshake ok (client id 623456789012345678)", seen) != std::string::npos;
    })) << monitor_->Output() << mpv->Log();
    // A few cycles on the private file, then a public one: its card shows.
    std::this_thread::sleep_for(milliseconds(3000));
    const std::string open = std::string("Open, ") + c.name;
    ASSERT_TRUE(mpv->Command(R"({"command":["loadfile",)" + nlohmann::json(Song("public.wav", 30, open)).dump() +
                             "]}")
                    .ok());
    ASSERT_TRUE(WaitUntil([&] { return BridgeShowing(open).has_value(); })) << monitor_->Output();
    const std::vector<nlohmann::json> activities = Activities();
    for (size_t i = shown; i < activities.size(); ++i) {
      EXPECT_NE(activities[i]["args"]["activity"]["details"], "Hush") << activities[i];
    }
    for (const std::string& line : LogLines()) {
      EXPECT_EQ(line.find("mpv-presence.conf"), std::string::npos) << "no line about the settings: " << line;
    }
    ASSERT_TRUE(mpv->Command(R"({"command":["quit"]})").ok());
    ASSERT_TRUE(mpv->WaitExit(kLong).ok());
    ASSERT_TRUE(WaitUntil([&] { return Started({}).empty(); }));
  }
}

// mpv's own ways to set a script's options and its folder: --script-opts
// over the settings file (mpv-presence-KEY or mpv_presence-KEY, the client
// id too), and the settings file of the config folder that mpv uses
// (--config-dir, MPV_HOME, the old ~/.mpv), not the one of ~/.config/mpv.
TEST_F(MpvScriptTest, OptionsAndTheConfigFolderComeTheMpvWay) {
  const std::string home = dir_.File("home");
  auto write_conf = [](const std::string& folder, const std::string& text) {
    fs::create_directories(folder + "/script-opts");
    std::ofstream(folder + "/script-opts/mpv-presence.conf") << text;
  };
  write_conf(home + "/.config/mpv", "client_id=111111111111111111\nactivity_type=listening\n");
  const struct {
    const char* name;
    Lines mpv_args;
    std::optional<std::string> folder;  // a config folder of its own, with its settings
    std::vector<Process::EnvVar> env;  // more
    std::string id;
    std::optional<int> type;  // of the card; none for Playing
    std::optional<int> status_display;
  } cases[] = {
      {"the settings file", {}, std::nullopt, {}, "111111111111111111", 2, std::nullopt},
      {"--script-opts over it",
       {"--script-opts=mpv-presence-activity_type=watching,mpv_presence-status-display=details,other-x=1"},
       std::nullopt, {}, "111111111111111111", 3, 2},
      {"the client id from --script-opts",
       {"--script-opts=mpv-presence-client_id=222222222222222222"}, std::nullopt, {},
       "222222222222222222", 2, std::nullopt},
      {"MPV_PRESENCE_CLIENT_ID over --script-opts", {"--script-opts=mpv-presence-client_id=222222222222222222"},
       std::nullopt, {{"MPV_PRESENCE_CLIENT_ID", "555555555555555555"}}, "555555555555555555", 2, std::nullopt},
      {"--config-dir", {"--config-dir=" + dir_.File("cfg")}, dir_.File("cfg"), {}, "333333333333333333",
       std::nullopt, 1},
      {"MPV_HOME", {}, dir_.File("mpv-home"), {{"MPV_HOME", dir_.File("mpv-home")}}, "444444444444444444",
       std::nullopt, 1},
  };
  StartMonitor(/*json=*/true);
  int connection = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folder) write_conf(*c.folder, "client_id=" + c.id + "\nstatus_display=state\nactivity_type=playing\n");
    std::vector<Process::EnvVar> env = Env(std::nullopt);
    env.insert(env.end(), c.env.begin(), c.env.end());
    MpvOptions options;
    // mpv's config folder counts only without --no-config; the test's home
    // and folders hold nothing else.
    options.no_config = !c.folder;
    options.extra_args = {std::string("--script=") + MPV_PRESENCE_RUN_SCRIPT};
    options.extra_args.insert(options.extra_args.end(), c.mpv_args.begin(), c.mpv_args.end());
    options.env = env;
    const std::string title = std::string("Song for ") + c.name;
    auto started = MpvProcess::Start(dir_.File("mpv.sock"), {Song("song.wav", 30, title)}, options);
    ASSERT_TRUE(started.ok()) << started.error().text();
    std::unique_ptr<MpvProcess> mpv = std::move(*started);
    ++connection;
    ASSERT_TRUE(monitor_->WaitForLine("# [" + std::to_string(connection) + "] handshake ok (client id " + c.id + ")",
                                      kLong))
        << monitor_->Output() << mpv->Log();
    ASSERT_TRUE(WaitUntil([&] { return BridgeShowing(title).has_value(); })) << monitor_->Output();
    nlohmann::json activity;
    for (const nlohmann::json& payload : Activities()) {
      if (payload["args"]["activity"]["details"] == title) activity = payload["args"]["activity"];
    }
    EXPECT_EQ(activity.contains("type") ? std::optional<int>(activity["type"].get<int>()) : std::nullopt, c.type)
        << activity;
    EXPECT_EQ(activity.contains("status_display_type")
                  ? std::optional<int>(activity["status_display_type"].get<int>())
                  : std::nullopt,
              c.status_display)
        << activity;
    EXPECT_EQ(mpv->Log().find("mpv-presence"), std::string::npos) << mpv->Log();
    ASSERT_TRUE(mpv->Command(R"({"command":["quit"]})").ok());
    ASSERT_TRUE(mpv->WaitExit(kLong).ok());
    ASSERT_TRUE(WaitUntil([&] { return Started({}).empty(); }));
  }
}

// A setting left out is told through mpv's own messages: in mpv --log-file
// (as mpv's), on mpv's screen once, and not at all under --really-quiet,
// though the bridge's log has it.
TEST_F(MpvScriptTest, ABadSettingIsToldThroughMpvsOwnMessages) {
  const std::string conf = dir_.File("home") + "/.config/mpv/script-opts/mpv-presence.conf";
  fs::create_directories(fs::path(conf).parent_path());
  { std::ofstream(conf) << "client_id=123456789012345678\nactivity_type=loud\n"; }
  const std::string line =
      conf + ":2: activity_type: \"loud\" is not one of playing, listening, watching, auto; line left out";
  const std::string opt_line = "--script-opts: paused: \"never\" is not one of show, clear; option left out";
  const std::string mpv_log = dir_.File("mpv-log.txt");
  const struct {
    const char* name;
    Lines args;
    bool on_terminal;
  } cases[] = {
      {"--log-file", {"--log-file=" + mpv_log, "--msg-level=cplayer=trace", "--script-opts=mpv-presence-paused=never"},
       true},
      {"--really-quiet", {"--really-quiet", "--script-opts=mpv-presence-paused=never"}, false},
  };
  StartMonitor(/*json=*/true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.File("state"));
    const std::string title = std::string("Told with ") + c.name;
    auto mpv = StartMpv("mpv.sock", {Song("song.wav", 30, title)}, Env(std::nullopt), c.args);
    ASSERT_TRUE(mpv);
    ASSERT_TRUE(WaitUntil([&] { return BridgeShowing(title).has_value(); })) << monitor_->Output() << mpv->Log();
    EXPECT_TRUE(WaitUntil([&] { return LogLines().size() >= 2; }));
    const Lines log = LogLines();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], line);
    EXPECT_EQ(log[1], opt_line);
    const std::string terminal = mpv->Log();
    EXPECT_EQ(terminal.find("mpv-presence: " + line + "\n") != std::string::npos, c.on_terminal) << terminal;
    if (!c.on_terminal) {
      EXPECT_EQ(terminal.find("mpv-presence"), std::string::npos) << terminal;
      continue;
    }
    const std::string file = ReadFile(mpv_log);
    EXPECT_NE(file.find("[cplayer] mpv-presence: " + line + "\n"), std::string::npos) << file;
    EXPECT_NE(file.find("[cplayer] mpv-presence: " + opt_line + "\n"), std::string::npos) << file;
    // Once on mpv's screen, both lines in one text.
    size_t shown = 0;
    for (size_t at = 0; (at = file.find("Run command: show-text, flags=64, args=[text=\"mpv-presence: ", at)) !=
                        std::string::npos;
         ++at) {
      ++shown;
    }
    EXPECT_EQ(shown, 1u) << file;
    ASSERT_TRUE(mpv->Command(R"({"command":["quit"]})").ok());
    ASSERT_TRUE(mpv->WaitExit(kLong).ok());
  }
}

// The settings file edited while mpv plays: every running bridge follows
// it within about two seconds, with no restart; a bad line in it is told
// and the rest taken. script-message mpv-presence reload reads it again at
// once, changed or not.
TEST_F(MpvScriptTest, TheSettingsFileEditedWhileMpvPlaysTakesEffect) {
  const std::string conf = dir_.File("home") + "/.config/mpv/script-opts/mpv-presence.conf";
  fs::create_directories(fs::path(conf).parent_path());
  { std::ofstream(conf) << "client_id=123456789012345678\n"; }
  StartMonitor(/*json=*/true);
  auto first = StartMpv("one.sock", {Song("one.wav", 60, "First Song")}, Env(std::nullopt));
  auto second = StartMpv("two.sock", {Song("two.wav", 60, "Second Song")}, Env(std::nullopt));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(WaitUntil([&] { return BridgeShowing("First Song") && BridgeShowing("Second Song"); }))
      << monitor_->Output();
  // Written as an editor does: a new file renamed over the old one.
  {
    std::ofstream(conf + ".tmp") << "client_id=123456789012345678\ndetails=Now: ${media-title}\n"
                                    "activity_type=loud\nstatus_display=details\n";
  }
  fs::rename(conf + ".tmp", conf);
  const auto edited = steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return BridgeShowing("Now: First Song") && BridgeShowing("Now: Second Song"); }))
      << monitor_->Output();
  const auto took = steady_clock::now() - edited;
  std::cout << "both cards followed the edit after " << std::chrono::duration_cast<milliseconds>(took).count()
            << " ms\n";
  EXPECT_LT(took, milliseconds(4500)) << "about two seconds";
  for (const nlohmann::json& payload : Activities()) {
    const nlohmann::json& activity = payload["args"]["activity"];
    if (activity["details"].get<std::string>().starts_with("Now: ")) {
      EXPECT_EQ(activity["status_display_type"], 2) << activity;
      EXPECT_FALSE(activity.contains("type")) << "the bad line left out";
    }
  }
  const std::string bad =
      conf + ":3: activity_type: \"loud\" is not one of playing, listening, watching, auto; line left out";
  ASSERT_TRUE(WaitUntil([&] { return Count(LogLines(), bad) == 2; })) << ReadFile(LogPath());
  EXPECT_NE(first->Log().find("mpv-presence: " + bad + "\n"), std::string::npos) << first->Log();

  // The reload message: the same file read again, its bad line told again,
  // by that bridge only.
  ASSERT_TRUE(first->Command(R"({"command":["script-message","mpv-presence","reload"]})").ok());
  ASSERT_TRUE(WaitUntil([&] { return Count(LogLines(), bad) == 3; })) << ReadFile(LogPath());
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_EQ(Count(LogLines(), bad), 3u) << "a reload reads the file once; an unchanged file is not read";
  const pid_t bridge = *BridgeShowing("First Song");
  size_t from_first = 0;
  for (const LogLine& entry : LogEntries(LogPath())) from_first += entry.pid == bridge && entry.text == bad;
  EXPECT_EQ(from_first, 2u);
  for (MpvProcess* mpv : {first.get(), second.get()}) {
    ASSERT_TRUE(mpv->Command(R"({"command":["quit"]})").ok());
    ASSERT_TRUE(mpv->WaitExit(kLong).ok());
  }
}

// A client id that the chat application refuses is told through mpv's own
// messages too, once.
TEST_F(MpvScriptTest, ARefusedClientIdIsToldOnMpvsTerminal) {
  testing_support::FakeChat chat(Runtime() + "/discord-ipc-0");
  chat.Refuse(R"({"code":4000,"message":"Invalid Client ID"})");
  auto mpv = StartMpv("mpv.sock", {}, Env("123456789012345678"));
  ASSERT_TRUE(mpv);
  const std::string line = "mpv-presence: (discord-ipc): closed: Invalid Client ID\n";
  ASSERT_TRUE(WaitUntil([&] { return mpv->Log().find(line) != std::string::npos; })) << mpv->Log();
  // Refused again and again, in the same words: told once.
  ASSERT_TRUE(chat.WaitForRecords([](const auto& records) { return records.size() >= 3; }, kLong));
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(mpv->Log().find(line), mpv->Log().rfind(line)) << mpv->Log();
  EXPECT_EQ(Count(LogLines(), "(discord-ipc): closed: Invalid Client ID"), 1u) << ReadFile(LogPath());
  ASSERT_TRUE(mpv->Command(R"({"command":["quit"]})").ok());
  ASSERT_TRUE(mpv->WaitExit(kLong).ok());
}

}  // namespace
