/*
 * Turns album tags into a search address, picks a release id from the JSON answer, and builds
 * cover and page addresses from such an id. BestRelease reads the body that a SearchURL request
 * brings back and passes candidate ids through ReleaseId, so its result holds only lower-case
 * hexadecimal digits and dashes. CoverURL and ReleasePageURL rely on that form, as they join the
 * id into the path unescaped.
 */
#include "art/musicbrainz.h"

#include <cctype>

#include <nlohmann/json.hpp>

namespace art {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A Lucene phrase: the text in quotes, with its quotes and backslashes
// escaped, so that no tag can change the query's form.
std::string Phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<std::string> ReleaseId(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.size() != 36) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The 36 characters are 32 digits and 4 dashes; groups of 8, 4, 4, 4 and 12 put the dashes at
    // 8, 8+1+4 = 13, 18 and 23.
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !IsHex(text[i])) return std::nullopt;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  return out;
}

std::string PercentEncoded(std::string_view text) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      // The unsigned copy keeps both indexes within 0 to 15: byte 0xC3 gives 12 and 3, hence
      // "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string SearchURL(std::string_view base, std::string_view artist, std::string_view album) {
  // Quoting must come before percent-encoding: album A"B becomes "A\"B" here, then %22A%5C%22B%22
  // in the address.
  const std::string query = "release:" + Phrase(album) + " AND artist:" + Phrase(artist);
  return std::string(base) + "/ws/2/release/?query=" + PercentEncoded(query) + "&fmt=json&limit=5";
}

common::Result<std::optional<std::string>> BestRelease(std::string_view body) {
  // With exceptions turned off, malformed text yields a discarded value, tested next.
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return common::Error::Message("the search answer is not JSON");
  }
  const auto releases = answer.find("releases");
  if (releases == answer.end() || !releases->is_array()) {
    return common::Error::Message("the search answer holds no list of releases");
  }
  std::optional<std::string> best;
  // One below the minimum, so the strict comparison in the loop accepts 90 itself; on equal scores
  // the earlier entry stays.
  int best_score = kMinSearchScore - 1;
  for (const nlohmann::json& r : *releases) {
    if (!r.is_object()) continue;
    const auto id = r.find("id");
    const auto score = r.find("score");
    if (id == r.end() || !id->is_string() || score == r.end()) continue;
    int value = -1;
    if (score->is_number_integer()) {
      value = score->get<int>();
    } else if (score->is_string()) {
      // Older answers wrote the score as text.
      const std::string& s = score->get_ref<const std::string&>();
      // At most three digits, so std::stoi cannot throw; other text leaves -1, which never wins.
      if (!s.empty() && s.size() <= 3 && s.find_first_not_of("0123456789") == std::string::npos) {
        value = std::stoi(s);
      }
    }
    std::optional<std::string> release = ReleaseId(id->get_ref<const std::string&>());
    if (release && value > best_score) {
      best_score = value;
      best = std::move(release);
    }
  }
  return best;
}

std::string CoverURL(std::string_view base, std::string_view id) {
  return std::string(base) + "/release/" + std::string(id) + "/front-" + std::to_string(kCoverPixels);
}

std::string ReleasePageURL(std::string_view id) {
  return std::string(kMusicBrainzBase) + "/release/" + std::string(id);
}

}  // namespace art
