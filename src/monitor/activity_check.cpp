#include "monitor/activity_check.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "discordrpc/limits.h"

namespace monitor {
namespace {

// Built by appending: for a string literal + std::string temporary, such as
// "\"" + std::string(name), g++ 12 at -O3 gives a false -Wrestrict warning
// from inside std::string.
std::string Quoted(std::string_view name) {
  std::string quoted = "\"";
  quoted += name;
  quoted += '"';
  return quoted;
}

// Wraps `inner` in the validator's "child ... fails because [...]" form.
std::string ChildFails(std::string_view name, const std::string& inner) {
  return "child " + Quoted(name) + " fails because [" + inner + "]";
}

// The complaint about one limited text member, or nothing when it is fine.
std::optional<std::string> CheckText(const nlohmann::ordered_json& parent, std::string_view name) {
  const auto it = parent.find(name);
  if (it == parent.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return Quoted(name) + " must be a string";
  const size_t length = common::Utf16Length(it->get_ref<const std::string&>());
  if (length < discordrpc::kMinTextUnits) {
    return Quoted(name) + " length must be at least " + std::to_string(discordrpc::kMinTextUnits) +
           " characters long";
  }
  if (length > discordrpc::kMaxTextUnits) {
    return Quoted(name) + " length must be less than or equal to " +
           std::to_string(discordrpc::kMaxTextUnits) + " characters long";
  }
  return std::nullopt;
}

// The first complaint inside the activity object, without the outer
// "child \"activity\"" wrapping.
std::optional<std::string> CheckMembers(const nlohmann::ordered_json& activity) {
  for (const char* name : {"state", "details"}) {
    if (auto bad = CheckText(activity, name)) return ChildFails(name, *bad);
  }
  const auto assets = activity.find("assets");
  if (assets == activity.end() || assets->is_null()) return std::nullopt;
  if (!assets->is_object()) return ChildFails("assets", "\"assets\" must be an object");
  for (const char* name : {"large_text", "small_text"}) {
    if (auto bad = CheckText(*assets, name)) return ChildFails("assets", ChildFails(name, *bad));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> CheckActivity(const nlohmann::ordered_json& activity) {
  if (!activity.is_object()) return ChildFails("activity", "\"activity\" must be an object");
  if (auto bad = CheckMembers(activity)) return ChildFails("activity", *bad);
  return std::nullopt;
}

}  // namespace monitor
