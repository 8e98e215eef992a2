// mpv-presence --enable and --disable, run as a user runs them: the built
// program (in the build folder, and installed into prefixes) in a temporary
// home.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing_support::Process;
using Lines = std::vector<std::string>;

constexpr auto kLong = seconds(30);
constexpr const char* kId = "123456789012345678";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Ran {
  Process::Exit exit;
  Lines out;
  Lines err;
};

// Runs `binary` with `args` in `env` to its end.
Ran RunProgram(const std::string& binary, const std::vector<std::string>& args,
               const std::vector<Process::EnvVar>& env) {
  auto p = Process::Start(binary, args, env);
  EXPECT_TRUE(p.ok()) << p.error().text();
  if (!p.ok()) return {};
  std::optional<Process::Exit> exit = (*p)->WaitForExit(kLong);
  EXPECT_TRUE(exit) << binary << " still runs";
  return {exit.value_or(Process::Exit{}), (*p)->Lines(), (*p)->Lines(Process::Stream::kStderr)};
}

// Installs the build into `prefix`, as cmake --install does for a user.
void Install(const std::string& prefix) {
  const Ran install = RunProgram(CMAKE_COMMAND, {"--install", PROJECT_BINARY_DIR, "--prefix", prefix}, {});
  ASSERT_EQ(install.exit, (Process::Exit{true, 0, 0}));
}

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SetupTest : public ::testing::Test {
 protected:
  std::string Home() const { return dir_.File("home"); }
  std::string Link() const { return Home() + "/.config/mpv/scripts/mpv-presence.run"; }
  std::string Conf() const { return Home() + "/.config/mpv/script-opts/mpv-presence.conf"; }
  std::vector<Process::EnvVar> Env() const {
    return {{"HOME", Home()}, {"XDG_CONFIG_HOME", std::nullopt}, {"MPV_HOME", std::nullopt}};
  }
  Ran Invoke(const std::vector<std::string>& args, const std::string& binary = MPV_PRESENCE_BINARY) const {
    return RunProgram(binary, args, Env());
  }

  testing_support::TempDir dir_;
};

// In each install layout: the link leads to the script installed with the
// program that made it, the settings file keeps its other lines, and a
// second run changes nothing.
TEST_F(SetupTest, EnableAndDisableInEachInstallLayoutTwice) {
  const std::string build_script = fs::canonical(PROJECT_BINARY_DIR "/share/mpv-presence/mpv-presence.run");
  const struct {
    const char* name;
    std::string prefix;  // empty: the build folder
  } layouts[] = {
      {"build folder", ""},
      {"package-like prefix", dir_.File("root/usr")},
      {"~/.local-like prefix", dir_.File("home/.local")},
  };
  const std::string others = "# my card\nactivity_type=listening\r\n  client_id = 111\n\ndetails=${media-title}";
  const std::string enabled =
      std::string("# my card\nactivity_type=listening\r\nclient_id=") + kId + "\n\ndetails=${media-title}";
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    fs::remove_all(Home());
    WriteFile(Conf(), others);
    std::string binary = MPV_PRESENCE_BINARY;
    std::string script = build_script;
    if (!layout.prefix.empty()) {
      ASSERT_NO_FATAL_FAILURE(Install(layout.prefix));
      binary = layout.prefix + "/bin/mpv-presence";
      script = layout.prefix + "/share/mpv-presence/mpv-presence.run";
    }

    const Ran first = Invoke({"--enable", kId}, binary);
    EXPECT_EQ(first.exit, (Process::Exit{true, 0, 0})) ;
    EXPECT_EQ(first.err, Lines{});
    EXPECT_EQ(fs::read_symlink(Link()), script);
    EXPECT_EQ(ReadFile(Conf()), enabled);
    EXPECT_TRUE(Has(first.out, "made the folder " + Home() + "/.config/mpv/scripts"));
    EXPECT_TRUE(Has(first.out, "linked " + Link() + " -> " + script));
    EXPECT_TRUE(Has(first.out, std::string("wrote client_id=") + kId + " in " + Conf()));
    EXPECT_EQ(first.out.back(), "to undo: mpv-presence --disable");

    const Ran again = Invoke({"--enable", kId}, binary);
    EXPECT_EQ(again.exit, (Process::Exit{true, 0, 0}));
    EXPECT_TRUE(Has(again.out, "nothing changed: already enabled"));
    EXPECT_FALSE(Has(again.out, "linked " + Link() + " -> " + script));
    EXPECT_EQ(fs::read_symlink(Link()), script);
    EXPECT_EQ(ReadFile(Conf()), enabled);

    for (int round = 0; round < 2; ++round) {
      const Ran off = Invoke({"--disable"}, binary);
      EXPECT_EQ(off.exit, (Process::Exit{true, 0, 0}));
      EXPECT_EQ(off.err, Lines{});
      EXPECT_FALSE(fs::exists(fs::symlink_status(Link())));
      EXPECT_EQ(ReadFile(Conf()), enabled) << "the settings stay";
      EXPECT_EQ(Has(off.out, "removed the link " + Link() + " (it led to " + script + ")"), round == 0);
      EXPECT_EQ(Has(off.out, "nothing to remove: no link at " + Link()), round == 1);
    }
  }
}

