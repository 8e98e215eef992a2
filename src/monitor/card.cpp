#include "monitor/card.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

namespace monitor {
namespace {

constexpr std::string_view kTop = "╭─ ";
constexpr std::string_view kSide = "│ ";
constexpr std::string_view kBottom = "╰─";

// The text of `parent[name]`: a string as it is, any other value (except
// null) as compact JSON, so that odd input still shows.
std::optional<std::string> Member(const nlohmann::ordered_json& parent, std::string_view name) {
  if (!parent.is_object()) return std::nullopt;
  const auto it = parent.find(name);
  if (it == parent.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A point in time from "timestamps": whole seconds, or nothing for a
// missing, zero, non-numeric or absurdly large value (kept far from the
// int64_t limits so that differences cannot overflow).
std::optional<int64_t> Seconds(const nlohmann::ordered_json& timestamps, std::string_view name) {
  constexpr int64_t kLimit = 1'000'000'000'000'000;
  if (!timestamps.is_object()) return std::nullopt;
  const auto it = timestamps.find(name);
  if (it == timestamps.end() || !it->is_number()) return std::nullopt;
  int64_t v = 0;
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(kLimit)) return std::nullopt;
    v = static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    v = it->get<int64_t>();
  } else {
    const double d = it->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(kLimit)) return std::nullopt;
    v = static_cast<int64_t>(std::floor(d));
  }
  if (v == 0 || v > kLimit || v < -kLimit) return std::nullopt;
  return v;
}

std::string TimeLine(const nlohmann::ordered_json& activity, int64_t now) {
  const auto ts = activity.find("timestamps");
  if (ts == activity.end()) return {};
  std::string line;
  if (auto start = Seconds(*ts, "start")) line = FormatClock(now - *start) + " elapsed";
  if (auto end = Seconds(*ts, "end")) {
    if (!line.empty()) line += " · ";
    line += FormatClock(*end - now) + " left";
  }
  return line;
}

// "large image: <text> [<key>]", or empty when both are absent.
std::string ImageLine(const nlohmann::ordered_json& assets, std::string_view label, std::string_view key_member,
                      std::string_view text_member) {
  const auto key = Member(assets, key_member);
  const auto text = Member(assets, text_member);
  if (!key && !text) return {};
  std::string line = std::string(label) + ":";
  if (text) line += " " + *text;
  if (key) line += " [" + *key + "]";
  return line;
}

// The activity type's name and how the member list words it, by its code
// ("type"; none is Playing).
struct TypeWords {
  std::string name;
  std::string phrase;
};
TypeWords TypeOf(const nlohmann::ordered_json& activity) {
  const auto it = activity.find("type");
  if (it == activity.end() || !it->is_number_integer()) return {"Playing", "Playing"};
  switch (it->get<int64_t>()) {
    case 0: return {"Playing", "Playing"};
    case 1: return {"Streaming", "Streaming"};
    case 2: return {"Listening", "Listening to"};
    case 3: return {"Watching", "Watching"};
    case 5: return {"Competing", "Competing in"};
    default: return {"type " + it->dump(), "?"};
  }
}

// With "type" or "status_display_type" set: the type, and what the member
// list shows after it: the application's name (0 or none), the state (1)
// or the details (2).
std::string MemberListLine(const nlohmann::ordered_json& activity) {
  const bool typed = activity.contains("type");
  const auto display = activity.find("status_display_type");
  if (!typed && display == activity.end()) return {};
  const TypeWords type = TypeOf(activity);
  std::string shown = "the application's name";
  if (display != activity.end() && display->is_number_integer()) {
    const int64_t d = display->get<int64_t>();
    if (d == 1) shown = Member(activity, "state").value_or("the application's name (no state)");
    if (d == 2) shown = Member(activity, "details").value_or("the application's name (no details)");
  }
  return type.name + "; the member list shows: " + type.phrase + " " + shown;
}

void AddLine(std::string& card, const std::string& line) {
  if (line.empty()) return;
  card += '\n';
  card += kSide;
  card += line;
}

std::string TwoDigits(int64_t v) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%02d", static_cast<int>(v));
  return buf;
}

}  // namespace

std::string FormatClock(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t hours = seconds / 3600;
  const std::string minutes_seconds = TwoDigits(seconds / 60 % 60) + ":" + TwoDigits(seconds % 60);
  if (hours == 0) return minutes_seconds;
  return std::to_string(hours) + ":" + minutes_seconds;
}

std::string FormatCard(const nlohmann::ordered_json& activity, int connection,
                       std::string_view client_id, int64_t now) {
  std::string card(kTop);
  // Appended piece by piece: for a string literal + std::string temporary,
  // such as "[" + std::to_string(connection), g++ 12 at -O3 gives a false
  // -Wrestrict warning from inside std::string.
  card += '[';
  card += std::to_string(connection);
  card += "] client ";
  card += client_id;
  const size_t header_size = card.size();
  if (activity.is_object()) {
    AddLine(card, MemberListLine(activity));
    AddLine(card, Member(activity, "details").value_or(""));
    AddLine(card, Member(activity, "state").value_or(""));
    AddLine(card, TimeLine(activity, now));
    const auto assets = activity.find("assets");
    if (assets != activity.end()) {
      AddLine(card, ImageLine(*assets, "large image", "large_image", "large_text"));
      AddLine(card, ImageLine(*assets, "small image", "small_image", "small_text"));
    }
  }
  if (card.size() == header_size) AddLine(card, "(empty activity)");
  card += '\n';
  card += kBottom;
  return card;
}

}  // namespace monitor
