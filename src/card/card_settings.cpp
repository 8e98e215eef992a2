/*
 * Turns settings given as text into a CardSettings, and words the log lines for what it could not
 * take. A table pairs each key with its help text and a function that applies a value. Settings
 * start at their defaults, then the file, the script options and the command line are applied in
 * that order, so a later source overrides an earlier one, except that hide_paths gathers folders
 * from all three. A bad value is logged and leaves its setting as it was, while a settings file
 * that cannot be read fails the whole load. The table also supplies the help text and the key
 * names of the templates.
 */
#include "card_settings.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

namespace bridge {
namespace {

// What applying one value came to.
struct Outcome {
  // The setting took the value (perhaps only part of it, see `problem`).
  bool applied = true;
  // Why the value, or a part of it, was not taken; empty when all was.
  std::string problem;
};

// Callers rely on a refusal meaning that the setting was left untouched, so return this before
// changing anything.
Outcome Refused(std::string problem) { return Outcome{false, std::move(problem)}; }

// Quotes inside `text` are not escaped: the result is for log lines, not for parsing back.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// A key of the table for one of its choices, in the order listed (the
// default first).
template <typename T>
struct Choice {
  std::string_view name;
  T value;
};

// Matches the name exactly, case included. With no match `field` keeps its value and the problem
// lists the choices: "fast" for pace gives "fast" is not one of discord, every_cycle.
template <typename T, size_t N>
Outcome SetChoice(T& field, std::string_view value, const std::array<Choice<T>, N>& choices) {
  for (const Choice<T>& c : choices) {
    if (c.name == value) {
      field = c.value;
      return {};
    }
  }
  std::string names;
  for (const Choice<T>& c : choices) {
    if (!names.empty()) names += ", ";
    names += c.name;
  }
  return Refused(Quoted(value) + " is not one of " + names);
}

// The names here are what is accepted; the values text in kSettings is written separately, so a
// new choice has to be added in both places.
constexpr std::array<Choice<ActivityType>, 4> kActivityTypes{{
    {"playing", ActivityType::kPlaying},
    {"listening", ActivityType::kListening},
    {"watching", ActivityType::kWatching},
    {"auto", ActivityType::kAuto},
}};
constexpr std::array<Choice<StatusDisplay>, 3> kStatusDisplays{{
    {"name", StatusDisplay::kName},
    {"details", StatusDisplay::kDetails},
    {"state", StatusDisplay::kState},
}};
constexpr std::array<Choice<TimestampsShown>, 4> kTimestamps{{
    {"end", TimestampsShown::kEnd},
    {"elapsed", TimestampsShown::kElapsed},
    {"both", TimestampsShown::kBoth},
    {"none", TimestampsShown::kNone},
}};
constexpr std::array<Choice<PausedCard>, 2> kPaused{{
    {"show", PausedCard::kShow},
    {"clear", PausedCard::kClear},
}};
constexpr std::array<Choice<Pace>, 2> kPaces{{
    {"discord", Pace::kDiscord},
    {"every_cycle", Pace::kEveryCycle},
}};
constexpr std::array<Choice<CoverArt>, 2> kCoverArt{{
    {"none", CoverArt::kNone},
    {"musicbrainz", CoverArt::kMusicBrainz},
}};
constexpr std::array<Choice<Links>, 2> kLinks{{
    {"none", Links::kNone},
    {"auto", Links::kAuto},
}};
// Just these two words are taken: "true" or "1" is refused.
constexpr std::array<Choice<bool>, 2> kYesNo{{{"no", false}, {"yes", true}}};

// "/a/b/" -> "/a/b"; "/" stays.
std::string WithoutTrailingSlashes(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The size check above keeps the root: "//" ends as "/", not as an empty string.
  return folder;
}

// Adds the folders of a hide_paths value to those of earlier values: each
// line (or option) adds, none takes a folder away. Empty parts are skipped;
// a part that is not an absolute folder once a leading "~" is made the home
// folder is left out and named in the problem, the others are kept: one
// mistyped folder must not leave every private folder shown.
Outcome SetHidePaths(std::vector<std::string>& folders, std::string_view value) {
  // With HOME=/home/me, "~/a/:b::/c" keeps "/home/me/a" and "/c", skips the empty part and puts
  // "b" in `bad`; the outcome is applied, with a problem naming "b".
  std::vector<std::string> kept;
  std::string bad;
  const char* home_env = std::getenv("HOME");
  // A string_view must not be built from a null pointer, so an unset HOME becomes an empty view,
  // which fails the starts_with('/') test below and leaves "~" as typed.
  const std::string_view home = home_env ? std::string_view(home_env) : std::string_view();
  while (true) {
    const size_t colon = value.find(':');
    const std::string_view part = value.substr(0, colon);
    if (!part.empty()) {
      std::string folder(part);
      // Only "~" alone or "~/" is replaced. "~other/x" stays as it is and so ends among the bad
      // parts.
      if ((part == "~" || part.starts_with("~/")) && home.starts_with('/')) {
        folder = std::string(home) + std::string(part.substr(1));
      }
      if (folder.starts_with('/')) {
        kept.push_back(WithoutTrailingSlashes(std::move(folder)));
      } else {
        if (!bad.empty()) bad += ", ";
        bad += Quoted(part);
      }
    }
    // Leaves before the step below: npos + 1 wraps to 0, which would remove nothing and repeat the
    // last part forever.
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  // Moves the strings out of `kept`, so it may run once per call. Since trailing slashes are gone
  // by now, "/a" and "/a/" count as one folder, also within a single value.
  const auto add = [&] {
    for (std::string& folder : kept) {
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    }
  };
  // An empty value ends here too: it succeeds and adds nothing, and does not empty the list.
  if (bad.empty()) {
    add();
    return {};
  }
  std::string problem = bad + " not an absolute folder (nor one starting with ~/)";
  if (kept.empty()) return Refused(std::move(problem));
  add();
  return Outcome{true, std::move(problem) + ", left out; the other folders are kept"};
}

struct Setting {
  std::string_view key;
  // For --help: the values, default first, and what the setting does.
  std::string_view values;
  std::string_view what;
  // Returns applied = false only if it left `s` unchanged; ApplyLines hands it the live settings
  // and has no copy to go back to.
  Outcome (*apply)(CardSettings& s, std::string_view value);
};

template <TemplateField F>
Outcome SetTemplate(CardSettings& s, std::string_view value) {
  // The text is stored unchecked, and an empty one is accepted, so a later "details=" undoes an
  // earlier template.
  s.templates[static_cast<size_t>(F)] = std::string(value);
  return {};
}

// N counts from 0 while the keys count from 1: button1_url sets buttons[0].url.
template <size_t N, bool kUrl>
Outcome SetButton(CardSettings& s, std::string_view value) {
  (kUrl ? s.buttons[N].url : s.buttons[N].label) = std::string(value);
  return {};
}

constexpr std::string_view kTemplateValues = "empty, or an mpv template";

// Order and size matter. TemplateKey finds the templates by position, from index 2 on, and
// SettingsHelp prints in this order. The size must equal the number of entries: a larger one would
// leave entries with an empty key and a null `apply`.
const std::array<Setting, 19> kSettings{{
    {"activity_type", "playing, listening, watching, auto",
     "Playing, Listening or Watching; auto: watching for video, else listening",
     [](CardSettings& s, std::string_view v) { return SetChoice(s.activity_type, v, kActivityTypes); }},
    {"status_display", "name, details, state",
     "what the member list shows: the application's name, the details or state",
     [](CardSettings& s, std::string_view v) { return SetChoice(s.status_display, v, kStatusDisplays); }},
    {"details", kTemplateValues, "the first line, in mpv's property expansion: ${media-title}",
     SetTemplate<TemplateField::kDetails>},
    {"state", kTemplateValues, "the second line", SetTemplate<TemplateField::kState>},
    {"large_text", kTemplateValues, "the large image's text", SetTemplate<TemplateField::kLargeText>},
    {"small_text", kTemplateValues, "the small image's text", SetTemplate<TemplateField::kSmallText>},
    {"large_image", kTemplateValues, "the large image: an asset key or an https URL",
     SetTemplate<TemplateField::kLargeImage>},
    {"small_image", kTemplateValues, "the small image", SetTemplate<TemplateField::kSmallImage>},
    {"timestamps", "end, elapsed, both, none",
     "time left, time played, both (a progress bar) or no time",
     [](CardSettings& s, std::string_view v) { return SetChoice(s.timestamps, v, kTimestamps); }},
    {"paused", "show, clear", "clear: nothing is shown while paused",
     [](CardSettings& s, std::string_view v) { return SetChoice(s.paused, v, kPaused); }},
    {"hide_paths", "empty, or folders separated by :",
     "files in these folders (~ is your home) are never shown",
     [](CardSettings& s, std::string_view v) { return SetHidePaths(s.hide_paths, v); }},
    {"start_hidden", "no, yes", "start hidden, as after script-message mpv-presence hide",
     [](CardSettings& s, std::string_view v) { return SetChoice(s.start_hidden, v, kYesNo); }},
    {"pace", "discord, every_cycle",
     "discord: a change at once, the clock every 15 s; every_cycle: each second",
     [](CardSettings& s, std::string_view v) { return SetChoice(s.pace, v, kPaces); }},
    {"cover_art", "none, musicbrainz",
     "the album's cover from MusicBrainz, or a YouTube video's thumbnail",
     [](CardSettings& s, std::string_view v) { return SetChoice(s.cover_art, v, kCoverArt); }},
    {"links", "none, auto",
     "auto: a button to a stream you play, or to the album's MusicBrainz page",
     [](CardSettings& s, std::string_view v) { return SetChoice(s.links, v, kLinks); }},
    {"button1_label", kTemplateValues, "your first button's label (with button1_url)",
     SetButton<0, false>},
    {"button1_url", kTemplateValues, "its http(s) address; your buttons replace links=auto's",
     SetButton<0, true>},
    {"button2_label", kTemplateValues, "the second button's label", SetButton<1, false>},
    {"button2_url", kTemplateValues, "its address", SetButton<1, true>},
}};

// The key of the client id, read by the client script; known, not acted on.
constexpr std::string_view kClientIdKey = "client_id";

// `normal_key` must have been through common::NormalKey already. The pointer is into the constant
// table, so it need not be freed; null means no such setting, which includes client_id.
const Setting* Find(std::string_view normal_key) {
  for (const Setting& s : kSettings) {
    if (s.key == normal_key) return &s;
  }
  return nullptr;
}

}  // namespace

// For kDetails at field index 0 this gives entry 2, "details". An entry put in before the
// templates would shift every answer, so the 2 must change with it.
std::string_view TemplateKey(TemplateField field) {
  // The template settings follow the two choices in the table, in field order.
  return kSettings[2 + static_cast<size_t>(field)].key;
}

namespace {

// Applies `lines` over `settings` in order; each line about one that was
// left out starts with where(line) and ends with `left_out`.
template <typename Where>
void ApplyLines(CardSettings& settings, const std::vector<common::ScriptOptLine>& lines, Where where,
                std::string_view left_out, const SettingsLog& log) {
  for (const common::ScriptOptLine& line : lines) {
    // The normal form serves the lookup; the log lines show the key as it was typed.
    const std::string key = common::NormalKey(line.key);
    const Setting* setting = Find(key);
    if (setting == nullptr && key != kClientIdKey) {
      log(where(line) + "unknown key " + Quoted(line.key) + "; " + std::string(left_out));
      continue;
    }
    // "details" without "=" is a mistake, but "details=" is a valid empty value, hence the flag
    // rather than a test for an empty value. This comes before client_id is passed over, so a bare
    // client_id is logged as well.
    if (!line.has_equals) {
      log(where(line) + line.key + ": no \"=\" and value; " + std::string(left_out));
      continue;
    }
    if (setting == nullptr) continue;  // client_id
    const Outcome outcome = setting->apply(settings, line.value);
    if (!outcome.problem.empty()) {
      // A problem with applied = true means part of the value was taken, so `left_out` is not
      // added: the message already says what was kept.
      log(where(line) + line.key + ": " + outcome.problem + (outcome.applied ? "" : "; " + std::string(left_out)));
    }
  }
}

}  // namespace

void ApplyFileSettings(CardSettings& settings, std::string_view path,
                       const std::vector<common::ScriptOptLine>& lines, const SettingsLog& log) {
  // Gives the start of a line such as "PATH:12: ". The view it captures is used only during this
  // call.
  const auto where = [path](const common::ScriptOptLine& line) {
    return std::string(path) + ":" + std::to_string(line.number) + ": ";
  };
  ApplyLines(settings, lines, where, "line left out", log);
}

void ApplyScriptOpts(CardSettings& settings, const std::vector<common::ScriptOptLine>& options,
                     const SettingsLog& log) {
  // Options are named by their source alone, without a line number.
  const auto where = [](const common::ScriptOptLine&) { return std::string("--script-opts: "); };
  ApplyLines(settings, options, where, "option left out", log);
}

void ApplyCommandLineSettings(CardSettings& settings, const std::vector<std::string>& args,
                              const SettingsLog& log) {
  for (const std::string& arg : args) {
    // Arguments that are not settings are passed over without a word, unlike unknown keys in
    // ApplyLines.
    if (!arg.starts_with("--")) continue;
    // Cut from a view of `arg`, not from the string: substr on the string would make a temporary
    // and leave `option` dangling.
    const std::string_view option = std::string_view(arg).substr(2);
    // The first "=" splits, so "--details=a=b" gives the value "a=b".
    const size_t eq = option.find('=');
    const Setting* setting = Find(common::NormalKey(option.substr(0, eq)));
    if (setting == nullptr) continue;
    if (eq == std::string_view::npos) {
      // The default as the example, unless it is "empty" (a word that would
      // be taken as the value): then the values themselves.
      const std::string_view first = setting->values.substr(0, setting->values.find(','));
      // "--paused" logs "needs a value, as in --paused=show", while "--details" logs "needs a
      // value: empty, or an mpv template".
      log(arg + ": needs a value" +
          (first == "empty" ? ": " + std::string(setting->values)
                            : ", as in " + arg + "=" + std::string(first)) +
          "; ignored");
      continue;
    }
    // The value is tried on a copy, which replaces the settings only if it was applied.
    CardSettings changed = settings;
    const Outcome outcome = setting->apply(changed, option.substr(eq + 1));
    if (outcome.applied) settings = std::move(changed);
    if (!outcome.problem.empty()) {
      log(arg + ": " + outcome.problem + (outcome.applied ? "" : "; ignored"));
    }
  }
}

common::Result<CardSettings> ReadCardSettings(const std::string& path,
                                              const std::vector<common::ScriptOptLine>& script_opts,
                                              const std::vector<std::string>& args, const SettingsLog& log) {
  CardSettings settings;
  // An empty path means there is no file to read, which is not an error.
  if (!path.empty()) {
    common::Result<std::vector<common::ScriptOptLine>> lines = common::ReadScriptOpts(path);
    // Going on without them could show what they hide.
    if (!lines) return common::Error::Message(common::CannotReadSettingsLine(lines.error()));
    ApplyFileSettings(settings, path, *lines, log);
  }
  ApplyScriptOpts(settings, script_opts, log);
  ApplyCommandLineSettings(settings, args, log);
  for (const std::string& folder : settings.hide_paths) {
    struct stat st {};
    // Other failures of stat, such as a denied permission, do not show that the folder is missing,
    // so they are not logged. The list itself is left alone either way.
    if (::stat(folder.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      log("hide_paths: " + Quoted(folder) + " does not exist; kept, for it may be a drive not mounted yet");
    }
  }
  return settings;
}

common::Result<CardSettings> LoadCardSettings(const std::vector<std::string>& args, const SettingsLog& log) {
  // Passes no script options, so here the command line follows the file directly.
  return ReadCardSettings(common::ScriptOptsPath(), {}, args, log);
}

std::string SettingsHelp() {
  std::string out;
  for (const Setting& s : kSettings) {
    // Each setting takes two lines, "  paused=show, clear" and then its description indented by
    // six spaces.
    std::string line = "  " + std::string(s.key) + "=";
    line += s.values;
    out += line + "\n      " + std::string(s.what) + "\n";
  }
  return out;
}

}  // namespace bridge
