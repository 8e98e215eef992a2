#ifndef MPV_PRESENCE_MONITOR_ACTIVITY_CHECK_H_
#define MPV_PRESENCE_MONITOR_ACTIVITY_CHECK_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace monitor {

// Checks an activity object from SET_ACTIVITY's "args"/"activity" the way the
// chat application does for the texts it limits: "state", "details",
// "assets"/"large_text" and "assets"/"small_text", when present and not
// null, must be texts of discordrpc::kMinTextUnits to kMaxTextUnits code
// units.
// Returns nothing when the activity passes, else the chat application's
// error message, for example
//   child "activity" fails because [child "details" fails because
//   ["details" length must be at least 2 characters long]]
// (on one line).
std::optional<std::string> CheckActivity(const nlohmann::ordered_json& activity);

}  // namespace monitor

#endif  // MPV_PRESENCE_MONITOR_ACTIVITY_CHECK_H_