// The settings file's client_id= line is set, whatever else the file
// holds; no other byte changes.
TEST_F(SetupTest, EnableSetsOnlyTheClientIdLine) {
  const std::string id = kId;
  const struct {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, "client_id=" + id + "\n"},
      {"empty file", "", "client_id=" + id + "\n"},
      {"no client id line, no last newline", "a=1", "a=1\nclient_id=" + id + "\n"},
      {"Windows line ends", "a=1\r\nb=2\r\n", "a=1\r\nb=2\r\nclient_id=" + id + "\r\n"},
      {"a later line wins: that one is set", "client_id=1\nx=y\nclient_id=2\nz=w\n",
       "client_id=1\nx=y\nclient_id=" + id + "\nz=w\n"},
      {"its line end is kept", "client_id=1\r\n", "client_id=" + id + "\r\n"},
      {"a comment is not a setting", "#client_id=1\n", "#client_id=1\nclient_id=" + id + "\n"},
      {"the key written with a hyphen is the same key", "client-id=1\nx=y\n", "client_id=" + id + "\nx=y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Home());
    if (c.before) WriteFile(Conf(), *c.before);
    const Ran run = Invoke({"--enable", id});
    EXPECT_EQ(run.exit, (Process::Exit{true, 0, 0}));
    EXPECT_EQ(ReadFile(Conf()), c.after);
  }
  // Set already, written forgivingly: left as it is.
  fs::remove_all(Home());
  WriteFile(Conf(), " client_id = " + id + " \r\n");
  const Ran same = Invoke({"--enable", id});
  EXPECT_TRUE(Has(same.out, "already set: client_id=" + id + " in " + Conf()));
  EXPECT_EQ(ReadFile(Conf()), " client_id = " + id + " \r\n");
}

// Whatever is in the link's place and is not a link to an mpv-presence.run
// is left alone, with a line saying why, and nothing is changed.
TEST_F(SetupTest, AFileInTheLinksPlaceIsLeftAlone) {
  const std::string old_script = dir_.File("old/share/mpv-presence/mpv-presence.run");
  const struct {
    const char* name;
    bool regular;          // a regular file, else a link to `target`
    std::string target;
    bool replaced;
  } cases[] = {
      {"a regular file", true, "", false},
      {"a link to another script", false, "/bin/true", false},
      {"a link to an older mpv-presence.run, gone", false, old_script, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Home());
    fs::create_directories(fs::path(Link()).parent_path());
    if (c.regular) {
      WriteFile(Link(), "#!/bin/sh\n# my own copy\n");
    } else {
      fs::create_symlink(c.target, Link());
    }
    const Ran on = Invoke({"--enable", kId});
    if (c.replaced) {
      EXPECT_EQ(on.exit, (Process::Exit{true, 0, 0}));
      EXPECT_TRUE(fs::read_symlink(Link()).filename() == "mpv-presence.run");
      EXPECT_NE(fs::read_symlink(Link()), old_script);
      const std::string linked = "linked " + Link() + " -> " + fs::read_symlink(Link()).string();
      EXPECT_TRUE(Has(on.out, linked + " (it led to " + old_script + ")")) << on.out.at(0);
      continue;
    }
    EXPECT_EQ(on.exit, (Process::Exit{true, 1, 0}));
    ASSERT_EQ(on.err.size(), 1u);
    EXPECT_TRUE(on.err[0].starts_with("mpv-presence: left " + Link() + " alone: it is ")) << on.err[0];
    EXPECT_TRUE(on.err[0].ends_with("(nothing was changed)")) << on.err[0];
    EXPECT_FALSE(fs::exists(Conf()));
    const Ran off = Invoke({"--disable"});
    EXPECT_EQ(off.exit, (Process::Exit{true, 1, 0}));
    ASSERT_EQ(off.err.size(), 1u);
    EXPECT_TRUE(off.err[0].starts_with("mpv-presence: left " + Link() + " alone")) << off.err[0];
    if (c.regular) {
      EXPECT_EQ(ReadFile(Link()), "#!/bin/sh\n# my own copy\n");
    } else {
      EXPECT_EQ(fs::read_symlink(Link()), c.target);
    }
  }
}

