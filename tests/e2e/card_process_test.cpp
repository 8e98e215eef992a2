// The card settings in the built bridge, between a fake mpv and a fake chat
// application: where the settings come from, what goes on the wire, and the
// hide key's script messages.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_chat.h"
#include "support/fake_mpv.h"
#include "support/process.h"
#include "support/tagged_song.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::ActivityOf;
using testing_support::FakeChat;
using testing_support::IsClear;
using testing_support::FakeMpv;
using testing_support::Process;
using testing_support::SetSong;
using Lines = std::vector<std::string>;
using Frames = std::vector<discordrpc::Frame>;

constexpr auto kLong = seconds(10);
// The song's cycle: 13 queries.
constexpr size_t kSongQueries = 13;

const Lines kSongCycle = {
    R"({"command":["get_property_string","mpv-version"],"request_id":N})",
    R"({"command":["get_property_string","media-title"],"request_id":N})",
    R"({"command":["get_property","metadata/by-key/Title"],"request_id":N})",
    R"({"command":["get_property","metadata/by-key/Artist"],"request_id":N})",
    R"({"command":["get_property","metadata/by-key/Album"],"request_id":N})",
    R"({"command":["get_property","paused-for-cache"],"request_id":N})",
    R"({"command":["get_property","pause"],"request_id":N})",
    R"({"command":["get_property_string","loop-file"],"request_id":N})",
    R"({"command":["get_property_string","loop-playlist"],"request_id":N})",
    R"({"command":["get_property","percent-pos"],"request_id":N})",
    R"({"command":["get_property","playlist-count"],"request_id":N})",
    R"({"command":["get_property","playlist-pos-1"],"request_id":N})",
    R"({"command":["get_property_string","playtime-remaining"],"request_id":N})",
};

// `line` with its request id written as N.
std::string WithoutId(const std::string& line) {
  const size_t at = line.rfind(R"("request_id":)");
  if (at == std::string::npos) return line;
  return line.substr(0, at) + R"("request_id":N})";
}

class CardProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSong(mpv_, "Song");
    mpv_.SetProperty("speed", 1.0);
    mpv_.SetProperty("time-pos", 20.0);
    mpv_.SetProperty("path", "/music/Song.flac");
    // Templates come back in brackets, "${x}" as an error; the OSD takes
    // any text.
    mpv_.SetHandler([this](const FakeMpv::Request& req) -> std::string {
      if (req.command.size() == 2 && req.command[0] == "expand-text") {
        if (req.command[1] == "${x}") return FakeMpv::ErrorReply(req.id, "invalid parameter");
        return FakeMpv::Reply(req.id, "[" + req.command[1] + "]");
      }
      if (!req.command.empty() && req.command[0] == "show-text") return FakeMpv::Reply(req.id, nullptr);
      return mpv_.DefaultReply(req);
    });
    std::filesystem::create_directory(config_.File("script-opts"));
  }

  void WriteSettings(const std::string& text) {
    std::ofstream(config_.File("script-opts/mpv-presence.conf")) << text;
  }
  // As an editor saves it: whole, under a new name, renamed into place.
  void ReplaceSettings(const std::string& text) {
    const std::string conf = config_.File("script-opts/mpv-presence.conf");
    std::ofstream(conf + ".new") << text;
    std::filesystem::rename(conf + ".new", conf);
  }

  std::unique_ptr<Process> StartBridge(const Lines& more_args = {}) {
    Lines args = {mpv_.path(), "123"};
    args.insert(args.end(), more_args.begin(), more_args.end());
    auto p = Process::Start(MPV_PRESENCE_BINARY, args,
                            {{"XDG_RUNTIME_DIR", runtime_.path()}, {"MPV_HOME", config_.path()}});
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? std::move(*p) : nullptr;
  }

  std::string ChatSocket() const { return runtime_.File("discord-ipc-0"); }

  // The request lines from `from` on, ids written as N.
  Lines RequestsFrom(size_t from) const {
    Lines out;
    const auto all = mpv_.requests();
    for (size_t i = from; i < all.size(); ++i) out.push_back(WithoutId(all[i].line));
    return out;
  }

  // Stops the bridge through the player and returns its lines.
  Lines Stop(Process& p) {
    mpv_.CloseConnection();
    auto exit = p.WaitForExit(kLong);
    EXPECT_TRUE(exit);
    if (exit) {
      EXPECT_EQ(*exit, (Process::Exit{true, 0, 0}));
    }
    return p.Lines();
  }

  testing_support::TempDir runtime_;
  testing_support::TempDir config_;
  FakeMpv mpv_;
};

