#ifndef MPV_PRESENCE_ART_REACH_H_
#define MPV_PRESENCE_ART_REACH_H_

#include <string>

#include "art/cover_finder.h"
#include "common/error.h"

// Whether the cover art services can be reached (mpv-presence --check).
namespace art {

// The release asked for: one that MusicBrainz and the archive both know.
inline constexpr const char* kKnownRelease = "76df3287-6cda-33eb-8e9a-044b5e15ffdd";

// Looks the known release up at MusicBrainz, as the finder's requests
// would (its User-Agent, its time-outs, shortened to a few seconds), and
// says what came back ("answers (status 200)"); an error when nothing did
// or the service answered with a server error.
common::Result<std::string> ReachMusicBrainz(const FinderOptions& options);

// The same for the known release's front image at the Cover Art Archive:
// where its redirects end, or that it has none.
common::Result<std::string> ReachCoverArt(const FinderOptions& options);

}  // namespace art

#endif  // MPV_PRESENCE_ART_REACH_H_
