/*
 * Checks the exact text and bytes sent to the chat application. An Activity is mapped into a
 * command record with a fixed nonce and pid, written as JSON, and in the frame tests given an
 * eight-byte header by EncodeFrame. Comparing whole texts means a change in member order, escaping
 * or rounding fails a test. The parse tests go the other way, reading written JSON back into
 * records and checking the reader's errors on bad input. The tests share no state.
 */
#include "discordrpc/payloads/payloads.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "discordrpc/activity.h"
#include "discordrpc/frame.h"
#include "discordrpc/payload_reader.h"
#include "discordrpc/utils.h"

namespace discordrpc {
namespace {

using std::chrono::system_clock;

// The frame's bytes written out as hex, header first, so a mismatch shows
// which byte differs.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: as a signed char, 0xFF would be -1 and the shift would index
  // before the table. 0x1B gives "1B".
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// Sets only the id, so the version in the expected JSON is the record's own default.
std::string HandshakeFrame(std::string client_id) {
  payloads::Handshake h;
  h.ClientID = std::move(client_id);
  return EncodeFrame(Opcode::kHandshake, payloads::ToJson(h));
}

// The header is two 32-bit little-endian numbers, the opcode and the payload's length. A handshake
// has opcode 0, and its 27 bytes of JSON are 0x1B, hence 1B 00 00 00.
TEST(HandshakeTest, FrameBytesForAPlainId) {
  const std::string frame = HandshakeFrame("123");
  EXPECT_EQ(Hex(frame.substr(0, 8)), "00 00 00 00 1B 00 00 00");
  EXPECT_EQ(frame.substr(8), R"({"v":"1","client_id":"123"})");
  EXPECT_EQ(frame.size(), 8u + 27u);
}

TEST(HandshakeTest, IdsAreSentAsTheyAreWithEscapes) {
  struct Case {
    std::string id;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"", R"({"v":"1","client_id":""})"},
      {"a\"b\\c", R"({"v":"1","client_id":"a\"b\\c"})"},
      {"<&>\n\x01", R"({"v":"1","client_id":"\u003c\u0026\u003e\n\u0001"})"},
      {"id\xff", R"({"v":"1","client_id":"id\ufffd"})"},
  };
  for (const Case& c : cases) {
    const std::string frame = HandshakeFrame(c.id);
    EXPECT_EQ(frame.substr(8), c.payload) << Hex(c.id);
    ASSERT_GE(frame.size(), 8u);
    // Byte 4 is the lowest byte of the length, so it equals the whole length only below 256 bytes,
    // which holds for each payload here.
    EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(frame[4])), c.payload.size());
  }
}

// The clock's tick differs between standard libraries, so the cast is needed to build a time
// point. It truncates toward zero: with a tick coarser than a nanosecond, At(-1ns) would be the
// epoch itself.
system_clock::time_point At(std::chrono::nanoseconds since_epoch) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

// A missing point leaves out just "start" or "end". To leave out "timestamps" altogether, a test
// leaves the Timestamps pointer unset instead of calling this.
std::shared_ptr<const ActivityTimestamps> Times(std::optional<system_clock::time_point> start,
                                                std::optional<system_clock::time_point> end) {
  return std::make_shared<const ActivityTimestamps>(ActivityTimestamps{start, end});
}

std::string Command(const Activity& activity) {
  payloads::Activity p = newActivityPayload("0123456789abcdefghij", 4242);
  p.Args.Activity = mapActivityMainPayload(activity);
  return payloads::ToJson(p);
}

