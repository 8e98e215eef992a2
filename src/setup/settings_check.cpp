#include "setup/settings_check.h"

#include <unistd.h>

#include "card/card_settings.h"
#include "common/script_opts.h"
#include "setup/mpv_folder.h"
#include "setup/say.h"

namespace setup {

std::optional<std::vector<std::pair<std::string, std::string>>> ParseScriptOptsList(std::string_view list) {
  std::vector<std::pair<std::string, std::string>> entries;
  while (!list.empty()) {
    const size_t eq = list.find_first_of("=,");
    std::pair<std::string, std::string> entry{std::string(list.substr(0, eq)), ""};
    if (eq == std::string_view::npos) {
      entries.push_back(std::move(entry));
      break;
    }
    const bool has_value = list[eq] == '=';
    list.remove_prefix(eq + 1);
    if (has_value) {
      if (!list.empty() && (list.front() == '"' || list.front() == '[')) {
        const size_t end = list.find(list.front() == '"' ? '"' : ']', 1);
        if (end == std::string_view::npos) return std::nullopt;
        entry.second = list.substr(1, end - 1);
        list.remove_prefix(end + 1);
        if (!list.empty() && list.front() != ',') return std::nullopt;
        if (!list.empty()) list.remove_prefix(1);
      } else {
        const size_t comma = list.find(',');
        entry.second = list.substr(0, comma);
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      }
    }
    if (!entry.first.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

bool CheckSettings(int step, const std::optional<std::string>& script_opts) {
  Say(std::to_string(step) + ". settings");
  Say("   " + ConfigFolderLine());
  if (const std::optional<std::string> flatpak = FlatpakMpvFolder()) {
    for (const std::string& line : FlatpakLines(*flatpak)) Say("   note: " + line);
  }
  std::vector<common::ScriptOptLine> options;
  if (script_opts) {
    const auto entries = ParseScriptOptsList(*script_opts);
    if (!entries) {
      Say("   FAILED: --script-opts=" + *script_opts + ": a quote that does not end");
      return false;
    }
    options = common::BridgeScriptOpts(*entries);
  }
  const std::string conf = common::ScriptOptsPath();
  size_t left_out = 0;
  const common::Result<bridge::CardSettings> read =
      bridge::ReadCardSettings(conf, options, {}, [&](std::string_view line) {
        Say("   " + std::string(line));
        ++left_out;
      });
  if (!read) {
    Say("   FAILED: cannot read the settings file: " + read.error().text() +
        "; a bridge that mpv starts does not start with it");
    return false;
  }
  if (left_out > 0) {
    Say("   FAILED: " + std::to_string(left_out) + (left_out == 1 ? " setting is" : " settings are") +
        " left out, as said above: the bridge goes on without " + (left_out == 1 ? "it" : "them") +
        "; mend the " + (left_out == 1 ? "line" : "lines") + " and check again");
    return false;
  }
  if (!script_opts) {
    Say("   mpv's own --script-opts (mpv-presence-KEY=VALUE) reach only a bridge that mpv starts: to check them "
        "too, give them here as --script-opts=...");
  }
  if (conf.empty() || ::access(conf.c_str(), F_OK) != 0) {
    Say("   ok: no settings file" + (conf.empty() ? std::string() : " at " + conf) +
        (options.empty() ? ": every setting at its default" : "; --script-opts: every setting taken"));
  } else {
    Say("   ok: " + conf + (options.empty() ? "" : " and --script-opts") + ": every setting taken");
  }
  return true;
}

}  // namespace setup
