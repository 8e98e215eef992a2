#include "card/settings_source.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;

// A changed file is read again at the next look; one that is gone or empty
// (perhaps caught in the middle of a save) only once a second look sees it
// so still.
TEST(SettingsSourceTest, AChangeIsSeenAtTheNextLookAndAGoneFileAtTheOneAfter) {
  testing_support::TempDir dir;
  const std::string path = dir.File("mpv-presence.conf");
  { std::ofstream(path) << "activity_type=listening\n"; }
  SettingsSource source(path, {{0, "status_display", "details", true}}, {"--timestamps=none"});
  std::vector<std::string> lines;
  const auto log = [&](std::string_view line) { lines.emplace_back(line); };
  auto load = [&]() -> std::optional<CardSettings> {
    std::optional<common::Result<CardSettings>> s = source.Load(log);
    if (!s || !*s) {
      ADD_FAILURE() << (s ? s->error().text() : "changing");
      return std::nullopt;
    }
    return std::move(**s);
  };
  std::optional<CardSettings> s = load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->activity_type, ActivityType::kListening);
  EXPECT_EQ(s->status_display, StatusDisplay::kDetails) << "the script-opts over the file";
  EXPECT_EQ(s->timestamps, TimestampsShown::kNone) << "the command line over both";
  EXPECT_FALSE(source.Changed());
  EXPECT_FALSE(source.Changed());

  const struct {
    const char* name;
    void (*change)(const std::string& path);
    int looks;  // until Changed says so
  } steps[] = {
      {"written in place", [](const std::string& p) { std::ofstream(p, std::ios::app) << "paused=clear\n"; }, 1},
      {"replaced by a rename",
       [](const std::string& p) {
         std::ofstream(p + ".new") << "activity_type=watching\n";
         fs::rename(p + ".new", p);
       },
       1},
      {"removed", [](const std::string& p) { fs::remove(p); }, 2},
      {"made again", [](const std::string& p) { std::ofstream(p) << "state=x\n"; }, 1},
      {"emptied", [](const std::string& p) { std::ofstream(p, std::ios::trunc).flush(); }, 2},
      {"bad line", [](const std::string& p) { std::ofstream(p) << "paused=never\n"; }, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(path);
    for (int look = 1; look < step.looks; ++look) {
      EXPECT_FALSE(source.Changed()) << "it may be in the middle of a save";
    }
    EXPECT_TRUE(source.Changed());
    lines.clear();
    ASSERT_TRUE(load());
    EXPECT_FALSE(source.Changed());
  }
  EXPECT_EQ(lines, std::vector<std::string>{path + ":1: paused: \"never\" is not one of show, clear; line left out"});
  // Gone, and back as it was before the second look: read, as it changed.
  fs::remove(path);
  EXPECT_FALSE(source.Changed());
  std::ofstream(path) << "paused=never\n";
  EXPECT_TRUE(source.Changed());
  // No config folder: no file, never a change.
  SettingsSource none("", {}, {});
  EXPECT_TRUE(none.Load(log));
  EXPECT_FALSE(none.Changed());
}

// A file that exists and cannot be read is an error, not no settings.
TEST(SettingsSourceTest, AFileThatCannotBeReadIsAnError) {
  testing_support::TempDir dir;
  const std::string path = dir.File("mpv-presence.conf");
  fs::create_directory(path);
  SettingsSource source(path, {}, {});
  const std::optional<common::Result<CardSettings>> s = source.Load([](std::string_view) {});
  ASSERT_TRUE(s);
  ASSERT_FALSE(*s);
  EXPECT_EQ(s->error().text(), "cannot read the settings file: " + path + ": not a regular file");
}

}  // namespace
}  // namespace bridge
