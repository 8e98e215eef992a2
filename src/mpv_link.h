#ifndef MPV_PRESENCE_MPV_LINK_H_
#define MPV_PRESENCE_MPV_LINK_H_

// What a bridge that mpv started does through its link besides the poll
// cycles: it asks mpv its config folder and script-opts at start, hands
// the lines for the user to mpv's own messages, and reads the settings
// again while running.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card/card.h"
#include "card/settings_source.h"
#include "common/error.h"
#include "common/script_opts.h"

namespace mpvrpc {
class Client;
}

namespace bridge {

// Where the lines for the user go: through mpv's own messages once the
// bridge that mpv started has its link, else on standard error as
// "mpv-presence: <line>".
//
// Used from the main thread (the link's thread).
class UserOutput {
 public:
  // `mpv`: the link, or null. Must outlive this object.
  explicit UserOutput(mpvrpc::Client* mpv) : mpv_(mpv) {}

  // A line that goes nowhere else (there is no log yet).
  void Tell(std::string_view line) const;

  // Hands the lines that common::LogToUser kept to mpv (print-text); the
  // error of one that got no answer (the rest are dropped: they are in the
  // log).
  std::optional<common::Error> Flush() const;

  // Shows `lines` (settings left out) once on mpv's screen for a few
  // seconds, in one show-text; the error of one that got no answer.
  std::optional<common::Error> ShowOnScreen(const std::vector<std::string>& lines) const;

 private:
  static constexpr std::chrono::milliseconds kSettingsNoticeTime{6000};

  std::optional<common::Error> print(std::string_view line) const;

  mpvrpc::Client* const mpv_;
};

// What a bridge that mpv started asks mpv at once, before anything else.
struct FromMpv {
  // The options of mpv's script-opts meant for the bridge.
  std::vector<common::ScriptOptLine> script_opts;
  // Of them, the client id, if one is given.
  std::optional<std::string> client_id;
};

// Asks mpv which config folder it uses (expand-path ~~/, which gives it as
// mpv finds it: --config-dir, MPV_HOME, ~/.mpv, the XDG folders) and makes
// it the settings' folder (common::UseMpvConfigDir); and asks for its
// script-opts. mpv started with --no-config names no folder; then, as for
// an answer that does not come, the folder stays the one mpv's rules give
// (common::FindMpvConfigFolder). Call it before starting threads.
FromMpv AskMpv(mpvrpc::Client& mpv);

// The card settings read again (a changed file, or the reload message):
// the card follows them; a file that cannot be read shows nothing until it
// can; a file changing while it is read is left for the next cycle. Lines
// about settings left out are for the user, also on mpv's screen. The error
// of a request that got no answer.
std::optional<common::Error> Reload(SettingsSource& source, Card& card, const UserOutput& out);

}  // namespace bridge

#endif  // MPV_PRESENCE_MPV_LINK_H_