// The acceptance of the defaults at the level of the process: a file with
// every key at its default gives the very requests, frames and lines of no
// file at all.
TEST_F(CardProcessTest, AFileWithEveryKeyAtItsDefaultChangesNothing) {
  struct Seen {
    Lines requests;
    std::vector<json> frames;
    Lines lines;
  };
  auto run = [&](const std::string& settings) {
    WriteSettings(settings);
    FakeChat chat(ChatSocket());
    const size_t first = mpv_.requests().size();
    auto p = StartBridge();
    EXPECT_TRUE(p);
    Seen seen;
    if (!p) return seen;
    EXPECT_TRUE(chat.WaitFor(0, [](const Frames& f) { return f.size() >= 3; }, kLong));
    EXPECT_TRUE(mpv_.WaitForRequests(first + 3 * kSongQueries, kLong));
    seen.lines = Stop(*p);
    const auto all = mpv_.requests();
    for (size_t i = first; i < first + 3 * kSongQueries; ++i) {
      // Ids from 1 in each run: the lines are compared whole.
      seen.requests.push_back(all[i].line);
    }
    for (const auto& f : chat.Frames(0)) {
      json frame = {{"opcode", f.opcode}, {"payload", json::parse(f.payload)}};
      // What differs from run to run: the nonce, the process id, the end
      // (a second apart at most).
      if (frame["payload"].contains("nonce")) frame["payload"]["nonce"] = "-";
      if (frame["payload"].contains("args")) frame["payload"]["args"]["pid"] = 0;
      auto& activity = frame["payload"]["args"]["activity"];
      if (activity.is_object() && activity.contains("timestamps")) activity["timestamps"]["end"] = 0;
      seen.frames.push_back(frame);
    }
    seen.frames.resize(3);
    return seen;
  };
  const Seen none = run("client_id=123456789012345678\n");
  const Seen defaults = run(
      "client_id=123456789012345678\nactivity_type=playing\nstatus_display=name\ndetails=\nstate=\n"
      "large_text=\nsmall_text=\nlarge_image=\nsmall_image=\ntimestamps=end\npaused=show\n"
      "hide_paths=\nstart_hidden=no\npace=discord\n");
  EXPECT_EQ(none.requests[0], R"({"command":["get_property_string","mpv-version"],"request_id":1})");
  EXPECT_EQ(defaults.requests, none.requests);
  EXPECT_EQ(defaults.frames, none.frames);
  EXPECT_EQ(defaults.lines, none.lines);
  EXPECT_EQ(none.lines, (Lines{"(mpv-ipc): connected", "(discord-ipc): connected", "(mpv-ipc): disconnected",
                               "(discord-ipc): disconnected"}));
}

