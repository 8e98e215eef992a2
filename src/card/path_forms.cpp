#include "card/path_forms.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

namespace bridge {
namespace {

// Forms nest (an archive in an edit list in a slice ...); past this depth
// the form counts as one the bridge cannot decide.
constexpr int kMaxDepth = 8;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSchemeChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <size_t N>
bool OneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

int HexDigit(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Schemes that only ever name something on another machine. (A local
// media server is another program's business, not a file of a folder.)
constexpr std::array<std::string_view, 33> kNetworkSchemes = {
    "http",    "https", "ftp",    "ftps",  "sftp",  "rtmp",  "rtmpe",     "rtmps", "rtmpt",
    "rtmpte",  "rtmpts", "rtsp",  "rtsps", "rtp",   "srtp",  "srt",       "rist",  "mms",
    "mmst",    "mmsh",  "mmshttp", "httpproxy", "gopher", "gophers", "ipfs", "ipns",  "udp",
    "tcp",     "tls",   "smb",    "ytdl"};

// The scheme in front of "://", as mpv tells a URL from a file name: a
// letter, then letters, digits, "+", "-" and "."; empty for a file name
// (such as "/music/a://b.wav", whose part before "://" holds a "/").
std::string_view MpvScheme(std::string_view form) {
  const size_t end = form.find("://");
  if (end == std::string_view::npos || end == 0 || !IsAlpha(form[0])) return {};
  for (size_t i = 0; i < end; ++i) {
    if (!IsSchemeChar(form[i])) return {};
  }
  return form.substr(0, end);
}

// The media library's protocol in front of ":" ("file" of "file:/a.wav"),
// or empty when `url` is a plain file name to it.
std::string_view LavfProtocol(std::string_view url) {
  size_t n = 0;
  while (n < url.size() && IsSchemeChar(url[n])) ++n;
  if (n == 0 || n == url.size() || url[n] != ':') return {};
  return url.substr(0, n);
}

// "616263" -> "abc"; empty for text that is not hexadecimal.
std::string HexDecoded(std::string_view text) {
  std::string out;
  if (text.size() % 2 != 0) return out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// The parts of `text` between `separator`s.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Absolute paths standing in `text` at its start or after a separator, up
// to the next separator: what a form the bridge does not know may name.
std::vector<std::string_view> AbsolutePathsIn(std::string_view text) {
  constexpr std::string_view kBefore = ":|;,@=?&#\"'( \t\n";
  constexpr std::string_view kAfter = "|;,?&#\"'\n";
  std::vector<std::string_view> paths;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '/' || (i > 0 && kBefore.find(text[i - 1]) == std::string_view::npos)) continue;
    const size_t end = std::min(text.find_first_of(kAfter, i), text.size());
    paths.push_back(text.substr(i, end - i));
    i = end;
  }
  return paths;
}

class Collector {
 public:
  // What was collected, each path once, in the order first named.
  NamedPaths Take() {
    std::vector<std::string> once;
    for (std::string& path : out_.local) {
      if (std::find(once.begin(), once.end(), path) == once.end()) once.push_back(std::move(path));
    }
    out_.local = std::move(once);
    return std::move(out_);
  }

  // A path as mpv takes it: a file name, or a URL whose scheme says how it
  // is opened.
  void Form(std::string_view form, int depth) {
    if (!Deeper(depth)) return;
    const std::string_view scheme = MpvScheme(form);
    if (scheme.empty()) {
      if (form.empty()) return;
      if (form == "-") {
        out_.undecidable = true;  // Standard input: whatever was piped in.
        return;
      }
      out_.local.emplace_back(form);
      // A name that reads as "protocol:..." ("file:/a.wav", "concat:a|b")
      // is also taken as the media library would take it.
      if (!LavfProtocol(form).empty()) {
        out_.texts.emplace_back(form);
        Lavf(form, depth + 1);
      }
      return;
    }
    const std::string name = Lower(scheme);
    if (OneOf(name, kNetworkSchemes)) return;
    out_.texts.emplace_back(form);
    const std::string_view rest = form.substr(scheme.size() + 3);
    if (name == "file") {
      // mpv takes all after "file://", decoded, as the file name.
      std::string file = PercentDecoded(rest);
      if (file.starts_with("localhost/")) out_.local.push_back(file.substr(9));
      out_.local.push_back(std::move(file));
    } else if (name == "archive" || name == "rar") {
      // archive://ARCHIVE|/ENTRY: the archive is the file on disk, its
      // path written as it is or percent-encoded.
      const std::string_view archive = rest.substr(0, rest.find('|'));
      Form(archive, depth + 1);
      if (const std::string decoded = PercentDecoded(archive); decoded != archive) Form(decoded, depth + 1);
    } else if (name == "edl") {
      Edl(rest, depth + 1);
    } else if (name == "appending") {
      Form(rest, depth + 1);
    } else if (name == "slice") {
      const size_t at = rest.find('@');
      if (at == std::string_view::npos) {
        out_.undecidable = true;
      } else {
        Form(rest.substr(at + 1), depth + 1);
      }
    } else if (name == "lavf" || name == "ffmpeg") {
      Lavf(rest, depth + 1);
    } else if (name == "av" || name == "avdevice") {
      // av://FORMAT:ARGUMENT, the argument as the format takes it.
      // Some formats read files named anywhere in it (lavfi's movie=PATH).
      const size_t colon = rest.find(':');
      const std::string_view argument = colon == std::string_view::npos ? rest : rest.substr(colon + 1);
      Lavf(argument, depth + 1);
      for (std::string_view path : AbsolutePathsIn(argument)) out_.local.emplace_back(path);
    } else if (name == "concat") {
      Lavf(form, depth + 1);
    } else if (name == "mf") {
      // mf://@LIST or mf://FILE,FILE (each perhaps a pattern).
      if (rest.starts_with('@')) {
        out_.local.emplace_back(rest.substr(1));
      } else {
        for (std::string_view file : Split(rest, ',')) {
          if (!file.empty()) out_.local.emplace_back(file);
        }
      }
    } else if (name == "unix") {
      out_.local.emplace_back(rest);
    } else if (OneOf(name, std::array<std::string_view, 9>{"dvd", "dvdnav", "bd", "br", "bluray", "bdnav",
                                                             "brnav", "bluraynav", "cdda"})) {
      // dvd://TITLE/DEVICE and the like; without a device in the path, the
      // one the option names.
      const size_t slash = rest.find('/');
      if (slash != std::string_view::npos && slash + 1 < rest.size()) {
        out_.local.emplace_back(rest.substr(slash + 1));
      } else {
        out_.device_options.emplace_back(name.starts_with('d') ? "dvd-device"
                                         : name == "cdda"     ? "cdda-device"
                                                              : "bluray-device");
      }
    } else if (name == "fd" || name == "fdclose") {
      out_.undecidable = true;  // A descriptor: its file cannot be told.
    } else if (name == "hex") {
      if (std::string data = HexDecoded(rest); !data.empty()) out_.texts.push_back(std::move(data));
    } else if (name != "memory" && name != "null" && name != "data") {
      for (std::string_view path : AbsolutePathsIn(rest)) out_.local.emplace_back(path);
    }
  }

  // A URL as the media library (FFmpeg) takes it: "protocol:rest", or a
  // file name.
  void Lavf(std::string_view url, int depth) {
    if (!Deeper(depth)) return;
    if (url.starts_with("subfile,")) {
      // subfile,,start,N,end,M,,:URL
      const size_t colon = url.find(':');
      if (colon == std::string_view::npos) {
        out_.undecidable = true;
      } else {
        Lavf(url.substr(colon + 1), depth + 1);
      }
      return;
    }
    const std::string_view protocol = LavfProtocol(url);
    if (protocol.empty()) {
      if (!url.empty()) out_.local.emplace_back(url);
      return;
    }
    const std::string name = Lower(protocol);
    const std::string_view rest = url.substr(protocol.size() + 1);
    if (const size_t plus = name.find('+'); plus != std::string::npos) {
      Lavf(url.substr(plus + 1), depth + 1);  // crypto+file:..., hls+http://...
    } else if (name == "file") {
      out_.local.emplace_back(rest);
    } else if (name == "concat") {
      for (std::string_view part : Split(rest, '|')) Lavf(part, depth + 1);
    } else if (name == "cache" || name == "async" || name == "crypto") {
      Lavf(rest, depth + 1);
    } else if (name == "pipe" || name == "fd") {
      out_.undecidable = true;
    } else if (!OneOf(name, kNetworkSchemes) && name != "data") {
      for (std::string_view path : AbsolutePathsIn(rest)) out_.local.emplace_back(path);
    }
  }

  // An edit list as mpv reads it: entries separated by ";" or new lines,
  // each a list of parameters separated by ",", "NAME=VALUE" or by place
  // (file, start, length), a value written as it is or as %LEN%VALUE;
  // "#" starts a comment line, "!" a header entry (of which "init=" of
  // mp4_dash names a file).
  void Edl(std::string_view text, int depth) {
    if (!Deeper(depth)) return;
    while (!text.empty()) {
      if (text.front() == '#') {
        const size_t nl = text.find('\n');
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl);
        continue;
      }
      if (text.front() == '\n' || text.front() == ';') {
        text.remove_prefix(1);
        continue;
      }
      const bool header = text.front() == '!';
      if (header) text.remove_prefix(1);
      for (int place = 0;; ++place) {
        std::string_view name = place == 0 ? (header ? "type" : "file") : "-";
        const size_t next = text.find_first_of("=%,;\n");
        if (next != std::string_view::npos && next > 0 && text[next] == '=') {
          name = text.substr(0, next);
          text.remove_prefix(next + 1);
        }
        std::string_view value;
        if (!text.empty() && text.front() == '%') {
          text.remove_prefix(1);
          const std::optional<size_t> length = QuotedLength(text);
          if (!length) {
            out_.undecidable = true;  // mpv refuses such a list.
            return;
          }
          value = text.substr(1, *length);
          text.remove_prefix(*length + 1);
        } else {
          const size_t end = std::min(text.find_first_of(",;\n"), text.size());
          value = text.substr(0, end);
          text.remove_prefix(end);
        }
        if ((!header && name == "file") || (header && name == "init")) Form(value, depth + 1);
        if (text.empty() || text.front() != ',') break;
        text.remove_prefix(1);
      }
    }
  }

 private:
  bool Deeper(int depth) {
    if (depth <= kMaxDepth) return true;
    out_.undecidable = true;
    return false;
  }

  // The LEN of "%LEN%VALUE" (the first "%" taken): read as strtoll reads
  // it with base 0, as mpv does; `text` is left at the second "%". Nullopt
  // when the number is bad or longer than what follows.
  static std::optional<size_t> QuotedLength(std::string_view& text) {
    const std::string digits(text.substr(0, 50));
    char* end = nullptr;
    const long long length = std::strtoll(digits.c_str(), &end, 0);
    text.remove_prefix(static_cast<size_t>(end - digits.c_str()));
    if (length < 0 || text.empty() || text.front() != '%' ||
        static_cast<unsigned long long>(length) > text.size() - 1) {
      return std::nullopt;
    }
    return static_cast<size_t>(length);
  }

  NamedPaths out_;
};

}  // namespace

std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

NamedPaths PathsNamedBy(std::string_view path) {
  Collector collector;
  collector.Form(path, 0);
  return collector.Take();
}

}  // namespace bridge
