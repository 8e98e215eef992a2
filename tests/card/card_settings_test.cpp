/*
 * Checks how card settings are built up from defaults, then settings file lines, then command-line
 * options, and which message each rejected input produces. The early tests go through FromFile and
 * FromArgs, which apply text or arguments held in memory and return the resulting settings
 * together with the logged lines. Later ones call LoadCardSettings on a temporary folder that
 * MPV_HOME points to, so the file lookup, read errors and the check for missing folders are
 * covered too. Messages are compared word for word, so a change of wording in the settings code
 * has to be repeated here.
 */
#include "card/card_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/script_opts.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace bridge {
namespace {

using Lines = std::vector<std::string>;
using testing_support::ScopedEnv;

// FromFile never opens this path. It only supplies the prefix of the expected messages, as in
// "<path>:9: unknown key".
constexpr std::string_view kPath = "/cfg/script-opts/mpv-presence.conf";

// What one run produced. The two are kept together because a rejected value must both leave the
// settings as they were and be reported.
struct Applied {
  CardSettings settings;
  Lines log;
};

Applied FromFile(std::string_view text) {
  Applied out;
  // The callback receives a view, so each message is copied into a string of its own before the
  // callback returns.
  ApplyFileSettings(out.settings, kPath, common::ParseScriptOpts(text),
                    [&](std::string_view line) { out.log.emplace_back(line); });
  return out;
}

// The start argument stands for what the file has already set; leaving it out applies the options
// to plain defaults.
Applied FromArgs(const Lines& args, CardSettings start = {}) {
  Applied out{std::move(start), {}};
  ApplyCommandLineSettings(out.settings, args,
                           [&](std::string_view line) { out.log.emplace_back(line); });
  return out;
}

// Every field, for comparing whole settings.
bool Same(const CardSettings& a, const CardSettings& b) {
  // A field added to CardSettings has to be added here as well, or a difference in it would go
  // unnoticed by the tests that compare whole settings.
  return a.activity_type == b.activity_type && a.status_display == b.status_display &&
         a.templates == b.templates && a.timestamps == b.timestamps && a.paused == b.paused &&
         a.hide_paths == b.hide_paths && a.start_hidden == b.start_hidden && a.pace == b.pace;
}

TEST(CardSettingsTest, EveryKeyAtItsDefaultIsTheDefaultAndSaysNothing) {
  // client_id is accepted without a message although it changes no compared field. An empty
  // template equals the default, and an empty hide_paths adds no folder.
  const Applied a = FromFile(
      "client_id=123456789012345678\n"
      "activity_type=playing\nstatus_display=name\ndetails=\nstate=\nlarge_text=\n"
      "small_text=\nlarge_image=\nsmall_image=\ntimestamps=end\npaused=show\nhide_paths=\n"
      "start_hidden=no\npace=discord\n");
  EXPECT_TRUE(Same(a.settings, CardSettings{}));
  EXPECT_EQ(a.log, Lines{});
}

TEST(CardSettingsTest, FileLinesSetTheirKeysAndBadOnesAreOneLineEachAndLeftOut) {
  // A leading ~/ is expanded from HOME, so it is pinned here to make "~/Private" come out as
  // "/home/u/Private" on every machine.
  ScopedEnv home("HOME", "/home/u");
  const Applied a = FromFile(
      "# a comment\n"
      "activity_type=auto\n"                 // 2
      "status-display=details\n"             // 3: - and _ alike
      "details=${media-title} = ${?pause==yes:paused}\n"  // 4: "=" inside the value
      "timestamps=both\n"                    // 5
      "paused=clear\n"                       // 6
      "hide_paths=~/Private:/srv/secret/::/\n"  // 7
      "start_hidden=yes\n"                   // 8
      "activty_type=listening\n"             // 9: unknown key
      "timestamps=sometimes\n"               // 10: bad value, the earlier one stays
      "paused\n"                             // 11: no "="
      "client_id\n"                          // 12: no "=" either
      "Activity_Type=watching\n"             // 13: keys are matched as written
      "state=on ${metadata/by-key/Album}\r\n"  // 14
      "hide_paths=relative:~/Films\n");      // 15: one bad folder, the other kept
  CardSettings want;
  want.activity_type = ActivityType::kAuto;
  want.status_display = StatusDisplay::kDetails;
  // Only the first "=" separates key from value; the later ones, including the "==" of the
  // condition, belong to the template.
  want.templates[static_cast<size_t>(TemplateField::kDetails)] = "${media-title} = ${?pause==yes:paused}";
  // The carriage return of a CRLF line ending must not end up in the value.
  want.templates[static_cast<size_t>(TemplateField::kState)] = "on ${metadata/by-key/Album}";
  want.timestamps = TimestampsShown::kBoth;
  want.paused = PausedCard::kClear;
  // Each hide_paths line adds its folders.
  want.hide_paths = {"/home/u/Private", "/srv/secret", "/", "/home/u/Films"};
  want.start_hidden = true;
  EXPECT_TRUE(Same(a.settings, want));
  const std::string at = std::string(kPath) + ":";
  EXPECT_EQ(a.log, (Lines{
                       at + "9: unknown key \"activty_type\"; line left out",
                       at + "10: timestamps: \"sometimes\" is not one of end, elapsed, both, none; line left out",
                       at + "11: paused: no \"=\" and value; line left out",
                       at + "12: client_id: no \"=\" and value; line left out",
                       at + "13: unknown key \"Activity_Type\"; line left out",
                       at + "15: hide_paths: \"relative\" not an absolute folder (nor one starting with "
                            "~/), left out; the other folders are kept",
                   }));
}

// Covers choices that the two tests above do not: the first has the defaults, the second has auto,
// details, both, clear and yes.
TEST(CardSettingsTest, EachChoiceOfEachKey) {
  const struct {
    std::string line;
    void (*check)(const CardSettings&);
  } cases[] = {
      {"activity_type=listening", [](const CardSettings& s) { EXPECT_EQ(s.activity_type, ActivityType::kListening); }},
      {"activity_type=watching", [](const CardSettings& s) { EXPECT_EQ(s.activity_type, ActivityType::kWatching); }},
      {"status_display=state", [](const CardSettings& s) { EXPECT_EQ(s.status_display, StatusDisplay::kState); }},
      {"timestamps=elapsed", [](const CardSettings& s) { EXPECT_EQ(s.timestamps, TimestampsShown::kElapsed); }},
      {"timestamps=none", [](const CardSettings& s) { EXPECT_EQ(s.timestamps, TimestampsShown::kNone); }},
      {"large_text=${mpv-version}", [](const CardSettings& s) { EXPECT_EQ(s.Template(TemplateField::kLargeText), "${mpv-version}"); }},
      {"small_text=x", [](const CardSettings& s) { EXPECT_EQ(s.Template(TemplateField::kSmallText), "x"); }},
      {"large_image=https://e.org/a.png", [](const CardSettings& s) { EXPECT_EQ(s.Template(TemplateField::kLargeImage), "https://e.org/a.png"); }},
      {"small_image=${?pause==yes:pause}", [](const CardSettings& s) { EXPECT_EQ(s.Template(TemplateField::kSmallImage), "${?pause==yes:pause}"); }},
      {"hide_paths=/a/b//", [](const CardSettings& s) { EXPECT_EQ(s.hide_paths, Lines{"/a/b"}); }},
      {"pace=every_cycle", [](const CardSettings& s) { EXPECT_EQ(s.pace, Pace::kEveryCycle); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case starts from fresh defaults, and its text has no final newline, so a last line
    // without one must still be applied.
    const Applied a = FromFile(c.line);
    EXPECT_EQ(a.log, Lines{});
    c.check(a.settings);
  }
}

// Values are matched exactly, unlike keys: "Listening" fails on its capital, and "every-cycle"
// fails although - and _ are interchangeable in a key. When no folder of a hide_paths line is
// usable, the whole line is left out and the bad folders share one message.
TEST(CardSettingsTest, BadValuesAreNamedWithTheirChoices) {
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"activity_type=Listening", "activity_type: \"Listening\" is not one of playing, listening, watching, auto"},
      {"status_display=title", "status_display: \"title\" is not one of name, details, state"},
      {"pace=every-cycle", "pace: \"every-cycle\" is not one of discord, every_cycle"},
      {"paused=hide", "paused: \"hide\" is not one of show, clear"},
      {"start_hidden=true", "start_hidden: \"true\" is not one of no, yes"},
      {"activity_type=", "activity_type: \"\" is not one of playing, listening, watching, auto"},
      {"hide_paths=Videos:~user/x", "hide_paths: \"Videos\", \"~user/x\" not an absolute folder (nor one starting with ~/)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Applied a = FromFile(c.line);
    EXPECT_TRUE(Same(a.settings, CardSettings{}));
    EXPECT_EQ(a.log, Lines{std::string(kPath) + ":1: " + c.message + "; line left out"});
  }
}

TEST(CardSettingsTest, CommandLineOptionsOverrideAndEverythingElseIsLeftAlone) {
  CardSettings from_file;
  from_file.activity_type = ActivityType::kWatching;
  from_file.timestamps = TimestampsShown::kBoth;
  from_file.hide_paths = {"/private"};
  // Options that are not settings, plain words and --client-id pass without a message. Names may
  // be spelled with - or _, as --hide_paths shows.
  const Applied a = FromArgs(
      {"--activity-type=listening", "--log-file=/tmp/x.log", "--unknown=1", "plain", "-x",
       "--timestamps=never", "--paused", "--details=${media-title}", "--client-id=1",
       "--hide_paths=nowhere", "--start-hidden=yes"},
      from_file);
  // Starting from the file's settings states that a rejected option keeps the earlier value:
  // timestamps stays kBoth after "never", and hide_paths stays "/private" after "nowhere".
  CardSettings want = from_file;
  want.activity_type = ActivityType::kListening;
  want.templates[static_cast<size_t>(TemplateField::kDetails)] = "${media-title}";
  want.start_hidden = true;
  EXPECT_TRUE(Same(a.settings, want));
  // Each message repeats the option as it was typed, since there is no line number to point to.
  EXPECT_EQ(a.log, (Lines{
                       "--timestamps=never: \"never\" is not one of end, elapsed, both, none; ignored",
                       "--paused: needs a value, as in --paused=show; ignored",
                       "--hide_paths=nowhere: \"nowhere\" not an absolute folder (nor one starting with "
                       "~/); ignored",
                   }));
}

// The hint for a missing value is one the setting takes: "--details=empty"
// would be the template "empty".
TEST(CardSettingsTest, AnOptionWithoutAValueIsToldWhatValuesItTakes) {
  const Applied a = FromArgs({"--details", "--hide-paths", "--start-hidden"}, CardSettings{});
  EXPECT_TRUE(Same(a.settings, CardSettings{}));
  // A setting with fixed choices shows its first one as the example, here "no"; templates and
  // folders have no such list, so their values are described in words.
  EXPECT_EQ(a.log, (Lines{
                       "--details: needs a value: empty, or an mpv template; ignored",
                       "--hide-paths: needs a value: empty, or folders separated by :; ignored",
                       "--start-hidden: needs a value, as in --start-hidden=no; ignored",
                   }));
}

TEST(CardSettingsTest, TheFileIsReadFromMpvsConfigFolderAndTheOptionsOverIt) {
  testing_support::TempDir dir;
  // Redirects the lookup to the temporary folder, so the settings of whoever runs the test cannot
  // affect the result.
  ScopedEnv mpv_home("MPV_HOME", dir.path());
  Lines log;
  auto collect = [&](std::string_view line) { log.emplace_back(line); };

  // No file: the defaults, not a word.
  EXPECT_TRUE(Same(LoadCardSettings({}, collect).value(), CardSettings{}));
  EXPECT_EQ(log, Lines{});

  const std::string folder = dir.File("script-opts");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(folder + "/mpv-presence.conf") << "client_id=1\nactivity_type=watching\npaused=clear\nbad=1\n";
  // The option replaces activity_type only; paused still has the value from the file.
  const CardSettings s = LoadCardSettings({"--activity_type=auto"}, collect).value();
  EXPECT_EQ(s.activity_type, ActivityType::kAuto);
  EXPECT_EQ(s.paused, PausedCard::kClear);
  EXPECT_EQ(log, Lines{folder + "/mpv-presence.conf:4: unknown key \"bad\"; line left out"});
}

// A settings file that is there but cannot be read may hold private
// folders: nothing starts, with one line.
TEST(CardSettingsTest, ASettingsFileThatCannotBeReadIsAnError) {
  testing_support::TempDir dir;
  ScopedEnv mpv_home("MPV_HOME", dir.path());
  const std::string folder = dir.File("script-opts");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string conf = folder + "/mpv-presence.conf";
  // The makers capture conf and dir, so they need std::function rather than a plain function
  // pointer. The size case writes 1,048,577 bytes, one more than 1 MiB, all of them "#", so that
  // its length is the only reason to refuse it.
  const struct {
    const char* name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [&] { ASSERT_EQ(::mkdir(conf.c_str(), 0700), 0); }, "not a regular file"},
      {"over 1 MiB", [&] { std::ofstream(conf) << std::string((1 << 20) + 1, '#'); }, "larger than 1 MiB"},
      {"a link that leads nowhere", [&] { ASSERT_EQ(::symlink(dir.File("gone").c_str(), conf.c_str()), 0); },
       "a link that leads nowhere"},
      {"a loop of links", [&] { ASSERT_EQ(::symlink(conf.c_str(), conf.c_str()), 0); },
       "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so the previous entry must go first. remove_all handles files,
    // folders and links alike, does not follow a link, and accepts a path that does not exist.
    std::filesystem::remove_all(conf);
    // A failed ASSERT inside a maker returns from that maker only; the checks below still run for
    // the case.
    c.make();
    Lines log;
    const common::Result<CardSettings> s =
        LoadCardSettings({"--activity-type=auto"}, [&](std::string_view line) { log.emplace_back(line); });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "cannot read the settings file: " + conf + ": " + c.why);
    // The reason travels in the returned error alone, so a caller that prints both does not report
    // it twice.
    EXPECT_EQ(log, Lines{});
  }
}

TEST(CardSettingsTest, ASettingsFileItsOwnerCannotReadIsAnError) {
  // Permission bits do not stop root from reading, so the load would succeed and the test would
  // fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  testing_support::TempDir dir;
  ScopedEnv mpv_home("MPV_HOME", dir.path());
  ASSERT_EQ(::mkdir(dir.File("script-opts").c_str(), 0700), 0);
  const std::string conf = dir.File("script-opts/mpv-presence.conf");
  std::ofstream(conf) << "hide_paths=/x\n";
  // Done after writing, because a file with mode 0 could not be opened to fill it.
  ASSERT_EQ(::chmod(conf.c_str(), 0), 0);
  const common::Result<CardSettings> s = LoadCardSettings({}, [](std::string_view) {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "cannot read the settings file: " + conf + ": Permission denied");
}

// Every hide_paths line and option adds its folders; one that does not
// exist is told once the settings are loaded, and kept.
TEST(CardSettingsTest, HidePathsAddUpAndAMissingFolderIsOneLineAndKept) {
  testing_support::TempDir dir;
  ScopedEnv mpv_home("MPV_HOME", dir.path());
  ASSERT_EQ(::mkdir(dir.File("script-opts").c_str(), 0700), 0);
  // Only a and c are created; b is left out on purpose, to be the missing folder.
  ASSERT_EQ(::mkdir(dir.File("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.File("c").c_str(), 0700), 0);
  // The first line adds a. The second adds b and names a again, which is not stored twice. The
  // empty third line adds nothing and does not clear the list.
  std::ofstream(dir.File("script-opts/mpv-presence.conf"))
      << "hide_paths=" << dir.File("a") << "\nhide_paths=" << dir.File("b") << ":" << dir.File("a") << "\nhide_paths=\n";
  Lines log;
  const CardSettings s = LoadCardSettings({"--hide-paths=" + dir.File("c") + "/"},
                                          [&](std::string_view line) { log.emplace_back(line); })
                             .value();
  // The order is that of first mention, file before options, and the option's trailing slash is
  // gone.
  EXPECT_EQ(s.hide_paths, (Lines{dir.File("a"), dir.File("b"), dir.File("c")}));
  EXPECT_EQ(log, Lines{"hide_paths: \"" + dir.File("b") + "\" does not exist; kept, for it may be a drive not "
                       "mounted yet"});
  // Another key: the later line wins, as before.
  const Applied a = FromFile("paused=clear\npaused=show\n");
  // Show is also the default, so this passes only if the second line undoes the first.
  EXPECT_EQ(a.settings.paused, PausedCard::kShow);
}

TEST(CardSettingsTest, TheHelpListsEveryKeyWithItsValues) {
  const std::string help = SettingsHelp();
  // Where the text ends in a newline, the list of values must be complete; the other entries only
  // require the key to be present. The order of the lines is not checked.
  for (const char* line :
       {"  activity_type=playing, listening, watching, auto\n", "  status_display=name, details, state\n",
        "  details=empty, or an mpv template\n", "  state=", "  large_text=", "  small_text=",
        "  large_image=", "  small_image=", "  timestamps=end, elapsed, both, none\n",
        "  paused=show, clear\n", "  hide_paths=empty, or folders separated by :\n",
        "  start_hidden=no, yes\n", "  pace=discord, every_cycle\n"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line << " in\n" << help;
  }
  // Walks the template fields by index, so a field added to the enum and counted in
  // kTemplateFields must also appear in the help.
  for (size_t i = 0; i < kTemplateFields; ++i) {
    EXPECT_NE(help.find("  " + std::string(TemplateKey(static_cast<TemplateField>(i))) + "="),
              std::string::npos);
  }
}

}  // namespace
}  // namespace bridge
