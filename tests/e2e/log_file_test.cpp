// The bridge's own log file (--log-file), as bridges started by several mpv
// windows at once share it: built programs, a temporary state folder.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_mpv.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::FakeMpv;
using testing_support::Process;
using Lines = std::vector<std::string>;

constexpr auto kLong = seconds(15);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Entry {
  pid_t pid = 0;
  std::string text;
};

// The lines of a log file taken apart; a line without the time and process
// id in front, or a cut last line, fails the test.
std::vector<Entry> Entries(const std::string& path) {
  static const std::regex prefixed(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(\d+)\] (.*)$)");
  const std::string text = ReadFile(path);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "a cut line at the end of " << path;
  std::vector<Entry> entries;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, prefixed)) {
      ADD_FAILURE() << "no prefix: " << line.substr(0, 100);
      continue;
    }
    entries.push_back({std::stoi(m[1]), m[2]});
  }
  return entries;
}

class LogFileProcessTest : public ::testing::Test {
 protected:
  std::string Log() const { return dir_.File("state/mpv-presence/mpv-presence.log"); }
  std::vector<Process::EnvVar> Env() const {
    return {{"XDG_STATE_HOME", dir_.File("state")}, {"HOME", dir_.File("home")}, {"XDG_RUNTIME_DIR", dir_.path()}};
  }
  // An old log over the start-up limit (1 MiB), in whole lines.
  std::string WriteOldLog() const {
    fs::create_directories(fs::path(Log()).parent_path());
    std::string old;
    for (int i = 0; old.size() <= (1 << 20); ++i) old += "2026-12-24 10:00:00 [1] old line " + std::to_string(i) + "\n";
    { std::ofstream(Log(), std::ios::binary | std::ios::trunc) << old; }
    { std::ofstream(Log() + ".1", std::ios::binary | std::ios::trunc) << "older\n"; }
    return old;
  }

  testing_support::TempDir dir_;
};

// Several bridges starting at once against a log over the limit: exactly
// one moves it aside, the old log is kept whole in .1, and every bridge's
// line is in the new log, whole.
TEST_F(LogFileProcessTest, BridgesStartingTogetherRotateOnceAndLoseNothing) {
  constexpr int kBridges = 6;
  const std::string missing = dir_.File("no-mpv");
  const std::string line = "dial unix " + missing + ": connect: No such file or directory";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string old = WriteOldLog();
    // Each bridge waits in a shell for its line on a FIFO; all lines go in
    // one write, so that the bridges start together.
    const std::string go = dir_.File("go");
    fs::remove(go);
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const int go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(go_fd, 0);
    std::vector<std::unique_ptr<Process>> bridges;
    for (int i = 0; i < kBridges; ++i) {
      auto p = Process::Start("/bin/sh", {"-c", "read go <\"$0\" && exec \"$1\" \"$2\" 123 --log-file", go,
                                          MPV_PRESENCE_BINARY, missing},
                              Env());
      ASSERT_TRUE(p.ok()) << p.error().text();
      bridges.push_back(std::move(*p));
    }
    std::this_thread::sleep_for(milliseconds(100));
    const std::string lines(kBridges, '\n');
    ASSERT_EQ(::write(go_fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    std::set<pid_t> pids;
    for (const auto& p : bridges) {
      auto exit = p->WaitForExit(kLong);
      ASSERT_TRUE(exit);
      EXPECT_EQ(*exit, (Process::Exit{true, 1, 0}));
      EXPECT_EQ(p->Output(), "") << "standard output stays empty";
      EXPECT_EQ(p->Lines(Process::Stream::kStderr), Lines{"mpv-presence: " + line}) << "the user sees it";
      pids.insert(p->pid());  // the shell's pid is the bridge's (exec)
    }
    ::close(go_fd);
    ASSERT_EQ(ReadFile(Log() + ".1"), old) << "the old log, whole";
    std::set<pid_t> logged;
    for (const Entry& entry : Entries(Log())) {
      EXPECT_EQ(entry.text, line);
      logged.insert(entry.pid);
    }
    EXPECT_EQ(logged, pids);
    EXPECT_EQ(Entries(Log()).size(), static_cast<size_t>(kBridges));
  }
}

// Whether /proc/locks shows process `pid` waiting for a flock on the file
// with inode `ino`.
bool WaitsForALock(pid_t pid, ino_t ino) {
  std::ifstream locks("/proc/locks");
  const std::string waiter = " -> FLOCK ";
  const std::string file = ":" + std::to_string(ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find(waiter) == std::string::npos || line.find(file) == std::string::npos) continue;
    if (line.find(" " + std::to_string(pid) + " ") != std::string::npos) return true;
  }
  return false;
}

