/*
 * Checks and rewrites URLs as plain text, without a full parser. IsWebLink and YouTubeVideoId both
 * start from AfterScheme, whose result is a view into the caller's text, so they look at the same
 * part after the scheme. What leaves for longer use is returned as a string of its own.
 */
#include "art/links.h"

#include <algorithm>
#include <cctype>

#include "discordrpc/limits.h"

namespace art {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The bytes go in as unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The part after "http://" or "https://", or nullopt.
std::optional<std::string_view> AfterScheme(std::string_view url) {
  const std::string head = Lower(url.substr(0, 8));
  if (head.starts_with("https://")) return url.substr(8);
  if (head.starts_with("http://")) return url.substr(7);
  return std::nullopt;
}

bool IsVideoId(std::string_view id) {
  return id.size() == 11 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '-' || c == '_';
         });
}

// The value of `name` in a query text "a=1&b=2".
std::string_view QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The "=" must follow the name directly, so "v" does not match "vq=1". The first match wins.
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

bool IsWebLink(std::string_view url) {
  if (url.size() > discordrpc::kMaxURLBytes) return false;
  const std::optional<std::string_view> rest = AfterScheme(url);
  if (!rest || rest->empty() || rest->front() == '/') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  // Only the part before the first slash, "?" or "#" is searched for "@", so a path such as
  // "/@name" is accepted.
  const std::string_view authority = rest->substr(0, rest->find_first_of("/?#"));
  return !authority.empty() && authority.find('@') == std::string_view::npos;
}

std::string LinkEscaped(std::string_view url) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  constexpr std::string_view kEscaped = " \"<>\\^`{|}";
  std::string out;
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // The unsigned value keeps both hex indexes within 0 to 15: byte 0xC3 becomes "%C3". A "%" is
    // left alone, so text already escaped is not escaped twice.
    if (c >= 0x80 || kEscaped.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string> YouTubeVideoId(std::string_view url) {
  const std::optional<std::string_view> rest = AfterScheme(url);
  if (!rest) return std::nullopt;
  const size_t slash = rest->find('/');
  // With a slash required, path is never empty and begins with it, which the substr calls below
  // rely on.
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host = Lower(rest->substr(0, slash));
  std::string_view path = rest->substr(slash);
  std::string_view query;
  if (const size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  // A fragment can follow the query or the path, so both are cut: "v=ID#t=5" becomes "v=ID".
  if (const size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  if (const size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  std::string_view id;
  if (host == "youtu.be") {
    id = path.substr(1);
  } else if (host == "youtube.com" || host == "www.youtube.com" || host == "m.youtube.com" ||
             host == "music.youtube.com") {
    if (path == "/watch") {
      id = QueryValue(query, "v");
    } else if (path.starts_with("/shorts/") && host != "music.youtube.com") {
      // 8 is the length of "/shorts/". Anything after the id, even a slash, makes it too long for
      // IsVideoId.
      id = path.substr(8);
    }
  }
  // An unknown host or path leaves id empty, which fails the length test and ends here too.
  if (!IsVideoId(id)) return std::nullopt;
  return std::string(id);
}

// An id from YouTubeVideoId needs no escaping, as IsVideoId has limited its characters.
std::string YouTubeThumbnail(std::string_view video_id) {
  return std::string("https://i.ytimg.com/vi/").append(video_id).append("/hqdefault.jpg");
}

}  // namespace art