// The files of `folder` and below whose names hold ".new-": what a write
// in one step leaves behind when it is cut short.
Lines Leftovers(const std::string& folder) {
  Lines found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().find(".new-") != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// A settings file kept elsewhere and linked into mpv's folder (dotfiles)
// stays a link: the file it leads to gets the line, its other lines as they
// were; and a rewritten file keeps its mode whatever the umask.
TEST_F(SetupTest, ALinkedSettingsFileStaysALinkAndARewrittenFileKeepsItsMode) {
  const std::string target = dir_.File("dotfiles/mpv-presence.conf");
  WriteFile(target, "a=1\nclient_id=1\n# mine\n");
  fs::create_directories(fs::path(Conf()).parent_path());
  fs::create_symlink("../../../../dotfiles/mpv-presence.conf", Conf());
  fs::permissions(target, fs::perms(0664));
  // A umask that would take the group's write and every other bit away.
  const Ran run = RunProgram("/bin/sh", {"-c", "umask 077; exec \"$0\" \"$@\"", MPV_PRESENCE_BINARY, "--enable", kId},
                             Env());
  EXPECT_EQ(run.exit, (Process::Exit{true, 0, 0})) << ::testing::PrintToString(run.err);
  EXPECT_TRUE(fs::is_symlink(Conf()));
  EXPECT_EQ(fs::read_symlink(Conf()), "../../../../dotfiles/mpv-presence.conf");
  EXPECT_EQ(ReadFile(target), std::string("a=1\nclient_id=") + kId + "\n# mine\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0664));
  EXPECT_EQ(Leftovers(dir_.path()), Lines{});
}

// When the settings file cannot be written, or the link cannot be made,
// everything is left as it was (no link, the settings file as before, no
// folder made, nothing half-written), and one line says what to do.
TEST_F(SetupTest, AFailureLeavesEverythingAsItWasAndSaysWhatToDo) {
  const std::string again = std::string("run mpv-presence --enable ") + kId + " again";
  // A settings file near its 1 MiB bound, and a file size limit below it
  // (in 512-byte blocks) but far above what a program needs to start (a
  // sanitizer's run time writes half a mebibyte at its start).
  std::string big;
  for (int i = 0; big.size() < 940'000; ++i) big += "# a comment that makes the file large " + std::to_string(i) + "\n";
  const std::string limit = "ulimit -f 1800";
  const struct {
    const char* name;
    std::optional<std::string> conf;  // the settings file before; nullopt: none
    std::string shell;                // run under /bin/sh -c with this first
    bool as_another_user;             // when root: as user 65534, who owns the home
    bool dangling_conf_link;
    bool scripts_read_only;
    std::string line_starts;
    std::string line_ends;
  } cases[] = {
      {"a settings file that is a link leading nowhere", std::nullopt, "", false, true, false,
       "mpv-presence: cannot write the settings file: " + Conf() + ": a link that leads nowhere",
       "; nothing was changed: once it can be written, " + again},
      {"a file size limit below the new file's size", big, limit, false, false, false,
       "mpv-presence: cannot write the settings file: " + Conf() + ": File too large",
       "; nothing was changed: once it can be written, " + again},
      {"the scripts folder cannot be written, no settings file yet", std::nullopt, "", true, false, true,
       "mpv-presence: link " + Link() + ": Permission denied",
       "; nothing was changed: once " + fs::path(Link()).parent_path().string() + " can be written, " + again},
      {"the scripts folder cannot be written, a settings file there", "a=1\n", "", true, false, true,
       "mpv-presence: link " + Link() + ": Permission denied",
       "; nothing was changed: once " + fs::path(Link()).parent_path().string() + " can be written, " + again},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Home());
    fs::create_directories(Home());
    if (c.conf) WriteFile(Conf(), *c.conf);
    if (c.dangling_conf_link) {
      fs::create_directories(fs::path(Conf()).parent_path());
      fs::create_symlink(dir_.File("dotfiles/gone.conf"), Conf());
    }
    if (c.scripts_read_only) fs::create_directories(fs::path(Link()).parent_path());
    std::vector<std::string> args = {MPV_PRESENCE_BINARY, "--enable", kId};
    if (c.as_another_user && ::geteuid() == 0) {
      // Root writes anywhere: the folder's rights hold for another user.
      ::chmod(dir_.path().c_str(), 0755);
      // That user may not reach the build folder (a checkout in a folder
      // only root may enter): the program runs from a copy laid out as
      // installed, in the test's own folder.
      const fs::path prefix = dir_.File("prefix");
      fs::create_directories(prefix / "bin");
      fs::create_directories(prefix / "share/mpv-presence");
      fs::copy_file(MPV_PRESENCE_BINARY, prefix / "bin/mpv-presence", fs::copy_options::overwrite_existing);
      fs::copy_file(fs::path(MPV_PRESENCE_BINARY).parent_path() / "share/mpv-presence/mpv-presence.run",
                    prefix / "share/mpv-presence/mpv-presence.run", fs::copy_options::overwrite_existing);
      args[0] = (prefix / "bin/mpv-presence").string();
      for (const auto& e : fs::recursive_directory_iterator(Home())) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown(Home().c_str(), 65534, 65534), 0);
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    if (c.scripts_read_only) fs::permissions(fs::path(Link()).parent_path(), fs::perms(0555));
    const std::vector<std::string> before = [&] {
      Lines all;
      for (const auto& e : fs::recursive_directory_iterator(Home())) all.push_back(e.path());
      return all;
    }();
    std::string command = (c.shell.empty() ? "" : c.shell + "; ") + "exec \"$0\" \"$@\"";
    std::vector<std::string> sh_args = {"-c", command};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    const Ran run = RunProgram("/bin/sh", sh_args, Env());
    EXPECT_EQ(run.exit, (Process::Exit{true, 1, 0})) << "not ended by a signal";
    EXPECT_EQ(run.out, Lines{});
    ASSERT_EQ(run.err.size(), 1u) << ::testing::PrintToString(run.err);
    EXPECT_TRUE(run.err[0].starts_with(c.line_starts)) << run.err[0];
    EXPECT_TRUE(run.err[0].ends_with(c.line_ends)) << run.err[0];
    EXPECT_FALSE(fs::exists(fs::symlink_status(Link()))) << "no link";
    if (c.conf) {
      EXPECT_EQ(ReadFile(Conf()), *c.conf);
    } else if (!c.dangling_conf_link) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(Conf())));
    }
    EXPECT_EQ(Leftovers(dir_.path()), Lines{});
    Lines after;
    for (const auto& e : fs::recursive_directory_iterator(Home())) after.push_back(e.path());
    EXPECT_EQ(after, before) << "no folder made, none taken away";
    if (c.scripts_read_only) fs::permissions(fs::path(Link()).parent_path(), fs::perms(0755));
  }
}

