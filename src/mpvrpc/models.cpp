#include "mpvrpc/models.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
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

// For each byte: true for the bytes a text may hold as scanLine reads it,
// printable ASCII other than the quotation mark and the backslash.
constexpr std::array<bool, 256> kPlainTextByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Powers of ten that a double holds exactly.
constexpr std::array<double, 23> kExactPowersOfTen = [] {
  std::array<double, 23> powers{};
  double p = 1;
  for (double& power : powers) {
    power = p;
    p *= 10;
  }
  return powers;
}();

// The most a double holds exactly of every whole number up to it: 2^53.
constexpr uint64_t kExactIntegerLimit = uint64_t{1} << 53;

// Reads a line of the shape the player writes for nearly every reply and
// event (see scanLine) without building a JSON document. Each member is
// checked as the full parser would check it; anything outside the shape
// gives nullopt and is left to the parser.
class LineScanner {
 public:
  explicit LineScanner(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  std::optional<ScannedLine> Scan() {
    ScannedLine r;
    bool seen_data = false, seen_id = false, seen_error = false, seen_event = false;
    if (!Take('{')) return std::nullopt;
    if (Take('}')) return AtEnd() ? std::optional<ScannedLine>(r) : std::nullopt;
    do {
      bool ok = false;
      switch (TakeName()) {
        case Member::kData:
          ok = !std::exchange(seen_data, true) && Scalar(r);
          break;
        case Member::kRequestId:
          ok = !std::exchange(seen_id, true) && RequestId(r.RequestID);
          break;
        case Member::kError:
          ok = !std::exchange(seen_error, true) && (TakeSuccess(r.Error) || PlainString(r.Error));
          break;
        case Member::kEvent:
          ok = !std::exchange(seen_event, true) && PlainString(r.Event);
          break;
        case Member::kOther: {
          // Ignored, but its value must be one the parser takes.
          ScannedLine ignored;
          ok = Scalar(ignored);
          break;
        }
        case Member::kFolded:
          break;
      }
      if (!ok) return std::nullopt;
    } while (Take(','));
    if (!Take('}') || !AtEnd()) return std::nullopt;
    return r;
  }

 private:
  // kFolded: a name that differs from one of the members read only in
  // letter case, which the parser would read as that member, or no name at
  // all.
  enum class Member { kData, kRequestId, kError, kEvent, kOther, kFolded };

  // The member name at the current place and its colon. The names the
  // player writes are compared whole, in one go; any other is read as a
  // text.
  Member TakeName() {
    if (TakeWord("\"data\":")) return Member::kData;
    if (TakeWord("\"request_id\":")) return Member::kRequestId;
    if (TakeWord("\"error\":")) return Member::kError;
    if (TakeWord("\"event\":")) return Member::kEvent;
    std::string_view key;
    if (!PlainString(key) || !Take(':')) return Member::kFolded;
    return Classify(key);
  }

  static Member Classify(std::string_view key) {
    // Fixed-size comparisons, which the compiler makes a load or two.
    switch (key.size()) {
      case 4:
        if (std::memcmp(key.data(), "data", 4) == 0) return Member::kData;
        return EqualFoldAscii(key, "data") ? Member::kFolded : Member::kOther;
      case 5:
        if (std::memcmp(key.data(), "error", 5) == 0) return Member::kError;
        if (std::memcmp(key.data(), "event", 5) == 0) return Member::kEvent;
        return EqualFoldAscii(key, "error") || EqualFoldAscii(key, "event") ? Member::kFolded
                                                                              : Member::kOther;
      case 10:
        if (std::memcmp(key.data(), "request_id", 10) == 0) return Member::kRequestId;
        return EqualFoldAscii(key, "request_id") ? Member::kFolded : Member::kOther;
      default:
        return Member::kOther;
    }
  }

  bool AtEnd() const { return p_ == end_; }
  bool Take(char c) {
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // The literal `word` (its size known when compiled, so the comparison is
  // a load or two).
  template <size_t N>
  bool TakeWord(const char (&word)[N]) {
    constexpr size_t kSize = N - 1;
    if (static_cast<size_t>(end_ - p_) < kSize || std::memcmp(p_, word, kSize) != 0) return false;
    p_ += kSize;
    return true;
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  // Skips the digits from `at` on; returns where they end.
  const char* SkipDigits(const char* at) const {
    while (at != end_ && IsDigit(*at)) ++at;
    return at;
  }

  // A text of printable ASCII other than the quotation mark and backslash:
  // its bytes are its value.
  bool PlainString(std::string_view& out) {
    if (!Take('"')) return false;
    const char* begin = p_;
    while (p_ != end_ && kPlainTextByte[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    out = std::string_view(begin, static_cast<size_t>(p_ - begin));
    ++p_;
    return true;
  }

  // The text "success", which nearly every reply holds, compared whole.
  bool TakeSuccess(std::string_view& out) {
    const char* const at = p_;
    if (!TakeWord("\"success\"")) return false;
    out = std::string_view(at + 1, 7);
    return true;
  }

  // A number as JSON writes it, as the double the parser makes of it. An
  // integer is read as a signed 64-bit value first, as the parser does; one
  // outside that range and a value outside the double range are left to
  // the parser.
  bool Number(double& out) {
    const char* const first = p_;
    const char* at = p_;
    const bool negative = at != end_ && *at == '-';
    if (negative) ++at;
    if (at == end_ || !IsDigit(*at)) return false;
    const char* const int_begin = at;
    at = *at == '0' ? at + 1 : SkipDigits(at);
    const char* const int_end = at;
    const char* frac_begin = at;
    const char* frac_end = at;
    bool exponent = false;
    if (at != end_ && *at == '.') {
      frac_begin = at + 1;
      if (frac_begin == end_ || !IsDigit(*frac_begin)) return false;
      frac_end = at = SkipDigits(frac_begin);
    }
    if (at != end_ && (*at == 'e' || *at == 'E')) {
      ++at;
      if (at != end_ && (*at == '+' || *at == '-')) ++at;
      if (at == end_ || !IsDigit(*at)) return false;
      at = SkipDigits(at);
      exponent = true;
    }
    const size_t int_digits = static_cast<size_t>(int_end - int_begin);
    const size_t frac_digits = static_cast<size_t>(frac_end - frac_begin);
    if (!exponent && int_digits + frac_digits <= 18 && frac_digits < kExactPowersOfTen.size()) {
      // Up to 18 digits make a whole number that cannot overflow.
      uint64_t digits = 0;
      for (const char* c = int_begin; c != int_end; ++c) digits = digits * 10 + static_cast<uint64_t>(*c - '0');
      for (const char* c = frac_begin; c != frac_end; ++c) digits = digits * 10 + static_cast<uint64_t>(*c - '0');
      if (frac_digits == 0) {
        // An integer: its value as a double, as the parser's int64 becomes.
        const auto whole = static_cast<int64_t>(digits);
        out = static_cast<double>(negative ? -whole : whole);
        p_ = at;
        return true;
      }
      if (digits <= kExactIntegerLimit) {
        // Both the digits and the power of ten are exact doubles, so the one
        // division rounds correctly: the value strtod gives for the text.
        const double v = static_cast<double>(digits) / kExactPowersOfTen[frac_digits];
        out = negative ? -v : v;
        p_ = at;
        return true;
      }
    }
    if (frac_digits == 0 && !exponent) {
      int64_t v = 0;
      const auto [end, ec] = std::from_chars(first, at, v);
      if (ec != std::errc() || end != at) return false;
      out = static_cast<double>(v);
    } else {
      const auto [end, ec] = std::from_chars(first, at, out);
      if (ec != std::errc() || end != at) return false;
    }
    p_ = at;
    return true;
  }

  // A text, number, boolean or null, as the data of `r`.
  bool Scalar(ScannedLine& r) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        r.DataKind = ScannedLine::Data::kText;
        return PlainString(r.Text);
      case 't':
        r.DataKind = ScannedLine::Data::kBoolean;
        r.Boolean = true;
        return TakeWord("true");
      case 'f':
        r.DataKind = ScannedLine::Data::kBoolean;
        r.Boolean = false;
        return TakeWord("false");
      case 'n':
        r.DataKind = ScannedLine::Data::kAbsent;
        return TakeWord("null");
      default:
        r.DataKind = ScannedLine::Data::kNumber;
        return Number(r.Number);
    }
  }

  // Digits with no leading zero, within the signed 64-bit range.
  bool RequestId(int64_t& out) {
    if (p_ == end_ || !IsDigit(*p_)) return false;
    const char* const end = SkipDigits(p_);
    if (*p_ == '0' && end - p_ > 1) return false;
    if (end - p_ <= 18) {
      // Too few digits to overflow.
      int64_t v = 0;
      for (const char* c = p_; c != end; ++c) v = v * 10 + (*c - '0');
      out = v;
    } else {
      const auto [last, ec] = std::from_chars(p_, end, out);
      if (ec != std::errc() || last != end) return false;
    }
    p_ = end;
    return true;
  }

  const char* p_;
  const char* const end_;
};

// The record decodeResponse gives for a line that scanLine took.
response ToResponse(const ScannedLine& s) {
  response r;
  r.Error.assign(s.Error);
  r.Event.assign(s.Event);
  r.RequestID = s.RequestID;
  switch (s.DataKind) {
    case ScannedLine::Data::kAbsent: break;
    case ScannedLine::Data::kText: r.Data = std::string(s.Text); break;
    case ScannedLine::Data::kNumber: r.Data = s.Number; break;
    case ScannedLine::Data::kBoolean: r.Data = s.Boolean; break;
  }
  return r;
}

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
  // Nothing to escape, as for every property the bridge asks for: the
  // pieces are copied side by side as they are checked, in one pass.
  static constexpr char kHead[] = "{\"command\":[\"";
  static constexpr char kBetween[] = "\",\"";
  static constexpr char kAfter[] = "\"],\"request_id\":";
  constexpr size_t kFixed = sizeof kHead + sizeof kBetween + sizeof kAfter - 3;
  constexpr size_t kIdAndEnd = 20 + 2;  // Any int64_t, then "}\n".
  // The two commands every query is made with, written up to their
  // argument: a name equal to one of them needs no check.
  static constexpr std::string_view kGetProperty = "get_property";
  static constexpr std::string_view kGetPropertyHead = "{\"command\":[\"get_property\",\"";
  static constexpr std::string_view kGetPropertyString = "get_property_string";
  static constexpr std::string_view kGetPropertyStringHead = "{\"command\":[\"get_property_string\",\"";
  out.resize(kFixed + name.size() + arg.size() + kIdAndEnd);
  char* at = out.data();
  const std::string_view ready = name == kGetProperty         ? kGetPropertyHead
                                 : name == kGetPropertyString ? kGetPropertyStringHead
                                                              : std::string_view();
  if (!ready.empty()) {
    at += ready.copy(at, ready.size());
  } else {
    std::memcpy(at, kHead, sizeof kHead - 1);
    at = common::CopyPlainJsonText(name, at + sizeof kHead - 1);
    if (at != nullptr) {
      std::memcpy(at, kBetween, sizeof kBetween - 1);
      at += sizeof kBetween - 1;
    }
  }
  if (at != nullptr) at = common::CopyPlainJsonText(arg, at);
  if (at == nullptr) {
    writeRequestLine(out, id, std::array<std::string_view, 2>{name, arg});
    return;
  }
  std::memcpy(at, kAfter, sizeof kAfter - 1);
  at += sizeof kAfter - 1;
  at = std::to_chars(at, at + 20, id).ptr;
  *at++ = '}';
  *at++ = '\n';
  out.resize(static_cast<size_t>(at - out.data()));
}

std::optional<ScannedLine> scanLine(std::string_view line) { return LineScanner(line).Scan(); }

std::optional<response> decodeResponse(std::string_view line) {
  if (std::optional<ScannedLine> s = scanLine(line)) return ToResponse(*s);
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
  // A line that scanLine takes holds printable ASCII only, which both
  // readings keep as it is.
  if (std::optional<ScannedLine> s = scanLine(line)) return ToResponse(*s);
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
