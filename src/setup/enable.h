#ifndef MPV_PRESENCE_SETUP_ENABLE_H_
#define MPV_PRESENCE_SETUP_ENABLE_H_

// Turning the bridge on and off for every mpv the user starts: the client
// script installed with this program linked into mpv's scripts folder, and
// the client id in the settings file.

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace setup {

// What an Application ID looks like and where to find it, for lines that
// refuse a text that is not one.
inline constexpr std::string_view kClientIdHint =
    "use the Application ID of your Discord application (17 to 20 digits: "
    "Discord developer portal, your application, General Information)";

// The client script installed with this very program, found from the
// program's own location: <dir>/share/mpv-presence/mpv-presence.run in a
// build folder (the build's copy), else <dir>/../share/mpv-presence/
// mpv-presence.run (an installed prefix: /usr for the package). The real
// path, links resolved.
common::Result<std::string> InstalledScript();

// The link mpv starts the bridge through: <mpv config folder>/scripts/
// mpv-presence.run. Empty when there is no config folder.
std::string ScriptLinkPath();

// mpv-presence --enable CLIENT_ID: links the client script into mpv's
// scripts folder and writes the client_id= line of the settings file,
// keeping every other line as it stands. Prints a line for each change,
// or that nothing changed, and how to undo it. Returns the exit status:
// 0 done, 1 something in the way or a failure, 2 not a client id.
int Enable(std::string_view client_id);

// mpv-presence --enable with no id: Enable with the client id the settings
// file already holds (its last client_id= line). Without one, `usage` (the
// command line's), one line saying to give the id, and exit status 2.
int EnableKeepingId(const std::function<void()>& usage);

// mpv-presence --disable: removes that link (only a link to an
// mpv-presence.run) and keeps the settings file. Returns the exit status.
int Disable();

}  // namespace setup

#endif  // MPV_PRESENCE_SETUP_ENABLE_H_
