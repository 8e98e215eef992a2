/*
 * Turns the argument list of a client message into a request by looking at its first argument,
 * which either selects a form or is itself the request's name. Unknown names and lists that are
 * too short give nullopt.
 */
#include "card/script_message.h"

#include <string_view>

namespace bridge {
namespace {

// The name of the broadcast form.
constexpr std::string_view kBroadcastTarget = "mpv-presence";
constexpr std::string_view kKeyBinding = "key-binding";

std::optional<UserRequest> RequestNamed(std::string_view name) {
  if (name == "hide") return UserRequest::kHide;
  if (name == "show") return UserRequest::kShow;
  if (name == "toggle") return UserRequest::kToggle;
  if (name == "reload") return UserRequest::kReload;
  return std::nullopt;
}

}  // namespace

std::optional<UserRequest> ParseScriptMessage(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  // A first argument that matches a form settles it: a bad request after it is not tried as
  // another form.
  if (args[0] == kBroadcastTarget) {
    return args.size() >= 2 ? RequestNamed(args[1]) : std::nullopt;
  }
  if (args[0] == kKeyBinding) {
    if (args.size() < 3) return std::nullopt;
    const std::string& state = args[2];
    if (!state.starts_with('d') && !state.starts_with('p')) return std::nullopt;
    return RequestNamed(args[1]);
  }
  return RequestNamed(args[0]);
}

bool AsksReload(const std::vector<std::vector<std::string>>& messages) {
  for (const std::vector<std::string>& args : messages) {
    // An empty optional compares unequal to kReload, so foreign messages are passed over.
    if (ParseScriptMessage(args) == UserRequest::kReload) return true;
  }
  return false;
}

}  // namespace bridge
