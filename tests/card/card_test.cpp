/*
 * Runs the card against a scripted player and checks both what it decides to show and exactly
 * which requests it sends, in order. A typical test fills the player's answer tables, builds a
 * Card from settings text and runs cycles, in which getActivity queries the player first and
 * Card::Compose then adjusts or withholds the result. With hide_paths the card carries state from
 * one cycle to the next, so the same Card and player must be kept: a file is first checked, then
 * composed and held, then sent. A result with an activity is sent, one marked skip is held back,
 * and one with neither activity, skip nor error clears the card.
 */
#include "card/card.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "card/activity_builder.h"
#include "card/card_settings.h"
#include "common/json_writer.h"
#include "common/script_opts.h"
#include "discordrpc/utils.h"
#include "mpvrpc/client.h"
#include "support/temp_dir.h"

namespace bridge {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using std::chrono::system_clock;
using Lines = std::vector<std::string>;

// The player's error answer, with this text.
struct Fail {
  std::string text;
};
// No answer at all.
struct Silent {};
using Answer = std::variant<json, Fail, Silent>;

// A player answering from tables, recording every request in order as
// "value:<name>", "text:<name>", "expand:<template>" or "show:<text> <ms>".
class ScriptedPlayer : public mpvrpc::Commands {
 public:
  // The transparent comparator lets find take a string_view without building a string. An
  // expansion is keyed by the whole template text as it was sent, so a template that is asked
  // again with the failure mark needs a second entry under the marked text. Tests change entries
  // between cycles to act out a file change.
  std::map<std::string, Answer, std::less<>> properties;
  std::map<std::string, Answer, std::less<>> expansions;
  // Grows for as long as the player lives unless a test clears it, so the requests of one cycle
  // have to be cut out by position, as RunCycle does.
  Lines requests;

  mpvrpc::Reply<mpvrpc::Value> GetProperty(std::string_view name) override {
    requests.push_back("value:" + std::string(name));
    return answer<mpvrpc::Value>(properties, name, [](const json& v) { return mpvrpc::Value::FromJson(json(v)); });
  }
  mpvrpc::Reply<std::string> GetPropertyString(std::string_view name) override {
    requests.push_back("text:" + std::string(name));
    // The text form of a property: a JSON string comes without its quotes, null becomes empty
    // text, and other values take their JSON spelling, so 1.5 reads "1.5" and true reads "true".
    return answer<std::string>(properties, name, [](const json& v) {
      return v.is_string() ? v.get<std::string>() : v.is_null() ? std::string() : v.dump();
    });
  }
  mpvrpc::Reply<std::string> ExpandText(std::string_view text) override {
    requests.push_back("expand:" + std::string(text));
    // An expansion has to be stored as a JSON string. On another JSON type get throws, which fails
    // the test rather than giving the card an answer.
    return answer<std::string>(expansions, text, [](const json& v) { return v.get<std::string>(); });
  }
  mpvrpc::Reply<mpvrpc::Value> ShowText(std::string_view text, std::chrono::milliseconds ms) override {
    requests.push_back("show:" + std::string(text) + " " + std::to_string(ms.count()));
    // The request is recorded before this branch, so a confirmation sent to a stalled player still
    // shows in the log and a test can count how many were tried.
    if (silent_show) return mpvrpc::Reply<mpvrpc::Value>::NoAnswer(common::Error::Message("stalled"));
    return mpvrpc::Value();
  }
  bool silent_show = false;

