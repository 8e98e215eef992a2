/*
 * Picks one client id from three places in falling order of precedence and checks its form. The
 * first place holding a non-empty value wins, even when that value then fails the check.
 */
#include "setup/client_id.h"

#include <cstdlib>
#include <string_view>

#include "common/digits.h"
#include "common/script_opts.h"
#include "setup/enable.h"

namespace setup {
namespace {

constexpr const char* kEnvName = "MPV_PRESENCE_CLIENT_ID";

}  // namespace

SettingsClientId ClientIdFromSettings(const std::optional<std::string>& script_opt) {
  SettingsClientId found;
  if (const char* env = std::getenv(kEnvName); env != nullptr && env[0] != '\0') {
    found.id = env;
    found.where = kEnvName;
  } else if (script_opt && !script_opt->empty()) {
    found.id = *script_opt;
    found.where = "--script-opts";
  } else {
    const std::string conf = common::ScriptOptsPath();
    if (conf.empty()) return found;
    common::Result<std::vector<common::ScriptOptLine>> lines = common::ReadScriptOpts(conf);
    if (!lines) {
      found.problem = common::CannotReadSettingsLine(lines.error());
      return found;
    }
    for (const common::ScriptOptLine& line : *lines) {
      if (!line.has_equals || common::NormalKey(line.key) != "client_id") continue;
      found.id = line.value;
      found.where = conf + " line " + std::to_string(line.number);
    }
    // Tested only after the loop, so an empty last line cancels an earlier id instead of falling
    // back to it; `where` still names that line.
    if (found.id && found.id->empty()) found.id.reset();
  }
  if (found.id) found.problem = ClientIdProblem(*found.id, found.where);
  return found;
}

std::string ClientIdProblem(std::string_view id, std::string_view where) {
  if (common::AllDigits(id)) return {};
  std::string line = "client_id \"";
  line.append(id).append("\" (").append(where).append(") is not a client id: ").append(kClientIdHint);
  return line;
}

std::string NoClientIdLine() {
  return "no client id: set MPV_PRESENCE_CLIENT_ID, or put the line client_id=<your application id> in " +
         common::ScriptOptsPath();
}

}  // namespace setup
