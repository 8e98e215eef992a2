#ifndef MPV_PRESENCE_COMMON_UTF8_H_
#define MPV_PRESENCE_COMMON_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// One decoded character: its code point and how many bytes it took. An
// invalid byte (a stray continuation, a truncated or overlong sequence, a
// surrogate, a value above U+10FFFF) decodes as {kInvalidRune, 1}, so each bad
// byte stands for itself.
struct Rune {
  char32_t code_point;
  size_t size;
};

inline constexpr char32_t kInvalidRune = 0xFFFD;

// Decodes the character that starts at `s[pos]`. Requires pos < s.size().
Rune DecodeRune(std::string_view s, size_t pos);

// `s` with each invalid byte replaced by U+FFFD (EF BF BD).
std::string ToValidUtf8(std::string_view s);

// The length of `s` in UTF-16 code units, as JavaScript counts a string:
// characters above U+FFFF count 2, all others 1. An invalid byte counts 1,
// as the U+FFFD it is sent as would.
size_t Utf16Length(std::string_view s);

// `text` with line breaks and the other control characters (below 0x20,
// and DEL) turned into blanks, so that a text from a peer is shown as one
// line and cannot steer a terminal.
std::string OneLine(std::string text);

// Appends the UTF-8 encoding of `cp` (a valid scalar value) to `out`.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace common

#endif  // MPV_PRESENCE_COMMON_UTF8_H_
