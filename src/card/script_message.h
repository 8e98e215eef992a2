#ifndef MPV_PRESENCE_CARD_SCRIPT_MESSAGE_H_
#define MPV_PRESENCE_CARD_SCRIPT_MESSAGE_H_

// The user's requests to the bridge, as mpv hands them to it: the "args"
// of a client-message event. mpv writes every script's messages to every
// client, so the bridge keeps only those meant for it.

#include <optional>
#include <string>
#include <vector>

namespace bridge {

enum class UserRequest { kHide, kShow, kToggle, kReload };

// The request in one client message, or nullopt for a message that is not
// the bridge's (or a key release). Three forms reach the bridge:
//  - script-message mpv-presence hide|show|toggle|reload (every client gets
//    it): ["mpv-presence", "hide"];
//  - script-message-to mpv_presence hide (mpv names the client after its
//    script): ["hide"];
//  - script-binding mpv_presence/toggle, bound to a key in input.conf or
//    run as a command: ["key-binding", "toggle", STATE, KEY, TEXT]. STATE
//    starts with "d" when the key goes down, "u" when it comes up, "r" for
//    each repeat while it is held and "p" for a press without the two
//    (the command run by other means): only "d" and "p" count, so that one
//    key press is one request.
// Arguments after these are passed over, as mpv may add more.
std::optional<UserRequest> ParseScriptMessage(const std::vector<std::string>& args);

// Whether `messages` hold a reload request.
bool AsksReload(const std::vector<std::vector<std::string>>& messages);

}  // namespace bridge

#endif  // MPV_PRESENCE_CARD_SCRIPT_MESSAGE_H_
