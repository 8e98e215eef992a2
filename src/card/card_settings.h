#ifndef MPV_PRESENCE_CARD_SETTINGS_H_
#define MPV_PRESENCE_CARD_SETTINGS_H_

// The settings that choose what the card shows. One table of keys serves
// both places they come from: the key=value lines of the settings file
// (script-opts/mpv-presence.conf) and, for a bridge started by hand,
// --key=value options after the two arguments, which override the file.
// In keys, "-" and "_" are alike.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/script_opts.h"

namespace bridge {

enum class ActivityType { kPlaying, kListening, kWatching, kAuto };
enum class StatusDisplay { kName, kDetails, kState };
enum class TimestampsShown { kEnd, kElapsed, kBoth, kNone };
enum class PausedCard { kShow, kClear };
// Which cycles send their card: kDiscord at the pace the chat application
// takes updates (a change that matters at once, within a budget; the clock
// and the percentage now and then), kEveryCycle every accepted cycle.
enum class Pace { kDiscord, kEveryCycle };
enum class CoverArt { kNone, kMusicBrainz };
enum class Links { kNone, kAuto };

// The user's two buttons, each a label and a URL template.
inline constexpr size_t kUserButtons = 2;
struct ButtonTemplates {
  std::string label;
  std::string url;
};

// The fields a template may replace, in the order their templates are
// expanded each cycle.
enum class TemplateField : size_t {
  kDetails,
  kState,
  kLargeText,
  kSmallText,
  kLargeImage,
  kSmallImage,
};
inline constexpr size_t kTemplateFields = 6;

// The setting's key of a template field ("details", "large_image", ...).
std::string_view TemplateKey(TemplateField field);

struct CardSettings {
  ActivityType activity_type = ActivityType::kPlaying;
  StatusDisplay status_display = StatusDisplay::kName;
  // mpv property-expansion templates by TemplateField; empty: none.
  std::array<std::string, kTemplateFields> templates;
  TimestampsShown timestamps = TimestampsShown::kEnd;
  PausedCard paused = PausedCard::kShow;
  // Absolute folders whose files are never shown, without a trailing slash
  // ("/" stays "/"). Every hide_paths line or option adds its folders.
  std::vector<std::string> hide_paths;
  bool start_hidden = false;
  Pace pace = Pace::kDiscord;
  CoverArt cover_art = CoverArt::kNone;
  Links links = Links::kNone;
  // mpv property-expansion templates; a button needs both of its own.
  std::array<ButtonTemplates, kUserButtons> buttons;

  const std::string& Template(TemplateField field) const {
    return templates[static_cast<size_t>(field)];
  }
};

// Receives each line about a setting that was left out.
using SettingsLog = std::function<void(std::string_view line)>;

// Applies the lines of the settings file at `path` (for the messages) over
// `settings`, in file order, so that a later line wins. An unknown key, a
// line without "=" or a bad value is one line to `log` naming the file, the
// line number and the key, and that line is left out. "client_id" is known
// and left to the client script.
void ApplyFileSettings(CardSettings& settings, std::string_view path,
                       const std::vector<common::ScriptOptLine>& lines, const SettingsLog& log);

// Applies mpv's script-opts meant for the bridge (common::BridgeScriptOpts)
// over `settings`, as the lines of the file: a bad one is one line to `log`,
// "--script-opts: <key>: ...; option left out".
void ApplyScriptOpts(CardSettings& settings, const std::vector<common::ScriptOptLine>& options,
                     const SettingsLog& log);

// Applies the command-line options `args` (those after the two arguments)
// over `settings`. A --key=value whose key is in the table and whose value
// is good sets it; a known key with a bad value, or without a value, is one
// line to `log` and the setting keeps what it had. Every other argument is
// left alone, without a word.
void ApplyCommandLineSettings(CardSettings& settings, const std::vector<std::string>& args,
                              const SettingsLog& log);

// The settings from the settings file at `path` (none for an empty path or
// a missing file), then mpv's `script_opts` (ApplyScriptOpts), then the
// command-line `args` over them; each one left out is a line to `log`, and
// so is a hide_paths folder that does not exist (kept). A file that exists
// but cannot be read is an error whose text is common::CannotReadSettingsLine's.
common::Result<CardSettings> ReadCardSettings(const std::string& path,
                                              const std::vector<common::ScriptOptLine>& script_opts,
                                              const std::vector<std::string>& args, const SettingsLog& log);

// The settings as the program starts with them: the settings file at
// common::ScriptOptsPath() (a missing file is no settings), then `args`
// over it. A hide_paths folder that does not exist is one line to `log` and
// kept. A settings file that exists but cannot be read (see
// common::ReadScriptOptsText) is an error whose text is
// common::CannotReadSettingsLine's: the settings it holds, private folders
// among them, are not known.
common::Result<CardSettings> LoadCardSettings(const std::vector<std::string>& args, const SettingsLog& log);

// The table of settings for --help: one line per key with its values
// (default first) and what it does, each line ended by "\n".
std::string SettingsHelp();

}  // namespace bridge

#endif  // MPV_PRESENCE_CARD_SETTINGS_H_