// Only an Application ID's form is taken: one line says where to find it,
// status 2, nothing made.
TEST_F(SetupTest, ABadClientIdIsRefusedWithOneLine) {
  const std::string hint =
      "is not a client id: use the Application ID of your Discord application (17 to 20 digits: "
      "Discord developer portal, your application, General Information)";
  for (const std::string id : {"My mpv app", "123456789012345678 ", " 123456789012345678", "1234", "",
                               "1234567890123456789012", "12345678901234567x", "１２３４５６７８９０１２３４５６７８"}) {
    SCOPED_TRACE(id);
    const Ran run = Invoke({"--enable", id});
    EXPECT_EQ(run.exit, (Process::Exit{true, 2, 0}));
    EXPECT_EQ(run.out, Lines{});
    EXPECT_EQ(run.err, Lines{"mpv-presence: \"" + id + "\" " + hint});
    EXPECT_FALSE(fs::exists(Home()));
  }
  for (const std::string id : {"12345678901234567", "12345678901234567890"}) {
    EXPECT_EQ(Invoke({"--enable", id}).exit, (Process::Exit{true, 0, 0})) << id;
  }
}

// mpv's own config folder rules: MPV_HOME, else an absolute XDG_CONFIG_HOME.
TEST_F(SetupTest, TheScriptsFolderIsMpvs) {
  const struct {
    const char* name;
    std::vector<Process::EnvVar> env;
    std::string folder;
  } cases[] = {
      {"MPV_HOME", {{"MPV_HOME", dir_.File("mpv-home")}, {"XDG_CONFIG_HOME", dir_.File("xdg")}},
       dir_.File("mpv-home")},
      {"XDG_CONFIG_HOME", {{"MPV_HOME", std::nullopt}, {"XDG_CONFIG_HOME", dir_.File("xdg")}},
       dir_.File("xdg") + "/mpv"},
      {"a relative XDG_CONFIG_HOME is ignored", {{"MPV_HOME", std::nullopt}, {"XDG_CONFIG_HOME", "xdg"}},
       Home() + "/.config/mpv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Process::EnvVar> env = c.env;
    env.push_back({"HOME", Home()});
    const Ran run = RunProgram(MPV_PRESENCE_BINARY, {"--enable", kId}, env);
    EXPECT_EQ(run.exit, (Process::Exit{true, 0, 0}));
    EXPECT_TRUE(fs::is_symlink(c.folder + "/scripts/mpv-presence.run"));
    EXPECT_EQ(ReadFile(c.folder + "/script-opts/mpv-presence.conf"), std::string("client_id=") + kId + "\n");
    fs::remove_all(c.folder);
  }
}

TEST_F(SetupTest, WrongSetupCommandLinesAreUsageErrors) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--enable"}, {"--enable", kId, "extra"}, {"--disable", "extra"}}) {
    const Ran run = Invoke(args);
    EXPECT_EQ(run.exit, (Process::Exit{true, 2, 0})) << args[0];
    ASSERT_FALSE(run.err.empty());
    EXPECT_TRUE(run.err[0].starts_with("usage: mpv-presence ")) << run.err[0];
    EXPECT_FALSE(fs::exists(Home()));
  }
}

