#ifndef MPV_PRESENCE_SETUP_SETTINGS_CHECK_H_
#define MPV_PRESENCE_SETUP_SETTINGS_CHECK_H_

// The settings step of mpv-presence --check.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace setup {

// The entries of an mpv key-value list as --script-opts takes it:
// "a=1,b=2", a value may be quoted ("x,y" or [x,y]) to hold a comma. An
// entry without "=" has an empty value. Nullopt for an unfinished quote.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseScriptOptsList(std::string_view list);

// Says which config folder mpv's rules give (and a Flatpak mpv's, if
// there is one), reads the settings file there and, when given, the
// --script-opts list `script_opts` as mpv would hand it over; each line
// left out is shown with why. Without `script_opts`, a note that mpv's own
// --script-opts are seen only by a bridge that mpv starts. Lines on
// standard output, the step's title as "<step>. settings". Returns false
// when a line was left out or the file cannot be read.
bool CheckSettings(int step, const std::optional<std::string>& script_opts);

}  // namespace setup

#endif  // MPV_PRESENCE_SETUP_SETTINGS_CHECK_H_
