/*
 * Pins the exact text of the card drawn for an activity, and of the clock used in its time line.
 * FormatClock is checked on plain second counts, then FormatCard on whole JSON activities with a
 * fixed current time. Cards are compared as one string, so line order, separators and the absence
 * of a trailing newline all count.
 */
#include "monitor/card.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace monitor {
namespace {

// Passed in place of the real time so the clocks can be worked out by hand: an end of 1700000205
// is 205 s away, shown as "03:25 left", and a start of 1699999940 is 60 s back, shown as "01:00
// elapsed".
constexpr int64_t kNow = 1'700'000'000;

TEST(FormatClockTest, ShowsMinutesAndSecondsAndHoursFromOneHour) {
  // Hours are not padded: 36061 is 10 hours, 1 minute and 1 second. A negative count shows as
  // zero.
  const struct {
    int64_t seconds;
    const char* clock;
  } cases[] = {
      {0, "00:00"},       {5, "00:05"},        {205, "03:25"},          {3599, "59:59"},
      {3600, "1:00:00"},  {36061, "10:01:01"}, {-3, "00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatClock(c.seconds), c.clock) << c.seconds;
}

// The type line appears only when "type" or "status_display_type" is given; with the latter alone
// the type counts as Playing.
TEST(FormatCardTest, ShowsWhatAProfileShows) {
  const struct {
    const char* name;
    std::string activity;
    std::string card;
  } cases[] = {
      {"a typical update",
       R"({"state":"Playing","details":"Big Buck Bunny","assets":{"large_image":"mpv",)"
       R"("large_text":"mpv 0.35.1","small_image":"play","small_text":"Playing"},)"
       R"("timestamps":{"end":1700000205}})",
       "╭─ [3] client 123\n"
       "│ Big Buck Bunny\n"
       "│ Playing\n"
       "│ 03:25 left\n"
       "│ large image: mpv 0.35.1 [mpv]\n"
       "│ small image: Playing [play]\n"
       "╰─"},
      {"only what is present",
       R"({"details":"Song","assets":{"small_image":"pause"}})",
       "╭─ [3] client 123\n"
       "│ Song\n"
       "│ small image: [pause]\n"
       "╰─"},
      {"the type and the member list", R"({"details":"Blue in Green","state":"Miles Davis","type":2,)"
                                       R"("status_display_type":2})",
       "╭─ [3] client 123\n"
       "│ Listening; the member list shows: Listening to Blue in Green\n"
       "│ Blue in Green\n"
       "│ Miles Davis\n"
       "╰─"},
      {"the type alone: the application's name", R"({"details":"Film","type":3})",
       "╭─ [3] client 123\n"
       "│ Watching; the member list shows: Watching the application's name\n"
       "│ Film\n"
       "╰─"},
      {"the state in the member list, Playing", R"({"state":"Level 3","status_display_type":1})",
       "╭─ [3] client 123\n"
       "│ Playing; the member list shows: Playing Level 3\n"
       "│ Level 3\n"
       "╰─"},
      {"nothing to show", R"({"assets":{}})",
       "╭─ [3] client 123\n"
       "│ (empty activity)\n"
       "╰─"},
      {"a start and an end", R"({"timestamps":{"start":1699999940,"end":1700003600}})",
       "╭─ [3] client 123\n"
       "│ 01:00 elapsed · 1:00:00 left\n"
       "╰─"},
      {"an end already passed", R"({"timestamps":{"end":1699999000}})",
       "╭─ [3] client 123\n"
       "│ 00:00 left\n"
       "╰─"},
      {"zero and non-numeric points are absent", R"({"timestamps":{"start":0,"end":"soon"}})",
       "╭─ [3] client 123\n"
       "│ (empty activity)\n"
       "╰─"},
  };
  for (const auto& c : cases) {
    const auto activity = nlohmann::ordered_json::parse(c.activity);
    // The 3 and "123" come out in the top line as "[3] client 123".
    EXPECT_EQ(FormatCard(activity, 3, "123", kNow), c.card) << c.name;
  }
}

}  // namespace
}  // namespace monitor
