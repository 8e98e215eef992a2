#ifndef MPV_PRESENCE_COMMON_SCRIPT_OPTS_H_
#define MPV_PRESENCE_COMMON_SCRIPT_OPTS_H_

// The program's settings file, where mpv keeps every script's options:
// script-opts/mpv-presence.conf in mpv's config folder, one key=value a line.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common {

// mpv's config folder and the rule that gave it.
struct MpvConfigFolder {
  std::string path;  // empty when there is none
  // How it was found, for the user: "$MPV_HOME", "$XDG_CONFIG_HOME/mpv",
  // "~/.config/mpv", "~/.mpv, mpv's old folder, as there is no
  // ~/.config/mpv", or "as mpv expands ~~/" (UseMpvConfigDir).
  std::string rule;
};

// mpv's config folder, found as mpv finds it without a --config-dir (which
// only a running mpv can tell): $MPV_HOME, else $XDG_CONFIG_HOME/mpv, else
// $HOME/.config/mpv; but when that folder does not exist and mpv's old
// $HOME/.mpv does, that one. A relative XDG_CONFIG_HOME is ignored, as the
// XDG base directory rules say. After UseMpvConfigDir, the folder given
// there.
MpvConfigFolder FindMpvConfigFolder();

// FindMpvConfigFolder().path.
std::string MpvConfigDir();

// Makes `dir` (absolute) the config folder from now on: the one a running
// mpv said it uses. Call it before starting threads.
void UseMpvConfigDir(std::string dir);

// <MpvConfigDir()>/script-opts/mpv-presence.conf, or empty when there is no
// config folder.
std::string ScriptOptsPath();

// One line of a settings file that is neither blank nor a comment.
struct ScriptOptLine {
  int number = 0;  // 1 for the file's first line
  std::string key;
  std::string value;
  // False for a line without "=": `key` then holds the whole (trimmed) line.
  bool has_equals = false;
};

// The UTF-8 byte order mark, which some editors put at a file's start.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The settings in `text`, read forgivingly: a byte order mark at its start,
// a carriage return at a line's
// end (a file written on Windows) and blanks (spaces, tabs) around the key,
// the "=" and the value are dropped; blank lines and lines whose first
// non-blank character is "#" are skipped. Lines come in file order, so a
// caller that keeps the last value of a key lets a later line win, as mpv
// does.
std::vector<ScriptOptLine> ParseScriptOpts(std::string_view text);

// The entries of mpv's script-opts property (its --script-opts, also from
// mpv.conf and profiles) meant for the bridge: those named
// "mpv-presence-KEY" or "mpv_presence-KEY", as lines with KEY and the
// value (number 0), in the order given.
std::vector<ScriptOptLine> BridgeScriptOpts(const std::vector<std::pair<std::string, std::string>>& script_opts);

// The text of the settings file at `path`: empty for a missing file.
// Anything but a regular file (a FIFO, a folder, a device) is refused
// without waiting on it, and so is a file over 1 MiB, a link that leads
// nowhere and a file that cannot be opened: the error's text names the
// path and why.
Result<std::string> ReadScriptOptsText(const std::string& path);

// Reads and parses the file at `path` (ReadScriptOptsText). A missing file
// is no settings (an empty list); the errors are ReadScriptOptsText's.
Result<std::vector<ScriptOptLine>> ReadScriptOpts(const std::string& path);

// `key` as the settings compare keys: "-" and "_" are alike, so
// "client-id" is "client_id".
std::string NormalKey(std::string_view key);

// The one line for a settings file that ReadScriptOpts could not read:
// "cannot read the settings file: " and its error. Nothing starts then.
std::string CannotReadSettingsLine(const Error& error);

// The form of a Discord application's client id (its Application ID): only
// ASCII digits, 17 to 20 of them.
bool IsClientIdForm(std::string_view text);

}  // namespace common

#endif  // MPV_PRESENCE_COMMON_SCRIPT_OPTS_H_