TEST(ActivityPayloadTest, RecordsBecomeExactJson) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    Activity activity;
    // Holds only the value of "activity"; the loop below adds the command around it.
    std::string activity_json;
  };
  // "assets" is written even when empty, while party, secrets and timestamps appear only when
  // their pointer is set, and a party's size is written even as [0,0]. Times are floored to whole
  // seconds, not truncated: 1700000123.999 gives 1700000123, and -1.5 gives -2. A point at the
  // epoch gives 0, which counts as empty and is left out.
  const std::vector<Case> cases = {
      {"all empty", {}, R"({"assets":{}})"},
      {"timestamps without points",
       {.Timestamps = Times(std::nullopt, std::nullopt)},
       R"({"assets":{},"timestamps":{}})"},
      {"party with empty id",
       {.Party = std::make_shared<const ActivityParty>()},
       R"({"assets":{},"party":{"size":[0,0]}})"},
      {"typical cycle",
       {.State = "Playing",
        .Details = "Some Title",
        .LargeImageKey = "mpv",
        .LargeImageText = "mpv 0.35.1",
        .SmallImageKey = "play",
        .SmallImageText = "Playing",
        .Timestamps = Times(std::nullopt, At(1700000123s + 999ms))},
       R"({"state":"Playing","details":"Some Title","assets":{"large_image":"mpv",)"
       R"("large_text":"mpv 0.35.1","small_image":"play","small_text":"Playing"},)"
       R"("timestamps":{"end":1700000123}})"},
      {"every member, in order",
       {.State = "s1",
        .Details = "d1",
        .LargeImageKey = "li",
        .LargeImageText = "lt",
        .SmallImageKey = "si",
        .SmallImageText = "st",
        .Party = std::make_shared<const ActivityParty>(ActivityParty{"p", 2, 5}),
        .Secrets = std::make_shared<const ActivitySecrets>(ActivitySecrets{"m", "j", "sp"}),
        .Timestamps = Times(At(10s), At(20s))},
       R"({"state":"s1","details":"d1","assets":{"large_image":"li","large_text":"lt",)"
       R"("small_image":"si","small_text":"st"},"party":{"id":"p","size":[2,5]},)"
       R"("secrets":{"match":"m","join":"j","spectate":"sp"},)"
       R"("timestamps":{"start":10,"end":20}})"},
      {"empty secrets and only small image",
       {.SmallImageKey = "pause", .Secrets = std::make_shared<const ActivitySecrets>()},
       R"({"assets":{"small_image":"pause"},"secrets":{}})"},
      {"the epoch is left out, points before it are floored",
       {.Timestamps = Times(At(0ns), At(-1ns))},
       R"({"assets":{},"timestamps":{"end":-1}})"},
      {"a second and a half before the epoch",
       {.Timestamps = Times(At(-1500ms), At(-1s))},
       R"({"assets":{},"timestamps":{"start":-2,"end":-1}})"},
      {"escapes in texts",
       {.Details = "Tom & \"Jerry\" <live>\n", .LargeImageKey = "a\\b"},
       R"({"details":"Tom \u0026 \"Jerry\" \u003clive\u003e\n","assets":{"large_image":"a\\b"}})"},
      {"invalid UTF-8 in a text", {.State = "a\xff" "b"}, R"({"state":"a\ufffdb","assets":{}})"},
      {"links and buttons, each in its place",
       {.State = "s1",
        .Details = "d1",
        .LargeImageKey = "https://img/x.jpg",
        .LargeImageText = "lt",
        .SmallImageKey = "play",
        .SmallImageText = "st",
        .Type = 2,
        .DetailsURL = "https://d",
        .StateURL = "https://s",
        .LargeImageURL = "https://l",
        .SmallImageURL = "https://m",
        .Buttons = {{"One", "https://1"}, {"Two & more", "http://2"}}},
       R"({"state":"s1","state_url":"https://s","details":"d1","details_url":"https://d",)"
       R"("assets":{"large_image":"https://img/x.jpg","large_text":"lt","large_url":"https://l",)"
       R"("small_image":"play","small_text":"st","small_url":"https://m"},"type":2,)"
       R"("buttons":[{"label":"One","url":"https://1"},{"label":"Two \u0026 more","url":"http://2"}]})"},
      {"one link alone", {.LargeImageURL = "https://l"}, R"({"assets":{"large_url":"https://l"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Command(c.activity),
              R"({"cmd":"SET_ACTIVITY","nonce":"0123456789abcdefghij","args":{"pid":4242,)"
              R"("activity":)" + c.activity_json + "}}")
        << c.name;
  }
}

TEST(ActivityPayloadTest, FrameLengthCountsBytesAsWritten) {
  // Two characters each: "é" takes two bytes, and the invalid byte goes out
  // as the six bytes \ufffd, so the payload is 1 + 5 bytes longer.
  const std::string plain = Command({.State = "xy"});
  const std::string json = Command({.State = "\xC3\xA9\xFF"});
  EXPECT_NE(json.find(R"("state":"é\ufffd")"), std::string::npos) << json;
  EXPECT_EQ(json.size(), plain.size() + 6);
  const std::string frame = EncodeFrame(Opcode::kFrame, json);
  // The header check below expects the length in one byte followed by three zero bytes, which is
  // right only for a payload shorter than 256 bytes.
  ASSERT_LT(json.size(), 0x100u);
  EXPECT_EQ(Hex(frame.substr(0, 8)), "01 00 00 00 " + Hex(std::string(1, static_cast<char>(json.size()))) +
                                         " 00 00 00");
  EXPECT_EQ(frame.substr(8), json);
}