TEST_F(CardProcessTest, EverySettingOnAsksAfterTheBuiltInQueriesInItsFixedOrder) {
  WriteSettings(
      "small_image=si\nlarge_image=li\nsmall_text=st\nlarge_text=lt\nstate=s\ndetails=d\n"
      "start_hidden=no\npaused=clear\ntimestamps=both\nhide_paths=/private\n"
      "status_display=state\nactivity_type=auto\n");
  FakeChat chat(ChatSocket());
  auto p = StartBridge();
  ASSERT_TRUE(p);
  ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return f.size() >= 2; }, kLong));
  ASSERT_TRUE(mpv_.WaitForRequests(2 * kSongQueries + 1 + 10 + 1, kLong));
  const Lines lines = Stop(*p);
  // The first cycle checks the path only: a file is shown once the cycle
  // before has seen the same path.
  Lines cycle = kSongCycle;
  cycle.push_back(R"({"command":["get_property","path"],"request_id":N})");
  cycle.insert(cycle.end(), kSongCycle.begin(), kSongCycle.end());
  for (const char* extra : {
           R"({"command":["get_property","path"],"request_id":N})",
           R"({"command":["get_property","time-pos"],"request_id":N})",
           R"({"command":["get_property","speed"],"request_id":N})",
           R"({"command":["get_property","current-tracks/video/image"],"request_id":N})",
           R"({"command":["expand-text","d"],"request_id":N})",
           R"({"command":["expand-text","s"],"request_id":N})",
           R"({"command":["expand-text","lt"],"request_id":N})",
           R"({"command":["expand-text","st"],"request_id":N})",
           R"({"command":["expand-text","li"],"request_id":N})",
           R"({"command":["expand-text","si"],"request_id":N})",
       }) {
    cycle.push_back(extra);
  }
  const Lines requests = RequestsFrom(0);
  ASSERT_GE(requests.size(), cycle.size());
  EXPECT_EQ(Lines(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(cycle.size())), cycle);
  EXPECT_EQ(mpv_.requests()[cycle.size()].id, static_cast<int64_t>(cycle.size()) + 1) << "ids run on";

  const json a = ActivityOf(chat.Frames(0)[1]);
  const int64_t now = std::chrono::duration_cast<seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(a["details"], "[d]");
  EXPECT_EQ(a["state"], "[s]");
  EXPECT_EQ(a["assets"], json({{"large_image", "[li]"}, {"large_text", "[lt]"}, {"small_image", "[si]"},
                               {"small_text", "[st]"}}));
  EXPECT_EQ(a["type"], 2) << "tagged: Listening";
  EXPECT_EQ(a["status_display_type"], 1);
  EXPECT_NEAR(a["timestamps"]["start"].get<double>(), static_cast<double>(now - 20), 5.0);
  EXPECT_NEAR(a["timestamps"]["end"].get<double>(), static_cast<double>(now + 100), 5.0);
  // The raw JSON: the new members last.
  const std::string raw = chat.Frames(0)[1].payload;
  EXPECT_NE(raw.find(R"(},"type":2,"status_display_type":1}})"), std::string::npos) << raw;
  EXPECT_EQ(lines, (Lines{"hide_paths: \"/private\" does not exist; kept, for it may be a drive not mounted yet",
                          "(mpv-ipc): connected", "(discord-ipc): connected", "(mpv-ipc): disconnected",
                          "(discord-ipc): disconnected"}));
}

TEST_F(CardProcessTest, BadSettingsAreOneLineEachAndTheRestStartsAsUsual) {
  WriteSettings(
      "client_id=123456789012345678\n"
      "activity_type=listening\n"
      "colour=blue\n"
      "timestamps=later\n"
      "details\n"
      "state=${x}\n");
  FakeChat chat(ChatSocket());
  // Arguments the bridge ignores today stay ignored, without a word;
  // known keys with a bad value are one line each and keep their value.
  // A frame each cycle (pace=every_cycle): the three frames waited for are
  // three cycles of the failing template.
  auto p = StartBridge({"--later-option=/nonexistent/x", "extra", "--frobnicate", "--activity-type=loud",
                        "--status-display=details", "--paused", "--pace=every_cycle"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return f.size() >= 4; }, kLong));
  Lines lines = Stop(*p);
  // Once, though the template fails every cycle; where it falls beside
  // "(discord-ipc): connected" depends on which comes first.
  const std::string failed =
      "state: mpv could not expand the template (invalid parameter); the usual text is shown";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), failed), 1);
  lines.erase(std::remove(lines.begin(), lines.end(), failed), lines.end());
  const std::string conf = config_.File("script-opts/mpv-presence.conf");
  EXPECT_EQ(lines, (Lines{
                       conf + ":3: unknown key \"colour\"; line left out",
                       conf + ":4: timestamps: \"later\" is not one of end, elapsed, both, none; line left out",
                       conf + ":5: details: no \"=\" and value; line left out",
                       "--activity-type=loud: \"loud\" is not one of playing, listening, watching, auto; ignored",
                       "--paused: needs a value, as in --paused=show; ignored",
                       "(mpv-ipc): connected",
                       "(discord-ipc): connected",
                       "(mpv-ipc): disconnected",
                       "(discord-ipc): disconnected",
                   }));
  EXPECT_EQ(p->Output(Process::Stream::kStderr), "");
  const json a = ActivityOf(chat.Frames(0)[1]);
  EXPECT_EQ(a["type"], 2);
  EXPECT_EQ(a["status_display_type"], 2);
  EXPECT_EQ(a["state"], testing_support::kSongState);
  EXPECT_TRUE(a["timestamps"].contains("end"));
}

