/*
 * Provides one song in two forms, a tagged WAV file and a set of property answers for a fake
 * player; both take artist and album from kSongTags, so only the title differs between songs.
 */
#include "support/tagged_song.h"

#include <nlohmann/json.hpp>

#include "support/fake_mpv.h"

namespace testing_support {

common::Status WriteTaggedSong(const std::string& path, double seconds,
                               const std::string& title) {
  return WriteWavFile(path, seconds, {title, kSongTags.artist, kSongTags.album});
}

std::map<std::string, nlohmann::json> SongProperties(const std::string& title) {
  return {
      {"mpv-version", "mpv 0.35.1"},
      {"media-title", title + ".flac"},
      {"metadata/by-key/Title", title},
      {"metadata/by-key/Artist", kSongTags.artist},
      {"metadata/by-key/Album", kSongTags.album},
      {"paused-for-cache", false},
      {"pause", false},
      {"loop-file", "no"},
      {"loop-playlist", "no"},
      {"percent-pos", 40.2},
      {"playlist-count", 12},
      {"playlist-pos-1", 3},
      {"playtime-remaining", "100.5"},
  };
}

// Sets the properties one by one in the map's name order; a property outside the map is not
// touched here.
void SetSong(FakeMpv& mpv, const std::string& title) {
  for (const auto& [name, value] : SongProperties(title)) mpv.SetProperty(name, value);
}

}  // namespace testing_support
