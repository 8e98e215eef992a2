/*
 * Checks how an activity becomes the payload sent to the chat application: texts cut or padded to
 * a length counted in UTF-16 units, buttons filtered, and nonces drawn from a seeded generator.
 * Table cases pin the exact edges of the cut, and a random test checks the same rules as
 * properties against the decoder in common/utf8.h. The mapping tests then show which fields go
 * through that fitting and which pass unchanged. The nonce tests share the generator's state, so
 * each seeds it before drawing.
 */
#include "discordrpc/utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace discordrpc {
namespace {

// Three bytes in UTF-8 but one UTF-16 unit, so a cut text keeps at most 127 units of its input to
// stay within 128.
const std::string kEllipsis = "\xE2\x80\xA6";

// `n` counts copies, not bytes or units: 64 copies of a four-byte astral character are 256 bytes
// and 128 units.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(FitActivityTextTest, FitsTextsToTheLimits) {
  const std::string a127 = Repeat("a", 127);
  const std::string grin = "\xF0\x9F\x98\x80";    // U+1F600, two units.
  const std::string acute = "\xCC\x81";           // U+0301 combining, one unit.
  const std::string e_acute = "\xC3\xA9";         // é, two bytes, one unit.
  const std::string kanji = "\xE6\xBC\xA2";       // 漢, three bytes, one unit.
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Texts up to 128 units stay whole; longer ones keep what fits in 127 units, then the ellipsis.
  // With 126 letters, an astral character and "tail" (132 units), the astral character would end
  // at unit 128, so it goes whole and the result has 127 units. With 125 letters it ends at 127
  // and stays.
  const std::vector<Case> cases = {
      {"empty stays empty", "", ""},
      {"one unit gets a blank", "a", "a "},
      {"one two-byte character gets a blank", e_acute, e_acute + " "},
      {"one astral character is already two units", grin, grin},
      {"a lone invalid byte is one unit", "\xFF", "\xFF "},
      {"two units", "ab", "ab"},
      {"127 units", a127, a127},
      {"128 units", a127 + "b", a127 + "b"},
      {"129 units", a127 + "bc", a127 + kEllipsis},
      {"300 units", Repeat("x", 300), Repeat("x", 127) + kEllipsis},
      {"a blank is not trimmed", " ", "  "},
      {"astral character straddling the cut is dropped whole",
       Repeat("a", 126) + grin + "tail", Repeat("a", 126) + kEllipsis},
      {"astral character ending at the cut is kept",
       Repeat("a", 125) + grin + "tail", Repeat("a", 125) + grin + kEllipsis},
      {"astral characters only", Repeat(grin, 65), Repeat(grin, 63) + kEllipsis},
      {"64 astral characters are exactly 128 units", Repeat(grin, 64), Repeat(grin, 64)},
      {"combining mark past the cut is dropped, its base kept",
       Repeat("a", 126) + "e" + acute + "tail", Repeat("a", 126) + "e" + kEllipsis},
      {"combining mark inside the limit is kept",
       Repeat("a", 125) + "e" + acute + "tail", Repeat("a", 125) + "e" + acute + kEllipsis},
      {"two-byte characters are cut between characters",
       Repeat(e_acute, 200), Repeat(e_acute, 127) + kEllipsis},
      {"three-byte characters are cut between characters",
       "a" + Repeat(kanji, 130), "a" + Repeat(kanji, 126) + kEllipsis},
      {"128 multi-byte characters are kept", Repeat(kanji, 128), Repeat(kanji, 128)},
      {"invalid bytes count one unit each",
       Repeat("a", 126) + "\xFF\xFE" "zzz", Repeat("a", 126) + "\xFF" + kEllipsis},
      {"a truncated sequence at the cut is two units, not one character",
       Repeat("a", 126) + "\xE2\x80" + Repeat("b", 5), Repeat("a", 126) + "\xE2" + kEllipsis},
      {"128 units with invalid bytes are kept", Repeat("a", 126) + "\xC3\x28",
       Repeat("a", 126) + "\xC3\x28"},
      {"a title that held invalid bytes from the player",
       Repeat("\xEF\xBF\xBD", 129), Repeat("\xEF\xBF\xBD", 127) + kEllipsis},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FitActivityText(c.in), c.out) << c.name;
  }
}

