#ifndef MPV_PRESENCE_ACTIVITY_BUILDER_H_
#define MPV_PRESENCE_ACTIVITY_BUILDER_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "card_identity.h"
#include "common/error.h"
#include "discordrpc/activity.h"

namespace mpvrpc {
class Properties;
}

namespace bridge {

struct ActivityResult {
  // Empty when a query went without an answer (see `error`).
  discordrpc::Activity activity;
  // The error of the cycle's last player query, if it failed. The player's
  // own error answers to earlier queries are absorbed (a failed value query
  // counts as absent, a failed text query as empty text) and leave no trace
  // here. A query that gets no answer at all (no reply within the bound, an
  // undecodable reply, the connection lost) is the last query: the cycle
  // ends there, with its error and an empty activity.
  std::optional<common::Error> error;
  // "media-title" gave empty text: no file is loaded (or the player refused
  // the query), so there is nothing to show, whatever the other queries
  // gave. False when a query without an answer ended the cycle.
  bool nothing_playing = false;
  // A query went without an answer and ended the cycle (`error` says why).
  bool ended = false;

  // What the cycle's queries saw, for the card's settings, which decide
  // from it without asking again.
  // A title, artist or album tag is present.
  bool tagged = false;
  // The artist and album tags, when present.
  std::optional<std::string> artist;
  std::optional<std::string> album;
  // Whether an audio and a video track are selected, as the track letters
  // of `State` show it; asked only when there is no artist or album tag.
  std::optional<bool> audio;
  std::optional<bool> video;
  // "time-pos", when it was asked (as for the track letters).
  std::optional<double> position;
  // "pause" and "paused-for-cache", when present.
  std::optional<bool> paused;
  std::optional<bool> buffering;
  // The activity's identity (type and status display left to the card):
  // what tells a change worth showing at once from one of the clock or the
  // percentage.
  CardIdentity identity;
};

// Asks the player, property by property (11 to 17 queries, one after
// another), what it is doing and composes the activity record from the
// answers. `End` of the timestamps is the wall-clock time after the last
// query plus the play time left ("playtime-remaining", which follows the
// playback speed). Keeps no state between calls; runs on the calling thread
// and blocks for as long as the player's replies take; a player that stops
// answering ends the cycle one reply bound later.
//
// Present values of an unexpected kind count as absent: a non-text
// title, artist or album; a non-number position, duration, percentage or
// playlist figure; a non-boolean "paused-for-cache" or "pause". A version
// text shorter than four bytes is shown whole after "mpv ".
ActivityResult getActivity(mpvrpc::Properties& player);

// As above, with `now` giving the current wall-clock time (called at most
// once, after the remaining-time query). Tests pin the time with it.
ActivityResult getActivity(mpvrpc::Properties& player,
                           const std::function<std::chrono::system_clock::time_point()>& now);

}  // namespace bridge

#endif  // MPV_PRESENCE_ACTIVITY_BUILDER_H_
