// Feeds arbitrary bytes to what the cover art reads from outside: a
// MusicBrainz search answer (art::BestRelease), a tag as a release id
// (art::ReleaseId), and a path as mpv gives it (art::YouTubeVideoId,
// art::IsWebLink, art::LinkEscaped).
//
// Nothing crashes; a release taken is a lower-case UUID, and taken again
// unchanged; a video id is 11 characters of A-Z, a-z, 0-9, - and _, and its
// thumbnail a web link; an escaped link holds no blank and no byte past
// ASCII, and escaping it again changes nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "art/links.h"
#include "art/musicbrainz.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckRelease(const std::optional<std::string>& id) {
  if (!id) return;
  Check(id->size() == 36);
  for (size_t i = 0; i < id->size(); ++i) {
    const char c = (*id)[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    Check(dash ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')));
  }
  Check(art::ReleaseId(*id) == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (common::Result<std::optional<std::string>> best = art::BestRelease(text); best) CheckRelease(*best);
  CheckRelease(art::ReleaseId(text));
  if (const std::optional<std::string> video = art::YouTubeVideoId(text)) {
    Check(video->size() == 11);
    for (const char c : *video) {
      Check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    }
    Check(art::IsWebLink(art::YouTubeThumbnail(*video)));
  }
  const std::string escaped = art::LinkEscaped(text);
  for (const char c : escaped) Check(c != ' ' && static_cast<unsigned char>(c) < 0x80);
  Check(art::LinkEscaped(escaped) == escaped);
  if (art::IsWebLink(escaped)) Check(escaped.size() <= 512);
  return 0;
}