 private:
  // Looks the key up and keeps two kinds of failure apart. A missing key and a Fail entry are both
  // refusals, meaning the player answered that it cannot, and the card can carry on without the
  // value. A Silent entry is NoAnswer, which ends the cycle with an error. A misspelt key in a
  // test therefore looks like an unavailable property, not like a stalled player.
  template <typename T, typename Convert>
  mpvrpc::Reply<T> answer(const std::map<std::string, Answer, std::less<>>& table, std::string_view key,
                          Convert convert) {
    const auto it = table.find(key);
    if (it == table.end()) return mpvrpc::Reply<T>::Refusal(common::Error::Message("property unavailable"));
    if (const Fail* f = std::get_if<Fail>(&it->second)) {
      return mpvrpc::Reply<T>::Refusal(common::Error::Message(f->text));
    }
    if (std::holds_alternative<Silent>(it->second)) {
      return mpvrpc::Reply<T>::NoAnswer(common::Error::Message("no reply"));
    }
    return convert(std::get<json>(it->second));
  }
};

// A fixed clock, handed to the builder and the card alike, so that the timestamps in the expected
// JSON are exact constants rather than ranges.
const system_clock::time_point kNow = system_clock::time_point(seconds(1'700'000'000));
system_clock::time_point Now() { return kNow; }

// An untagged film with audio and video, playing, 83.4 s into 90 minutes,
// alone in its playlist, at normal speed, in ~/Videos.
std::map<std::string, Answer, std::less<>> FilmProperties() {
  // The metadata keys are left out on purpose: the player refuses a missing key, which is how the
  // film comes to be untagged. The numbers agree with each other, since 5400 - 83.4 = 5316.6
  // seconds remain. That value is a string because it is read through GetPropertyString. Speed,
  // path and working-directory are asked by the card, not by the builder, and so turn up in a
  // cycle's extra requests.
  return {
      {"mpv-version", "mpv 0.35.1"},
      {"media-title", "film.mkv"},
      {"aid", 1},
      {"vid", 1},
      // Asked only for activity_type=auto: the video track is a real one.
      {"current-tracks/video/image", false},
      {"time-pos", 83.4},
      {"duration", 5400.0},
      {"paused-for-cache", false},
      {"pause", false},
      {"loop-file", "no"},
      {"loop-playlist", "no"},
      {"percent-pos", 1.5},
      {"playlist-count", 1},
      {"playtime-remaining", "5316.600000"},
      {"speed", 1.0},
      {"path", "/home/u/Videos/film.mkv"},
      {"working-directory", "/home/u"},
  };
}

const Lines kBuiltIn = {"text:mpv-version",      "text:media-title",   "value:metadata/by-key/Title",
                        "value:metadata/by-key/Artist", "value:metadata/by-key/Album",
                        "value:aid",             "value:vid",          "value:time-pos",
                        "value:duration",        "value:paused-for-cache", "value:pause",
                        "text:loop-file",        "text:loop-playlist", "value:percent-pos",
                        "value:playlist-count",  "text:playtime-remaining"};

// Starts from default settings and applies the text as if it were a script-opts file. Lines
// reported while applying go to the log when one is given and are dropped otherwise, so a test
// that passes no log will not notice a rejected key.
CardSettings Settings(std::string_view file_text, Lines* log = nullptr) {
  CardSettings s;
  ApplyFileSettings(s, "conf", common::ParseScriptOpts(file_text), [&](std::string_view line) {
    if (log != nullptr) log->emplace_back(line);
  });
  return s;
}

// The activity object as it is written to the chat application.
std::string ActivityJson(const discordrpc::Activity& activity) {
  // Comparing the written text rather than single fields also catches a field that should have
  // been left out, such as a type or status_display_type at its default, and a change in the order
  // of the fields.
  common::JsonWriter w;
  discordrpc::mapActivityMainPayload(activity).Write(w);
  return w.Take();
}

struct Cycle {
  // The card's decision for this cycle: the activity, if one is to be sent, with the skip flag,
  // the error and the identity beside it.
  Card::Shown shown;
  Lines extra;  // The requests after the builder's.
};

// One cycle: the builder, then the card.
Cycle RunCycle(Card& card, ScriptedPlayer& player) {
  // The builder has to run first, because the card works on its result and avoids asking again for
  // what the builder already fetched. A builder error is reported here but does not stop the
  // cycle, so Compose still runs.
  ActivityResult result = getActivity(player, Now);
  EXPECT_FALSE(result.error) << result.error->text();
  // Marks where the builder's requests end. It must be read before Compose adds its own, and since
  // the log also holds earlier cycles, the position is taken afresh each time.
  const size_t built_in = player.requests.size();
  Cycle c{card.Compose(player, std::move(result), Now), {}};
  c.extra.assign(player.requests.begin() + static_cast<std::ptrdiff_t>(built_in), player.requests.end());
  return c;
}

// The raw string needs the delimiter j because the text holds a closing parenthesis followed by a
// quote, in "Playing (1%)", which would end a plain raw string early.
const std::string kAssets =
    R"j("assets":{"large_image":"mpv","large_text":"mpv 0.35.1","small_image":"play","small_text":"Playing (1%)"})j";
// Left open without its closing brace, so that a case can append timestamps, type and
// status_display_type in the order they are written and then close the object itself.
const std::string kFilm = R"({"state":"AV: 00:01:23/01:30:00","details":"film.mkv",)" + kAssets;
// now + 5316.6 s and now - 83.4 s, in whole seconds.
const std::string kEnd = R"("timestamps":{"end":1700005316})";
// The fraction is dropped, not rounded: 1700000000 - 83.4 = 1699999916.6 becomes 1699999916. At
// double speed the 83.4 s of film took 41.7 s of real time, so the start is 1699999958.3, written
// as 1699999958.
const std::string kStart = R"("timestamps":{"start":1699999916})";
const std::string kBoth = R"("timestamps":{"start":1699999916,"end":1700005316})";
// What mpv gives for a property it cannot expand in a template that names
// it with the bridge's fallback.
const std::string kMark = "\x01mpv-presence: failed\x01";

// Pins the output and the request list for each choice together, so a setting can neither change
// the JSON unnoticed nor cost a query it does not need. The auto rows show the rule for the type:
// no video track but audio gives 2 without a question, neither track gives no type, and otherwise
// the card asks whether the video track is an image, giving 3 for a real one and 2 for a cover or
// a refusal.
TEST(CardTest, EachChoiceGivesItsExactActivityAndOnlyItsRequestsAfterTheBuiltInOnes) {
  const struct {
    const char* name;
    // Settings in the form of the file, one key=value per line. The row with all settings on lists
    // them in a mixed order, because the order of the requests must follow the card and not the
    // file.
    std::string settings;
    // Laid over FilmProperties, replacing the entries of the same name. An artist or album tag
    // changes what the builder asks: it then no longer asks for time-pos or the tracks, so the
    // card has to ask for what it needs itself.
    std::map<std::string, Answer, std::less<>> overrides;
    // In the long-text row 300 letters are cut to 127 plus an ellipsis, 128 characters in all. The
    // ellipsis takes three bytes in UTF-8, so the limit shown here counts characters, whereas the
    // image rows count bytes: 256 is taken and 257 is not.
    std::string json;
    // The order is fixed: the path check, speed, the image question, then the templates for
    // details, state, large_text, small_text, large_image and small_image, and last the path again
    // when folders are hidden. A template is asked a second time, with the failure mark, when its
    // first result holds text that mpv also uses for a failure.
    Lines extra;
  } cases[] = {
      {"no settings", "", {}, kFilm + "," + kEnd + "}", {}},
      {"every key at its default",
       "activity_type=playing\nstatus_display=name\ntimestamps=end\npaused=show\nhide_paths=\n"
       "start_hidden=no\ndetails=\nsmall_image=\n",
       {}, kFilm + "," + kEnd + "}", {}},
      {"listening", "activity_type=listening", {}, kFilm + "," + kEnd + R"(,"type":2})", {}},
      {"watching", "activity_type=watching", {}, kFilm + "," + kEnd + R"(,"type":3})", {}},
      {"auto, a video track", "activity_type=auto", {}, kFilm + "," + kEnd + R"(,"type":3})",
       {"value:current-tracks/video/image"}},
      {"auto, an untagged song whose cover mpv shows as a video track: Listening", "activity_type=auto",
       {{"current-tracks/video/image", true}}, kFilm + "," + kEnd + R"(,"type":2})",
       {"value:current-tracks/video/image"}},
      {"auto, audio only",
       "activity_type=auto",
       {{"vid", "no"}},
       R"({"state":"A: 00:01:23/01:30:00","details":"film.mkv",)" + kAssets + "," + kEnd + R"(,"type":2})",
       {}},
      {"auto, no track", "activity_type=auto", {{"vid", false}, {"aid", "no"}},
       R"({"state":": 00:01:23/01:30:00","details":"film.mkv",)" + kAssets + "," + kEnd + "}", {}},
      {"auto, a title tag and a video track", "activity_type=auto", {{"metadata/by-key/Title", "Film"}},
       R"({"state":"AV: 00:01:23/01:30:00","details":"Film",)" + kAssets + "," + kEnd + R"(,"type":3})",
       {"value:current-tracks/video/image"}},
      {"auto, a video with an artist tag (tracks not asked by the builder): Watching", "activity_type=auto",
       {{"metadata/by-key/Artist", "Band"}},
       R"({"state":" by Band","details":"film.mkv",)" + kAssets + "," + kEnd + R"(,"type":3})",
       {"value:current-tracks/video/image"}},
      {"auto, a tagged song with its cover", "activity_type=auto",
       {{"metadata/by-key/Artist", "Band"}, {"current-tracks/video/image", true}},
       R"({"state":" by Band","details":"film.mkv",)" + kAssets + "," + kEnd + R"(,"type":2})",
       {"value:current-tracks/video/image"}},
      {"auto, a tagged song with no video track", "activity_type=auto",
       {{"metadata/by-key/Artist", "Band"}, {"current-tracks/video/image", Fail{"property unavailable"}}},
       R"({"state":" by Band","details":"film.mkv",)" + kAssets + "," + kEnd + R"(,"type":2})",
       {"value:current-tracks/video/image"}},
      {"status_display=details", "status_display=details", {},
       kFilm + "," + kEnd + R"(,"status_display_type":2})", {}},
      {"status_display=state", "status_display=state", {}, kFilm + "," + kEnd + R"(,"status_display_type":1})",
       {}},
      {"listening with the details in the member list", "activity_type=listening\nstatus_display=details", {},
       kFilm + "," + kEnd + R"(,"type":2,"status_display_type":2})", {}},
      {"elapsed: time-pos already asked", "timestamps=elapsed", {}, kFilm + "," + kStart + "}",
       {"value:speed"}},
      {"elapsed at twice the speed", "timestamps=elapsed", {{"speed", 2.0}},
       kFilm + R"(,"timestamps":{"start":1699999958}})", {"value:speed"}},
      {"elapsed for a tagged file asks time-pos",
       "timestamps=elapsed",
       {{"metadata/by-key/Album", "LP"}},
       R"({"state":" on LP","details":"film.mkv",)" + kAssets + "," + kStart + "}",
       {"value:time-pos", "value:speed"}},
      {"elapsed while paused: none, nothing asked",
       "timestamps=elapsed",
       {{"pause", true}},
       R"j({"state":"AV: 00:01:23/01:30:00","details":"film.mkv","assets":{"large_image":"mpv","large_text":"mpv 0.35.1","small_image":"pause","small_text":"Paused (1%)"}})j",
       {}},
      {"elapsed without a speed: no start", "timestamps=elapsed", {{"speed", Fail{"property unavailable"}}},
       kFilm + "}", {"value:speed"}},
      {"both", "timestamps=both", {}, kFilm + "," + kBoth + "}", {"value:speed"}},
      {"none", "timestamps=none", {}, kFilm + "}", {}},
      {"templates replace the fields in their order",
       "small_image=${?pause==no:playing}\nlarge_image=${=vid}\nsmall_text=${percent-pos}%\n"
       "large_text=${mpv-version}\nstate=${?metadata/by-key/Artist:x}\ndetails=${media-title}\n",
       {},
       R"j({"state":"AV: 00:01:23/01:30:00","details":"The Film","assets":{"large_image":"1","large_text":"mpv 0.35.1 (git)","small_image":"playing","small_text":"1%"},)j" +
           kEnd + "}",
       {"expand:${media-title}", "expand:${?metadata/by-key/Artist:x}", "expand:${mpv-version}",
        "expand:${percent-pos}%", "expand:${=vid}", "expand:${?pause==no:playing}"}},
      {"a template mpv answers with an error leaves the field",
       "details=${oops", {}, kFilm + "," + kEnd + "}", {"expand:${oops"}},
      {"mpv's mark for a property it cannot expand leaves the field",
       "state=by ${metadata/by-key/Artist}\nsmall_text=${chapter}", {}, kFilm + "," + kEnd + "}",
       {"expand:by ${metadata/by-key/Artist}", "expand:by ${metadata/by-key/Artist:" + kMark + "}",
        "expand:${chapter}", "expand:${chapter:" + kMark + "}"}},
      {"a real title that holds mpv's marks is shown", "details=${metadata/by-key/Title}\nstate=${=oops}", {},
       R"j({"state":"(unavailable)","details":"Live (error) Tapes",)j" + kAssets + "," + kEnd + "}",
       {"expand:${metadata/by-key/Title}", "expand:${metadata/by-key/Title:" + kMark + "}",
        "expand:${=oops}"}},
      {"a long text is fitted like every text", "state=${long}", {},
       R"({"state":")" + std::string(127, 'x') + "\xE2\x80\xA6" + R"(","details":"film.mkv",)" + kAssets +
           "," + kEnd + "}",
       {"expand:${long}"}},
      {"an image of 256 bytes is taken", "large_image=${=256}", {},
       R"({"state":"AV: 00:01:23/01:30:00","details":"film.mkv","assets":{"large_image":")" +
           std::string(256, 'i') +
           R"j(","large_text":"mpv 0.35.1","small_image":"play","small_text":"Playing (1%)"},)j" + kEnd + "}",
       {"expand:${=256}"}},
      {"an image of 257 bytes is not", "large_image=${=257}", {}, kFilm + "," + kEnd + "}",
       {"expand:${=257}"}},
      {"every setting on, in the fixed order",
       "small_image=${s}\ndetails=${media-title}\nhide_paths=/srv/private\ntimestamps=both\n"
       "activity_type=auto\nstatus_display=details\npaused=clear\nstate=${?metadata/by-key/Artist:x}\n"
       "large_text=${mpv-version}\nsmall_text=${percent-pos}%\nlarge_image=${=vid}\n",
       {},
       R"j({"state":"AV: 00:01:23/01:30:00","details":"The Film","assets":{"large_image":"1","large_text":"mpv 0.35.1 (git)","small_image":"play","small_text":"1%"},)j" +
           kBoth + R"(,"type":3,"status_display_type":2})",
       {"value:path", "value:speed", "value:current-tracks/video/image", "expand:${media-title}", "expand:${?metadata/by-key/Artist:x}",
        "expand:${mpv-version}", "expand:${percent-pos}%", "expand:${=vid}", "expand:${s}",
        "value:path"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPlayer player;
    player.properties = FilmProperties();
    for (const auto& [name, answer] : c.overrides) player.properties[name] = answer;
    // The pairs with and without the mark decide whether "(error)" is real. "by (error)" comes
    // back as "by " plus the mark, so the property failed and the built-in text stays. "Live
    // (error) Tapes" comes back unchanged, so it is the film's real title and is shown.
    player.expansions = {
        {"${media-title}", "The Film"},
        {"${?metadata/by-key/Artist:x}", ""},
        {"${mpv-version}", "mpv 0.35.1 (git)"},
        {"${percent-pos}%", "1%"},
        {"${=vid}", "1"},
        {"${?pause==no:playing}", "playing"},
        {"${s}", ""},
        {"${oops", Fail{"invalid parameter"}},
        {"by ${metadata/by-key/Artist}", "by (error)"},
        {"by ${metadata/by-key/Artist:" + kMark + "}", "by " + kMark},
        {"${chapter}", "(unavailable)"},
        {"${chapter:" + kMark + "}", kMark},
        {"${metadata/by-key/Title}", "Live (error) Tapes"},
        {"${metadata/by-key/Title:" + kMark + "}", "Live (error) Tapes"},
        // A raw value gives no mark: what it gives is its value.
        {"${=oops}", "(unavailable)"},
        {"${long}", std::string(300, 'x')},
        {"${=256}", std::string(256, 'i')},
        {"${=257}", std::string(257, 'i')},
    };
    Lines settings_log;
    Card card(Settings(c.settings, &settings_log), [](std::string_view) {});
    // A rejected or misspelt setting would be reported here. Without this check such a case could
    // pass while testing nothing but the defaults.
    EXPECT_EQ(settings_log, Lines{});
    // The third cycle: with a private-folder check, a file's card is
    // composed from its second cycle on, and sent by the cycle after.
    (void)RunCycle(card, player);
    (void)RunCycle(card, player);
    // Its extra requests are those of this cycle alone, which shows that the card asks again in
    // each cycle instead of reusing the answers of the first two.
    const Cycle cycle = RunCycle(card, player);
    EXPECT_FALSE(cycle.shown.error);
    EXPECT_FALSE(cycle.shown.skip);
    // An assertion rather than an expectation, because the lines below dereference the activity.
    ASSERT_TRUE(cycle.shown.activity);
    EXPECT_EQ(ActivityJson(*cycle.shown.activity), c.json);
    EXPECT_EQ(cycle.extra, c.extra);
    // The identity carries the codes the activity is sent with.
    EXPECT_EQ(cycle.shown.identity.type, cycle.shown.activity->Type);
    EXPECT_EQ(cycle.shown.identity.status_display, cycle.shown.activity->StatusDisplayType);
  }
}

// What the card is about, for the pace: the builder's texts without the
// clock and the percentage, whatever the templates make of the fields.
TEST(CardTest, TheIdentityIsTheBuiltInCardWithoutItsClockPercentageOrTemplates) {
  // The templates below put the clock and the percentage into the card, which change from cycle to
  // cycle. If the identity took them in, the card would look like a new one each time.
  ScriptedPlayer player;
  player.properties = FilmProperties();
  player.properties["playlist-count"] = 12;
  player.properties["playlist-pos-1"] = 3;
  player.expansions = {{"${media-title}", "The Film"}, {"${time-pos}", "83.4"}, {"${percent-pos}%", "1%"}};
  Card card(Settings("details=${media-title}\nstate=${time-pos}\nsmall_text=${percent-pos}%\n"
                     "activity_type=auto\nstatus_display=details"),
            [](std::string_view) {});
  const Cycle cycle = RunCycle(card, player);
  ASSERT_TRUE(cycle.shown.activity);
  EXPECT_EQ(cycle.shown.activity->Details, "The Film");
  // The details are the builder's "film.mkv" although the card shows "The Film", and the state is
  // "AV" without its clock. Position 3 of 12 gives " [3/12]". The 3 after it is the type that auto
  // picks for a real video track, and the 2 is status_display=details.
  EXPECT_EQ(cycle.shown.identity, (CardIdentity{"film.mkv", "AV", "play", " [3/12]", 3, 2, ""}));
}

TEST(CardTest, AFailingTemplateIsLoggedOnceUntilItWorksAgain) {
  ScriptedPlayer player;
  player.properties = FilmProperties();
  // Three ways for a template to fail: an error answer from mpv, an expansion that turns out to
  // hold the failure mark, and a result that is too long for an image, at 300 bytes against 256.
  player.expansions = {{"${a}", Fail{"invalid parameter"}},
                        {"${b}", "by (error)"},
                        {"${b:" + kMark + "}", "by " + kMark},
                        {"${img}", std::string(300, 'u')}};
  Lines log;
  Card card(Settings("details=${a}\nstate=${b}\nsmall_image=${img}"),
            [&](std::string_view l) { log.emplace_back(l); });
  // The message for state quotes the first expansion, "by (error)", and not the marked one, so the
  // user reads what mpv really gave.
  const Lines once = {
      "details: mpv could not expand the template (invalid parameter); the usual text is shown",
      "state: mpv could not expand the template (it gave \"by (error)\"); the usual text is shown",
      "small_image: the image is 300 bytes long, more than 256; the usual image is shown"};
  // The templates are sent again in each cycle even after failing, since that is how the card
  // notices that one works again. Just the log line is held back.
  for (int i = 0; i < 3; ++i) {
    const Cycle c = RunCycle(card, player);
    ASSERT_TRUE(c.shown.activity);
    EXPECT_EQ(c.shown.activity->Details, "film.mkv");
    EXPECT_EQ(c.shown.activity->State, "AV: 00:01:23/01:30:00");
    EXPECT_EQ(c.shown.activity->SmallImageKey, "play");
    EXPECT_EQ(c.extra, (Lines{"expand:${a}", "expand:${b}", "expand:${b:" + kMark + "}", "expand:${img}"}))
        << "asked every cycle";
  }
  EXPECT_EQ(log, once);
  // Working, then failing again: told again.
  player.expansions["${a}"] = "A";
  player.expansions["${b}"] = "B";
  player.expansions["${img}"] = "key";
  // A success adds no line of its own but re-arms the message for its field, which is why the same
  // three failures are logged a second time below.
  EXPECT_EQ(RunCycle(card, player).shown.activity->Details, "A");
  EXPECT_EQ(log, once);
  player.expansions["${a}"] = Fail{"invalid parameter"};
  player.expansions["${b}"] = "by (error)";
  player.expansions["${img}"] = std::string(300, 'u');
  (void)RunCycle(card, player);
  // Six lines in all: three from the first run of failures, none from its repeats or from the
  // working cycle, and three from the new failures.
  EXPECT_EQ(log, (Lines{once[0], once[1], once[2], once[0], once[1], once[2]}));
}

// mpv's fallback form for each property that would expand to mpv's mark
// when it fails, wherever mpv expands it; nothing else changes.
TEST(CardTest, TheFailureMarkIsTheFallbackOfEachPropertyThatMpvWouldMark) {
  // A plain ${name} gets the mark as its fallback. Conditions, raw values and properties that
  // already have a fallback, even an empty one, are left alone, but the text nested inside them is
  // still searched. Escapes matter: $$ is a literal dollar, so $${x} names no property, $} does
  // not close the block around it, and after $> mpv expands nothing more. A property that is never
  // closed stays as it is.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"${media-title}", "${media-title:" + kMark + "}"},
      {"by ${metadata/by-key/Artist} on ${album}", "by ${metadata/by-key/Artist:" + kMark + "} on ${album:" + kMark + "}"},
      {"${?pause==yes:Paused ${filename}}", "${?pause==yes:Paused ${filename:" + kMark + "}}"},
      {"${!chapter:no ${x} here}", "${!chapter:no ${x:" + kMark + "} here}"},
      {"${title:fallback ${x}}", "${title:fallback ${x:" + kMark + "}}"},
      {"${title:}", "${title:}"},
      {"${=vid}", "${=vid}"},
      {"no property", "no property"},
      {"$$ {x} $} $${x}", "$$ {x} $} $${x}"},
      {"${?a:$}${b}}", "${?a:$}${b:" + kMark + "}}"},
      {"${a}$>${b}", "${a:" + kMark + "}$>${b}"},
      {"${never closed", "${never closed"},
      {"trailing $", "trailing $"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithFailureMark(c.text), c.want) << c.text;
}

TEST(CardTest, ARequestWithoutAnAnswerEndsTheCycle) {
  // Each setting leads to a different unanswered request: a template, the speed and the path. All
  // three are silent in one player, because a setting reaches only its own.
  for (const char* settings : {"details=${a}", "timestamps=elapsed", "hide_paths=/x"}) {
    SCOPED_TRACE(settings);
    ScriptedPlayer player;
    player.properties = FilmProperties();
    player.properties["speed"] = Silent{};
    player.properties["path"] = Silent{};
    player.expansions = {{"${a}", Silent{}}};
    Card card(Settings(settings), [](std::string_view) {});
    const Cycle c = RunCycle(card, player);
    // This is where silence differs from a refusal. A refused speed merely leaves out the start
    // time and a refused template leaves its field, while a missing answer gives up the whole
    // cycle with the player's error and no activity.
    ASSERT_TRUE(c.shown.error);
    EXPECT_EQ(c.shown.error->text(), "no reply");
    EXPECT_FALSE(c.shown.activity);
  }
}

TEST(CardTest, PausedClearShowsNothingWhilePausedButBuffering) {
  Card card(Settings("paused=clear\ndetails=${media-title}"), [](std::string_view) {});
  ScriptedPlayer player;
  player.properties = FilmProperties();
  player.expansions = {{"${media-title}", "T"}};
  player.properties["pause"] = true;
  Cycle c = RunCycle(card, player);
  EXPECT_FALSE(c.shown.activity);
  // Without skip, the missing activity means that the card is cleared, not that the previous one
  // is kept.
  EXPECT_FALSE(c.shown.skip);
  EXPECT_EQ(c.extra, Lines{}) << "nothing asked for a card not shown";
  // The pause is still on here. Buffering wins over it, so the card comes back while both are set.
  player.properties["paused-for-cache"] = true;
  c = RunCycle(card, player);
  ASSERT_TRUE(c.shown.activity);
  EXPECT_EQ(c.shown.activity->SmallImageText, "Buffering (1%)");
  player.properties["paused-for-cache"] = false;
  player.properties["pause"] = false;
  c = RunCycle(card, player);
  ASSERT_TRUE(c.shown.activity);
  EXPECT_EQ(c.shown.activity->Details, "T");
}

TEST(CardTest, AFileInAPrivateFolderIsNeverShownHoweverItsPathIsWritten) {
  testing_support::TempDir dir;
  // The real folders and links are needed because the check follows the file system. public/link
  // leads to the private folder and public/sublink to its subfolder, so public/sublink/.. is the
  // private folder itself. Read as plain text, public/sublink/../secret.mkv would be
  // public/secret.mkv, and that file exists as well, so that a check working on the text alone
  // would find a public file and be caught.
  const std::string priv = dir.File("private");
  std::filesystem::create_directories(priv + "/sub");
  std::filesystem::create_directories(dir.File("public"));
  std::filesystem::create_directory_symlink(priv, dir.File("public/link"));
  std::ofstream(priv + "/sub/film.mkv") << "";
  // A link into the private folder followed by "..": the file opened is the
  // private folder's, not the public one the path reads as.
  std::filesystem::create_directory_symlink(priv + "/sub", dir.File("public/sublink"));
  std::ofstream(priv + "/secret.mkv") << "";
  std::ofstream(dir.File("public/secret.mkv")) << "";
  // kHidden clears the card. kSkip is for a path the player refuses: nothing is known about the
  // file, so the cycle is held back without clearing.
  enum Want { kShown, kHidden, kSkip };
  const struct {
    Answer path;
    // When set, it also means that working-directory has to appear among the requests. An absolute
    // path or a URL must not ask for it.
    std::optional<Answer> cwd;  // nullopt: not asked
    Want want;
  } cases[] = {
      {priv + "/sub/film.mkv", std::nullopt, kHidden},
      {priv, std::nullopt, kHidden},
      {priv + "x/film.mkv", std::nullopt, kShown},
      {dir.File("public/film.mkv"), std::nullopt, kShown},
      {dir.File("public/../private/film.mkv"), std::nullopt, kHidden},
      {dir.File("public//./link/sub/film.mkv"), std::nullopt, kHidden},
      {dir.File("public/sublink/../secret.mkv"), std::nullopt, kHidden},
      {"sublink/../secret.mkv", Answer(dir.File("public")), kHidden},
      {"sub/film.mkv", Answer(priv), kHidden},
      {"../private/film.mkv", Answer(dir.File("public")), kHidden},
      {"film.mkv", Answer(dir.File("public")), kShown},
      // Where a relative path lies cannot be told: cleared, as private.
      {"film.mkv", Answer(Fail{"property unavailable"}), kHidden},
      {"file://" + dir.File("pri%76ate/a%20b.mkv"), std::nullopt, kHidden},
      {"https://example.org" + priv + "/film.mkv", std::nullopt, kShown},
      {Fail{"property unavailable"}, std::nullopt, kSkip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::holds_alternative<json>(c.path) ? std::get<json>(c.path).dump() : "failed");
    ScriptedPlayer player;
    player.properties = FilmProperties();
    player.properties["path"] = c.path;
    if (c.cwd) player.properties["working-directory"] = *c.cwd;
    player.expansions = {{"${media-title}", "T"}};
    // The list is split at colons. The first folder does not exist and must not stop the second
    // from being checked, and the trailing slash must not keep it from matching. A match takes
    // whole folder names: the folder "privatex" is outside "private".
    Card card(Settings("hide_paths=/nowhere:" + priv + "/\ndetails=${media-title}"), [](std::string_view) {});
    const Cycle first = RunCycle(card, player);
    EXPECT_FALSE(first.shown.activity) << "a file newly started waits for the next cycle's check";
    const Cycle got = RunCycle(card, player);
    // A hidden file ends the list here: once the path is found private, neither the template nor
    // the second path is asked. A shown file has its template expanded between two path queries.
    Lines want_extra = {"value:path"};
    if (c.cwd) want_extra.push_back("value:working-directory");
    if (c.want == kShown) want_extra.insert(want_extra.end(), {"expand:${media-title}", "value:path"});
    EXPECT_EQ(got.extra, want_extra);
    // In the second cycle a public file is composed but held, so it reports skip just as an
    // unreadable path does. The two part in the third cycle, where the public file is sent.
    EXPECT_EQ(got.shown.skip, c.want != kHidden) << "shown: held for the next cycle";
    EXPECT_FALSE(got.shown.activity);
    const Cycle next = RunCycle(card, player);
    EXPECT_EQ(next.extra, want_extra);
    EXPECT_EQ(next.shown.activity.has_value(), c.want == kShown);
  }
}

// The path is asked after the title: a file change in between must not
// show the private file's title under the public file's path.
TEST(CardTest, AFileChangeBetweenTheTitleAndThePathShowsNothing) {
  ScriptedPlayer player;
  player.properties = FilmProperties();
  player.properties["path"] = "/private/a.mkv";
  Card card(Settings("hide_paths=/private"), [](std::string_view) {});
  EXPECT_FALSE(RunCycle(card, player).shown.activity);
  // The title still the private file's, the path already the next file's.
  player.properties["path"] = "/public/b.mkv";
  // The path is public now, but the title was asked before it and may belong to the private file.
  // One check is therefore not enough: this cycle skips, the next composes and holds, and the
  // third sends.
  Cycle c = RunCycle(card, player);
  EXPECT_FALSE(c.shown.activity);
  EXPECT_TRUE(c.shown.skip);
  c = RunCycle(card, player);
  EXPECT_TRUE(c.shown.skip) << "held for the next cycle's check";
  c = RunCycle(card, player);
  ASSERT_TRUE(c.shown.activity);
  // A cycle without the check (hidden meanwhile) breaks the chain.
  EXPECT_FALSE(card.React(player, {{"mpv-presence", "hide"}, {"mpv-presence", "show"}}));
  EXPECT_TRUE(RunCycle(card, player).shown.activity) << "shown: the check came the cycle before";
  EXPECT_FALSE(card.React(player, {{"mpv-presence", "hide"}}));
  // This cycle runs while hidden and so asks no path. That gap makes the file count as newly seen,
  // and after the show it takes two held cycles again before a card is sent.
  EXPECT_FALSE(RunCycle(card, player).shown.activity);
  EXPECT_FALSE(card.React(player, {{"mpv-presence", "show"}}));
  EXPECT_TRUE(RunCycle(card, player).shown.skip);
  EXPECT_TRUE(RunCycle(card, player).shown.skip) << "held";
  EXPECT_TRUE(RunCycle(card, player).shown.activity);
}

// The templates are expanded after the path is asked: a file change in
// between must not show the private file's title from a template.
TEST(CardTest, AFileChangeBetweenThePathAndTheTemplatesShowsNothing) {
  // Goes on to the private file right after answering the path once armed.
  struct SwitchingPlayer : ScriptedPlayer {
    // Works once: it is reset by the first path query, so the second path query of the same cycle
    // reads the private file.
    bool armed = false;
    mpvrpc::Reply<mpvrpc::Value> GetProperty(std::string_view name) override {
      // The answer is taken before the tables change. The first path thus reads public while the
      // template asked next already expands for the private file, which is the order that must be
      // caught.
      mpvrpc::Reply<mpvrpc::Value> got = ScriptedPlayer::GetProperty(name);
      if (armed && name == "path") {
        armed = false;
        properties["path"] = "/private/a.mkv";
        expansions["${media-title}"] = "Private Title";
      }
      return got;
    }
  };
  SwitchingPlayer player;
  player.properties = FilmProperties();
  player.properties["path"] = "/public/b.mkv";
  player.expansions = {{"${media-title}", "Public Title"}};
  Card card(Settings("hide_paths=/private\ndetails=${media-title}"), [](std::string_view) {});
  EXPECT_TRUE(RunCycle(card, player).shown.skip);
  EXPECT_TRUE(RunCycle(card, player).shown.skip);
  Cycle c = RunCycle(card, player);
  ASSERT_TRUE(c.shown.activity);
  EXPECT_EQ(c.shown.activity->Details, "Public Title");
  EXPECT_EQ(c.extra, (Lines{"value:path", "expand:${media-title}", "value:path"}));
  player.armed = true;
  c = RunCycle(card, player);
  // The activity may be present or absent in a skipped cycle. What counts is that it never carries
  // the private title.
  if (c.shown.activity) {
    EXPECT_NE(c.shown.activity->Details, "Private Title");
  }
  EXPECT_TRUE(c.shown.skip);
  // The full list shows that the change is found by the second path query, after the template has
  // been expanded.
  EXPECT_EQ(c.extra, (Lines{"value:path", "expand:${media-title}", "value:path"}));
  // The private file from then on: cleared, its title never asked.
  c = RunCycle(card, player);
  EXPECT_FALSE(c.shown.activity);
  EXPECT_FALSE(c.shown.skip);
  EXPECT_EQ(c.extra, Lines{"value:path"});
}

TEST(CardTest, AFileChangeBetweenThePathAndTheArtsQueriesShowsNothingOfIt) {
  // Goes on to the private file, with its own release, right after
  // answering the path once armed.
  struct SwitchingPlayer : ScriptedPlayer {
    bool armed = false;
    mpvrpc::Reply<mpvrpc::Value> GetProperty(std::string_view name) override {
      // As with the templates, the public path is returned first and the tag and button texts then
      // change, so the answers that follow belong to the private file.
      mpvrpc::Reply<mpvrpc::Value> got = ScriptedPlayer::GetProperty(name);
      if (armed && name == "path") {
        armed = false;
        properties["path"] = "/private/a.flac";
        properties["metadata/by-key/MUSICBRAINZ_ALBUMID"] = "22222222-2222-2222-2222-222222222222";
        expansions["label"] = "Private label";
      }
      return got;
    }
  };
  SwitchingPlayer player;
  player.properties = FilmProperties();
  player.properties["path"] = "/public/b.flac";
  player.properties["metadata/by-key/MUSICBRAINZ_ALBUMID"] = "11111111-1111-1111-1111-111111111111";
  player.expansions = {{"label", "Public label"}, {"https://u", "https://u"}};
  Card card(Settings("hide_paths=/private\nlinks=auto\nbutton2_label=label\nbutton2_url=https://u"),
            [](std::string_view) {});
  EXPECT_TRUE(RunCycle(card, player).shown.skip);
  // The tag for the automatic link and the button texts are asked between the two path queries, so
  // a change during any of them is seen by the second.
  const Lines asked = {"value:path", "value:metadata/by-key/MUSICBRAINZ_ALBUMID", "expand:label",
                       "expand:https://u", "value:path"};
  EXPECT_TRUE(RunCycle(card, player).shown.skip) << "held for the next cycle's check";
  Cycle c = RunCycle(card, player);
  ASSERT_TRUE(c.shown.activity);
  ASSERT_EQ(c.shown.activity->Buttons.size(), 1u);
  EXPECT_EQ(c.shown.activity->Buttons[0].Label, "Public label") << "the user's buttons win";
  EXPECT_EQ(c.shown.activity->LargeImageURL, "") << "the automatic links are left out with them";
  EXPECT_EQ(c.extra, asked);
  player.armed = true;
  c = RunCycle(card, player);
  EXPECT_FALSE(c.shown.activity);
  EXPECT_TRUE(c.shown.skip);
  EXPECT_EQ(c.extra, asked);
  c = RunCycle(card, player);
  EXPECT_FALSE(c.shown.activity);
  EXPECT_EQ(c.extra, Lines{"value:path"});

  // Without hide_paths the card asks the path itself; the second spelling
  // only when the first is absent; a stream's link needs no tag.
  struct Case {
    std::string path;
    bool first_tag;
    Lines extra;
    std::string large_url;
  };
  const std::vector<Case> cases = {
      {"/m/a.flac", true, {"value:path", "value:metadata/by-key/MUSICBRAINZ_ALBUMID"},
       "https://musicbrainz.org/release/11111111-1111-1111-1111-111111111111"},
      {"/m/a.flac", false,
       {"value:path", "value:metadata/by-key/MUSICBRAINZ_ALBUMID", "value:metadata/by-key/MusicBrainz Album Id"},
       ""},
      {"https://radio.example/live", true, {"value:path"}, ""},
  };
  for (const Case& k : cases) {
    ScriptedPlayer p;
    p.properties = FilmProperties();
    p.properties["path"] = k.path;
    if (k.first_tag) p.properties["metadata/by-key/MUSICBRAINZ_ALBUMID"] = "11111111-1111-1111-1111-111111111111";
    Card links(Settings("links=auto"), [](std::string_view) {});
    Cycle got = RunCycle(links, p);
    ASSERT_TRUE(got.shown.activity) << k.path;
    EXPECT_EQ(got.extra, k.extra) << k.path;
    EXPECT_EQ(got.shown.activity->LargeImageURL, k.large_url) << k.path;
  }
}

// A file change told by mpv's events: the answers of the cycle may be of
// another file even when the path reads the same before and after (public,
// private, public between two queries).
TEST(CardTest, AFileChangeToldByEventsDuringTheCycleShowsNothingThatCycle) {
  // Tells a change (as mpv does, with the reply after the first one that
  // shows it) while answering `during` in the armed cycle.
  struct TellingPlayer : ScriptedPlayer {
    // The property whose query brings the change. It is cleared at first use, so the path, asked
    // twice in a cycle, tells the change once.
    std::string during;
    uint64_t events = 0;
    mpvrpc::Reply<mpvrpc::Value> GetProperty(std::string_view name) override {
      if (name == during) {
        events += 2;  // end-file and start-file
        during.clear();
      }
      return ScriptedPlayer::GetProperty(name);
    }
    uint64_t FileEvents() const override { return events; }
  };
  // Two of these are asked by the builder and one by the card, so a change has to count wherever
  // it falls in the cycle, including before Compose is called.
  for (const char* during : {"pause", "path", "time-pos"}) {
    SCOPED_TRACE(during);
    TellingPlayer player;
    player.properties = FilmProperties();
    player.expansions = {{"${media-title}", "T"}};
    Card card(Settings("hide_paths=/private\ndetails=${media-title}"), [](std::string_view) {});
    EXPECT_TRUE(RunCycle(card, player).shown.skip);
    EXPECT_TRUE(RunCycle(card, player).shown.skip);
    ASSERT_TRUE(RunCycle(card, player).shown.activity);
    player.during = during;
    Cycle c = RunCycle(card, player);
    // The path is the same before and after, so nothing but the event count can reveal the change.
    // The cycle still sends all its requests and is rejected afterwards.
    EXPECT_TRUE(c.shown.skip);
    EXPECT_FALSE(c.shown.activity);
    EXPECT_EQ(c.extra, (Lines{"value:path", "expand:${media-title}", "value:path"}));
    // The next quiet cycle composes the card, the one after sends it.
    EXPECT_TRUE(RunCycle(card, player).shown.skip);
    c = RunCycle(card, player);
    ASSERT_TRUE(c.shown.activity);
    EXPECT_EQ(c.shown.activity->Details, "T");
  }
  // Without hide_paths nothing of this is looked at.
  TellingPlayer player;
  player.properties = FilmProperties();
  Card card(Settings(""), [](std::string_view) {});
  // The count still rises during this cycle. The card is sent all the same, at once and without
  // the held cycles.
  player.during = "pause";
  EXPECT_TRUE(RunCycle(card, player).shown.activity);
}

// mpv may tell a change only some milliseconds after replies that show the
// new file: here the private file's title comes in one cycle, whose paths
// read the public file, and the change's events with the next cycle's
// first reply. That cycle's card is held, then dropped, never sent.
TEST(CardTest, AChangeToldOnlyAfterTheCycleThatSawItIsNeverSent) {
  struct LatePlayer : ScriptedPlayer {
    // The two flags pass the change on: armed gives the private title once and sets tell, and tell
    // raises the event count at the first query of the following cycle.
    bool armed = false;
    bool tell = false;
    uint64_t events = 0;
    mpvrpc::Reply<std::string> GetPropertyString(std::string_view name) override {
      if (tell && name == "mpv-version") {  // the next cycle's first query
        tell = false;
        events += 2;
      }
      if (armed && name == "media-title") {
        armed = false;
        tell = true;
        // This branch does not go through the base method, so it has to record the request itself
        // to keep the log complete.
        requests.push_back("text:media-title");
        return std::string("Private Title");
      }
      return ScriptedPlayer::GetPropertyString(name);
    }
    uint64_t FileEvents() const override { return events; }
  };
  LatePlayer player;
  player.properties = FilmProperties();
  Card card(Settings("hide_paths=/private"), [](std::string_view) {});
  for (int i = 0; i < 3; ++i) (void)RunCycle(card, player);
  ASSERT_TRUE(RunCycle(card, player).shown.activity);
  player.armed = true;
  player.tell = false;
  // Sending lags one cycle behind composing. The private title is taken in now, but what goes out
  // is the earlier card with "film.mkv". The late events then arrive in time to drop the card
  // composed here.
  Cycle c = RunCycle(card, player);  // sends the card held from before
  ASSERT_TRUE(c.shown.activity);
  EXPECT_EQ(c.shown.activity->Details, "film.mkv");
  // Reads the events: nothing sent, the held card dropped.
  c = RunCycle(card, player);
  EXPECT_TRUE(c.shown.skip);
  // The first of these cycles is held while the file counts as new again. By the last one a card
  // must be out, so the drop is not permanent.
  for (int i = 0; i < 3; ++i) {
    c = RunCycle(card, player);
    if (c.shown.activity) {
      EXPECT_EQ(c.shown.activity->Details, "film.mkv");
    }
  }
  EXPECT_TRUE(c.shown.activity);
}

// mpv's forms that wrap a local path, in the private folder and outside it.
TEST(CardTest, EveryLocalPathAFormNamesIsChecked) {
  testing_support::TempDir dir;
  const std::string priv = dir.File("private");
  std::filesystem::create_directories(priv);
  std::filesystem::create_directories(dir.File("public"));
  std::filesystem::create_directory_symlink(priv, dir.File("public/link"));
  enum Want { kShown, kHidden };
  const struct {
    std::string path;
    Want want;
    // Relative names need the working directory, and disc forms the device property, which stands
    // for the file really played.
    Lines extra_before_templates;  // after "value:path"
  } cases[] = {
      {"archive://" + priv + "/a.zip|/t.wav", kHidden, {}},
      {"archive://" + dir.File("public/a.zip") + "|/t.wav", kShown, {}},
      {"archive://" + dir.File("public/link/a.zip") + "|/t.wav", kHidden, {}},
      {"edl://" + dir.File("public/a.wav") + ",0,5;%" + std::to_string(priv.size() + 6) + "%" + priv + "/b.wav",
       kHidden, {}},
      {"edl://" + dir.File("public/a.wav") + ",0,5;" + dir.File("public/b.wav"), kShown, {}},
      {"edl://private/b.wav", kHidden, {"value:working-directory"}},
      {"slice://0@appending://" + priv + "/a.wav", kHidden, {}},
      {"lavf://file:" + dir.File("public/link/a.wav"), kHidden, {}},
      {"av://lavfi:amovie=" + priv + "/a.wav", kHidden, {"value:working-directory"}},
      {"file:" + priv + "/a.wav", kHidden, {"value:working-directory"}},
      {dir.File("public/a://b.wav"), kShown, {}},
      {priv + "/a://b.wav", kHidden, {}},
      {"newform://" + priv + "/a.wav", kHidden, {}},
      {"newform://x?f=" + std::string("%2F") + priv.substr(1) + "%2Fa.wav", kHidden, {}},
      {"newform://x?f=" + dir.File("public/a.wav"), kShown, {}},
      {"memory://" + priv + "/a.wav", kHidden, {}},
      {"fd://3", kHidden, {}},
      {"-", kHidden, {}},
      {"dvd://", kHidden, {"value:dvd-device"}},
      {"bd://", kShown, {"value:bluray-device"}},
      {"https://example.org" + priv + "/a.wav", kShown, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScriptedPlayer player;
    player.properties = FilmProperties();
    player.properties["path"] = c.path;
    player.properties["working-directory"] = dir.path();
    // The dvd row names no file itself. It is hidden because its device points into the private
    // folder.
    player.properties["dvd-device"] = priv + "/film.iso";
    player.properties["bluray-device"] = "";
    player.expansions = {{"${media-title}", "T"}};
    Card card(Settings("hide_paths=" + priv + "\ndetails=${media-title}"), [](std::string_view) {});
    (void)RunCycle(card, player);
    (void)RunCycle(card, player);
    const Cycle got = RunCycle(card, player);
    Lines want = {"value:path"};
    want.insert(want.end(), c.extra_before_templates.begin(), c.extra_before_templates.end());
    // The second check asks the path alone. The working directory or the disc device is not asked
    // again.
    if (c.want == kShown) want.insert(want.end(), {"expand:${media-title}", "value:path"});
    EXPECT_EQ(got.extra, want);
    EXPECT_FALSE(got.shown.skip);
    EXPECT_EQ(got.shown.activity.has_value(), c.want == kShown);
  }
}

// The folders are resolved at each check, not once: a folder that becomes
// a link (or is mounted) while the bridge runs is honoured from then on.
TEST(CardTest, AHideFolderIsResolvedWhenTheFileIsChecked) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.File("real"));
  ScriptedPlayer player;
  player.properties = FilmProperties();
  player.properties["path"] = dir.File("real/film.mkv");
  // The folder does not exist yet when the card is built. That must not be taken as final, nor
  // keep a public file from being shown.
  Card card(Settings("hide_paths=" + dir.File("later")), [](std::string_view) {});
  (void)RunCycle(card, player);
  (void)RunCycle(card, player);
  ASSERT_TRUE(RunCycle(card, player).shown.activity);
  std::filesystem::create_directory_symlink(dir.File("real"), dir.File("later"));
  const Cycle c = RunCycle(card, player);
  // Hiding takes effect in the very cycle that finds the file private. The wait over several
  // cycles applies to showing only, and the card held from the cycle before is not sent.
  EXPECT_FALSE(c.shown.activity);
  EXPECT_FALSE(c.shown.skip);
}

