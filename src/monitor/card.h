#ifndef MPV_PRESENCE_MONITOR_CARD_H_
#define MPV_PRESENCE_MONITOR_CARD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace monitor {

// A span of whole seconds as a clock: "MM:SS" below an hour, "H:MM:SS" from
// an hour on. Negative spans show as "00:00".
std::string FormatClock(int64_t seconds);

// What a person would see of an accepted activity in a profile, as a few
// lines (no trailing newline):
//
//   ╭─ [3] client 123
//   │ Listening; the member list shows: Listening to Big Buck Bunny
//   │ Big Buck Bunny            details
//   │ Playing                   state
//   │ 03:25 left                from "timestamps"/"end" (and "start")
//   │ large image: mpv 0.35.1 [mpv]
//   │ small image: Playing [play]
//   ╰─
//
// Each line shows only when its members are present (the first, the
// activity type and what the member list shows after it, only with "type"
// or "status_display_type"); `connection` and
// `client_id` name the sender. `now` is the wall clock in whole seconds since
// the Unix epoch. `activity` should be an object; other members are ignored.
std::string FormatCard(const nlohmann::ordered_json& activity, int connection,
                       std::string_view client_id, int64_t now);

}  // namespace monitor

#endif  // MPV_PRESENCE_MONITOR_CARD_H_
