#include "activity_builder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "duration.h"
#include "mpvrpc/client.h"

namespace bridge {

namespace {

using nlohmann::json;
using std::chrono::system_clock;

// The two query forms over the player. Each query leaves its own error, or
// none, in the one error cell, so the cell ends up holding the last query's.
class Queries {
 public:
  explicit Queries(mpvrpc::Properties& player) : player_(player) {}

  // The value; null when the query failed or the player has none.
  json Value(std::string_view name) {
    common::Result<json> reply = player_.GetProperty(name);
    if (!reply.ok()) {
      error_ = reply.error();
      return nullptr;
    }
    error_.reset();
    return std::move(reply).value();
  }

  // The text; empty when the query failed.
  std::string Text(std::string_view name) {
    common::Result<std::string> reply = player_.GetPropertyString(name);
    if (!reply.ok()) {
      error_ = reply.error();
      return {};
    }
    error_.reset();
    return std::move(reply).value();
  }

  std::optional<common::Error> TakeError() { return std::move(error_); }

 private:
  mpvrpc::Properties& player_;
  std::optional<common::Error> error_;
};

std::optional<std::string> asText(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get_ref<const std::string&>();
}

std::optional<double> asNumber(const json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<bool> asBool(const json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

// "aid" and "vid" name the selected track. The player reports "no track" as
// the text "no" or, over JSON IPC, as false; anything else counts as one.
bool hasTrack(const json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>() != "no";
  if (value.is_boolean()) return value.get<bool>();
  return true;
}

std::string largeImageText(const std::string& version) {
  if (version.empty()) return "mpv";
  // The version reads "mpv 0.35.1 ..."; drop the player's own name. A text
  // too short to hold it is not in that form and is shown whole.
  if (version.size() < 4) return "mpv " + version;
  return "mpv " + version.substr(4);
}

// Track letters and the clock part, for files without artist or album tags.
void appendTracks(Queries& queries, std::string& state) {
  if (hasTrack(queries.Value("aid"))) state += "A";
  if (hasTrack(queries.Value("vid"))) state += "V";
  const std::optional<double> position = asNumber(queries.Value("time-pos"));
  const std::optional<double> duration = asNumber(queries.Value("duration"));
  if (position && duration) {
    state += ": " + clockForm(*position) + "/" + clockForm(*duration);
  }
}

void setSmallImage(discordrpc::Activity& activity, std::optional<bool> pausedForCache,
                   std::optional<bool> paused, const std::string& loopFile,
                   const std::string& loopPlaylist) {
  if (pausedForCache.value_or(false)) {
    activity.SmallImageKey = "buffer";
    activity.SmallImageText = "Buffering";
  } else if (paused.value_or(false)) {
    activity.SmallImageKey = "pause";
    activity.SmallImageText = "Paused";
  } else if (loopFile == "no" && loopPlaylist == "no") {
    activity.SmallImageKey = "play";
    activity.SmallImageText = "Playing";
  } else {
    activity.SmallImageKey = "loop";
    activity.SmallImageText = "Looping";
  }
}

// " [pos/count]" for a playlist of more than one entry.
void appendPlaylistPlace(Queries& queries, std::string& text) {
  const std::optional<double> count = asNumber(queries.Value("playlist-count"));
  if (!count || truncateToInt64(*count) <= 1) return;
  const std::optional<double> position = asNumber(queries.Value("playlist-pos-1"));
  if (!position) return;
  text += " [" + std::to_string(truncateToInt64(*position)) + "/" +
          std::to_string(truncateToInt64(*count)) + "]";
}

// `at` moved by `offset`, held at the clock's limits instead of overflowing.
system_clock::time_point addSaturating(system_clock::time_point at,
                                       std::chrono::nanoseconds offset) {
  // A clock tick of a nanosecond or coarser: the cast only shrinks the count.
  static_assert(std::ratio_greater_equal_v<system_clock::period, std::nano>);
  const system_clock::rep step = std::chrono::duration_cast<system_clock::duration>(offset).count();
  system_clock::rep sum = 0;
  if (__builtin_add_overflow(at.time_since_epoch().count(), step, &sum)) {
    return step > 0 ? system_clock::time_point::max() : system_clock::time_point::min();
  }
  return system_clock::time_point(system_clock::duration(sum));
}

// The expected end of playback, or none when the player gives no remaining
// time.
std::shared_ptr<const discordrpc::ActivityTimestamps> expectedEnd(
    Queries& queries, const std::function<system_clock::time_point()>& now) {
  const std::string remaining = queries.Text("time-remaining");
  if (remaining.empty()) return nullptr;
  // The player writes plain seconds ("12.500000"); the appended unit makes
  // that a duration. Unreadable text counts as no time left.
  const std::chrono::nanoseconds left =
      parseDuration(remaining + "s").value_or(std::chrono::nanoseconds::zero());
  auto timestamps = std::make_shared<discordrpc::ActivityTimestamps>();
  timestamps->End = addSaturating(now(), left);
  return timestamps;
}

}  // namespace

ActivityResult getActivity(mpvrpc::Properties& player) {
  return getActivity(player, [] { return system_clock::now(); });
}

ActivityResult getActivity(mpvrpc::Properties& player,
                           const std::function<system_clock::time_point()>& now) {
  Queries queries(player);
  discordrpc::Activity activity;
  activity.LargeImageKey = "mpv";
  activity.LargeImageText = largeImageText(queries.Text("mpv-version"));
  activity.Details = queries.Text("media-title");
  const bool nothing_playing = activity.Details.empty();

  const std::optional<std::string> title = asText(queries.Value("metadata/by-key/Title"));
  const std::optional<std::string> artist = asText(queries.Value("metadata/by-key/Artist"));
  const std::optional<std::string> album = asText(queries.Value("metadata/by-key/Album"));
  if (title) activity.Details = *title;
  if (artist) activity.State += " by " + *artist;
  if (album) activity.State += " on " + *album;
  if (activity.State.empty()) appendTracks(queries, activity.State);

  const std::optional<bool> pausedForCache = asBool(queries.Value("paused-for-cache"));
  const std::optional<bool> paused = asBool(queries.Value("pause"));
  const std::string loopFile = queries.Text("loop-file");
  const std::string loopPlaylist = queries.Text("loop-playlist");
  setSmallImage(activity, pausedForCache, paused, loopFile, loopPlaylist);

  if (const std::optional<double> percent = asNumber(queries.Value("percent-pos"))) {
    activity.SmallImageText += " (" + std::to_string(truncateToInt64(*percent)) + "%)";
  }
  appendPlaylistPlace(queries, activity.SmallImageText);

  if (paused.has_value() && !*paused) activity.Timestamps = expectedEnd(queries, now);
  return ActivityResult{std::move(activity), queries.TakeError(), nothing_playing};
}

}  // namespace bridge
