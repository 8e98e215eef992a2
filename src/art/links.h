#ifndef MPV_PRESENCE_ART_LINKS_H_
#define MPV_PRESENCE_ART_LINKS_H_

#include <optional>
#include <string>
#include <string_view>

// What a card may link to, and YouTube's videos, told from the path mpv
// plays; no I/O.
namespace art {

// Whether `url` may go on the card as a link: http:// or https:// (in any
// case), a host, no blank or control byte, no user name or password
// ("user:secret@host"), at most 512 bytes. A local path never is one.
bool IsWebLink(std::string_view url);

// `url` with the bytes a URL cannot hold as they are (blanks, quotes, <>,
// \ ^ ` { | } and every non-ASCII byte) written as %XX, as a template's
// text may hold them; control bytes are left for IsWebLink to refuse.
std::string LinkEscaped(std::string_view url);

// The video id of a YouTube URL (youtube.com/watch?v=ID, youtu.be/ID,
// youtube.com/shorts/ID, music.youtube.com/watch?v=ID; www. and m. too),
// 11 characters of A-Z, a-z, 0-9, - and _; nullopt for any other path.
std::optional<std::string> YouTubeVideoId(std::string_view url);

// The video's thumbnail image, which needs no request to know.
std::string YouTubeThumbnail(std::string_view video_id);

}  // namespace art

#endif  // MPV_PRESENCE_ART_LINKS_H_
