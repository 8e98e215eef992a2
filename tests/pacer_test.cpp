/*
 * Checks the two decisions behind what gets sent: how much a new card differs from another, and
 * whether a card offered at a given second goes out. Compare is tried first on pairs of cards,
 * with one change made to a common sample card in each case. The pacer tests then offer cards to
 * Admit in time order, passing the time in, so a minute of pacing runs without waiting. An
 * admitted card counts as sent: later offers are compared with it and it uses up budget until
 * Forget or Restart is called.
 */
#include "pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bridge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = Pacer::Clock;

// A fixed end time, so that the shifts made in the tests are exact and do not depend on when they
// run.
const std::chrono::system_clock::time_point kEnd =
    std::chrono::system_clock::time_point() + std::chrono::hours(500000);

// An untagged film playing, as the builder composes it.
CardUpdate Film() {
  CardUpdate u;
  discordrpc::Activity a;
  a.Details = "film.mkv";
  a.State = "AV: 00:01:19/00:51:08";
  a.LargeImageKey = "mpv";
  a.LargeImageText = "mpv 0.35.1";
  a.SmallImageKey = "play";
  a.SmallImageText = "Playing (2%) [3/12]";
  auto t = std::make_shared<discordrpc::ActivityTimestamps>();
  t->End = kEnd;
  a.Timestamps = t;
  u.activity = a;
  // The identity holds the parts of the shown text that stay put: "AV" without the clock, "
  // [3/12]" without the percentage. The activity and the identity are filled in separately, so a
  // test can change one and leave the other.
  u.identity = CardIdentity{"film.mkv", "AV", "play", " [3/12]", std::nullopt, std::nullopt, ""};
  return u;
}

// Needs an update with an activity, time stamps and an end, as all three are dereferenced. The
// time stamps sit behind a shared pointer, so a new object is made rather than moving the end for
// every copy of the card.
CardUpdate WithEnd(CardUpdate u, std::chrono::milliseconds moved) {
  auto t = std::make_shared<discordrpc::ActivityTimestamps>(*u.activity->Timestamps);
  t->End = *t->End + moved;
  u.activity->Timestamps = t;
  return u;
}

