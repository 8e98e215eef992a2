// The log file: its line prefix, rotation, the cap applied to whole lines,
// and a file moved aside while it is written.

#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_gate.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of `text` without their time and process id; a line without
// them, or a last line without its newline, fails the test.
std::vector<std::string> Texts(const std::string& text) {
  static const std::regex prefixed(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(\d+)\] (.*)$)");
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "a cut line at the end";
  std::vector<std::string> texts;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, prefixed)) {
      ADD_FAILURE() << "no prefix: " << line;
      continue;
    }
    EXPECT_EQ(std::stoi(m[1]), ::getpid());
    texts.push_back(m[2]);
  }
  return texts;
}

// The size of a line in the file: prefix, text, newline.
size_t LineSize(std::string_view text) {
  return std::string("2026-12-25 10:00:00 [").size() + std::to_string(::getpid()).size() + 2 + text.size() + 1;
}

class LogFileTest : public ::testing::Test {
 protected:
  ~LogFileTest() override { common::StopLogFileForTesting(); }
  std::string Path() const { return dir_.File("bridge.log"); }
  testing_support::TempDir dir_;
};

TEST_F(LogFileTest, EachLineHasTheTimeAndProcessIdInFront) {
  ASSERT_TRUE(common::UseLogFile(Path(), false).ok());
  common::Log("(mpv-ipc): connected");
  common::Log("");
  EXPECT_EQ(Texts(ReadFile(Path())), (std::vector<std::string>{"(mpv-ipc): connected", ""}));
  EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A line that would take the file past the cap is dropped whole, and one
// line says so, once; the file never passes the cap and ends with a
// newline.
TEST_F(LogFileTest, TheCapIsAppliedToWholeLines) {
  const std::string old(100, 'o');
  const std::string line(50, 'x');
  const off_t old_size = static_cast<off_t>(old.size() + 1);
  const off_t room = static_cast<off_t>(LineSize(line) + LineSize(common::kLogFullLine));
  const struct {
    const char* name;
    off_t cap;
    std::vector<std::string> after;  // what the test's lines left
  } cases[] = {
      {"the line fits exactly", old_size + room, {line, std::string(common::kLogFullLine)}},
      {"one byte short", old_size + room - 1, {std::string(common::kLogFullLine)}},
      {"no room even for the note", old_size + static_cast<off_t>(LineSize(common::kLogFullLine)) - 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::StopLogFileForTesting();
    { std::ofstream(Path(), std::ios::binary | std::ios::trunc) << old << "\n"; }
    ASSERT_TRUE(common::UseLogFile(Path(), false, {.rotate_above = 1 << 20, .cap = c.cap}).ok());
    common::Log(line);
    common::Log("y");  // dropped, with the note if it fits
    common::Log("z");  // dropped, no second note
    const std::string text = ReadFile(Path());
    EXPECT_LE(static_cast<off_t>(text.size()), c.cap);
    ASSERT_TRUE(text.starts_with(old + "\n"));
    EXPECT_EQ(Texts(text.substr(old.size() + 1)), c.after);
    if (c.after.size() == 2) {
      EXPECT_EQ(static_cast<off_t>(text.size()), c.cap);
    }
  }
}

// Over the limit at the start, the log is moved to .1 (replacing the one
// there) and begun afresh; at the limit it stays.
TEST_F(LogFileTest, ALogOverTheLimitIsMovedAsideAtTheStart) {
  for (const off_t size : {off_t{1000}, off_t{1001}}) {
    SCOPED_TRACE(size);
    common::StopLogFileForTesting();
    const std::string old = std::string(static_cast<size_t>(size) - 1, 'o') + "\n";
    { std::ofstream(Path(), std::ios::binary | std::ios::trunc) << old; }
    { std::ofstream(Path() + ".1", std::ios::binary | std::ios::trunc) << "older\n"; }
    ASSERT_TRUE(common::UseLogFile(Path(), false, {.rotate_above = 1000, .cap = 4000}).ok());
    common::Log("new");
    if (size > 1000) {
      EXPECT_EQ(ReadFile(Path() + ".1"), old);
      EXPECT_EQ(Texts(ReadFile(Path())), std::vector<std::string>{"new"});
    } else {
      EXPECT_EQ(ReadFile(Path() + ".1"), "older\n");
      EXPECT_TRUE(ReadFile(Path()).starts_with(old));
    }
  }
}

// Another bridge moved the log aside while this one writes: its next line
// goes to the new log, not into the old one.
TEST_F(LogFileTest, LinesGoOnInTheNewLogWhenTheOldIsMovedAside) {
  ASSERT_TRUE(common::UseLogFile(Path(), false).ok());
  common::Log("before");
  ASSERT_EQ(::rename(Path().c_str(), (Path() + ".1").c_str()), 0);
  common::Log("after");
  EXPECT_EQ(Texts(ReadFile(Path() + ".1")), std::vector<std::string>{"before"});
  EXPECT_EQ(Texts(ReadFile(Path())), std::vector<std::string>{"after"});
}

TEST_F(LogFileTest, OnlyARegularFileIsTakenAndItsFolderMadeWhenAsked) {
  const std::string fifo = dir_.File("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_.File("folder.log");
  fs::create_directory(folder);
  const std::string file = dir_.File("file");
  { std::ofstream(file) << "x\n"; }
  const struct {
    std::string path;
    bool make_folder;
    std::string error;
  } cases[] = {
      {fifo, false, "cannot write the log " + fifo + ": not a regular file"},
      {folder, false, "cannot write the log " + folder + ": not a regular file"},
      {"/dev/null", false, "cannot write the log /dev/null: not a regular file"},
      {dir_.File("missing/x.log"), false, "cannot write the log " + dir_.File("missing/x.log") +
                                              ": No such file or directory"},
      {file + "/sub/x.log", true, "cannot create the log folder " + file + "/sub: Not a directory"},
  };
  for (const auto& c : cases) {
    common::Status s = common::UseLogFile(c.path, c.make_folder);
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.error().text(), c.error);
  }
  const std::string deep = dir_.File("state/mpv-presence/mpv-presence.log");
  ASSERT_TRUE(common::UseLogFile(deep, true).ok());
  EXPECT_EQ(fs::status(dir_.File("state")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_.File("state/mpv-presence")).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The log is never written through a link, placed before the start or
// swapped in while the bridge runs: another account with a hand in the
// folder could make it lead to any file of the user's.
TEST_F(LogFileTest, ALinkAtTheLogsPlaceIsNeverWrittenThrough) {
  const std::string bashrc = dir_.File("bashrc");
  { std::ofstream(bashrc) << "# mine\n"; }
  const struct {
    const char* name;
    std::string target;
  } cases[] = {
      {"a link to a file of the user's", bashrc},
      {"a link that leads nowhere yet", dir_.File("made-through-the-link")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path());
    fs::create_symlink(c.target, Path());
    common::Status s = common::UseLogFile(Path(), false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "cannot write the log " + Path() + ": not a regular file");
  }
  EXPECT_FALSE(fs::exists(dir_.File("made-through-the-link")));

  fs::remove(Path());
  ASSERT_TRUE(common::UseLogFile(Path(), false).ok());
  common::Log("before");
  // Swapped in, in one step, while the log is open.
  fs::create_symlink(bashrc, dir_.File("swap"));
  ASSERT_EQ(::rename(dir_.File("swap").c_str(), Path().c_str()), 0);
  common::Log("after");
  EXPECT_EQ(ReadFile(bashrc), "# mine\n");
}

// Only a folder that is the user's own and that no other user may write to
// holds the log; any other is one line, and nothing is made in it.
TEST_F(LogFileTest, AFolderThatOthersMayWriteToOrThatIsNotTheUsersIsRefused) {
  const std::string folder = dir_.File("shared");
  fs::create_directory(folder);
  const std::string path = folder + "/mpv-presence.log";
  for (const fs::perms mode : {fs::perms(0777), fs::perms(0703), fs::perms(01777)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fs::permissions(folder, mode);
    common::Status s = common::UseLogFile(path, false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "cannot write the log " + path + ": its folder " + folder +
                                    " can be written by other users");
    EXPECT_FALSE(fs::exists(path));
  }
  fs::permissions(folder, fs::perms(0755));
  ASSERT_TRUE(common::UseLogFile(path, false).ok());
  common::StopLogFileForTesting();
  fs::remove(path);
  // The user's own group may write to it (user private groups).
  fs::permissions(folder, fs::perms(0770));
  ASSERT_TRUE(common::UseLogFile(path, false).ok());
  common::StopLogFileForTesting();
  fs::remove(path);
  if (::geteuid() != 0) {
    GTEST_SKIP() << "not run as root, so a folder of another user or group cannot be made; not run: both";
  }
  ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), 65534), 0);
  common::Status s = common::UseLogFile(path, false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "cannot write the log " + path + ": its folder " + folder +
                                  " can be written by other users");
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  fs::permissions(folder, fs::perms(0755));
  s = common::UseLogFile(path, false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "cannot write the log " + path + ": its folder " + folder + " belongs to another user (user id 65534)");
  EXPECT_FALSE(fs::exists(path));
}

// Started by mpv, the lines for the user wait to be handed to mpv (and are
// logged as well); a line let through a gate for the user, from any thread,
// is one of them.
TEST_F(LogFileTest, LinesForTheUserWaitForMpvAndAreLoggedToo) {
  ASSERT_TRUE(common::UseLogFile(Path(), false).ok());
  common::TellUserThroughMpv();
  std::vector<std::string> all;
  for (size_t i = 0; i < common::kMostUserLines + 5; ++i) {
    all.push_back("bad line " + std::to_string(i));
    common::LogToUser(all.back());
  }
  common::LogGate gate;
  std::thread([&] { gate.AdmitForUser("(discord-ipc): closed: Invalid Client ID").Write(); }).join();
  common::Log("only logged");
  const std::vector<std::string> waiting = common::TakeUserLines();
  EXPECT_EQ(waiting, std::vector<std::string>(all.begin(), all.begin() + common::kMostUserLines));
  EXPECT_TRUE(common::TakeUserLines().empty());
  std::thread([&] { gate.AdmitForUser("(discord-ipc): closed: Invalid Client ID").Write(); }).join();
  EXPECT_EQ(common::TakeUserLines(), std::vector<std::string>{"(discord-ipc): closed: Invalid Client ID"});
  common::TellUserThroughMpv(false);
  all.push_back("(discord-ipc): closed: Invalid Client ID");
  all.push_back("only logged");
  all.push_back("(discord-ipc): closed: Invalid Client ID");
  EXPECT_EQ(Texts(ReadFile(Path())), all);
}

}  // namespace
