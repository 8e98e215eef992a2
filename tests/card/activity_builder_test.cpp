#include "card/activity_builder.h"

#include <errno.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "mpvrpc/client.h"
#include "support/fake_mpv.h"

namespace bridge {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// A player answer that is the query's error, with this text.
struct Fail {
  std::string text;
};
// No answer at all (the player stalled); the client's error has this text.
struct NoAnswer {
  std::string text;
};
using Answer = std::variant<json, Fail, NoAnswer>;
using Answers = std::map<std::string, Answer, std::less<>>;

const Fail kUnavailable{"property unavailable"};

// Answers from a table and records every query as "value:<name>" or
// "text:<name>", in order. A name missing from the table fails the way the
// player fails for a property it does not have.
class FakePlayer : public mpvrpc::Properties {
 public:
  explicit FakePlayer(Answers answers) : answers_(std::move(answers)) {}

  mpvrpc::Reply<mpvrpc::Value> GetProperty(std::string_view name) override {
    queries_.push_back("value:" + std::string(name));
    const Answer& answer = Find(name);
    if (const Fail* fail = std::get_if<Fail>(&answer)) {
      return mpvrpc::Reply<mpvrpc::Value>::Refusal(common::Error::Message(fail->text));
    }
    if (const NoAnswer* none = std::get_if<NoAnswer>(&answer)) {
      return mpvrpc::Reply<mpvrpc::Value>::NoAnswer(common::Error::Message(none->text));
    }
    return mpvrpc::Value::FromJson(json(std::get<json>(answer)));
  }

  mpvrpc::Reply<std::string> GetPropertyString(std::string_view name) override {
    queries_.push_back("text:" + std::string(name));
    const Answer& answer = Find(name);
    if (const Fail* fail = std::get_if<Fail>(&answer)) {
      return mpvrpc::Reply<std::string>::Refusal(common::Error::Message(fail->text));
    }
    if (const NoAnswer* none = std::get_if<NoAnswer>(&answer)) {
      return mpvrpc::Reply<std::string>::NoAnswer(common::Error::Message(none->text));
    }
    const json& value = std::get<json>(answer);
    if (value.is_null()) return std::string();
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
  }

  const std::vector<std::string>& queries() const { return queries_; }

 private:
  const Answer& Find(std::string_view name) const {
    static const Answer kMissing = kUnavailable;
    auto it = answers_.find(name);
    return it == answers_.end() ? kMissing : it->second;
  }