TEST(FitActivityTextTest, JsonOfACutInvalidTextStaysWithinTheLimit) {
  // The writer turns each invalid byte into U+FFFD; the units of the text the
  // chat application reads are what must fit.
  const std::string fitted = FitActivityText(Repeat("\xFF", 200));
  std::string json;
  common::AppendJsonString(json, fitted);
  // The 127 kept bytes become six-character escapes while the ellipsis is written as it is. The
  // JSON is therefore far longer than 128 characters, yet reads back as 127 + 1 units.
  EXPECT_EQ(json, "\"" + Repeat("\\ufffd", 127) + kEllipsis + "\"");
}

// Random texts of ASCII, multi-byte and astral characters, combining marks
// and stray bytes: the fitted text is a prefix of the input cut where a
// character starts (plus the ellipsis or the blank) and within 2..128 units.
TEST(FitActivityTextTest, RandomTextsFitAndAreCutAtCharacterStarts) {
  // The last three pieces are invalid or truncated sequences. No piece starts with a continuation
  // byte, so a truncated one is never completed by whatever follows it.
  const std::vector<std::string> pieces = {"a",          " ",  "\xC3\xA9", "\xE6\xBC\xA2",
                                           "\xF0\x9F\x98\x80", "\xCC\x81", "\xFF",
                                           "\xE2\x80",   "\xF0\x9F"};
  // The fixed seed gives the same texts on every run, so a failing round number can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    const size_t n = rng() % 200;
    for (size_t i = 0; i < n; ++i) in += pieces[rng() % pieces.size()];
    const std::string out = FitActivityText(in);
    SCOPED_TRACE("round " + std::to_string(round));
    // Empty input is the one case exempt from the minimum of two units.
    if (in.empty()) {
      EXPECT_EQ(out, "");
      continue;
    }
    const size_t units = common::Utf16Length(out);
    EXPECT_GE(units, 2u);
    EXPECT_LE(units, 128u);
    // A text returned whole or only padded has no ellipsis, so the checks of the cut below don't
    // apply to it.
    if (out == in || out == in + " ") continue;
    ASSERT_GE(out.size(), kEllipsis.size());
    ASSERT_EQ(out.substr(out.size() - kEllipsis.size()), kEllipsis);
    const std::string kept = out.substr(0, out.size() - kEllipsis.size());
    ASSERT_EQ(in.compare(0, kept.size(), kept), 0);
    // The cut falls where a character starts when the input is read from the
    // front, as the writer reads it.
    size_t pos = 0;
    while (pos < kept.size()) pos += common::DecodeRune(in, pos).size;
    // Stepping through `in` rather than `kept` is what exposes a split character: a cut two bytes
    // into a four-byte one would leave `pos` two past the end. Decoding `kept` alone would read
    // the fragment as stray bytes and could stop exactly at its end.
    EXPECT_EQ(pos, kept.size());
    // Cut as late as possible: 127 units, or 126 when the next character
    // needs two.
    const size_t kept_units = common::Utf16Length(kept);
    const bool next_is_astral = common::DecodeRune(in, kept.size()).code_point >= 0x10000;
    // After 126 units an astral character would reach 128 and leave no room for the ellipsis, so
    // stopping there is allowed only in that case.
    EXPECT_TRUE(kept_units == 127 || (kept_units == 126 && next_is_astral)) << kept_units;
  }
}

// State, details and the two image texts are fitted. Image keys, the party ID and the secrets must
// arrive unchanged, since a shortened identifier would be a different one.
TEST(MapActivityTest, FitsOnlyTheFourTexts) {
  const std::string long_text = Repeat("x", 200);
  const std::string fitted = Repeat("x", 127) + kEllipsis;
  Activity a{.State = long_text,
             .Details = "d",
             .LargeImageKey = long_text,
             .LargeImageText = long_text,
             .SmallImageKey = "k",
             .SmallImageText = long_text,
             .Party = std::make_shared<const ActivityParty>(ActivityParty{long_text, 1, 2}),
             .Secrets = std::make_shared<const ActivitySecrets>(ActivitySecrets{long_text, "j", "s"})};
  const payloads::ActivityMain m = mapActivityMainPayload(a);
  EXPECT_EQ(m.State, fitted);
  EXPECT_EQ(m.Details, "d ");
  EXPECT_EQ(m.Assets.LargeImage, long_text);
  EXPECT_EQ(m.Assets.LargeText, fitted);
  EXPECT_EQ(m.Assets.SmallImage, "k");
  EXPECT_EQ(m.Assets.SmallText, fitted);
  ASSERT_TRUE(m.Party.has_value());
  EXPECT_EQ(m.Party->ID, long_text);
  ASSERT_TRUE(m.Secrets.has_value());
  EXPECT_EQ(m.Secrets->Match, long_text);
  // The record itself is left as it was.
  EXPECT_EQ(a.State, long_text);
  EXPECT_EQ(a.Details, "d");
}