// The rotation at start-up is done under the lock on the log's folder: a
// bridge starting while another holds it (a bridge in the middle of moving
// the log aside) waits for it, and then finds the new log, which it keeps;
// the old one, moved aside by the other, stays whole. Without the lock the
// bridge would move the log aside at once, under the other's hands.
TEST_F(LogFileProcessTest, TheRotationWaitsForTheLockOnTheLogsFolder) {
  const std::string old = WriteOldLog();
  const std::string folder = fs::path(Log()).parent_path();
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder_fd, 0);
  ASSERT_EQ(::flock(folder_fd, LOCK_EX), 0);
  struct stat folder_st {};
  ASSERT_EQ(::fstat(folder_fd, &folder_st), 0);
  struct stat log_before {};
  ASSERT_EQ(::stat(Log().c_str(), &log_before), 0);
  const std::string missing = dir_.File("no-mpv");
  auto bridge = Process::Start(MPV_PRESENCE_BINARY, {missing, "123", "--log-file"}, Env());
  ASSERT_TRUE(bridge.ok()) << bridge.error().text();
  // Until the bridge waits for the lock, or shows that it took none: it
  // moved the log, or ended.
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  bool waits = false;
  for (;;) {
    waits = WaitsForALock((*bridge)->pid(), folder_st.st_ino);
    struct stat log_now {};
    const bool moved = ::stat(Log().c_str(), &log_now) != 0 || log_now.st_ino != log_before.st_ino;
    if (waits || moved || (*bridge)->WaitForExit(milliseconds(10)) || std::chrono::steady_clock::now() > deadline) {
      break;
    }
  }
  ASSERT_TRUE(waits) << "the bridge did not wait for the lock on the log's folder";
  // As the holder of the lock would: the old log moved aside, a new one.
  ASSERT_EQ(::rename(Log().c_str(), (Log() + ".1").c_str()), 0);
  { std::ofstream(Log(), std::ios::binary) << "2026-12-24 10:00:00 [1] the new log\n"; }
  ASSERT_EQ(::flock(folder_fd, LOCK_UN), 0);
  ::close(folder_fd);
  const auto exit = (*bridge)->WaitForExit(kLong);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Process::Exit{true, 1, 0}));
  EXPECT_EQ(ReadFile(Log() + ".1"), old) << "the old log, whole";
  const std::vector<Entry> entries = Entries(Log());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "the new log");
  EXPECT_EQ(entries[1].text, "dial unix " + missing + ": connect: No such file or directory");
}

// A bridge that runs while another starts and moves the log aside goes on
// writing in the new log.
TEST_F(LogFileProcessTest, ARunningBridgeGoesOnInTheNewLogAfterAnotherMovesItAside) {
  FakeMpv mpv;
  fs::create_directories(fs::path(Log()).parent_path());
  auto running = Process::Start(MPV_PRESENCE_BINARY, {mpv.path(), "123", "--log-file"}, Env());
  ASSERT_TRUE(running.ok()) << running.error().text();
  const auto connected = [&] { return ReadFile(Log()).find("(mpv-ipc): connected") != std::string::npos; };
  for (auto deadline = std::chrono::steady_clock::now() + kLong; !connected();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(Log());
    std::this_thread::sleep_for(milliseconds(20));
  }
  // The log has grown over the limit meanwhile.
  { std::ofstream(Log(), std::ios::binary | std::ios::app) << std::string(1 << 20, 'x') << "\n"; }
  auto starting = Process::Start(MPV_PRESENCE_BINARY, {dir_.File("no-mpv"), "123", "--log-file"}, Env());
  ASSERT_TRUE(starting.ok());
  ASSERT_TRUE((*starting)->WaitForExit(kLong));
  ASSERT_TRUE(fs::exists(Log() + ".1"));
  mpv.CloseConnection();
  auto exit = (*running)->WaitForExit(kLong);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Process::Exit{true, 0, 0}));
  Lines now;
  for (const Entry& entry : Entries(Log())) now.push_back(entry.text);
  EXPECT_EQ(now, (Lines{"dial unix " + dir_.File("no-mpv") + ": connect: No such file or directory",
                        "(mpv-ipc): disconnected"}));
  EXPECT_EQ(ReadFile(Log() + ".1").find("disconnected"), std::string::npos);
}

// Where the log cannot be: one line on standard error, status 1, nothing
// started.
TEST_F(LogFileProcessTest, ALogThatCannotBeMadeIsOneLineAndNothingStarts) {
  FakeMpv mpv;
  { std::ofstream(dir_.File("a-file")) << "x\n"; }
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<Process::EnvVar> env;
    std::string line;
  } cases[] = {
      {"a file where the state folder should be",
       {mpv.path(), "123", "--log-file"},
       {{"XDG_STATE_HOME", dir_.File("a-file")}},
       "cannot create the log folder " + dir_.File("a-file") + "/mpv-presence: Not a directory"},
      {"no absolute state folder or home",
       {mpv.path(), "123", "--log-file"},
       {{"XDG_STATE_HOME", "state"}, {"HOME", "home"}},
       "no folder for the log: HOME is not set to an absolute path"},
      {"a given log in a folder that is missing",
       {mpv.path(), "123", "--log-file=" + dir_.File("missing/x.log")},
       {},
       "cannot write the log " + dir_.File("missing/x.log") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::Start(MPV_PRESENCE_BINARY, c.args, c.env);
    ASSERT_TRUE(p.ok());
    auto exit = (*p)->WaitForExit(kLong);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (Process::Exit{true, 1, 0}));
    EXPECT_EQ((*p)->Output(), "");
    EXPECT_EQ((*p)->Lines(Process::Stream::kStderr), Lines{"mpv-presence: " + c.line});
  }
  EXPECT_EQ(mpv.connections(), 0);
}

}  // namespace
