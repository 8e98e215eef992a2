#ifndef MPV_PRESENCE_TESTS_SUPPORT_TAGGED_SONG_H_
#define MPV_PRESENCE_TESTS_SUPPORT_TAGGED_SONG_H_

#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "support/wav_file.h"

namespace testing_support {

class FakeMpv;

// The one tagged song of the tests, for a real mpv (a WAV file whose tags
// mpv reads) and for a fake one (the properties it answers).

// The song's title, artist and album tags. (Inline, so that constants of
// the tests may be made from them.)
inline const WavTags kSongTags{"Night Train", "The Examples", "Test Pressings"};
// The state the card shows for them.
inline const std::string kSongState = " by The Examples on Test Pressings";

// Writes the song, `seconds` long, to `path`, replacing any file there.
// Tests that tell songs apart give each its own `title` tag.
[[nodiscard]] common::Status WriteTaggedSong(const std::string& path, double seconds,
                                             const std::string& title = kSongTags.title);

// What a fake player answers for the song playing (not paused, not
// buffering, no loop) at place 3 of 12, 40.2 per cent through, with 100.5 s
// of play time left, as the builder asks for it: its title tag is `title`
// (tests that follow the card from song to song give each its own), its
// media title `title` + ".flac", its artist and album those of kSongTags.
// The card: details `title`, state kSongState, "Playing (40%) [3/12]".
std::map<std::string, nlohmann::json> SongProperties(const std::string& title);
// Sets SongProperties(title) on `mpv`.
void SetSong(FakeMpv& mpv, const std::string& title);

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_TAGGED_SONG_H_