// --enable with no id keeps the one the settings file holds; with none
// there, the usage and a line saying to give it.
TEST_F(SetupTest, EnableWithNoIdKeepsTheOneInTheFile) {
  WriteFile(Conf(), std::string("# mine\nclient_id=") + kId + "\nactivity_type=listening\n");
  const Ran run = Invoke({"--enable"});
  EXPECT_EQ(run.exit, (Process::Exit{true, 0, 0}));
  EXPECT_EQ(run.err, Lines{});
  EXPECT_TRUE(Has(run.out, std::string("already set: client_id=") + kId + " in " + Conf()));
  EXPECT_TRUE(fs::is_symlink(Link()));
  EXPECT_EQ(ReadFile(Conf()), std::string("# mine\nclient_id=") + kId + "\nactivity_type=listening\n");

  const std::pair<std::string, std::string> cases[] = {
      {"activity_type=listening\n", "usage: mpv-presence "},
      {"client_id=\n", "usage: mpv-presence "},
      {"client_id=My app\n", "mpv-presence: \"My app\" is not a client id: "},
  };
  for (const auto& [text, first] : cases) {
    SCOPED_TRACE(text);
    fs::remove_all(Home());
    WriteFile(Conf(), text);
    const Ran none = Invoke({"--enable"});
    EXPECT_EQ(none.exit, (Process::Exit{true, 2, 0}));
    EXPECT_EQ(none.out, Lines{});
    ASSERT_FALSE(none.err.empty());
    EXPECT_TRUE(none.err[0].starts_with(first)) << none.err[0];
    if (first.starts_with("usage")) {
      EXPECT_EQ(none.err.back(), "mpv-presence: no client id in " + Conf() +
                                     " to keep: give it, as in mpv-presence --enable <your application id>");
    }
    EXPECT_EQ(ReadFile(Conf()), text) << "nothing changed";
    EXPECT_FALSE(fs::exists(fs::symlink_status(Link())));
  }
}

