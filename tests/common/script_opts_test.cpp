/*
 * Checks how settings are read from text, from a file and from mpv's own script-opts, and how the
 * folder that holds the file is found. ParseScriptOpts turns text into numbered key and value
 * lines, ReadScriptOpts gives the same for a file, and BridgeScriptOpts makes such lines from
 * mpv's name and value pairs. The folder lookup depends on environment variables, which belong to
 * the whole process, so those tests set them through ScopedEnv objects that live for one case.
 */
#include "common/script_opts.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace common {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(ScriptOptsTest, LinesAreReadForgivingly) {
  const std::vector<ScriptOptLine> lines = ParseScriptOpts(
      "# a comment\n"
      "client_id=1234\n"
      "  \t\n"
      "client_id = 5678 \r\n"
      "  # indented comment\n"
      "\tdetails=\t${media-title} by x \n"
      "no equals here\n"
      "empty=\n"
      "=value\n"
      "last=1");
  // Ten lines go in and seven come out: the two comments and the blank line give no entry but
  // still count in the numbering. The second client_id is kept beside the first, so choosing
  // between duplicates is left to the caller.
  ASSERT_EQ(lines.size(), 7u);
  const struct {
    int number;
    const char* key;
    const char* value;
    // Tells "no equals here" from "empty=", which both have an empty value.
    bool has_equals;
  } want[] = {
      {2, "client_id", "1234", true},
      {4, "client_id", "5678", true},
      {6, "details", "${media-title} by x", true},
      {7, "no equals here", "", false},
      {8, "empty", "", true},
      {9, "", "value", true},
      {10, "last", "1", true},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].number, want[i].number);
    EXPECT_EQ(lines[i].key, want[i].key);
    EXPECT_EQ(lines[i].value, want[i].value);
    EXPECT_EQ(lines[i].has_equals, want[i].has_equals);
  }
}

// A byte order mark (as some editors save UTF-8) is no part of the first
// key; anywhere else it is text like any other.
TEST(ScriptOptsTest, AByteOrderMarkAtTheStartIsSkipped) {
  for (const std::string text : {"\xEF\xBB\xBFhide_paths=/p\nclient_id=1\n", "\xEF\xBB\xBFhide_paths=/p\r\n"}) {
    const std::vector<ScriptOptLine> lines = ParseScriptOpts(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].number, 1);
    EXPECT_EQ(lines[0].key, "hide_paths");
    EXPECT_EQ(lines[0].value, "/p");
  }
  // The literal is split because a hex escape takes every hex digit that follows, and the "b"
  // would become part of it.
  const std::vector<ScriptOptLine> later = ParseScriptOpts("a=1\n\xEF\xBB\xBF" "b=2\n");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1].key, "\xEF\xBB\xBF" "b");
  EXPECT_TRUE(ParseScriptOpts("\xEF\xBB\xBF").empty());
}

TEST(ScriptOptsTest, OnlyARegularFileIsRead) {
  TempDir dir;
  // A missing file counts as a file without settings, so this is a good result with no lines, not
  // an error.
  EXPECT_TRUE(ReadScriptOpts(dir.File("missing.conf"))->empty());

  // The unnamed stream is closed at the end of the statement, so the text is in the file before it
  // is read.
  std::ofstream(dir.File("a.conf")) << "client_id=12345678901234567\n";
  auto read = ReadScriptOpts(dir.File("a.conf"));
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].value, "12345678901234567");

  // A FIFO nobody writes to must not make the reader wait.
  ASSERT_EQ(::mkfifo(dir.File("fifo.conf").c_str(), 0600), 0);
  auto fifo = ReadScriptOpts(dir.File("fifo.conf"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), dir.File("fifo.conf") + ": not a regular file");

  auto folder = ReadScriptOpts(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), dir.path() + ": not a regular file");
}

