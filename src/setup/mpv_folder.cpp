/*
 * Builds the set-up commands' text about mpv's config folders and returns it for the caller to
 * print.
 */
#include "setup/mpv_folder.h"

#include <sys/stat.h>

#include <cstdlib>

#include "common/script_opts.h"

namespace setup {

std::string ConfigFolderLine() {
  const common::MpvConfigFolder folder = common::FindMpvConfigFolder();
  if (folder.path.empty()) return "no mpv config folder: set HOME (or MPV_HOME)";
  return "mpv's config folder: " + folder.path + " (" + folder.rule +
         "; an mpv started with --config-dir=DIR uses DIR instead)";
}

std::optional<std::string> FlatpakMpvFolder() {
  const char* home = std::getenv("HOME");
  // A relative HOME counts as none, since a path built from it would depend on the current
  // directory.
  if (home == nullptr || home[0] != '/') return std::nullopt;
  const std::string folder = std::string(home) + "/.var/app/io.mpv.Mpv/config/mpv";
  struct stat st {};
  // stat follows links, so a link to a folder counts; a regular file, a dangling link or a failed
  // lookup gives nullopt.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return folder;
}

std::vector<std::string> FlatpakLines(const std::string& folder) {
  // $XDG_RUNTIME_DIR stays literal, for the user's shell to expand; only `folder` is filled in.
  return {
      "a Flatpak mpv (io.mpv.Mpv) keeps its own config folder, " + folder +
          ": it cannot start mpv-presence, a program installed outside its sandbox, so nothing is set up there",
      "with the Flatpak mpv, run the bridge by hand: start it with "
      "--input-ipc-server=$XDG_RUNTIME_DIR/app/io.mpv.Mpv/mpv.sock (a folder the sandbox shares) and run "
      "mpv-presence $XDG_RUNTIME_DIR/app/io.mpv.Mpv/mpv.sock <your application id>",
  };
}

}  // namespace setup
