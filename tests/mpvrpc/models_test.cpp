/*
 * Pins down both directions of the player's line protocol without a socket: how a request becomes
 * one line, and how a line from the player becomes a `response` or is refused. `EncodeRequest` and
 * `decodeResponse` are held to written-out results. `encodeRequestLine` is held to
 * `EncodeRequest`, and `scanLine` to `decodeResponseWithParser`, so those two must agree with
 * their counterparts on each row. The tests share no state and can run in any order.
 */
#include "mpvrpc/models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mpvrpc {
namespace {

using nlohmann::json;

TEST(EncodeRequest, WritesOneCompactLine) {
  EXPECT_EQ(EncodeRequest(newRequest(1, "get_property_string", {"mpv-version"})),
            "{\"command\":[\"get_property_string\",\"mpv-version\"],\"request_id\":1}\n");
  // The largest int64 must keep its last digit: passed through a double it would come out as
  // 9223372036854775808. With no arguments the array still holds the command's name.
  EXPECT_EQ(EncodeRequest(newRequest(9223372036854775807, "x", {})),
            "{\"command\":[\"x\"],\"request_id\":9223372036854775807}\n");
}

TEST(EncodeRequest, EscapesSoNoNewlineFallsInsideTheLine) {
  EXPECT_EQ(EncodeRequest(newRequest(2, "get_property", {"a\nb\"c\\<\xff"})),
            "{\"command\":[\"get_property\",\"a\\nb\\\"c\\\\\\u003c\\ufffd\"],\"request_id\":2}\n");
}

// The request line written in place is the same line, escapes and all,
// whatever the buffer held before.
TEST(EncodeRequest, TheLineWrittenIntoABufferIsTheSameLine) {
  // The rows vary the command name as well as the argument, since both need escaping (see the tab
  // in the last one). Empty strings, the largest id and valid two- and three-byte UTF-8 are
  // covered too. No expected text is given: a row shows that the two encoders agree, while the
  // literal lines in the tests above fix what they agree on.
  const struct {
    std::string_view name;
    std::string_view arg;
    int64_t id;
  } cases[] = {
      {"get_property", "metadata/by-key/Title", 1},
      {"get_property_string", "playtime-remaining", 1234567},
      {"get_property", "", INT64_MAX},
      {"", "", 3},
      {"get_property", "a\nb\"c\\<&>\xff", 4},
      {"get_property", "caf\xc3\xa9 \xe2\x80\xa8", 5},
      {"get\tproperty", "x", 6},
  };
  // The 300 characters are longer than any line in the table, so appending to the buffer, or
  // overwriting it without cutting the rest off, would leave some `x` behind and fail. The empty
  // buffer covers the case where it has to grow.
  for (const std::string& before : {std::string(), std::string(300, 'x')}) {
    for (const auto& c : cases) {
      std::string out = before;
      encodeRequestLine(out, c.id, c.name, c.arg);
      EXPECT_EQ(out, EncodeRequest(newRequest(c.id, c.name, {std::string(c.arg)}))) << c.arg;
    }
  }
}

// One line and the `response` it must give. An empty `error` or `event`, a null `data` and an `id`
// of 0 are what a member missing from the line leaves behind, so data that is missing and data
// that is null look the same here.
struct DecodeCase {
  const char* name;
  std::string line;
  std::string error;
  json data;
  std::string event;
  int64_t id;
};

TEST(DecodeResponse, DecodesReplyAndEventLines) {
  // Names match in any case, but an exact match beats a folded one even when the folded one comes
  // first. A null `request_id` counts as 0. A number too small for a double is accepted as 0.0.
  // Each bad byte gets its own replacement character, so \xff\xfe turns into two.
  const DecodeCase cases[] = {
      {"reply", R"({"data":"0.35.1","error":"success","request_id":1})", "success", "0.35.1", "",
       1},
      {"data null", R"({"data":null,"error":"success","request_id":2})", "success", nullptr, "", 2},
      {"no data", R"({"error":"success","request_id":3})", "success", nullptr, "", 3},
      {"no error", R"({"data":1,"request_id":4})", "", 1.0, "", 4},
      {"error null", R"({"error":null,"request_id":5})", "", nullptr, "", 5},
      {"player error", R"({"error":"property unavailable","request_id":6})", "property unavailable",
       nullptr, "", 6},
      {"other case", R"({"Data":true,"ERROR":"success","Request_ID":7})", "success", true, "", 7},
      {"exact name wins", R"({"ERROR":"folded","error":"exact","request_id":8})", "exact", nullptr,
       "", 8},
      {"event", R"({"event":"playback-restart"})", "", nullptr, "playback-restart", 0},
      {"event with id", R"({"event":"idle","request_id":9})", "", nullptr, "idle", 9},
      {"other members", R"({"x":[1,{"y":2}],"request_id":10,"error":"success"})", "success",
       nullptr, "", 10},
      {"only null", "null", "", nullptr, "", 0},
      {"request_id null", R"({"request_id":null,"error":"success"})", "success", nullptr, "", 0},
      {"negative id", R"({"request_id":-3})", "", nullptr, "", -3},
      {"largest id", R"({"request_id":9223372036854775807})", "", nullptr, "", INT64_MAX},
      {"smallest id", R"({"request_id":-9223372036854775808})", "", nullptr, "", INT64_MIN},
      {"integers become doubles", R"({"data":[1,-2,{"a":18446744073709551615}],"request_id":11})",
       "", json::array({1.0, -2.0, {{"a", 18446744073709551615.0}}}), "", 11},
      {"tiny number", R"({"data":1e-400,"request_id":12})", "", 0.0, "", 12},
      {"invalid utf-8 in data",
       "{\"data\":\"caf\xe9.mkv\",\"error\":\"success\",\"request_id\":13}", "success",
       "caf\xef\xbf\xbd.mkv", "", 13},
      {"invalid utf-8 in error", "{\"error\":\"bad \xff\xfe\",\"request_id\":14}",
       "bad \xef\xbf\xbd\xef\xbf\xbd", nullptr, "", 14},
      {"white space", " { \"request_id\" : 15 , \"error\" : \"success\" } \r", "success", nullptr,
       "", 15},
  };
  for (const DecodeCase& c : cases) {
    std::optional<response> r = decodeResponse(c.line);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->Error, c.error) << c.name;
    EXPECT_EQ(r->Data, c.data) << c.name;
    EXPECT_EQ(r->Event, c.event) << c.name;
    EXPECT_EQ(r->RequestID, c.id) << c.name;
    // JSON equality holds between an integer 1 and a double 1.0, so the comparison of `Data` above
    // cannot tell which kind was stored. This check does, for data that is itself a number.
    if (c.data.is_number()) {
      EXPECT_TRUE(r->Data.is_number_float()) << c.name;
    }
  }
}

