/*
 * Checks the two layers of JSON output: AppendJsonString, which quotes and escapes one string onto
 * the end of a buffer, and JsonWriter, which puts keys, values and nesting together in the order
 * of the calls. The expected texts are compared byte for byte, so spacing and the choice of escape
 * count too.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonStringTest, EscapesByTheProgramsRules) {
  const struct {
    // A std::string, not a char pointer, so that the input starting with a NUL keeps all three of
    // its bytes.
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"/", R"("/")"},
      {"caf\xc3\xa9 \xe2\x99\xa1 \xf0\x9f\x8e\xb5", "\"caf\xc3\xa9 \xe2\x99\xa1 \xf0\x9f\x8e\xb5\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      // Each byte that is not part of valid UTF-8 stands for itself.
      {"caf\xe9", R"("caf\ufffd")"},
      {"\xff\xfe", R"("\ufffd\ufffd")"},
      {"\xe2\x82" "A", R"("\ufffd\ufffdA")"},        // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong slash
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x8e", R"("\ufffd\ufffd\ufffd")"},    // cut at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.out) << "input: " << c.in;
  }
}

TEST(JsonWriterTest, WritesCompactTextInCallOrder) {
  JsonWriter w;
  w.BeginObject();
  w.Key("cmd");
  w.String("SET_ACTIVITY");
  w.Key("args");
  w.BeginObject();
  w.Key("pid");
  w.Int(-42);
  w.Key("size");
  w.BeginArray();
  w.Int(0);
  // The largest 64-bit signed value, which would lose digits if it went through a double.
  w.Int(9223372036854775807);
  w.EndArray();
  // A key after a closed array needs its comma again, and the empty object right after it must not
  // get one inside.
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("list");
  w.BeginArray();
  w.String("a");
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(w.Take(),
            R"({"cmd":"SET_ACTIVITY","args":{"pid":-42,"size":[0,9223372036854775807],)"
            R"("empty":{},"list":["a",{}]}})");
}

}  // namespace
}  // namespace common
