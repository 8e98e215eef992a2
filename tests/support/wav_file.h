#ifndef MPV_PRESENCE_TESTS_SUPPORT_WAV_FILE_H_
#define MPV_PRESENCE_TESTS_SUPPORT_WAV_FILE_H_

#include <string>
#include <vector>

#include "common/error.h"

namespace testing_support {

// Tags written into a RIFF LIST/INFO chunk, which mpv reads as the "title",
// "artist" and "album" metadata. An empty text leaves its entry out.
struct WavTags {
  std::string title;   // INAM
  std::string artist;  // IART
  std::string album;   // IPRD
};

// The bytes of a mono 16-bit PCM WAV file at 8000 Hz holding `seconds` of a
// quiet 440 Hz tone (rounded down to whole samples, at most an hour,
// negative as none), with a LIST/INFO chunk ahead of the data when `tags`
// has any entry.
std::string MakeWav(double seconds, const WavTags& tags = {});

// Writes MakeWav(seconds, tags) to `path`, replacing any file there.
// Error text: "write <path>: <reason>".
[[nodiscard]] common::Status WriteWavFile(const std::string& path, double seconds,
                                          const WavTags& tags = {});

// A user text tag (an ID3 TXXX frame): mpv reads its description as the
// tag's key, as it reads MusicBrainz Picard's "MusicBrainz Album Id".
struct WavUserTag {
  std::string key;
  std::string value;
};

// As WriteWavFile, with `tags` and the user tags in an ID3v2.4 "id3 " chunk
// (which mpv reads from a WAV file too) instead of a LIST/INFO chunk.
[[nodiscard]] common::Status WriteWavFileWithUserTags(const std::string& path, double seconds,
                                                      const WavTags& tags,
                                                      const std::vector<WavUserTag>& user_tags);

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_WAV_FILE_H_
