#ifndef MPV_PRESENCE_ART_MUSICBRAINZ_H_
#define MPV_PRESENCE_ART_MUSICBRAINZ_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

// The two services the cover art comes from: MusicBrainz (which release an
// album is) and the Cover Art Archive (its front cover). Building their
// URLs and reading their answers; no I/O.
namespace art {

inline constexpr std::string_view kMusicBrainzBase = "https://musicbrainz.org";
inline constexpr std::string_view kCoverArtBase = "https://coverartarchive.org";

// A search match is taken at this score (0 to 100) or more.
inline constexpr int kMinSearchScore = 90;
// The front cover's width and height in pixels, as the archive scales it.
inline constexpr int kCoverPixels = 500;

// `text` as a MusicBrainz release id (a UUID, 8-4-4-4-12 hexadecimal
// digits, surrounding blanks dropped), in lower case; nullopt when it is
// not one.
std::optional<std::string> ReleaseId(std::string_view text);

// The search for the release titled `album` by `artist`, under `base`.
std::string SearchURL(std::string_view base, std::string_view artist, std::string_view album);

// The id of the best release in a search answer, when its score is at
// least kMinSearchScore; nullopt for no such release. An answer that is not
// the service's JSON is an error.
common::Result<std::optional<std::string>> BestRelease(std::string_view body);

// The front cover of release `id` under `base` (it answers with a redirect
// to the image).
std::string CoverURL(std::string_view base, std::string_view id);

// The release's page on musicbrainz.org.
std::string ReleasePageURL(std::string_view id);

// `text` with every byte but unreserved ones (letters, digits, -._~)
// written as %XX.
std::string PercentEncoded(std::string_view text);

}  // namespace art

#endif  // MPV_PRESENCE_ART_MUSICBRAINZ_H_
