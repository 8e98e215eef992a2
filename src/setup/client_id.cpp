#include "setup/client_id.h"

#include <cstdlib>
#include <string_view>

#include "common/script_opts.h"
#include "setup/enable.h"

namespace setup {
namespace {

constexpr const char* kEnvName = "MPV_PRESENCE_CLIENT_ID";

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

SettingsClientId ClientIdFromSettings() {
  SettingsClientId found;
  if (const char* env = std::getenv(kEnvName); env != nullptr && env[0] != '\0') {
    found.id = env;
    found.where = kEnvName;
  } else {
    const std::string conf = common::ScriptOptsPath();
    if (conf.empty()) return found;
    common::Result<std::vector<common::ScriptOptLine>> lines = common::ReadScriptOpts(conf);
    if (!lines) {
      found.problem = "cannot read the settings file: " + lines.error().text();
      return found;
    }
    for (const common::ScriptOptLine& line : *lines) {
      if (!line.has_equals || line.key != "client_id") continue;
      found.id = line.value;
      found.where = conf + " line " + std::to_string(line.number);
    }
    if (found.id && found.id->empty()) found.id.reset();
  }
  if (found.id && !AllDigits(*found.id)) {
    found.problem = "client_id \"" + *found.id + "\" (" + found.where + ") is not a client id: " +
                    std::string(kClientIdHint);
  }
  return found;
}

std::string NoClientIdLine() {
  return "no client id: set MPV_PRESENCE_CLIENT_ID, or put the line client_id=<your application id> in " +
         common::ScriptOptsPath();
}

}  // namespace setup
