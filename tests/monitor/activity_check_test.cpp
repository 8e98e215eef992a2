/*
 * Feeds CheckActivity a table of JSON activities and compares its result with the exact error text
 * expected. Each failing row gives one message, nested from "activity" down to the field at fault,
 * so the wording and the order of the checks are both fixed here. Rows sit on either side of the
 * limits: 1 and 2 units at the low end, 128 and 129 at the high end.
 */
#include "monitor/activity_check.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace monitor {
namespace {

// Counts copies of `s`, not bytes or units: 64 copies of a four-byte UTF-8 character make 256
// bytes but 128 UTF-16 units. Zero or a negative `n` gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A null text passes like an absent one, while an empty string fails as too short.
TEST(CheckActivityTest, LimitsTheFourTextsToTwoTo128Units) {
  const std::string too_short_details =
      R"(child "activity" fails because [child "details" fails because ["details" length must be at least 2 characters long]])";
  const struct {
    nlohmann::ordered_json activity;
    std::string error;  // Empty: accepted.
  } cases[] = {
      {{{"details", "ab"}, {"state", "cd"}}, ""},
      {nlohmann::ordered_json::object(), ""},
      {{{"details", nullptr}}, ""},
      {{{"details", "x"}}, too_short_details},
      {{{"details", ""}}, too_short_details},
      {{{"state", Repeat("a", 128)}}, ""},
      {{{"state", Repeat("a", 129)}},
       R"(child "activity" fails because [child "state" fails because ["state" length must be less than or equal to 128 characters long]])"},
      // 64 astral characters are 128 units; one more character is too many.
      {{{"details", Repeat("\xf0\x9f\x8e\xac", 64)}}, ""},
      {{{"details", Repeat("\xf0\x9f\x8e\xac", 64) + "a"}},
       R"(child "activity" fails because [child "details" fails because ["details" length must be less than or equal to 128 characters long]])"},
      // One astral character alone is already two units.
      {{{"details", "\xf0\x9f\x8e\xac"}}, ""},
      {{{"details", 42}},
       R"(child "activity" fails because [child "details" fails because ["details" must be a string]])"},
      {{{"assets", {{"large_text", "a"}}}},
       R"(child "activity" fails because [child "assets" fails because [child "large_text" fails because ["large_text" length must be at least 2 characters long]]])"},
      {{{"assets", {{"large_text", "ok"}, {"small_text", Repeat("b", 129)}}}},
       R"(child "activity" fails because [child "assets" fails because [child "small_text" fails because ["small_text" length must be less than or equal to 128 characters long]]])"},
      // Image keys are not limited.
      {{{"assets", {{"large_image", "x"}, {"small_image", ""}}}}, ""},
      {{{"assets", "mpv"}},
       R"(child "activity" fails because [child "assets" fails because ["assets" must be an object]])"},
      // "state" is checked before "details".
      {{{"details", "x"}, {"state", "y"}},
       R"(child "activity" fails because [child "state" fails because ["state" length must be at least 2 characters long]])"},
      {"text", R"(child "activity" fails because ["activity" must be an object])"},
  };
  for (const auto& c : cases) {
    const auto error = CheckActivity(c.activity);
    // An accepted activity gives no error, which value_or turns into the empty string the table
    // uses for "accepted".
    EXPECT_EQ(error.value_or(""), c.error) << c.activity.dump();
  }
}

}  // namespace
}  // namespace monitor
