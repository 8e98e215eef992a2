#ifndef MPV_PRESENCE_CARD_IDENTITY_H_
#define MPV_PRESENCE_CARD_IDENTITY_H_

#include <optional>
#include <string>

namespace bridge {

// What a card says, without the parts that change by themselves while a
// file plays (the clock of the state line, the percentage of the small
// text) and without what templates make of it: the builder's texts before
// those parts are added. Two cards of the same identity differ only
// cosmetically, or in their time stamps; a change of identity (another
// file or title, pause or play, buffering, the loop state, the playlist
// place, the tracks, the activity type, a cover) is news to whoever looks at the
// card.
struct CardIdentity {
  // The details as the builder composed them: the title tag or the media
  // title.
  std::string title;
  // The state without its clock: the artist and album, or the track
  // letters.
  std::string state;
  // The small image's key (play, pause, buffer, loop).
  std::string small_image;
  // " [3/12]" for a playlist of more than one entry, else empty.
  std::string playlist_place;
  // The activity's type and status display codes, as the card sets them.
  std::optional<int> type;
  std::optional<int> status_display;
  // The large image cover_art gave (a cover or a thumbnail), empty while
  // none: a cover arriving is news.
  std::string cover;

  bool operator==(const CardIdentity&) const = default;
};

}  // namespace bridge

#endif  // MPV_PRESENCE_CARD_IDENTITY_H_