TEST(MapActivityTest, ButtonsAreFittedAndAtMostTwo) {
  const std::string grin = "\xF0\x9F\x98\x80";  // two units
  struct Case {
    const char* name;
    std::vector<ActivityButton> in;
    std::vector<std::pair<std::string, std::string>> out;
  };
  // Labels follow the same cut with a limit of 32 units, so 31 remain before the ellipsis, but
  // they have no minimum length. Buttons lacking a label or URL are dropped before the limit of
  // two applies: in that case "ok" is third in the list and still kept.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"a label of 32 units stays", {{Repeat("a", 32), "u"}}, {{Repeat("a", 32), "u"}}},
      {"a label of 33 units is cut", {{Repeat("a", 33), "u"}}, {{Repeat("a", 31) + kEllipsis, "u"}}},
      {"an astral character across the cut goes whole",
       {{Repeat("a", 30) + grin + "b", "u"}}, {{Repeat("a", 30) + kEllipsis, "u"}}},
      {"a one-character label gets no blank", {{"a", "u"}}, {{"a", "u"}}},
      {"empty label or URL left out", {{"", "u"}, {"l", ""}, {"ok", "u"}}, {{"ok", "u"}}},
      {"a third is left out", {{"1", "a"}, {"2", "b"}, {"3", "c"}}, {{"1", "a"}, {"2", "b"}}},
  };
  for (const Case& c : cases) {
    const payloads::ActivityMain m = mapActivityMainPayload(Activity{.Buttons = c.in});
    std::vector<std::pair<std::string, std::string>> got;
    // Flattened to pairs so that one comparison covers the labels, URLs, count and order.
    for (const payloads::ButtonPayload& b : m.Buttons) got.emplace_back(b.Label, b.URL);
    EXPECT_EQ(got, c.out) << c.name;
  }
}

// True for an empty string as well, so callers check the length separately.
bool AllLetters(const std::string& s) {
  return s.find_first_not_of(kLetters) == std::string::npos;
}

TEST(NonceTest, DrawsFromTheAlphabetAndRepeatsForTheSameSeed) {
  seedRandom(42);
  const std::string first = nonce(20);
  EXPECT_EQ(first.size(), 20u);
  EXPECT_TRUE(AllLetters(first)) << first;
  EXPECT_EQ(nonce(0), "");
  // Seeding again returns the generator to its start; without this the next draw would continue
  // the sequence and differ from `first`.
  seedRandom(42);
  EXPECT_EQ(nonce(20), first);
}

TEST(NonceTest, ConcurrentDrawsAreWholeAndIndependent) {
  // Done before the threads start, so seeding never overlaps a draw.
  seedRandom();
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  // Sized in advance, so the outer vector never reallocates and each thread appends only to its
  // own list, without a lock.
  std::vector<std::vector<std::string>> drawn(kThreads);
  {
    // The enclosing block ends by joining these threads, so the lists are complete before they are
    // read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&drawn, t] {
        for (int i = 0; i < kEach; ++i) drawn[t].push_back(nonce(20));
      });
    }
  }
  // The set collapses duplicates, so its final size equals the 8 * 1000 draws only if no nonce
  // occurred twice.
  std::set<std::string> seen;
  for (const auto& list : drawn) {
    for (const std::string& n : list) {
      ASSERT_EQ(n.size(), 20u);
      ASSERT_TRUE(AllLetters(n)) << n;
      seen.insert(n);
    }
  }
  // 36^20 possible values: a repeat means two threads shared draws.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(NewActivityPayloadTest, FreshNonceAndThisProcessId) {
  const payloads::Activity a = newActivityPayload();
  const payloads::Activity b = newActivityPayload();
  EXPECT_EQ(a.Cmd, "SET_ACTIVITY");
  EXPECT_EQ(a.Args.Pid, static_cast<int64_t>(::getpid()));
  EXPECT_EQ(a.Nonce.size(), 20u);
  EXPECT_TRUE(AllLetters(a.Nonce));
  // Holds only while successive payloads continue the generator's sequence; seeding it alike for
  // each payload would repeat the nonce.
  EXPECT_NE(a.Nonce, b.Nonce);
  // A new payload carries the command, process ID and nonce, with the activity left unset rather
  // than present but blank.
  EXPECT_FALSE(a.Args.Activity.has_value());
}

}  // namespace
}  // namespace discordrpc
