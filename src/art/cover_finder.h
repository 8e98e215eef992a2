#ifndef MPV_PRESENCE_ART_COVER_FINDER_H_
#define MPV_PRESENCE_ART_COVER_FINDER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "art/cover_cache.h"
#include "art/musicbrainz.h"
#include "common/thread_annotations.h"

namespace art {

// An album as the card knows it: its release id (from the file's tags), or
// else its artist and album tags.
struct Album {
  std::string release_id;
  std::string artist;
  std::string album;
};

// What is known of an album's cover.
struct Cover {
  // The front image's URL; empty when the release has none or no release
  // matched.
  std::string image_url;
  // The release, when one is known.
  std::string release_id;
};

// Where the two services are and how the finder paces and keeps its
// lookups.
struct FinderOptions {
  std::string musicbrainz_base{kMusicBrainzBase};
  std::string coverart_base{kCoverArtBase};
  // Plain http is taken, for the requests and the image, under the bases
  // above (the tests' fake services).
  bool test_services = false;
  // The cache folder; empty: none.
  std::string cache_folder;
  // Between the end of one MusicBrainz request and the start of the next.
  std::chrono::milliseconds musicbrainz_spacing{1000};
  // How long what was learnt holds.
  std::chrono::seconds found_lifetime = std::chrono::hours(24 * 28);
  std::chrono::seconds none_lifetime = std::chrono::hours(24);
  // After a failure, the first wait before the album is tried again; it
  // doubles with each failure in a row, up to the longest.
  std::chrono::seconds first_retry{60};
  std::chrono::seconds longest_retry = std::chrono::hours(6);
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// The options for the program: the services' real addresses, or those of
// MPV_PRESENCE_MUSICBRAINZ_URL and MPV_PRESENCE_COVERART_URL (for tests:
// scheme, host and port only), and the cache folder of CacheFolder().
FinderOptions FinderOptionsFromEnvironment();

// The "User-Agent" of every request: the program, its version and address.
std::string UserAgent();

// Finds albums' front covers on a thread of its own, one lookup at a time,
// never on the caller's: first in the cache on disk, then from MusicBrainz
// (a search by artist and album, when the release is not known) and the
// Cover Art Archive (where its front image's redirects end). What it learns
// goes to the cache: a cover for weeks, "none" for a day; a failure (no
// answer, an error reply, an answer that is not the service's) is tried
// again after a wait that grows, never sooner than a minute, and is logged
// once per kind until a lookup succeeds again.
//
// Only what Album holds leaves the machine.
//
// Find is called from one thread; the destructor may be called from it too.
class CoverFinder {
 public:
  // `log` takes the failure lines (from the finder's thread).
  CoverFinder(FinderOptions options, std::function<void(std::string_view)> log);
  // Stops the thread. A request under way is abandoned within about a
  // second; the program itself exits without waiting for it.
  ~CoverFinder();
  CoverFinder(const CoverFinder&) = delete;
  CoverFinder& operator=(const CoverFinder&) = delete;

  // What is known of `album` now, without waiting. While nothing is (or a
  // failure's wait has passed), asks for its lookup, which replaces any
  // other still waiting to start, and returns nullopt; so does it while a
  // failure's wait lasts.
  std::optional<Cover> Find(const Album& album);

  // Tests: waits until no lookup is asked for or under way.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  enum class Failure { kUnreachable, kErrorReply, kGarbage };
  struct Known {
    std::optional<Cover> cover;  // none: failed, until retry_at
    std::chrono::system_clock::time_point retry_at;
  };
  struct Outcome {
    CacheEntry entry;
    std::optional<Failure> failure;
    std::string why;
  };

  // The thread: waits for a lookup to be asked for, or the stop.
  void run(std::stop_token stop);
  CacheEntry lookUp(const std::string& key, const Album& album, std::stop_token stop);
  // The network part of a lookup; `stop` abandons it.
  Outcome fetch(const Album& album, std::stop_token stop);
  // Waits until a MusicBrainz request may start; false when stopped.
  bool waitForMusicBrainz(std::stop_token stop);
  void fail(Failure kind, const std::string& why);

  const FinderOptions options_;
  const std::function<void(std::string_view)> log_;
  const CoverCache cache_;
  // Used by the thread only.
  std::optional<std::chrono::steady_clock::time_point> last_musicbrainz_;
  bool logged_[3] = {false, false, false};
  bool logged_cache_ = false;

  common::Mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Known> known_ GUARDED_BY(mu_);
  std::optional<std::pair<std::string, Album>> wanted_ GUARDED_BY(mu_);
  std::string busy_ GUARDED_BY(mu_);
  std::jthread thread_;
};

// The finder's name for `album` (its cache key).
std::string AlbumKey(const Album& album);

}  // namespace art

#endif  // MPV_PRESENCE_ART_COVER_FINDER_H_