// The player's usual lines are read in place, and every line read so gives
// what the full parser gives; any other line is left to the parser.
TEST(ScanLine, ReadsTheUsualLinesAsTheParserDoes) {
  // `scanned` says whether `scanLine` must take the line or give nothing. The number rows sit
  // where a shortcut would round wrongly: 9007199254740993.5 lies just above 2^53, where doubles
  // are 2 apart, and must become 9007199254740994. An integer one past int64 is left to the
  // parser, and so is 1e-400, which `decodeResponse` still reads as 0.0.
  const struct {
    std::string line;
    bool scanned;
  } cases[] = {
      {R"({"data":"mpv 0.35.1","request_id":1,"error":"success"})", true},
      {R"({"request_id":3,"error":"property not found"})", true},
      {R"({"data":false,"request_id":5,"error":"success"})", true},
      {R"({"data":true,"request_id":5,"error":"success"})", true},
      {R"({"data":null,"request_id":99,"error":"success"})", true},
      {R"({"data":1,"request_id":4,"error":"success"})", true},
      {R"({"data":1.119887,"request_id":6,"error":"success"})", true},
      {R"({"data":29.011120,"request_id":11,"error":"success"})", true},
      {R"({"data":"3.349203","request_id":14,"error":"success"})", true},
      {R"({"event":"audio-reconfig"})", true},
      {R"({"event":"end-file","reason":"eof","playlist_entry_id":1})", true},
      {R"({"event":"start-file","playlist_entry_id":2})", true},
      {R"({"event":"seek","x":null,"y":true,"z":-1.5e3})", true},
      {R"({})", true},
      {R"({"error":"successful","request_id":2})", true},
      {R"({"error":"succes","request_id":2})", true},
      {R"({"data":"","request_id":2})", true},
      // Numbers: the digits read directly, and those left to from_chars.
      {R"({"data":-0.000000,"request_id":1})", true},
      {R"({"data":-0,"request_id":1})", true},
      {R"({"data":0.1,"request_id":1})", true},
      {R"({"data":0.30000000000000004,"request_id":1})", true},
      {R"({"data":123456789012345678,"request_id":1})", true},
      {R"({"data":1234567890123456789,"request_id":1})", true},
      {R"({"data":-9223372036854775808,"request_id":1})", true},
      {R"({"data":9007199254740993.5,"request_id":1})", true},
      {R"({"data":58085012.8598980006,"request_id":1})", true},
      {R"({"data":0.0000000000000000000001,"request_id":1})", true},
      {R"({"data":1e5,"request_id":1})", true},
      {R"({"data":4.9e-324,"request_id":1})", true},
      {R"({"data":1.7976931348623157e308,"request_id":1})", true},
      {R"({"request_id":123456789012345678})", true},
      {R"({"request_id":9223372036854775807})", true},
      // Left to the parser: names in another case, repeated members, white
      // space, escapes, non-ASCII bytes, lists, other kinds.
      {R"({"Event":"seek"})", false},
      {R"({"eRROR":"success","request_id":1})", false},
      {R"({"Data":1,"data":2,"request_id":1})", false},
      {R"({"request_id":1,"request_id":2})", false},
      {R"({"error":"a","error":"b"})", false},
      {R"({"event":"x","event":"y"})", false},
      {R"({"data":1,"data":1})", false},
      {R"({ "request_id":1})", false},
      {R"({"data":"a"b","request_id":1})", false},
      {"{\"data\":\"caf\xc3\xa9\",\"request_id\":1}", false},
      {"{\"data\":\"tab\there\",\"request_id\":1}", false},
      {R"({"event":"client-message","args":["a"]})", false},
      {R"({"data":[1],"request_id":1})", false},
      {R"({"error":null,"request_id":1})", false},
      {R"({"request_id":null})", false},
      {R"({"data":9223372036854775808,"request_id":1})", false},
      {R"({"data":1e400,"request_id":1})", false},
      {R"({"data":1e-400,"request_id":1})", false},
      // Not JSON: neither reads it.
      {R"({"data":01,"request_id":1})", false},
      {R"({"data":1.,"request_id":1})", false},
      {R"({"data":-,"request_id":1})", false},
      {R"({"request_id":01})", false},
      {R"({"request_id":1,})", false},
      {R"({"request_id":1})"
       "x",
       false},
      {R"({"data":tru,"request_id":1})", false},
      {R"({"data":"cut)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const std::optional<ScannedLine> s = scanLine(c.line);
    EXPECT_EQ(s.has_value(), c.scanned) << c.line;
    // For a refused line the refusal is all that is checked: the parser can read some of them and
    // not others.
    if (!s) continue;
    const std::optional<response> parsed = decodeResponseWithParser(c.line);
    ASSERT_TRUE(parsed.has_value()) << c.line;
    EXPECT_EQ(s->Error, parsed->Error) << c.line;
    EXPECT_EQ(s->Event, parsed->Event) << c.line;
    EXPECT_EQ(s->RequestID, parsed->RequestID) << c.line;
    // Starts as JSON null and stays so for `kAbsent`, which covers both a missing `data` member
    // and an explicit null, as the parser's result does.
    json data;
    switch (s->DataKind) {
      case ScannedLine::Data::kAbsent: break;
      case ScannedLine::Data::kText: data = std::string(s->Text); break;
      case ScannedLine::Data::kNumber: data = s->Number; break;
      case ScannedLine::Data::kBoolean: data = s->Boolean; break;
    }
    EXPECT_EQ(data, parsed->Data) << c.line;
    // The same double, bit for bit (0.0 and -0.0 apart).
    if (data.is_number()) {
      // 0.0 and -0.0 compare equal, so only the sign bit shows a lost minus, as when `-0` is read
      // as an integer zero and then converted.
      EXPECT_EQ(std::signbit(s->Number), std::signbit(parsed->Data.get<double>())) << c.line;
    }
  }
}

