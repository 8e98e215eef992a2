#ifndef MPV_PRESENCE_DISCORDRPC_ACTIVITY_H_
#define MPV_PRESENCE_DISCORDRPC_ACTIVITY_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace discordrpc {

struct ActivityParty {
  std::string ID;
  int64_t Players = 0;
  int64_t MaxPlayers = 0;
};

struct ActivitySecrets {
  std::string Match;
  std::string Join;
  std::string Spectate;
};

// A button on the card (the user does not see their own; others do).
struct ActivityButton {
  std::string Label;
  std::string URL;
};

struct ActivityTimestamps {
  std::optional<std::chrono::system_clock::time_point> Start;
  std::optional<std::chrono::system_clock::time_point> End;
};

// What the bridge shows as the presence. All text is UTF-8; an empty text
// means "not set". The sub-records are created fresh for each activity and
// never changed afterwards, so copies may share them across threads.
struct Activity {
  std::string State;
  std::string Details;
  std::string LargeImageKey;
  std::string LargeImageText;
  std::string SmallImageKey;
  std::string SmallImageText;
  std::shared_ptr<const ActivityParty> Party;
  std::shared_ptr<const ActivitySecrets> Secrets;
  std::shared_ptr<const ActivityTimestamps> Timestamps;
  // The activity's type (written as "type"): 2 Listening, 3 Watching; none
  // for Playing (0), which the chat application takes when it is missing.
  std::optional<int> Type;
  // What the member list shows after the type (written as
  // "status_display_type"): 1 the state, 2 the details; none for the
  // application's name (0).
  std::optional<int> StatusDisplayType;
  // What a click opens (written as "details_url", "state_url" and, in
  // "assets", "large_url" and "small_url"): an http(s) URL, or empty.
  std::string DetailsURL;
  std::string StateURL;
  std::string LargeImageURL;
  std::string SmallImageURL;
  // At most two (written as "buttons" when there is one).
  std::vector<ActivityButton> Buttons;
};

}  // namespace discordrpc

#endif  // MPV_PRESENCE_DISCORDRPC_ACTIVITY_H_