TEST_F(CardProcessTest, TheHideKeysScriptMessagesHideAndShowTheCardWithTheirOsdText) {
  FakeChat chat(ChatSocket());
  auto p = StartBridge();
  ASSERT_TRUE(p);
  ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return f.size() >= 2; }, kLong));
  const auto hide = [&](const char* what) {
    const std::string event =
        std::string(R"({"event":"client-message","args":["mpv-presence",")") + what + "\"]}\n";
    EXPECT_TRUE(mpv_.Send(event).ok());
  };
  // Other events and other scripts' messages change nothing.
  ASSERT_TRUE(mpv_.Send(R"({"event":"client-message","args":["other","hide"]})" "\n"
                        R"({"event":"pause"})" "\n")
                  .ok());
  const size_t from = mpv_.requests().size();
  hide("toggle");
  ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return IsClear(f.back()); }, kLong));
  ASSERT_TRUE(mpv_.WaitForRequests(mpv_.requests().size() + 3 * kSongQueries, kLong));
  // One clear, then nothing while hidden; the cycles go on.
  Frames frames = chat.Frames(0);
  size_t clears = 0;
  size_t first_clear = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (IsClear(frames[i]) && clears++ == 0) first_clear = i;
  }
  EXPECT_EQ(clears, 1u);
  EXPECT_EQ(first_clear, frames.size() - 1);
  const Lines after = RequestsFrom(from);
  Lines shows;
  for (const std::string& line : after) {
    if (line.find("show-text") != std::string::npos) shows.push_back(line);
  }
  EXPECT_EQ(shows, Lines{R"({"command":["show-text","Presence: hidden","2000"],"request_id":N})"});

  const size_t shown_from = mpv_.requests().size();
  hide("show");
  ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return ActivityOf(f.back()).is_object(); }, kLong));
  bool confirmed = false;
  for (const std::string& line : RequestsFrom(shown_from)) {
    confirmed |= line == R"({"command":["show-text","Presence: shown","2000"],"request_id":N})";
  }
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(ActivityOf(chat.Frames(0).back())["details"], "Song");
  EXPECT_EQ(Stop(*p), (Lines{"(mpv-ipc): connected", "(discord-ipc): connected", "(mpv-ipc): disconnected",
                             "(discord-ipc): disconnected"}));
}

// The hide key's message is never lost among other scripts' messages,
// whatever their number: here 1,000 that come right after it.
TEST_F(CardProcessTest, TheHideMessageAmongAThousandOthersIsActedOn) {
  FakeChat chat(ChatSocket());
  auto p = StartBridge();
  ASSERT_TRUE(p);
  ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return f.size() >= 2; }, kLong));
  auto burst = [](const std::string& ours) {
    std::string lines = R"({"event":"client-message","args":)" + ours + "}\n";
    for (int i = 0; i < 1000; ++i) {
      lines += R"({"event":"client-message","args":["other-script","tick",")" + std::to_string(i) + "\"]}\n";
    }
    return lines;
  };
  ASSERT_TRUE(mpv_.Send(burst(R"(["mpv-presence","hide"])")).ok());
  ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return IsClear(f.back()); }, kLong)) << "hidden";
  // The directed form (script-message-to mpv_presence toggle) the same way.
  ASSERT_TRUE(mpv_.Send(burst(R"(["toggle"])")).ok());
  ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return ActivityOf(f.back()).is_object(); }, kLong)) << "shown";
  EXPECT_EQ(Stop(*p), (Lines{"(mpv-ipc): connected", "(discord-ipc): connected", "(mpv-ipc): disconnected",
                             "(discord-ipc): disconnected"}));
}