// A file name in another encoding is kept as the player sent it, for the
// one query that compares it with folders on disk.
TEST(DecodeResponse, AsSentKeepsTheBytesOfTexts) {
  const struct {
    std::string line;
    json data;
    std::string error;
  } cases[] = {
      {"{\"data\":\"/m/caf\xe9/\xff.wav\",\"error\":\"success\",\"request_id\":1}", "/m/caf\xe9/\xff.wav",
       "success"},
      {"{\"data\":\"caf\xc3\xa9 \xef\xbf\xbd\",\"error\":\"success\",\"request_id\":1}",
       "caf\xc3\xa9 \xef\xbf\xbd", "success"},
      {"{\"data\":\"a\\u00e9\\n\xe9\",\"request_id\":1}", "a\xc3\xa9\n\xe9", ""},
      {"{\"error\":\"bad \xff\",\"request_id\":1}", nullptr, "bad \xff"},
      {R"({"data":"plain","error":"success","request_id":1})", "plain", "success"},
      {R"({"data":[1,"x"],"request_id":1})", json::array({1.0, "x"}), ""},
  };
  for (const auto& c : cases) {
    std::optional<response> r = decodeResponseAsSent(c.line);
    ASSERT_TRUE(r.has_value()) << c.line;
    EXPECT_EQ(r->Data, c.data) << c.line;
    EXPECT_EQ(r->Error, c.error) << c.line;
    EXPECT_EQ(r->RequestID, 1) << c.line;
  }
  // A bad byte outside a text is still a line to skip.
  EXPECT_FALSE(decodeResponseAsSent("{\"data\":1\xe9,\"request_id\":1}"));
  // Here the bad byte stands between two members, where JSON allows only white space or the next
  // name.
  EXPECT_FALSE(decodeResponseAsSent("{\"data\":\"x\",\xe9\"request_id\":1}"));
}

