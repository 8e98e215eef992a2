/*
 * Decodes, repairs, measures and encodes UTF-8, keeping no state between calls. The repair and the
 * UTF-16 count both step through a string by the size the strict decoder reports, which is at
 * least 1 even for a bad byte, so both loops end.
 */
#include "common/utf8.h"

namespace common {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Rune DecodeRune(std::string_view s, size_t pos) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(pos);
  if (b0 < 0x80) return {b0, 1};
  const Rune bad{kInvalidRune, 1};
  size_t len;
  char32_t cp;
  // The second byte's allowed range excludes overlong forms, surrogates and
  // values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so they fall through to the invalid case with stray
  // continuations.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // Must precede the reads below, which have no bounds check of their own.
  if (pos + len > s.size()) return bad;
  const unsigned char b1 = at(pos + 1);
  if (b1 < lo || b1 > hi) return bad;
  // Each continuation adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
  cp = (cp << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    const unsigned char b = at(pos + i);
    if (!IsContinuation(b)) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are the common case; copy them without decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    const Rune r = DecodeRune(s, i);
    // A U+FFFD really present in the input has size 3, so the size tells it from a bad byte.
    if (r.code_point == kInvalidRune && r.size == 1) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

size_t Utf16Length(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // ASCII: one unit, no decoding.
      ++units;
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    // Above U+FFFF, UTF-16 needs a surrogate pair.
    units += r.code_point > 0xFFFF ? 2 : 1;
    i += r.size;
  }
  return units;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    // Without the cast, a signed char from 0x80 up would be negative and multi-byte characters
    // would be blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return text;
}

}  // namespace common