TEST(CardTest, ScriptMessagesHideAndShowTheCardEachConfirmedOnScreen) {
  Card card(Settings("details=${media-title}"), [](std::string_view) {});
  ScriptedPlayer player;
  player.properties = FilmProperties();
  player.expansions = {{"${media-title}", "T"}};
  // React returns an error if a confirmation got no answer, so a false result means that all went
  // well. The state changes here, between cycles, and the next Compose acts on it.
  EXPECT_FALSE(card.React(player, {{"mpv-presence", "hide"}}));
  EXPECT_TRUE(card.hidden());
  EXPECT_EQ(player.requests, Lines{"show:Presence: hidden 2000"});
  Cycle c = RunCycle(card, player);
  EXPECT_FALSE(c.shown.activity);
  EXPECT_EQ(c.extra, Lines{}) << "nothing asked for a hidden card";

  player.requests.clear();
  EXPECT_FALSE(card.React(player, {{"other-script", "toggle"},
                                    {"mpv-presence"},
                                    {"mpv-presence", "flip"},
                                    {"key-binding", "mpv-presence", "d-", "x"},
                                    {"mpv-presence", "toggle"},
                                    {"mpv-presence", "hide"},
                                    {"mpv-presence", "show"}}));
  // Three of the seven messages count. The toggle starts from hidden and shows, then hide and show
  // follow. Another script's message, one without a word after the name, an unknown word and a key
  // binding with a foreign name change nothing and confirm nothing.
  EXPECT_EQ(player.requests,
            (Lines{"show:Presence: shown 2000", "show:Presence: hidden 2000", "show:Presence: shown 2000"}));
  EXPECT_FALSE(card.hidden());
  c = RunCycle(card, player);
  ASSERT_TRUE(c.shown.activity);
  EXPECT_EQ(c.shown.activity->Details, "T");

  // A show-text without an answer ends the cycle; the change stands.
  player.silent_show = true;
  const std::optional<common::Error> e = card.React(player, {{"mpv-presence", "toggle"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "stalled");
  EXPECT_TRUE(card.hidden());
}

// mpv's other forms: script-message-to mpv_presence and a key bound with
// script-binding mpv_presence/..., whose press comes as a key going down
// and then up: one toggle.
TEST(CardTest, TheDirectedMessageAndTheKeyBindingHideAndShowOncePerPress) {
  Card card(Settings(""), [](std::string_view) {});
  ScriptedPlayer player;
  // A directed message carries no script name in front, so the command is the first word here.
  EXPECT_FALSE(card.React(player, {{"toggle"}}));
  EXPECT_TRUE(card.hidden());
  // Acts on "d-", the key going down, and ignores the repeat "r-" and the release "u-". If the
  // release counted too, one press would toggle twice and end where it began. The "p-" further
  // down is a press told as a single event and counts once.
  EXPECT_FALSE(card.React(player, {{"key-binding", "toggle", "d-", "Ctrl+p", ""},
                                   {"key-binding", "toggle", "r-", "Ctrl+p", ""},
                                   {"key-binding", "toggle", "u-", "Ctrl+p", ""}}));
  EXPECT_FALSE(card.hidden());
  EXPECT_FALSE(card.React(player, {{"key-binding", "hide", "p-", "", ""}, {"mpv-presence", "reload"}}));
  EXPECT_TRUE(card.hidden());
  EXPECT_EQ(player.requests,
            (Lines{"show:Presence: hidden 2000", "show:Presence: shown 2000", "show:Presence: hidden 2000"}));
}

// A confirmation that gets no answer ends the cycle, but every request
// after it has been acted on.
TEST(CardTest, AConfirmationWithoutAnAnswerLosesNoRequestAfterIt) {
  Card card(Settings(""), [](std::string_view) {});
  ScriptedPlayer player;
  player.silent_show = true;
  // The hide is applied and its confirmation gets no answer. The messages after it are still
  // worked through, but with no further confirmation, and the error is returned at the end.
  const std::optional<common::Error> e =
      card.React(player, {{"mpv-presence", "hide"}, {"other", "x"}, {"mpv-presence", "show"}});
  ASSERT_TRUE(e);
  EXPECT_FALSE(card.hidden()) << "the show after the unanswered hide counts";
  EXPECT_EQ(player.requests, Lines{"show:Presence: hidden 2000"}) << "no more waits on a stalled player";

  // A burst: each acted on, the last few confirmed.
  player.silent_show = false;
  player.requests.clear();
  // An odd number of toggles, so a card that starts out shown must end hidden if none is lost.
  // With a limit of 4, for example, there are 9 toggles and the confirmed ones are 6 to 9: the 6th
  // shows and the 9th hides. The expectation on the first confirmation holds for an even limit;
  // confirming the first few instead of the last would begin with "hidden".
  std::vector<std::vector<std::string>> burst(2 * kMostConfirmations + 1, {"toggle"});
  EXPECT_FALSE(card.React(player, burst));
  EXPECT_TRUE(card.hidden());
  ASSERT_EQ(player.requests.size(), kMostConfirmations);
  EXPECT_EQ(player.requests.back(), "show:Presence: hidden 2000");
  EXPECT_EQ(player.requests.front(), "show:Presence: shown 2000");
}

TEST(CardTest, StartHiddenStartsAsAfterHide) {
  Card card(Settings("start_hidden=yes"), [](std::string_view) {});
  EXPECT_TRUE(card.hidden());
  ScriptedPlayer player;
  player.properties = FilmProperties();
  EXPECT_FALSE(RunCycle(card, player).shown.activity);
  // The toggle works from the hidden state that the setting gave, so one message is enough to show
  // the card.
  EXPECT_FALSE(card.React(player, {{"mpv-presence", "toggle"}}));
  EXPECT_FALSE(card.hidden());
  EXPECT_TRUE(RunCycle(card, player).shown.activity);
}

TEST(CardTest, NothingPlayingIsNothingShownWhateverTheSettings) {
  ScriptedPlayer player;
  player.properties = FilmProperties();
  player.properties["media-title"] = "";
  // These settings would each cause a request: a template, the speed and the path. The empty list
  // below shows that the card decides before reaching them, and the absent skip that it clears the
  // card instead of holding it.
  Card card(Settings("details=${x}\ntimestamps=both\nhide_paths=/x"), [](std::string_view) {});
  const Cycle c = RunCycle(card, player);
  EXPECT_FALSE(c.shown.activity);
  EXPECT_FALSE(c.shown.skip);
  EXPECT_EQ(c.extra, Lines{});
}


}  // namespace
}  // namespace bridge