TEST(DecodeResponse, SkipsLinesThatDoNotDecode) {
  // An id must be written as an integer within int64: 1.0 and 1e2 are refused although they are
  // whole numbers. The two large ids are one past int64, which still fits an unsigned 64-bit
  // integer, and one past that. A member of the wrong type spoils the whole line, also when its
  // name matched only by folding, and so does a number beyond double's range nested inside a list.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"garbage", "not json at all"},
      {"cut short", R"({"request_id":1,"error":"succ)"},
      {"two values", R"({"request_id":1} {"request_id":2})"},
      {"array", R"([{"request_id":1}])"},
      {"text", R"("success")"},
      {"number", "1"},
      {"text id", R"({"request_id":"1","error":"success"})"},
      {"float id", R"({"request_id":1.0,"error":"success"})"},
      {"exponent id", R"({"request_id":1e2})"},
      {"id past int64", R"({"request_id":9223372036854775808})"},
      {"id past uint64", R"({"request_id":18446744073709551616})"},
      {"boolean id", R"({"request_id":true})"},
      {"folded id of wrong type", R"({"Request_Id":"1"})"},
      {"number error", R"({"error":0,"request_id":1})"},
      {"object event", R"({"event":{},"request_id":1})"},
      {"data past double", R"({"data":1e400,"error":"success","request_id":1})"},
      {"negative data past double", R"({"data":[-1e400],"error":"success","request_id":1})"},
      {"lone surrogate escape", R"({"data":"\ud800","request_id":1})"},
  };
  for (const auto& [name, line] : cases) {
    EXPECT_FALSE(decodeResponse(line).has_value()) << name;
  }
}

// The reader takes lines of up to 16 MiB, room for millions of nested
// lists; decoding one must not run out of stack.
TEST(DecodeResponse, DecodesDeeplyNestedData) {
  // Far deeper than recursion could go: at only 16 bytes a level a million calls need 16 MB, twice
  // the usual 8 MiB stack. The line itself is 2,000,025 bytes, well within what the reader
  // accepts.
  constexpr size_t kDepth = 1'000'000;
  const std::string line = R"({"data":)" + std::string(kDepth, '[') + "7" +
                           std::string(kDepth, ']') + R"(,"request_id":1})";
  std::optional<response> r = decodeResponse(line);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->RequestID, 1);
  // Goes down by pointer into `r`, which must outlive it. Comparing, copying or dumping the whole
  // value would recurse once per level in the JSON library and could itself exhaust the stack.
  const json* v = &r->Data;
  size_t depth = 0;
  // Stops at the innermost number, or early at a list that is empty or has a second element, and
  // then the depth comes out wrong.
  while (v->is_array() && v->size() == 1) {
    v = &v->front();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_TRUE(v->is_number_float());
  EXPECT_EQ(v->get<double>(), 7.0);
}

}  // namespace
}  // namespace mpvrpc
