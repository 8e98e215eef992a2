#ifndef MPV_PRESENCE_SETUP_MPV_FOLDER_H_
#define MPV_PRESENCE_SETUP_MPV_FOLDER_H_

// What the set-up commands, which run without mpv, tell about mpv's config
// folders: the one mpv's rules give, and a Flatpak mpv's of its own.

#include <optional>
#include <string>
#include <vector>

namespace setup {

// "mpv's config folder: <folder> (<the rule that gave it>; ...)", or a
// line saying there is none.
std::string ConfigFolderLine();

// The config folder of mpv installed as a Flatpak (io.mpv.Mpv):
// ~/.var/app/io.mpv.Mpv/config/mpv, when it exists.
std::optional<std::string> FlatpakMpvFolder();

// Two lines on a Flatpak mpv's folder `folder`: what does not work with it
// and why (it cannot start a program installed outside its sandbox, so
// nothing is written there) and what does (the bridge run by hand on the
// socket of a Flatpak mpv started with --input-ipc-server).
std::vector<std::string> FlatpakLines(const std::string& folder);

}  // namespace setup

#endif  // MPV_PRESENCE_SETUP_MPV_FOLDER_H_
