#ifndef MPV_PRESENCE_SETUP_CLIENT_ID_H_
#define MPV_PRESENCE_SETUP_CLIENT_ID_H_

// Where a bridge that mpv starts, and --check, take the client id from when
// none is given on the command line.

#include <optional>
#include <string>
#include <string_view>

namespace setup {

// The client id found in the settings, and where.
struct SettingsClientId {
  // The value as found (blanks around it dropped), or nullopt when neither
  // place holds one (or the file cannot be read: see `problem`).
  std::optional<std::string> id;
  // "MPV_PRESENCE_CLIENT_ID", "--script-opts", or "<settings file> line N".
  std::string where;
  // Empty, or one line saying what is wrong: the file cannot be read, or
  // the value is not all digits (`id` is then set too).
  std::string problem;
};

// The client id from $MPV_PRESENCE_CLIENT_ID when set and not empty, else
// from `script_opt` (mpv's --script-opts=mpv-presence-client_id=..., when
// mpv started the bridge) when not empty, else from the last client_id=
// line of the settings file (common::ScriptOptsPath(), read forgivingly and
// only when it is a regular file). An empty value counts as none.
SettingsClientId ClientIdFromSettings(const std::optional<std::string>& script_opt = std::nullopt);

// The one rule for a client id that a bridge started by mpv takes (from
// the environment or the settings file) and that --check applies, wherever
// the id came from: one or more ASCII digits. (An Application ID has 17 to
// 20; a shorter one is the chat application's to refuse.) Empty when `id`
// passes, else the line that says it is not one, naming `where` it came
// from ("MPV_PRESENCE_CLIENT_ID", "<file> line N", "the command line").
std::string ClientIdProblem(std::string_view id, std::string_view where);

// The line for a bridge started with no client id anywhere.
std::string NoClientIdLine();

}  // namespace setup

#endif  // MPV_PRESENCE_SETUP_CLIENT_ID_H_