// Without mpv, the set-up finds mpv's config folder by mpv's rules and says
// which: the old ~/.mpv only when the new folder does not exist. A Flatpak
// mpv's folder is noticed and told about, and nothing is written there.
TEST_F(SetupTest, TheConfigFolderIsSaidAndAFlatpakMpvNoticed) {
  const std::string flatpak = Home() + "/.var/app/io.mpv.Mpv/config/mpv";
  const struct {
    const char* name;
    Lines folders;  // made in the home folder first
    std::string used;
    std::string line;
  } cases[] = {
      {"the usual folder", {}, Home() + "/.config/mpv",
       "mpv's config folder: " + Home() +
           "/.config/mpv (~/.config/mpv; an mpv started with --config-dir=DIR uses DIR instead)"},
      {"only the old ~/.mpv", {".mpv"}, Home() + "/.mpv",
       "mpv's config folder: " + Home() +
           "/.mpv (~/.mpv, mpv's old folder, as there is no ~/.config/mpv; an mpv started with --config-dir=DIR "
           "uses DIR instead)"},
      {"the old and the new", {".mpv", ".config/mpv"}, Home() + "/.config/mpv",
       "mpv's config folder: " + Home() +
           "/.config/mpv (~/.config/mpv; an mpv started with --config-dir=DIR uses DIR instead)"},
      {"a Flatpak mpv beside", {".var/app/io.mpv.Mpv/config/mpv"}, Home() + "/.config/mpv",
       "mpv's config folder: " + Home() +
           "/.config/mpv (~/.config/mpv; an mpv started with --config-dir=DIR uses DIR instead)"},
  };
  const Lines flatpak_lines = {
      "a Flatpak mpv (io.mpv.Mpv) keeps its own config folder, " + flatpak +
          ": it cannot start mpv-presence, a program installed outside its sandbox, so nothing is set up there",
      "with the Flatpak mpv, run the bridge by hand: start it with "
      "--input-ipc-server=$XDG_RUNTIME_DIR/app/io.mpv.Mpv/mpv.sock (a folder the sandbox shares) and run "
      "mpv-presence $XDG_RUNTIME_DIR/app/io.mpv.Mpv/mpv.sock <your application id>",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Home());
    for (const std::string& f : c.folders) fs::create_directories(Home() + "/" + f);
    const bool has_flatpak = fs::exists(flatpak);
    const Ran on = Invoke({"--enable", kId});
    EXPECT_EQ(on.exit, (Process::Exit{true, 0, 0}));
    ASSERT_FALSE(on.out.empty());
    EXPECT_EQ(on.out[0], c.line);
    EXPECT_TRUE(fs::is_symlink(c.used + "/scripts/mpv-presence.run"));
    EXPECT_EQ(ReadFile(c.used + "/script-opts/mpv-presence.conf"), std::string("client_id=") + kId + "\n");
    EXPECT_EQ(Has(on.out, flatpak_lines[0]) && Has(on.out, flatpak_lines[1]), has_flatpak) << on.out.back();
    if (has_flatpak) {
      EXPECT_TRUE(fs::is_empty(flatpak)) << "nothing written in the sandbox's folder";
    }
    // --check says the same folder, and notes the Flatpak mpv.
    const Ran check = RunProgram(MPV_PRESENCE_BINARY, {"--check"},
                                 {{"HOME", Home()}, {"XDG_CONFIG_HOME", std::nullopt}, {"MPV_HOME", std::nullopt},
                                  {"MPV_PRESENCE_CLIENT_ID", std::nullopt}, {"XDG_RUNTIME_DIR", dir_.File("run")}});
    EXPECT_TRUE(Has(check.out, "   " + c.line));
    EXPECT_EQ(Has(check.out, "   note: " + flatpak_lines[0]), has_flatpak);
    const Ran off = Invoke({"--disable"});
    EXPECT_EQ(off.exit, (Process::Exit{true, 0, 0}));
    EXPECT_TRUE(Has(off.out, c.line));
  }
}

}  // namespace