// A settings file that cannot be read any more while the bridge runs may
// have been given a private folder: nothing is shown (one clear) until it
// can be read again.
TEST_F(CardProcessTest, ASettingsFileThatTurnsUnreadableShowsNothingUntilItCanBeRead) {
  WriteSettings("hide_paths=/private\n");
  FakeChat chat(ChatSocket());
  auto p = StartBridge();
  ASSERT_TRUE(p);
  ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return f.size() >= 2 && ActivityOf(f.back()).is_object(); }, kLong));
  const std::string conf = config_.File("script-opts/mpv-presence.conf");
  ReplaceSettings("# " + std::string(1100 * 1024, 'x') + "\nhide_paths=/private:/music\n");
  ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return IsClear(f.back()); }, kLong));
  const std::string line =
      "cannot read the settings file: " + conf + ": larger than 1 MiB; nothing is shown until it can be read";
  ASSERT_TRUE(p->WaitForLine(line, kLong)) << p->Output();
  // Nothing more while it stays so.
  const size_t frames = chat.Frames(0).size();
  ASSERT_TRUE(mpv_.WaitForRequests(mpv_.requests().size() + 3 * kSongQueries, kLong));
  EXPECT_EQ(chat.Frames(0).size(), frames);
  ReplaceSettings("hide_paths=/private\ndetails=Again\n");
  ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return ActivityOf(f.back()).is_object(); }, kLong));
  EXPECT_EQ(ActivityOf(chat.Frames(0).back())["details"], "[Again]");
  const std::string absent = "hide_paths: \"/private\" does not exist; kept, for it may be a drive not mounted yet";
  EXPECT_EQ(Stop(*p), (Lines{absent, "(mpv-ipc): connected", "(discord-ipc): connected", line, absent,
                             "(mpv-ipc): disconnected", "(discord-ipc): disconnected"}));
}

// paused=clear and a private folder: one clear when it begins, nothing
// more until it ends; the private file's title is never sent.
TEST_F(CardProcessTest, PausedClearAndAPrivateFolderClearOnce) {
  WriteSettings("paused=clear\nhide_paths=/private:~/x\n");
  FakeChat chat(ChatSocket());
  auto p = StartBridge();
  ASSERT_TRUE(p);
  ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return f.size() >= 2; }, kLong));
  const auto clears_after_wait = [&] {
    ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return IsClear(f.back()); }, kLong));
    ASSERT_TRUE(mpv_.WaitForRequests(mpv_.requests().size() + 3 * kSongQueries, kLong));
  };
  mpv_.SetProperty("pause", true);
  clears_after_wait();
  mpv_.SetProperty("pause", false);
  ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return ActivityOf(f.back()).is_object(); }, kLong));
  // The path changes first going in, last going out, as the fake's two
  // changes are not made at once.
  mpv_.SetProperty("path", "/private/films/../Private song.flac");
  SetSong(mpv_, "Private song");
  clears_after_wait();
  SetSong(mpv_, "Public song");
  mpv_.SetProperty("path", "/privateer/Song.flac");
  ASSERT_TRUE(chat.WaitFor(
      0, [](const Frames& f) { return testing_support::DetailsOf(f.back()) == "Public song"; }, kLong));
  (void)Stop(*p);

  // activity ... clear, activity ... clear, activity ...: each clear once.
  std::string shape;
  for (const auto& f : chat.Frames(0)) {
    if (IsClear(f)) shape += "c";
    else if (ActivityOf(f).is_object()) shape += (shape.empty() || shape.back() != 'a') ? "a" : "";
    EXPECT_NE(testing_support::DetailsOf(f), "Private song") << f.payload;
  }
  EXPECT_EQ(shape, "acaca");
}

// Started by hand, a settings file that is there but cannot be read starts
// nothing either: one line, status 1, mpv not even asked.
TEST_F(CardProcessTest, ASettingsFileThatCannotBeReadStartsNothing) {
  const std::string conf = config_.File("script-opts/mpv-presence.conf");
  for (const char* kind : {"fifo", "dangling link"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(conf);
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(config_.File("not-mounted/mpv-presence.conf"), conf);
    }
    auto p = StartBridge({"--hide-paths=/private"});
    ASSERT_TRUE(p);
    auto exit = p->WaitForExit(kLong);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (Process::Exit{true, 1, 0}));
    const std::string why = std::string(kind) == "fifo" ? "not a regular file" : "a link that leads nowhere";
    EXPECT_EQ(p->Lines(), Lines{"cannot read the settings file: " + conf + ": " + why});
  }
  EXPECT_EQ(mpv_.connections(), 0);
}

