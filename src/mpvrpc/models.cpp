#include "mpvrpc/models.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace mpvrpc {
namespace {

using nlohmann::json;

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member for `name`: the exact one if present, else the first (in name
// order) whose name differs only in letter case; nullptr when none.
json* FindMember(json& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldAscii(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Reads a text member; a missing or null member leaves `out` empty.
bool ReadText(json& obj, std::string_view name, std::string& out) {
  json* m = FindMember(obj, name);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = std::move(m->get_ref<std::string&>());
  return true;
}

bool ReadRequestId(json& obj, int64_t& out) {
  json* m = FindMember(obj, "request_id");
  if (m == nullptr || m->is_null()) return true;
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<int64_t>();
    return true;
  }
  if (m->is_number_unsigned()) {
    const uint64_t u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  // Floats (1.0 too), texts, booleans, lists and objects.
  return false;
}

// Turns every number inside `root` into a double, as the reply's values are
// defined to be. Walks with its own stack rather than recursion: a line may
// nest millions of levels deep, far beyond what the thread's stack holds.
void NumbersToDouble(json& root) {
  std::vector<json*> pending{&root};
  while (!pending.empty()) {
    json& v = *pending.back();
    pending.pop_back();
    if (v.is_number_integer()) {
      v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                 : static_cast<double>(v.get<int64_t>());
    } else if (v.is_structured()) {
      // Replacing numbers in place never moves the containers' elements,
      // so these pointers stay valid.
      for (json& child : v) pending.push_back(&child);
    }
  }
}

// Reads the lines the player writes for nearly every reply, such as
// {"data":1.864571,"request_id":1,"error":"success"} or
// {"request_id":3,"error":"property not found"}, without building a JSON
// document: an object of at most the members "data" (a scalar), "request_id"
// (a non-negative integer) and "error" (a text), each at most once, with no
// white space, and texts of printable ASCII with no escapes. Gives nullopt
// for anything else, which the full parser then decides; for the lines it
// takes, both give the same record. The player's typical reply costs a
// tenth of what the parser takes.
class ReplyScanner {
 public:
  explicit ReplyScanner(std::string_view line) : s_(line) {}

  std::optional<response> Scan() {
    response r;
    bool seen_data = false, seen_id = false, seen_error = false;
    if (!Take('{')) return std::nullopt;
    if (Take('}')) return AtEnd() ? std::optional<response>(std::move(r)) : std::nullopt;
    do {
      std::string_view key;
      if (!PlainString(key) || !Take(':')) return std::nullopt;
      if (key == "data" && !seen_data) {
        seen_data = true;
        if (!Scalar(r.Data)) return std::nullopt;
      } else if (key == "request_id" && !seen_id) {
        seen_id = true;
        if (!RequestId(r.RequestID)) return std::nullopt;
      } else if (key == "error" && !seen_error) {
        seen_error = true;
        std::string_view text;
        if (!PlainString(text)) return std::nullopt;
        r.Error.assign(text);
      } else {
        return std::nullopt;
      }
    } while (Take(','));
    if (!Take('}') || !AtEnd()) return std::nullopt;
    return r;
  }

 private:
  bool AtEnd() const { return i_ == s_.size(); }
  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool TakeWord(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool IsDigit(size_t at) const { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; }
  // Skips digits from `at` on; returns where they end.
  size_t SkipDigits(size_t at) const {
    while (IsDigit(at)) ++at;
    return at;
  }

  // A text of printable ASCII other than the quotation mark and backslash.
  bool PlainString(std::string_view& out) {
    if (!Take('"')) return false;
    const size_t begin = i_;
    for (; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (c == '"') {
        out = s_.substr(begin, i_ - begin);
        ++i_;
        return true;
      }
      if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return false;
  }

  // A number as JSON writes it, as a double. An integer is read as a signed
  // 64-bit value first, as the parser does; one outside that range and a
  // value outside the double range are left to the parser.
  bool Number(nlohmann::json& out) {
    const size_t begin = i_;
    size_t at = i_;
    if (at < s_.size() && s_[at] == '-') ++at;
    if (!IsDigit(at)) return false;
    at = s_[at] == '0' ? at + 1 : SkipDigits(at);
    bool integer = true;
    if (at < s_.size() && s_[at] == '.') {
      if (!IsDigit(at + 1)) return false;
      at = SkipDigits(at + 1);
      integer = false;
    }
    if (at < s_.size() && (s_[at] == 'e' || s_[at] == 'E')) {
      ++at;
      if (at < s_.size() && (s_[at] == '+' || s_[at] == '-')) ++at;
      if (!IsDigit(at)) return false;
      at = SkipDigits(at);
      integer = false;
    }
    const char* first = s_.data() + begin;
    const char* last = s_.data() + at;
    if (integer) {
      int64_t v = 0;
      const auto [end, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || end != last) return false;
      out = static_cast<double>(v);
    } else {
      double v = 0;
      const auto [end, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || end != last) return false;
      out = v;
    }
    i_ = at;
    return true;
  }

  bool Scalar(nlohmann::json& out) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"': {
        std::string_view text;
        if (!PlainString(text)) return false;
        out = std::string(text);
        return true;
      }
      case 't':
        out = true;
        return TakeWord("true");
      case 'f':
        out = false;
        return TakeWord("false");
      case 'n':
        out = nullptr;
        return TakeWord("null");
      default:
        return Number(out);
    }
  }

  // Digits with no leading zero, within the signed 64-bit range.
  bool RequestId(int64_t& out) {
    if (!IsDigit(i_) || (s_[i_] == '0' && IsDigit(i_ + 1))) return false;
    const size_t end = SkipDigits(i_);
    const auto [last, ec] = std::from_chars(s_.data() + i_, s_.data() + end, out);
    if (ec != std::errc() || last != s_.data() + end) return false;
    i_ = end;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

request newRequest(int64_t id, std::string_view name, std::vector<std::string> args) {
  request req;
  req.Command.reserve(args.size() + 1);
  req.Command.emplace_back(name);
  for (std::string& a : args) req.Command.push_back(std::move(a));
  req.RequestID = id;
  return req;
}

namespace {

// Replaces `out` with the request line for `id` and the command parts.
template <typename Parts>
void writeRequestLine(std::string& out, int64_t id, const Parts& parts) {
  out.assign("{\"command\":[");
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) out.push_back(',');
    first = false;
    common::AppendJsonString(out, part);
  }
  std::array<char, 24> digits;  // Room for any int64_t.
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), id);
  (void)ec;
  out.append("],\"request_id\":").append(digits.data(), end).append("}\n");
}

}  // namespace

std::string EncodeRequest(const request& req) {
  std::string line;
  writeRequestLine(line, req.RequestID, req.Command);
  return line;
}

void encodeRequestLine(std::string& out, int64_t id, std::string_view name, std::string_view arg) {
  writeRequestLine(out, id, std::array<std::string_view, 2>{name, arg});
}

std::optional<response> decodeResponse(std::string_view line) {
  if (std::optional<response> r = ReplyScanner(line).Scan()) return r;
  return decodeResponseWithParser(line);
}

namespace {

// `line` with each byte that is not valid UTF-8 written as the escapes
// \u0000\u00XX, XX its value: text the JSON parser takes, whose bytes
// AsSent gives back. Outside a string the escapes are a syntax error, as
// the byte was.
std::string MarkInvalidBytes(std::string_view line) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    const common::Rune r = common::DecodeRune(line, i);
    if (r.code_point == common::kInvalidRune && r.size == 1) {
      const auto b = static_cast<unsigned char>(line[i]);
      out.append("\\u0000\\u00").push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.append(line.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// `text` with each U+0000 followed by a character from U+0080 to U+00FF
// made the byte of that value again (see MarkInvalidBytes).
std::string AsSent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0' && i + 2 < text.size()) {
      const auto lead = static_cast<unsigned char>(text[i + 1]);
      const auto next = static_cast<unsigned char>(text[i + 2]);
      if ((lead == 0xC2 || lead == 0xC3) && (next & 0xC0) == 0x80) {
        out.push_back(static_cast<char>(((lead & 0x03) << 6) | (next & 0x3F)));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The record of a parsed line (see decodeResponseWithParser).
std::optional<response> FromDocument(json doc);

}  // namespace

std::optional<response> decodeResponseAsSent(std::string_view line) {
  if (std::optional<response> r = ReplyScanner(line).Scan()) return r;
  std::optional<response> r =
      FromDocument(json::parse(MarkInvalidBytes(line), nullptr, /*allow_exceptions=*/false));
  if (!r) return r;
  if (r->Data.is_string()) r->Data = AsSent(r->Data.get_ref<const std::string&>());
  r->Error = AsSent(r->Error);
  r->Event = AsSent(r->Event);
  return r;
}

std::optional<response> decodeResponseWithParser(std::string_view line) {
  // The non-throwing parse: a syntax error, a lone surrogate escape or a
  // number beyond the double range (1e400) gives a discarded value.
  return FromDocument(json::parse(common::ToValidUtf8(line), nullptr, /*allow_exceptions=*/false));
}

namespace {

std::optional<response> FromDocument(json doc) {
  if (doc.is_discarded()) return std::nullopt;
  response r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return std::nullopt;
  if (!ReadText(doc, "error", r.Error) || !ReadText(doc, "event", r.Event) ||
      !ReadRequestId(doc, r.RequestID)) {
    return std::nullopt;
  }
  if (json* data = FindMember(doc, "data"); data != nullptr) {
    r.Data = std::move(*data);
    NumbersToDouble(r.Data);
  }
  return r;
}

}  // namespace

}  // namespace mpvrpc
