#include "activity_builder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <utility>

#include "duration.h"
#include "mpvrpc/client.h"

namespace bridge {

namespace {

using mpvrpc::Value;
using std::chrono::system_clock;

// The two query forms over the player. Each query leaves its own error, or
// none, in the one error cell, so the cell ends up holding the last query's.
// A query that gets no answer at all (no reply within the bound, the
// connection lost) ends the cycle: from then on no query is made, every
// later one counts as failed, and the cell keeps that error.
class Queries {
 public:
  explicit Queries(mpvrpc::Properties& player) : player_(player) {}

  // The value; absent when the query failed or the player has none.
  Value Get(std::string_view name) {
    if (ended_) return Value();
    return take(player_.GetProperty(name), Value());
  }

  // The text; empty when the query failed.
  std::string Text(std::string_view name) {
    if (ended_) return std::string();
    return take(player_.GetPropertyString(name), std::string());
  }

  // True once a query has gone without an answer.
  bool ended() const { return ended_; }

  std::optional<common::Error> TakeError() { return std::move(error_); }

 private:
  template <typename T>
  T take(mpvrpc::Reply<T> reply, T failed) {
    if (!reply.ok()) {
      const bool answered = reply.answered();
      error_ = std::move(reply).error();
      // The player's own error answer ("property unavailable") says only
      // that this property has no value now; the cycle goes on.
      ended_ = !answered;
      return failed;
    }
    error_.reset();
    return std::move(reply).value();
  }

  mpvrpc::Properties& player_;
  std::optional<common::Error> error_;
  bool ended_ = false;
};

// "aid" and "vid" name the selected track. The player reports "no track" as
// the text "no" or, over JSON IPC, as false; anything else counts as one.
bool HasTrack(const Value& value) {
  if (const std::optional<std::string> text = value.text()) return *text != "no";
  return value.boolean().value_or(true);
}

std::string VersionText(const std::string& version) {
  if (version.empty()) return "mpv";
  // The version reads "mpv 0.35.1 ..."; drop the player's own name. A text
  // too short to hold it is not in that form and is shown whole.
  if (version.size() < 4) return "mpv " + version;
  return "mpv " + version.substr(4);
}

// Track letters and the clock part, for files without artist or album tags;
// what was seen goes to `result`.
void appendTracks(Queries& queries, std::string& state, ActivityResult& result) {
  result.audio = HasTrack(queries.Get("aid"));
  result.video = HasTrack(queries.Get("vid"));
  if (*result.audio) state += "A";
  if (*result.video) state += "V";
  result.identity.state = state;
  const std::optional<double> position = queries.Get("time-pos").number();
  const std::optional<double> duration = queries.Get("duration").number();
  result.position = position;
  if (position && duration) {
    state += ": " + ClockForm(*position) + "/" + ClockForm(*duration);
  }
}

void setSmallImage(discordrpc::Activity& activity, std::optional<bool> paused_for_cache,
                   std::optional<bool> paused, const std::string& loop_file,
                   const std::string& loop_playlist) {
  if (paused_for_cache.value_or(false)) {
    activity.SmallImageKey = "buffer";
    activity.SmallImageText = "Buffering";
  } else if (paused.value_or(false)) {
    activity.SmallImageKey = "pause";
    activity.SmallImageText = "Paused";
  } else if (loop_file == "no" && loop_playlist == "no") {
    activity.SmallImageKey = "play";
    activity.SmallImageText = "Playing";
  } else {
    activity.SmallImageKey = "loop";
    activity.SmallImageText = "Looping";
  }
}

// " [pos/count]" for a playlist of more than one entry, else empty.
std::string playlistPlace(Queries& queries) {
  const std::optional<double> count = queries.Get("playlist-count").number();
  if (!count || TruncateToInt64(*count) <= 1) return std::string();
  const std::optional<double> position = queries.Get("playlist-pos-1").number();
  if (!position) return std::string();
  return " [" + std::to_string(TruncateToInt64(*position)) + "/" +
         std::to_string(TruncateToInt64(*count)) + "]";
}

// The expected end of playback, or none when the player gives no remaining
// time. "playtime-remaining" is the file time left divided by the playback
// speed, so at 2x the end is half as far away as "time-remaining" says.
std::shared_ptr<const discordrpc::ActivityTimestamps> expectedEnd(
    Queries& queries, const std::function<system_clock::time_point()>& now) {
  const std::string remaining = queries.Text("playtime-remaining");
  if (remaining.empty()) return nullptr;
  // The player writes plain seconds ("12.500000"); the appended unit makes
  // that a duration. Unreadable text counts as no time left.
  const std::chrono::nanoseconds left =
      parseDuration(remaining + "s").value_or(std::chrono::nanoseconds::zero());
  auto timestamps = std::make_shared<discordrpc::ActivityTimestamps>();
  timestamps->End = AddSaturating(now(), left);
  return timestamps;
}

}  // namespace

ActivityResult getActivity(mpvrpc::Properties& player) {
  return getActivity(player, [] { return system_clock::now(); });
}

ActivityResult getActivity(mpvrpc::Properties& player,
                           const std::function<system_clock::time_point()>& now) {
  Queries queries(player);
  ActivityResult result;
  discordrpc::Activity activity;
  activity.LargeImageKey = "mpv";
  activity.LargeImageText = VersionText(queries.Text("mpv-version"));
  activity.Details = queries.Text("media-title");
  const bool nothing_playing = activity.Details.empty();

  std::optional<std::string> title = queries.Get("metadata/by-key/Title").text();
  const std::optional<std::string> artist = queries.Get("metadata/by-key/Artist").text();
  const std::optional<std::string> album = queries.Get("metadata/by-key/Album").text();
  result.tagged = title || artist || album;
  result.artist = artist;
  result.album = album;
  if (title) activity.Details = std::move(*title);
  if (artist) activity.State += " by " + *artist;
  if (album) activity.State += " on " + *album;
  if (activity.State.empty()) {
    appendTracks(queries, activity.State, result);
  } else {
    result.identity.state = activity.State;
  }
  result.identity.title = activity.Details;

  const std::optional<bool> paused_for_cache = queries.Get("paused-for-cache").boolean();
  const std::optional<bool> paused = queries.Get("pause").boolean();
  result.buffering = paused_for_cache;
  result.paused = paused;
  const std::string loop_file = queries.Text("loop-file");
  const std::string loop_playlist = queries.Text("loop-playlist");
  setSmallImage(activity, paused_for_cache, paused, loop_file, loop_playlist);
  result.identity.small_image = activity.SmallImageKey;

  if (const std::optional<double> percent = queries.Get("percent-pos").number()) {
    activity.SmallImageText += " (" + std::to_string(TruncateToInt64(*percent)) + "%)";
  }
  result.identity.playlist_place = playlistPlace(queries);
  activity.SmallImageText += result.identity.playlist_place;

  if (paused.has_value() && !*paused) activity.Timestamps = expectedEnd(queries, now);
  // A cycle that a query ended has fields left blank that the player would
  // have filled: nothing of it is shown.
  result.error = queries.TakeError();
  if (queries.ended()) {
    result.ended = true;
    return result;
  }
  result.activity = std::move(activity);
  result.nothing_playing = nothing_playing;
  return result;
}

}  // namespace bridge