TEST(CompareTest, TellsNoChangeFromCosmeticFromOneThatMatters) {
  using Change = std::function<void(CardUpdate&)>;
  // The end's tolerance stops short of 2 s in both directions: 1900 ms is no change, 2000 ms
  // matters. Edits to the shown text alone are cosmetic; edits to the identity matter even when
  // the shown text stays the same.
  const struct {
    const char* what;
    Change change;
    CardChange expected;
  } cases[] = {
      {"nothing", [](CardUpdate&) {}, CardChange::kNone},
      {"end 1.9 s later", [](CardUpdate& u) { u = WithEnd(u, milliseconds(1900)); }, CardChange::kNone},
      {"end 1.9 s earlier", [](CardUpdate& u) { u = WithEnd(u, milliseconds(-1900)); }, CardChange::kNone},
      {"end 2 s later (a seek)", [](CardUpdate& u) { u = WithEnd(u, seconds(2)); }, CardChange::kMatters},
      {"end 2 s earlier", [](CardUpdate& u) { u = WithEnd(u, seconds(-2)); }, CardChange::kMatters},
      {"a start comes",
       [](CardUpdate& u) {
         // Copied so that the end stays as it was and the start is the only difference.
         auto t = std::make_shared<discordrpc::ActivityTimestamps>(*u.activity->Timestamps);
         t->Start = kEnd - std::chrono::hours(1);
         u.activity->Timestamps = t;
       },
       CardChange::kMatters},
      {"the time stamps go", [](CardUpdate& u) { u.activity->Timestamps = nullptr; }, CardChange::kMatters},
      {"the clock of the state", [](CardUpdate& u) { u.activity->State = "AV: 00:01:20/00:51:08"; },
       CardChange::kCosmetic},
      {"the percentage", [](CardUpdate& u) { u.activity->SmallImageText = "Playing (3%) [3/12]"; },
       CardChange::kCosmetic},
      {"a template's text", [](CardUpdate& u) { u.activity->Details = "Chapter 2"; }, CardChange::kCosmetic},
      {"a template's image", [](CardUpdate& u) { u.activity->LargeImageKey = "cover"; }, CardChange::kCosmetic},
      {"a link", [](CardUpdate& u) { u.activity->LargeImageURL = "https://l"; }, CardChange::kCosmetic},
      {"a button", [](CardUpdate& u) { u.activity->Buttons = {{"B", "https://b"}}; }, CardChange::kCosmetic},
      {"a cover arrives",
       [](CardUpdate& u) {
         // The image key alone would be cosmetic, as in the template's image above; the identity's
         // cover is what makes this matter.
         u.activity->LargeImageKey = "https://covers/x.jpg";
         u.identity.cover = "https://covers/x.jpg";
       },
       CardChange::kMatters},
      {"the clock and a jitter",
       [](CardUpdate& u) {
         // 700 ms is within the tolerance, so the result comes from the clock text alone.
         u = WithEnd(u, milliseconds(700));
         u.activity->State = "AV: 00:01:21/00:51:08";
       },
       CardChange::kCosmetic},
      {"another file", [](CardUpdate& u) { u.identity.title = "other.mkv"; }, CardChange::kMatters},
      {"other tags or tracks", [](CardUpdate& u) { u.identity.state = "A"; }, CardChange::kMatters},
      {"paused", [](CardUpdate& u) { u.identity.small_image = "pause"; }, CardChange::kMatters},
      {"buffering", [](CardUpdate& u) { u.identity.small_image = "buffer"; }, CardChange::kMatters},
      {"looping", [](CardUpdate& u) { u.identity.small_image = "loop"; }, CardChange::kMatters},
      {"the playlist place", [](CardUpdate& u) { u.identity.playlist_place = " [4/12]"; }, CardChange::kMatters},
      {"the activity type", [](CardUpdate& u) { u.identity.type = 3; }, CardChange::kMatters},
      {"the status display", [](CardUpdate& u) { u.identity.status_display = 1; }, CardChange::kMatters},
      {"cleared", [](CardUpdate& u) { u.activity.reset(); }, CardChange::kMatters},
  };
  for (const auto& c : cases) {
    CardUpdate next = Film();
    c.change(next);
    EXPECT_EQ(Compare(Film(), next), c.expected) << c.what;
  }
  // An update without an activity is a clear.
  CardUpdate clear;
  EXPECT_EQ(Compare(clear, clear), CardChange::kNone) << "a clear after a clear";
  EXPECT_EQ(Compare(clear, Film()), CardChange::kMatters) << "an activity after a clear";
}

// The offers of one cycle a second for `seconds`, each made by `card` for
// its second; the seconds whose card was admitted.
std::vector<int> Offer(Pacer& pacer, Clock::time_point start, int seconds,
                     const std::function<CardUpdate(int)>& card) {
  std::vector<int> sent;
  for (int t = 0; t < seconds; ++t) {
    // Refused cards are not queued here: the next second offers a newly made one.
    if (pacer.Admit(card(t), start + std::chrono::seconds(t))) sent.push_back(t);
  }
  return sent;
}

CardUpdate FilmAt(int second) {
  CardUpdate u = Film();
  // The seconds run from 10 to 59, so they keep two digits. The text repeats after 50 s, but no
  // card due for sending equals the last one sent: second 45 shows 55 and second 60 shows 20.
  u.activity->State = "AV: 00:01:" + std::to_string(10 + second % 50) + "/00:51:08";
  return u;
}

TEST(PacerTest, CosmeticChangesGoEveryFifteenSecondsTheNewestEachTime) {
  Pacer pacer(Pace::kDiscord);
  // 61 offers, so that second 60 is included.
  EXPECT_EQ(Offer(pacer, Clock::time_point(), 61, FilmAt), (std::vector<int>{0, 15, 30, 45, 60}));
}

