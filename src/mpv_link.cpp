/*
 * Turns mpv's answers at start into settings, and reloads into card changes and notices. In Reload
 * a line takes two routes: LogToUser keeps it for Flush to print, and left_out gathers it for the
 * screen. The UserOutput methods that return an error do so only when mpv gave no answer; a
 * refusal counts as done.
 */
#include "mpv_link.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "mpvrpc/client.h"
#include "setup/say.h"

namespace bridge {

void UserOutput::Tell(std::string_view line) const {
  if (mpv_ == nullptr) {
    setup::Complain(line);
    return;
  }
  (void)print(line);
}

std::optional<common::Error> UserOutput::Flush() const {
  // Returns before TakeUserLines, so without a link the kept lines are not taken.
  if (mpv_ == nullptr) return std::nullopt;
  for (const std::string& line : common::TakeUserLines()) {
    if (std::optional<common::Error> e = print(line)) return e;
  }
  return std::nullopt;
}

std::optional<common::Error> UserOutput::ShowOnScreen(const std::vector<std::string>& lines) const {
  if (mpv_ == nullptr || lines.empty()) return std::nullopt;
  constexpr size_t kMostShown = 3;
  std::string text;
  // Five lines give the first three and then "(and 2 more: ...)".
  for (size_t i = 0; i < lines.size() && i < kMostShown; ++i) text += "mpv-presence: " + lines[i] + "\n";
  if (lines.size() > kMostShown) {
    text += "(and " + std::to_string(lines.size() - kMostShown) + " more: see mpv's terminal or the log)\n";
  }
  // Drops the last newline. The text cannot be empty here, because an empty list has already
  // returned.
  text.pop_back();
  mpvrpc::Reply<mpvrpc::Value> shown = mpv_->ShowText(text, kSettingsNoticeTime);
  if (!shown.answered()) return shown.error();
  return std::nullopt;
}

// print-text: mpv writes the line through its messages (as its "cplayer"
// module, at the info level). Sent as a JSON array, the text is taken as it
// is, with no property expansion.
std::optional<common::Error> UserOutput::print(std::string_view line) const {
  mpvrpc::Reply<mpvrpc::Value> printed = mpv_->PrintText("mpv-presence: " + std::string(line));
  if (!printed.answered()) return printed.error();
  return std::nullopt;
}

FromMpv AskMpv(mpvrpc::Client& mpv) {
  FromMpv got;
  common::Result<nlohmann::json> dir = mpv.Call("expand-path", {"~~/"});
  if (dir && dir->is_string()) {
    // Trailing slashes go, but a lone "/" stays: "/a/mpv//" becomes "/a/mpv".
    std::string folder = dir->get<std::string>();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Only an absolute path is taken; an empty or relative answer leaves the folder as it was.
    if (folder.starts_with('/')) common::UseMpvConfigDir(std::move(folder));
  }
  common::Result<nlohmann::json> opts = mpv.Call("get_property", {"script-opts"});
  if (opts && opts->is_object()) {
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& [name, value] : opts->items()) {
      if (value.is_string()) all.emplace_back(name, value.get<std::string>());
    }
    got.script_opts = common::BridgeScriptOpts(all);
  }
  for (const common::ScriptOptLine& option : got.script_opts) {
    // Both spellings count, and when several are given the last one in the list wins.
    if (option.key == "client_id" || option.key == "client-id") got.client_id = option.value;
  }
  return got;
}

std::optional<common::Error> Reload(SettingsSource& source, Card& card, const UserOutput& out) {
  std::vector<std::string> left_out;
  std::optional<common::Result<CardSettings>> loaded = source.Load([&](std::string_view line) {
    common::LogToUser(line);
    left_out.emplace_back(line);
  });
  // Being saved: the settings stay as they are until the next cycle's look.
  if (!loaded) return std::nullopt;
  common::Result<CardSettings>& settings = *loaded;
  if (!settings) {
    const std::string line =
        settings.error().text() + "; nothing is shown until it can be read";
    common::LogToUser(line);
    left_out.push_back(line);
    // No settings means the card shows nothing, rather than going on with the earlier ones.
    card.Reconfigure(std::nullopt);
  } else {
    card.Reconfigure(std::move(*settings));
  }
  // A request without an answer ends the reload here, so the screen notice is not tried; the card
  // has already been changed by then.
  if (std::optional<common::Error> e = out.Flush()) return e;
  return out.ShowOnScreen(left_out);
}

}  // namespace bridge
