#ifndef MPV_PRESENCE_ART_COVER_CACHE_H_
#define MPV_PRESENCE_ART_COVER_CACHE_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace art {

// What is known about one album's cover.
struct CacheEntry {
  enum class State { kFound, kNone, kFailed };
  State state = State::kNone;
  // kFound: the image's URL, where the redirects ended.
  std::string image_url;
  // The release, when known (also for kNone: a release without a front
  // cover).
  std::string release_id;
  // When the entry was written.
  std::chrono::system_clock::time_point written;
  // kFailed: failures in a row, and when the next try may be made.
  int failures = 0;
  std::chrono::system_clock::time_point retry_at;
};

// The cache folder: $MPV_PRESENCE_CACHE_DIR when set, else
// $XDG_CACHE_HOME/mpv-presence when that is absolute, else
// $HOME/.cache/mpv-presence; empty when none can be told.
std::string CacheFolder();

// The covers known on disk, one small file per album in one folder (made,
// mode 0700, at the first write), shared by every bridge of the user. A
// file is written whole under a name of its own and then renamed into
// place, so a reader sees an old entry or a new one, never part of one;
// two bridges writing the same album at once leave one of the two.
//
// Thread-compatible: the finder's thread alone uses it.
class CoverCache {
 public:
  // An empty `folder` keeps nothing.
  explicit CoverCache(std::string folder) : folder_(std::move(folder)) {}

  // The entry for `key` (an album as the finder names it), or nullopt when
  // there is none or it cannot be read.
  std::optional<CacheEntry> Read(std::string_view key) const;

  // Replaces the entry for `key`; the error says why it could not.
  [[nodiscard]] common::Status Write(std::string_view key, const CacheEntry& entry) const;

 private:
  std::string pathFor(std::string_view key) const;

  const std::string folder_;
};

}  // namespace art

#endif  // MPV_PRESENCE_ART_COVER_CACHE_H_