TEST(ActivityPayloadTest, CommandWithoutActivityLeavesItOut) {
  // An unset activity has no member at all, not a null or an empty object.
  EXPECT_EQ(payloads::ToJson(newActivityPayload("n", 7)),
            R"({"cmd":"SET_ACTIVITY","nonce":"n","args":{"pid":7}})");
}

// The payload reader is a test helper (the program never reads its own
// payloads back): these tests check the program's writer member by member
// through it, and check that the reader itself refuses what it must.
TEST(PayloadParseTest, ReadsBackWhatIsWritten) {
  using namespace std::chrono_literals;
  // Some members are left empty on purpose, to show that the writer's omissions come back as empty
  // values. State and Details have one character each, so the padding is exercised too.
  const Activity activity{
      .State = "s",
      .Details = "d",
      .LargeImageKey = "li",
      .SmallImageText = "st",
      .Party = std::make_shared<const ActivityParty>(ActivityParty{"", 1, 4}),
      .Secrets = std::make_shared<const ActivitySecrets>(ActivitySecrets{"", "j", ""}),
      .Timestamps = Times(std::nullopt, At(99s))};
  auto parsed = payloads::ParseActivity(Command(activity));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->Cmd, "SET_ACTIVITY");
  EXPECT_EQ(parsed->Nonce, "0123456789abcdefghij");
  EXPECT_EQ(parsed->Args.Pid, 4242);
  ASSERT_TRUE(parsed->Args.Activity.has_value());
  // Each member the writer wrote is where it belongs.
  const payloads::ActivityMain& a = *parsed->Args.Activity;
  // Padded to the two characters the chat application takes at least.
  EXPECT_EQ(a.State, "s ");
  EXPECT_EQ(a.Details, "d ");
  EXPECT_EQ(a.Assets.LargeImage, "li");
  EXPECT_EQ(a.Assets.LargeText, "");
  EXPECT_EQ(a.Assets.SmallImage, "");
  EXPECT_EQ(a.Assets.SmallText, "st");
  ASSERT_TRUE(a.Party.has_value());
  EXPECT_EQ(a.Party->ID, "");
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the array.
  EXPECT_EQ(a.Party->Size, (std::array<int64_t, 2>{1, 4}));
  ASSERT_TRUE(a.Secrets.has_value());
  EXPECT_EQ(a.Secrets->Match, "");
  EXPECT_EQ(a.Secrets->Join, "j");
  EXPECT_EQ(a.Secrets->Spectate, "");
  ASSERT_TRUE(a.Timestamps.has_value());
  // No start was written, so the reader gives 0, the same value the writer leaves out. That is why
  // writing the parsed record again can give identical text.
  EXPECT_EQ(a.Timestamps->Start, 0);
  EXPECT_EQ(a.Timestamps->End, 99);
  // Writing the parsed record again gives the same text.
  EXPECT_EQ(payloads::ToJson(*parsed), Command(activity));

  payloads::Handshake written;
  written.ClientID = "123";
  auto h = payloads::ParseHandshake(payloads::ToJson(written));
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->V, "1");
  EXPECT_EQ(h->ClientID, "123");
}

TEST(PayloadParseTest, RefusesWrongKinds) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The error names the innermost member at fault, not the path to it: a text for args.pid is
  // reported as "pid". A number with a fraction, such as 1.5, is refused and not rounded, and [1]
  // is refused as a size because it has one element instead of two.
  const std::vector<Case> cases = {
      {"not json", "payload is not valid JSON"},
      {"[1]", "payload is not a JSON object"},
      {R"({"cmd":1})", "\"cmd\" is not a text"},
      {R"({"args":[]})", "\"args\" is not an object"},
      {R"({"args":{"pid":"7"}})", "\"pid\" is not an integer"},
      {R"({"args":{"activity":{"party":{"size":[1]}}}})", "\"size\" is not a pair of integers"},
      {R"({"args":{"activity":{"timestamps":{"end":1.5}}}})", "\"end\" is not an integer"},
  };
  for (const Case& c : cases) {
    auto r = payloads::ParseActivity(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().text(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace discordrpc