// A public file, a private one and the public one again, all between two
// of the bridge's queries: every path the bridge asks is the public file's,
// but the title and tags it asked in between are the private file's. mpv
// tells each change by its events, written after the first reply that
// shows it, or, while it closes the old file, only some milliseconds (and
// replies) later: here with the next cycle's first reply. No frame holds
// the private file's card; the public file is shown again afterwards.
TEST_F(CardProcessTest, AFileChangeAndBackBetweenTwoQueriesIsNeverSent) {
  WriteSettings("hide_paths=/private\n");
  const std::map<std::string, json> secret = testing_support::SongProperties("Secret");
  std::mutex mu;
  struct Plan {
    std::string to_private;  // the query that first shows the private file
    std::string back;        // the query that shows the public one again
    bool late = false;       // events with the next cycle's first reply
  };
  std::optional<Plan> plan;
  bool on_private = false;
  bool done = false;
  std::string late_events;
  const std::string change = std::string(R"({"event":"end-file","reason":"stop","playlist_entry_id":1})") +
                             "\n" + R"({"event":"start-file","playlist_entry_id":2})" + "\n";
  mpv_.SetHandler([&](const FakeMpv::Request& req) -> std::string {
    std::lock_guard<std::mutex> lock(mu);
    const std::string name = req.command.size() == 2 ? req.command[1] : "";
    std::string events;
    if (name == "mpv-version") events = std::exchange(late_events, std::string());
    if (plan && !on_private && !done && name == plan->to_private) {
      on_private = true;
      (plan->late ? late_events : events) += change;
    } else if (plan && on_private && name == plan->back) {
      on_private = false;
      done = true;
      (plan->late ? late_events : events) += change;
    }
    if (on_private && name != "path") {
      if (const auto it = secret.find(name); it != secret.end()) return FakeMpv::Reply(req.id, it->second) + events;
    }
    return mpv_.DefaultReply(req) + events;
  });
  FakeChat chat(ChatSocket());
  auto p = StartBridge();
  ASSERT_TRUE(p);
  ASSERT_TRUE(chat.WaitFor(0, [](const Frames& f) { return f.size() >= 2; }, kLong));
  const Plan plans[] = {
      {"media-title", "playtime-remaining", false},
      // The change back seen by the path query alone.
      {"metadata/by-key/Title", "path", false},
      {"media-title", "playtime-remaining", true},
  };
  int round = 0;
  for (const Plan& next : plans) {
    SCOPED_TRACE(next.to_private + " to " + next.back + (next.late ? ", told late" : ""));
    {
      std::lock_guard<std::mutex> lock(mu);
      plan = next;
      done = false;
    }
    ASSERT_TRUE(mpv_.WaitForRequests(mpv_.requests().size() + 2 * (kSongQueries + 1), kLong));
    {
      std::lock_guard<std::mutex> lock(mu);
      ASSERT_TRUE(done);
      plan.reset();
    }
    // The public file, changed, is shown again.
    const std::string title = "Song " + std::to_string(++round);
    SetSong(mpv_, title);
    ASSERT_TRUE(chat.WaitFor(
        0, [&](const Frames& f) { return testing_support::DetailsOf(f.back()) == title; }, kLong));
  }
  (void)Stop(*p);
  for (const discordrpc::Frame& f : chat.Frames(0)) {
    EXPECT_EQ(f.payload.find("Secret"), std::string::npos) << f.payload;
  }
}

TEST_F(CardProcessTest, HelpListsTheSettingsAndTheHideKey) {
  auto p = Process::Start(MPV_PRESENCE_BINARY, {"--help"});
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE((*p)->WaitForExit(kLong));
  const std::string out = (*p)->Output();
  size_t at = out.find("Settings, from the KEY=VALUE lines of script-opts/mpv-presence.conf");
  EXPECT_NE(at, std::string::npos) << out;
  for (const char* text : {"  activity_type=playing, listening, watching, auto\n", "  status_display=", "  details=",
                           "  state=", "  large_text=", "  small_text=", "  large_image=", "  small_image=",
                           "  timestamps=end, elapsed, both, none\n", "  paused=show, clear\n", "  hide_paths=",
                           "  start_hidden=no, yes\n", "Ctrl+p script-message mpv-presence toggle\n"}) {
    at = out.find(text, at);
    EXPECT_NE(at, std::string::npos) << text << " in\n" << out;
    if (at == std::string::npos) break;
  }
}

}  // namespace