  Answers answers_;
  std::vector<std::string> queries_;
};

using Queries = std::vector<std::string>;

const Queries kHead = {"text:mpv-version", "text:media-title", "value:metadata/by-key/Title",
                       "value:metadata/by-key/Artist", "value:metadata/by-key/Album"};
const Queries kTracks = {"value:aid", "value:vid", "value:time-pos", "value:duration"};
const Queries kPlayState = {"value:paused-for-cache", "value:pause",       "text:loop-file",
                            "text:loop-playlist",     "value:percent-pos", "value:playlist-count"};
const Queries kPlaylistPos = {"value:playlist-pos-1"};
const Queries kRemaining = {"text:playtime-remaining"};

Queries Concat(std::initializer_list<Queries> parts) {
  Queries all;
  for (const Queries& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// An untagged file with an audio track and no video, playing, 83 s into 90
// minutes, alone in its playlist.
Answers BaseAnswers() {
  return {
      {"mpv-version", "mpv 0.35.1"},
      {"media-title", "song.wav"},
      {"aid", 1},
      {"vid", false},
      {"time-pos", 83.4},
      {"duration", 5400.0},
      {"paused-for-cache", false},
      {"pause", false},
      {"loop-file", "no"},
      {"loop-playlist", "no"},
      {"percent-pos", 42.7},
      {"playlist-count", 1},
      {"playtime-remaining", "12.500000"},
  };
}

struct Want {
  std::string state = "A: 00:01:23/01:30:00";
  std::string details = "song.wav";
  std::string large_text = "mpv 0.35.1";
  std::string small_key = "play";
  std::string small_text = "Playing (42%)";
  // End relative to the pinned now; nullopt: no timestamps at all.
  std::optional<nanoseconds> end_after_now = milliseconds(12'500);
  std::optional<std::string> error;
  Queries queries = Concat({kHead, kTracks, kPlayState, kRemaining});
  // The cycle ended early: the activity is empty, whatever the fields above
  // say.
  bool ended = false;
};

struct Case {
  const char* name;
  Answers overrides;  // laid over BaseAnswers()
  Want want;
};

Want With(void (*edit)(Want&)) {
  Want want;
  edit(want);
  return want;
}

bool IsEmpty(const discordrpc::Activity& a) {
  return a.State.empty() && a.Details.empty() && a.LargeImageKey.empty() &&
         a.LargeImageText.empty() && a.SmallImageKey.empty() && a.SmallImageText.empty() &&
         !a.Party && !a.Secrets && !a.Timestamps;
}

const system_clock::time_point kNow = system_clock::time_point(seconds(1'700'000'000));

void Check(const Case& c) {
  Answers answers = BaseAnswers();
  for (const auto& [name, answer] : c.overrides) answers.insert_or_assign(name, answer);
  FakePlayer player(answers);
  int clock_reads = 0;
  ActivityResult result = getActivity(player, [&] {
    ++clock_reads;
    return kNow;
  });
  const discordrpc::Activity& a = result.activity;
  SCOPED_TRACE(c.name);
  ASSERT_EQ(result.error.has_value(), c.want.error.has_value());
  if (c.want.error) {
    EXPECT_EQ(result.error->text(), *c.want.error);
  }
  EXPECT_EQ(player.queries(), c.want.queries);
  if (c.want.ended) {
    EXPECT_TRUE(IsEmpty(a));
    EXPECT_EQ(clock_reads, 0);
    return;
  }
  EXPECT_EQ(a.State, c.want.state);
  EXPECT_EQ(a.Details, c.want.details);
  EXPECT_EQ(a.LargeImageKey, "mpv");
  EXPECT_EQ(a.LargeImageText, c.want.large_text);
  EXPECT_EQ(a.SmallImageKey, c.want.small_key);
  EXPECT_EQ(a.SmallImageText, c.want.small_text);
  EXPECT_EQ(a.Party, nullptr);
  EXPECT_EQ(a.Secrets, nullptr);
  if (c.want.end_after_now) {
    ASSERT_NE(a.Timestamps, nullptr);
    EXPECT_EQ(a.Timestamps->Start, std::nullopt);
    EXPECT_EQ(a.Timestamps->End, kNow + *c.want.end_after_now);
    EXPECT_EQ(clock_reads, 1);
  } else {
    EXPECT_EQ(a.Timestamps, nullptr);
  }
}

TEST(ActivityBuilderTest, TagsAndTracks) {
  const Case cases[] = {
      {"untagged audio file", {}, Want{}},
      {"title, artist and album tags",
       {{"metadata/by-key/Title", "Song"},
        {"metadata/by-key/Artist", "Artist"},
        {"metadata/by-key/Album", "Album"}},
       With([](Want& w) {
         w.details = "Song";
         w.state = " by Artist on Album";
         w.queries = Concat({kHead, kPlayState, kRemaining});
       })},
      {"artist without album",
       {{"metadata/by-key/Artist", "Artist"}},
       With([](Want& w) {
         w.state = " by Artist";
         w.queries = Concat({kHead, kPlayState, kRemaining});
       })},
      {"album without artist",
       {{"metadata/by-key/Album", "Album"}},
       With([](Want& w) {
         w.state = " on Album";
         w.queries = Concat({kHead, kPlayState, kRemaining});
       })},
      {"present but empty artist still counts",
       {{"metadata/by-key/Artist", ""}},
       With([](Want& w) {
         w.state = " by ";
         w.queries = Concat({kHead, kPlayState, kRemaining});
       })},
      {"present but empty title empties the details",
       {{"metadata/by-key/Title", ""}},
       With([](Want& w) { w.details = ""; })},
      {"title tag without a media title",
       {{"media-title", kUnavailable}, {"metadata/by-key/Title", "Song"}},
       With([](Want& w) { w.details = "Song"; })},
      {"non-text tags count as absent",
       {{"metadata/by-key/Title", 5}, {"metadata/by-key/Artist", json::array({"A"})},
        {"metadata/by-key/Album", nullptr}},
       Want{}},
      {"audio and video tracks",
       {{"vid", 1}},
       With([](Want& w) { w.state = "AV: 00:01:23/01:30:00"; })},
      {"false for aid like the text no",
       {{"aid", false}, {"vid", 1}},
       With([](Want& w) { w.state = "V: 00:01:23/01:30:00"; })},
      {"the text no for aid",
       {{"aid", "no"}, {"vid", 2}},
       With([](Want& w) { w.state = "V: 00:01:23/01:30:00"; })},
      {"no tracks and no duration leave the state empty",
       {{"aid", "no"}, {"vid", "no"}, {"duration", kUnavailable}},
       With([](Want& w) { w.state = ""; })},
      {"no tracks with a clock",
       {{"aid", false}, {"vid", false}},
       With([](Want& w) { w.state = ": 00:01:23/01:30:00"; })},
      {"true, other texts and absent tracks append the letter",
       {{"aid", true}, {"vid", "auto"}, {"time-pos", kUnavailable}},
       With([](Want& w) { w.state = "AV"; })},
      {"absent track ids append the letter",
       {{"aid", nullptr}, {"vid", kUnavailable}},
       With([](Want& w) { w.state = "AV: 00:01:23/01:30:00"; })},
      {"a non-number position counts as absent",
       {{"time-pos", "83"}},
       With([](Want& w) { w.state = "A"; })},
      {"a negative position shows as the start; hours count on past a day",
       {{"time-pos", -5.0}, {"duration", 90000.0}},
       With([](Want& w) { w.state = "A: 00:00:00/25:00:00"; })},
      {"a ten-day recording", {{"time-pos", 864001.0}, {"duration", 864060.0}},
       With([](Want& w) { w.state = "A: 240:00:01/240:01:00"; })},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ActivityBuilderTest, VersionText) {
  const Case cases[] = {
      {"full version", {{"mpv-version", "mpv 0.35.1+git"}},
       With([](Want& w) { w.large_text = "mpv 0.35.1+git"; })},
      {"the first four bytes are dropped", {{"mpv-version", "xyz 1.2"}},
       With([](Want& w) { w.large_text = "mpv 1.2"; })},
      {"empty version", {{"mpv-version", ""}}, With([](Want& w) { w.large_text = "mpv"; })},
      {"failed version query", {{"mpv-version", kUnavailable}},
       With([](Want& w) { w.large_text = "mpv"; })},
      {"exactly four bytes", {{"mpv-version", "mpv "}},
       With([](Want& w) { w.large_text = "mpv "; })},
      {"shorter than four bytes is shown whole", {{"mpv-version", "0.3"}},
       With([](Want& w) { w.large_text = "mpv 0.3"; })},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ActivityBuilderTest, SmallImage) {
  const Case cases[] = {
      {"paused while buffering shows buffering",
       {{"paused-for-cache", true}, {"pause", true}},
       With([](Want& w) {
         w.small_key = "buffer";
         w.small_text = "Buffering (42%)";
         w.end_after_now = std::nullopt;
         w.queries = Concat({kHead, kTracks, kPlayState});
       })},
      {"buffering while playing still asks for the remaining time",
       {{"paused-for-cache", true}},
       With([](Want& w) {
         w.small_key = "buffer";
         w.small_text = "Buffering (42%)";
       })},
      {"paused",
       {{"pause", true}, {"loop-file", "inf"}},
       With([](Want& w) {
         w.small_key = "pause";
         w.small_text = "Paused (42%)";
         w.end_after_now = std::nullopt;
         w.queries = Concat({kHead, kTracks, kPlayState});
       })},
      {"file loop", {{"loop-file", "inf"}},
       With([](Want& w) {
         w.small_key = "loop";
         w.small_text = "Looping (42%)";
       })},
      {"playlist loop", {{"loop-playlist", "inf"}},
       With([](Want& w) {
         w.small_key = "loop";
         w.small_text = "Looping (42%)";
       })},
      {"failed loop query", {{"loop-playlist", kUnavailable}},
       With([](Want& w) {
         w.small_key = "loop";
         w.small_text = "Looping (42%)";
       })},
      {"non-boolean pause counts as absent: no remaining time",
       {{"pause", "yes"}, {"paused-for-cache", 1}},
       With([](Want& w) {
         w.end_after_now = std::nullopt;
         w.queries = Concat({kHead, kTracks, kPlayState});
       })},
      {"no percentage", {{"percent-pos", kUnavailable}},
       With([](Want& w) { w.small_text = "Playing"; })},
      {"percentage truncates toward zero", {{"percent-pos", -0.9}},
       With([](Want& w) { w.small_text = "Playing (0%)"; })},
      {"huge percentage saturates", {{"percent-pos", 1e300}},
       With([](Want& w) { w.small_text = "Playing (9223372036854775807%)"; })},
      {"entry 3 of 12", {{"playlist-count", 12}, {"playlist-pos-1", 3}, {"percent-pos", 40.2}},
       With([](Want& w) {
         w.small_text = "Playing (40%) [3/12]";
         w.queries = Concat({kHead, kTracks, kPlayState, kPlaylistPos, kRemaining});
       })},
      {"a count that truncates to 1 asks no position", {{"playlist-count", 1.9}},
       Want{}},
      {"a non-number count counts as absent", {{"playlist-count", "12"}}, Want{}},
      {"no position in a playlist of two", {{"playlist-count", 2}, {"playlist-pos-1", nullptr}},
       With([](Want& w) {
         w.queries = Concat({kHead, kTracks, kPlayState, kPlaylistPos, kRemaining});
       })},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ActivityBuilderTest, RemainingTime) {
  const Case cases[] = {
      {"12.5 seconds", {}, Want{}},
      {"at twice the speed the play time left counts, not the file time",
       {{"time-remaining", "57.200000"}, {"playtime-remaining", "28.600000"}},
       With([](Want& w) { w.end_after_now = milliseconds(28'600); })},
      {"negative", {{"playtime-remaining", "-3"}},
       With([](Want& w) { w.end_after_now = seconds(-3); })},
      {"the appended unit completes minutes and seconds", {{"playtime-remaining", "1m30"}},
       With([](Want& w) { w.end_after_now = seconds(90); })},
      {"the appended unit makes milliseconds", {{"playtime-remaining", "5m"}},
       With([](Want& w) { w.end_after_now = milliseconds(5); })},
      {"unreadable text ends now", {{"playtime-remaining", "abc"}},
       With([](Want& w) { w.end_after_now = nanoseconds(0); })},
      {"text with a unit of its own is unreadable", {{"playtime-remaining", "12s"}},
       With([](Want& w) { w.end_after_now = nanoseconds(0); })},
      {"beyond the int64 range ends now", {{"playtime-remaining", "9223372037"}},
       With([](Want& w) { w.end_after_now = nanoseconds(0); })},
      {"empty text leaves no timestamps", {{"playtime-remaining", ""}},
       With([](Want& w) { w.end_after_now = std::nullopt; })},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ActivityBuilderTest, OnlyTheLastQuerysErrorIsReturned) {
  const Case cases[] = {
      {"earlier failures leave no trace",
       {{"mpv-version", Fail{"v"}}, {"media-title", Fail{"t"}}, {"percent-pos", Fail{"p"}}},
       With([](Want& w) {
         w.large_text = "mpv";
         w.details = "";
         w.small_text = "Playing";
       })},
      {"playing: the remaining time is last",
       {{"playtime-remaining", Fail{"no remaining time"}}},
       With([](Want& w) {
         w.end_after_now = std::nullopt;
         w.error = "no remaining time";
       })},
      {"paused: the playlist count is last",
       {{"pause", true}, {"playlist-count", Fail{"no count"}}},
       With([](Want& w) {
         w.small_key = "pause";
         w.small_text = "Paused (42%)";
         w.end_after_now = std::nullopt;
         w.error = "no count";
         w.queries = Concat({kHead, kTracks, kPlayState});
       })},
      {"paused in a playlist: the position is last",
       {{"pause", true}, {"playlist-count", 3}, {"playlist-pos-1", Fail{"no position"}}},
       With([](Want& w) {
         w.small_key = "pause";
         w.small_text = "Paused (42%)";
         w.end_after_now = std::nullopt;
         w.error = "no position";
         w.queries = Concat({kHead, kTracks, kPlayState, kPlaylistPos});
       })},
      {"paused in a playlist: a later success clears an earlier failure",
       {{"pause", true}, {"playlist-count", 3}, {"playlist-pos-1", 2},
        {"percent-pos", Fail{"p"}}},
       With([](Want& w) {
         w.small_key = "pause";
         w.small_text = "Paused [2/3]";
         w.end_after_now = std::nullopt;
         w.queries = Concat({kHead, kTracks, kPlayState, kPlaylistPos});
       })},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ActivityBuilderTest, AQueryWithoutAnAnswerEndsTheCycle) {
  const NoAnswer kStall{"mpv-ipc: no reply to request 7 within 2s"};
  const Want kEnded = With([](Want& w) {
    w.error = "mpv-ipc: no reply to request 7 within 2s";
    w.ended = true;
  });
  auto ended_after = [&](Queries queries) {
    Want want = kEnded;
    want.queries = std::move(queries);
    return want;
  };
  const Case cases[] = {
      {"at the first query", {{"mpv-version", kStall}}, ended_after({"text:mpv-version"})},
      {"in the middle: no later query is made", {{"pause", kStall}},
       ended_after(Concat({kHead, kTracks, {"value:paused-for-cache", "value:pause"}}))},
      {"after the player's own error answers, which did not end it",
       {{"media-title", kUnavailable}, {"aid", Fail{"a"}}, {"percent-pos", kStall}},
       ended_after(Concat({kHead, kTracks,
                           {"value:paused-for-cache", "value:pause", "text:loop-file",
                            "text:loop-playlist", "value:percent-pos"}}))},
      {"at the last query", {{"playtime-remaining", kStall}},
       ended_after(Concat({kHead, kTracks, kPlayState, kRemaining}))},
      {"a tagged file's cycle", {{"metadata/by-key/Artist", "A"}, {"loop-file", kStall}},
       ended_after(Concat({kHead, {"value:paused-for-cache", "value:pause", "text:loop-file"}}))},
  };
  for (const Case& c : cases) Check(c);
}

// Over the real client: a reply line that cannot be decoded leaves its
// query waiting for a reply that never comes, which ends the cycle one
// reply bound later. The reply that comes late is dropped by the next
// cycle, which is right again.
TEST(ActivityBuilderTest, AnUndecodableReplyEndsTheCycleAfterTheReplyBound) {
  const Answers answers = BaseAnswers();
  testing_support::FakeMpv mpv;
  bool garbled = false;  // Used on the fake's thread only.
  mpv.SetHandler([&](const testing_support::FakeMpv::Request& req) -> std::string {
    if (req.command.size() == 2 && req.command[1] == "pause" && !garbled) {
      garbled = true;
      return "{\"data\":false,\"error\":\"success\",\"request_id\":" + std::to_string(req.id) +
             ",}\n";
    }
    if (req.command.size() == 2 && req.command[1] == "mpv-version" && garbled) {
      // Just before the next cycle's first reply: the late one, whole.
      return testing_support::FakeMpv::Reply(11, true) +
             testing_support::FakeMpv::Reply(req.id, "mpv 0.35.1");
    }
    auto it = answers.find(req.command.size() == 2 ? req.command[1] : "");
    if (it == answers.end()) return testing_support::FakeMpv::ErrorReply(req.id, "?");
    return testing_support::FakeMpv::Reply(req.id, std::get<json>(it->second));
  });
  mpvrpc::Client client(milliseconds(300));
  ASSERT_TRUE(client.Open(mpv.path()).ok());

  const auto start = std::chrono::steady_clock::now();
  ActivityResult stalled = getActivity(client, [] { return kNow; });
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
  ASSERT_TRUE(stalled.error.has_value());
  EXPECT_EQ(stalled.error->text(), "mpv-ipc: no reply to request 11 within 300ms");
  EXPECT_TRUE(IsEmpty(stalled.activity));
  ASSERT_EQ(mpv.requests().size(), 11u) << "a query after the one that ended the cycle";
  EXPECT_EQ(mpv.requests().back().command.back(), "pause");

  ActivityResult next = getActivity(client, [] { return kNow; });
  ASSERT_FALSE(next.error.has_value()) << next.error->text();
  EXPECT_EQ(next.activity.LargeImageText, "mpv 0.35.1");
  EXPECT_EQ(next.activity.State, "A: 00:01:23/01:30:00");
  EXPECT_EQ(next.activity.SmallImageKey, "play");
  ASSERT_NE(next.activity.Timestamps, nullptr);
  EXPECT_EQ(next.activity.Timestamps->End, kNow + milliseconds(12'500));
}

// Every query fails with a broken pipe, as when the player has gone.
class GonePlayer : public mpvrpc::Properties {
 public:
  mpvrpc::Reply<mpvrpc::Value> GetProperty(std::string_view) override {
    return mpvrpc::Reply<mpvrpc::Value>::NoAnswer(Broken());
  }
  mpvrpc::Reply<std::string> GetPropertyString(std::string_view) override {
    return mpvrpc::Reply<std::string>::NoAnswer(Broken());
  }
  int calls = 0;

 private:
  common::Error Broken() {
    ++calls;
    return common::Error::Wrap("write", common::Error::System("write unix sock", EPIPE));
  }
};

TEST(ActivityBuilderTest, GonePlayerGivesBrokenPipeAtTheFirstQuery) {
  GonePlayer player;
  ActivityResult result = getActivity(player, [] { return kNow; });
  ASSERT_TRUE(result.error.has_value());
  EXPECT_TRUE(result.error->IsBrokenPipe());
  EXPECT_TRUE(IsEmpty(result.activity));
  EXPECT_EQ(player.calls, 1);
}

TEST(ActivityBuilderTest, EndHoldsAtTheClockLimit) {
  Answers answers = BaseAnswers();
  answers.insert_or_assign("playtime-remaining", "9000000000");  // about 285 years
  FakePlayer player(answers);
  ActivityResult result = getActivity(player, [] { return kNow; });
  ASSERT_NE(result.activity.Timestamps, nullptr);
  EXPECT_EQ(result.activity.Timestamps->End, system_clock::time_point::max());

  answers.insert_or_assign("playtime-remaining", "-9000000000");
  FakePlayer back(answers);
  const auto long_ago = system_clock::time_point(-seconds(1'000'000'000));
  result = getActivity(back, [&] { return long_ago; });
  ASSERT_NE(result.activity.Timestamps, nullptr);
  EXPECT_EQ(result.activity.Timestamps->End, system_clock::time_point::min());
}

TEST(ActivityBuilderTest, ReadsTheClockAfterTheLastQuery) {
  FakePlayer player(BaseAnswers());
  size_t queries_before_clock = 0;
  getActivity(player, [&] {
    queries_before_clock = player.queries().size();
    return kNow;
  });
  EXPECT_EQ(queries_before_clock, player.queries().size());
}

TEST(ActivityBuilderTest, EndFollowsTheWallClock) {
  FakePlayer player(BaseAnswers());
  const system_clock::time_point before = system_clock::now();
  ActivityResult result = getActivity(player);
  const system_clock::time_point after = system_clock::now();
  ASSERT_NE(result.activity.Timestamps, nullptr);
  ASSERT_TRUE(result.activity.Timestamps->End.has_value());
  EXPECT_GE(*result.activity.Timestamps->End, before + milliseconds(12'500));
  EXPECT_LE(*result.activity.Timestamps->End, after + milliseconds(12'500));
}

// An empty "media-title" (no file loaded, or the query failed) means
// nothing plays, whatever else the player says; every query is still made.
TEST(ActivityBuilderTest, NothingPlayingFollowsTheMediaTitle) {
  // What an idle mpv answers.
  const Answers idle = {
      {"mpv-version", "mpv 0.35.1"}, {"media-title", nullptr},  {"aid", "auto"},
      {"vid", "auto"},               {"paused-for-cache", false}, {"pause", false},
      {"loop-file", "no"},           {"loop-playlist", "no"},    {"playtime-remaining", nullptr},
  };
  const Queries all_but_position = Concat({kHead, kTracks, kPlayState, kRemaining});
  const struct {
    const char* name;
    Answers overrides;  // laid over `idle`
    bool nothing_playing;
  } cases[] = {
      {"idle player", {}, true},
      {"title query failed", {{"media-title", Fail{"property unavailable"}}}, true},
      {"empty title with a title tag", {{"media-title", ""}, {"metadata/by-key/Title", "Tag"}}, true},
      {"a file is loaded", {{"media-title", "song.wav"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers = idle;
    for (const auto& [name, answer] : c.overrides) answers.insert_or_assign(name, answer);
    FakePlayer player(answers);
    ActivityResult result = getActivity(player, [] { return kNow; });
    EXPECT_EQ(result.nothing_playing, c.nothing_playing);
    EXPECT_FALSE(result.error.has_value()) << result.error->text();
    EXPECT_EQ(player.queries(), all_but_position);
  }
}

}  // namespace
}  // namespace bridge