// MPV_HOME is taken as it stands, while "/mpv" is added to XDG_CONFIG_HOME and "/.config/mpv" to
// HOME. An empty MPV_HOME counts as not set.
TEST(ScriptOptsTest, TheConfigFolderIsFoundAsMpvFindsIt) {
  const struct {
    std::optional<std::string> mpv_home, xdg, home;
    std::string want;
  } cases[] = {
      {"/m", "/x", "/h", "/m"},
      {std::nullopt, "/x", "/h", "/x/mpv"},
      {"", "/x", "/h", "/x/mpv"},
      {std::nullopt, std::nullopt, "/h", "/h/.config/mpv"},
      // A relative XDG_CONFIG_HOME is ignored.
      {std::nullopt, "rel/conf", "/h", "/h/.config/mpv"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv mpv_home("MPV_HOME", c.mpv_home);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(MpvConfigDir(), c.want);
    // Without a folder the path must be empty too, not "/script-opts/mpv-presence.conf" at the
    // root of the file system.
    EXPECT_EQ(ScriptOptsPath(), c.want.empty() ? "" : c.want + "/script-opts/mpv-presence.conf");
  }
}

// mpv's old folder, ~/.mpv, is used when it exists and the new one does
// not; each folder says which rule gave it.
TEST(ScriptOptsTest, TheOldFolderIsUsedOnlyWithoutTheNewOne) {
  testing_support::TempDir dir;
  const std::string home = dir.path();
  const struct {
    const char* name;
    std::vector<std::string> folders;  // made in the home folder
    std::optional<std::string> mpv_home, xdg;
    std::string want, rule;
  } cases[] = {
      {"neither", {}, std::nullopt, std::nullopt, home + "/.config/mpv", "~/.config/mpv"},
      {"only the old one", {".mpv"}, std::nullopt, std::nullopt, home + "/.mpv",
       "~/.mpv, mpv's old folder, as there is no ~/.config/mpv"},
      {"both", {".mpv", ".config/mpv"}, std::nullopt, std::nullopt, home + "/.config/mpv", "~/.config/mpv"},
      {"the old one and XDG_CONFIG_HOME", {".mpv"}, std::nullopt, home + "/xdg", home + "/.mpv",
       "~/.mpv, mpv's old folder, as there is no " + home + "/xdg/mpv"},
      {"the old one and MPV_HOME", {".mpv"}, home + "/m", std::nullopt, home + "/m", "$MPV_HOME"},
      {"the old one, not a folder", {}, std::nullopt, home + "/xdg", home + "/xdg/mpv", "$XDG_CONFIG_HOME/mpv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home folder, so what an earlier one made must go first; a .config/mpv
    // left over from "both" would hide the old folder from the cases after it. The xdg folder is
    // never made, which is why ~/.mpv wins over it.
    std::filesystem::remove_all(home + "/.mpv");
    std::filesystem::remove_all(home + "/.config");
    for (const std::string& f : c.folders) std::filesystem::create_directories(home + "/" + f);
    // Here .mpv is a plain file, which must not pass for the old folder. The case is picked by its
    // name, so the text here and in the table must stay the same.
    if (std::string(c.name) == "the old one, not a folder") std::ofstream(home + "/.mpv") << "x";
    ScopedEnv mpv_home("MPV_HOME", c.mpv_home);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home_env("HOME", home);
    const MpvConfigFolder found = FindMpvConfigFolder();
    EXPECT_EQ(found.path, c.want);
    EXPECT_EQ(found.rule, c.rule);
  }
}

// mpv's script-opts: only the bridge's, by either of its names.
TEST(ScriptOptsTest, TheBridgesScriptOptsAreTakenByEitherName) {
  const std::vector<ScriptOptLine> lines = BridgeScriptOpts({{"osc-layout", "box"},
                                                             {"mpv-presence-activity_type", "watching"},
                                                             {"mpv_presence-hide-paths", "/a"},
                                                             {"mpv-presence-", "x"},
                                                             {"mpv-presence_x", "y"},
                                                             {"xmpv-presence-state", "z"}});
  // Two of the six pass. The name must start with mpv-presence or mpv_presence, then a "-" and a
  // key that is not empty: "mpv-presence-" has no key, "mpv-presence_x" has the wrong separator
  // and "xmpv-presence-state" does not start with the name. The key is handed on as written, so
  // "hide-paths" keeps its hyphen.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].key, "activity_type");
  EXPECT_EQ(lines[0].value, "watching");
  EXPECT_TRUE(lines[0].has_equals);
  EXPECT_EQ(lines[1].key, "hide-paths");
  EXPECT_EQ(lines[1].value, "/a");
}

// Forms of 17, 19 and 20 digits pass; 4 and 21 digits do not. The last three bad ones are 20, 19
// and 19 characters long, so it is the space, the "x" and the minus sign that rule them out, not
// the length.
TEST(ScriptOptsTest, ClientIdForm) {
  for (const char* good : {"12345678901234567", "12345678901234567890", "1303124421402529822"}) {
    EXPECT_TRUE(IsClientIdForm(good)) << good;
  }
  for (const char* bad : {"", "1234", "123456789012345678901", "My mpv app", "1303124421402529822 ",
                          "13031244214025298x2", "-303124421402529822"}) {
    EXPECT_FALSE(IsClientIdForm(bad)) << bad;
  }
}

}  // namespace
}  // namespace common