TEST(PacerTest, ChangesThatMatterGoAtOnceFiveInAnyTwentySeconds) {
  Pacer pacer(Pace::kDiscord);
  // A new title every second: five at once, then one whenever the oldest
  // of the last five is more than 20 s old.
  const auto sent = Offer(pacer, Clock::time_point(), 45, [](int t) {
    CardUpdate u = Film();
    u.identity.title = "file " + std::to_string(t);
    return u;
  });
  // At second 20 the frame from second 0 is exactly 20 s old and still counts, so the sixth goes
  // at 21. The next wait is for the frame of 21, hence 42.
  EXPECT_EQ(sent, (std::vector<int>{0, 1, 2, 3, 4, 21, 22, 23, 24, 25, 42, 43, 44}));
}

TEST(PacerTest, ACardHeldBackGoesAsItStandsOnceTheBudgetAllows) {
  Pacer pacer(Pace::kDiscord);
  const Clock::time_point start;
  for (int t = 0; t < 5; ++t) {
    CardUpdate u = Film();
    u.identity.title = "file " + std::to_string(t);
    ASSERT_TRUE(pacer.Admit(u, start + seconds(t)));
  }
  CardUpdate paused = Film();
  paused.identity.small_image = "pause";
  CardUpdate cleared;
  // Held back until 20 s after the first frame, whatever comes meanwhile.
  for (int t = 5; t <= 20; ++t) {
    // Both cards differ from "file 4" in a way that matters, so only the budget holds them back.
    EXPECT_FALSE(pacer.Admit(t % 2 ? paused : cleared, start + seconds(t))) << t;
  }
  EXPECT_TRUE(pacer.Admit(cleared, start + seconds(21))) << "a clear is never dropped";
  // The budget has room again here, as the frame of second 1 is 21 s old; the refusal comes from
  // the card being equal to the last one sent.
  EXPECT_FALSE(pacer.Admit(cleared, start + seconds(22))) << "nor sent twice";
}

TEST(PacerTest, ACardEqualToTheOneSentIsNotSentAgain) {
  Pacer pacer(Pace::kDiscord);
  const Clock::time_point start;
  ASSERT_TRUE(pacer.Admit(Film(), start));
  for (int t = 1; t < 60; ++t) {
    // End-time jitter, as each cycle computes the end anew.
    EXPECT_FALSE(pacer.Admit(WithEnd(Film(), milliseconds(t % 2 ? 900 : -900)), start + seconds(t))) << t;
  }
  // The same card after a write failed: sent again.
  pacer.Forget();
  EXPECT_TRUE(pacer.Admit(Film(), start + seconds(60)));
}

TEST(PacerTest, ARestartSendsTheCurrentCardAtOnceWithTheWholeBudget) {
  Pacer pacer(Pace::kDiscord);
  const Clock::time_point start;
  for (int t = 0; t < 5; ++t) {
    CardUpdate u = Film();
    u.identity.title = "file " + std::to_string(t);
    ASSERT_TRUE(pacer.Admit(u, start + seconds(t)));
  }
  // Without this the next offer would fail twice over: it equals the last card sent, and five
  // frames already lie within 20 s.
  pacer.Restart();
  CardUpdate u = Film();
  u.identity.title = "file 4";
  EXPECT_TRUE(pacer.Admit(u, start + seconds(5))) << "the card the new connection has not seen";
  // With the card at second 5, these four make up the new connection's five frames.
  for (int t = 6; t < 10; ++t) {
    CardUpdate next = Film();
    next.identity.title = "after " + std::to_string(t);
    EXPECT_TRUE(pacer.Admit(next, start + seconds(t))) << t;
  }
}

TEST(PacerTest, EveryCycleSendsEveryCardOffered) {
  Pacer pacer(Pace::kEveryCycle);
  const Clock::time_point start;
  // The same card 60 times within 6 s: neither equality nor the budget holds at this pace.
  for (int t = 0; t < 60; ++t) EXPECT_TRUE(pacer.Admit(Film(), start + milliseconds(100 * t))) << t;
}

}  // namespace
}  // namespace bridge
