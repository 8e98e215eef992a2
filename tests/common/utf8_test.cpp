/*
 * Runs tables of byte strings through the UTF-8 helpers and compares decoded characters, repaired
 * text, encoded bytes and UTF-16 lengths. One rule ties the cases together: a byte that starts no
 * valid sequence is consumed alone and counts as one replacement character, so decoding, repair
 * and counting agree on broken text.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Utf8Test, DecodesValidAndRejectsInvalidBytesOneByOne) {
  const struct {
    std::string in;
    char32_t cp;
    // Size is what tells a genuine U+FFFD (3) from a decoding error (1), since both yield
    // kInvalidRune.
    size_t size;
  } cases[] = {
      {"A", U'A', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xe2\x80\xa8", U'\u2028', 3},
      {"\xf0\x9f\x8e\xb5", U'\U0001f3b5', 4},
      {"\xef\xbf\xbd", kInvalidRune, 3},  // a real U+FFFD is three bytes
      {"\x80", kInvalidRune, 1},
      {"\xc1\x81", kInvalidRune, 1},
      {"\xe0\x80\x80", kInvalidRune, 1},
      {"\xed\xbf\xbf", kInvalidRune, 1},
      {"\xf5\x80\x80\x80", kInvalidRune, 1},
      {"\xe2\x28\xa1", kInvalidRune, 1},
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.code_point, c.cp) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
  }
}

TEST(Utf8Test, ToValidUtf8ReplacesEachInvalidByte) {
  EXPECT_EQ(ToValidUtf8("caf\xe9!"), "caf\xef\xbf\xbd!");
  // A sequence cut short is replaced per byte, not as a whole: two bytes in, two replacements out.
  EXPECT_EQ(ToValidUtf8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ToValidUtf8("ok \xe2\x99\xa1"), "ok \xe2\x99\xa1");
  std::string encoded;
  AppendUtf8(encoded, U'\U0001f3b5');
  AppendUtf8(encoded, U'\u00e9');
  EXPECT_EQ(encoded, "\xf0\x9f\x8e\xb5\xc3\xa9");
}

TEST(Utf16LengthTest, CountsCodeUnitsAsJavaScriptDoes) {
  // The literal before "b" is split because a hex escape swallows following hex digits.
  const struct {
    std::string text;
    size_t units;
  } cases[] = {
      {"", 0},
      {"ab", 2},
      {"\xc3\xa9t\xc3\xa9", 3},         // été: two-byte characters count 1
      {"\xe2\x82\xac", 1},              // €: three bytes, one unit
      {"\xf0\x9f\x8e\xac", 2},          // 🎬 above U+FFFF: a surrogate pair
      {"a\xf0\x9f\x8e\xac" "b", 4},
      {"\xff\xfe", 2},                  // each invalid byte stands for one character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16Length(c.text), c.units) << c.text;
  }
}

}  // namespace
}  // namespace common
