/*
 * Checks how the arguments of a script message become an optional UserRequest, and how AsksReload
 * searches a batch of such messages for a reload. The same request can arrive as a named message,
 * as a bare word or as a key binding, and the table covers all three along with near misses that
 * must yield nothing.
 */
#include "card/script_message.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bridge {
namespace {

using Args = std::vector<std::string>;

// Words match exactly, so "Toggle" is refused, and extra arguments after the request are ignored.
// For a key binding the first letter of the third argument decides: d and p count, u and r do not,
// and a missing or empty state gives nothing. An empty list must be handled before its first
// element is read.
TEST(ScriptMessageTest, TheBridgesFormsAreItsRequestsAndNothingElseIs) {
  const struct {
    Args args;
    std::optional<UserRequest> request;
  } cases[] = {
      // script-message mpv-presence ...
      {{"mpv-presence", "hide"}, UserRequest::kHide},
      {{"mpv-presence", "show"}, UserRequest::kShow},
      {{"mpv-presence", "toggle"}, UserRequest::kToggle},
      {{"mpv-presence", "reload"}, UserRequest::kReload},
      {{"mpv-presence", "toggle", "more"}, UserRequest::kToggle},
      {{"mpv-presence"}, std::nullopt},
      {{"mpv-presence", "flip"}, std::nullopt},
      {{"mpv-presence", "Toggle"}, std::nullopt},
      // script-message-to mpv_presence ...
      {{"hide"}, UserRequest::kHide},
      {{"show"}, UserRequest::kShow},
      {{"toggle"}, UserRequest::kToggle},
      {{"reload", "x"}, UserRequest::kReload},
      {{"other-script", "toggle"}, std::nullopt},
      {{"mpv_presence", "toggle"}, std::nullopt},
      {{}, std::nullopt},
      {{""}, std::nullopt},
      // script-binding mpv_presence/...: the key down, or a press without
      // down and up, counts; its release and repeats do not.
      {{"key-binding", "toggle", "d-", "Ctrl+p", ""}, UserRequest::kToggle},
      {{"key-binding", "toggle", "p-", "", ""}, UserRequest::kToggle},
      {{"key-binding", "hide", "dm", "MBTN_LEFT", ""}, UserRequest::kHide},
      {{"key-binding", "show", "p-"}, UserRequest::kShow},
      {{"key-binding", "toggle", "u-", "Ctrl+p", ""}, std::nullopt},
      {{"key-binding", "toggle", "r-", "Ctrl+p", ""}, std::nullopt},
      {{"key-binding", "toggle", "", "Ctrl+p", ""}, std::nullopt},
      {{"key-binding", "toggle"}, std::nullopt},
      {{"key-binding", "mpv-presence", "d-", "x"}, std::nullopt},
      {{"key-binding", "seek", "d-", "x", "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep an empty argument visible: {""} prints as [] while {} prints nothing.
    for (const std::string& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(ParseScriptMessage(c.args), c.request) << shown;
  }
}

TEST(ScriptMessageTest, AReloadIsFoundAmongOtherMessages) {
  EXPECT_FALSE(AsksReload({}));
  // The word reload occurs twice here, but once under another name and once as a key release, so
  // looking for the word alone would be wrong.
  EXPECT_FALSE(AsksReload({{"mpv-presence", "toggle"}, {"other", "reload"}, {"key-binding", "reload", "u-"}}));
  EXPECT_TRUE(AsksReload({{"mpv-presence", "toggle"}, {"other", "x"}, {"mpv-presence", "reload"}}));
  EXPECT_TRUE(AsksReload({{"key-binding", "reload", "d-", "F5", ""}}));
}

}  // namespace
}  // namespace bridge
