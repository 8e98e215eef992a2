/*
 * Looks up album covers on one background thread and hands the results over through a map guarded
 * by mu_. Find leaves an album in wanted_; run moves it to busy_, calls lookUp with the lock
 * released and stores the answer in known_. lookUp answers from the disk cache while an entry
 * still holds, else calls fetch, which searches MusicBrainz when the release is unknown and then
 * follows the Cover Art Archive's redirects. A failure becomes an entry with a retry time, which
 * holds off new tries both in memory and on disk.
 */
#include "art/cover_finder.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "art/http_client.h"
#include "art/musicbrainz.h"
#include "common/version.h"

namespace art {
namespace {

using std::chrono::system_clock;

// The albums kept in memory; past this the memory starts again (the disk
// cache still holds them).
constexpr size_t kMaxKnown = 512;

// The longest image URL taken for the card.
constexpr size_t kMaxImageURLBytes = 256;

// A base from the environment: "http://127.0.0.1:PORT" and the like,
// without a trailing slash; empty when unset or not http(s).
std::string BaseFrom(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return {};
  std::string base(value);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.starts_with("http://") && !base.starts_with("https://")) return {};
  return base;
}

// The byte after the base must be a slash or the end, so a base ending in port 80 does not also
// cover port 8080.
bool Under(std::string_view url, std::string_view base) {
  return url.starts_with(base) && (url.size() == base.size() || url[base.size()] == '/');
}

}  // namespace

std::string UserAgent() {
  return std::string("mpv-presence/").append(common::kVersion).append(" ( ").append(common::kHomepage).append(" )");
}

FinderOptions FinderOptionsFromEnvironment() {
  FinderOptions options;
  // Either variable alone sets test_services, which then allows plain http for both services.
  if (std::string mb = BaseFrom("MPV_PRESENCE_MUSICBRAINZ_URL"); !mb.empty()) {
    options.musicbrainz_base = std::move(mb);
    options.test_services = true;
  }
  if (std::string caa = BaseFrom("MPV_PRESENCE_COVERART_URL"); !caa.empty()) {
    options.coverart_base = std::move(caa);
    options.test_services = true;
  }
  options.cache_folder = CacheFolder();
  return options;
}

// The leading word keeps the two kinds of key apart, and the newline keeps artist "A B" with album
// "C" distinct from artist "A" with album "B C".
std::string AlbumKey(const Album& album) {
  if (!album.release_id.empty()) return "release " + album.release_id;
  return "album " + album.artist + "\n" + album.album;
}

// thread_ is the last member, so everything run touches exists before the thread starts and
// outlives its join. cache_ reads the folder from options_, as the parameter has been moved from
// by then.
CoverFinder::CoverFinder(FinderOptions options, std::function<void(std::string_view)> log)
    : options_(std::move(options)),
      log_(std::move(log)),
      cache_(options_.cache_folder),
      thread_([this](std::stop_token stop) { run(stop); }) {}

CoverFinder::~CoverFinder() {
  thread_.request_stop();
  // The jthread joins; the stop request wakes its waits, and a request
  // under way sees it at its next progress call.
}

std::optional<Cover> CoverFinder::Find(const Album& album) {
  std::string key = AlbumKey(album);
  common::MutexLock lock(mu_);
  if (const auto it = known_.find(key); it != known_.end()) {
    // A cover with an empty URL still counts as known and is returned. The lifetimes are checked
    // in lookUp, not here; for a failure this returns nullopt until retry_at.
    if (it->second.cover || options_.now() < it->second.retry_at) return it->second.cover;
  }
  // Asking again for the album under way or next in line changes nothing, so Find can be called
  // repeatedly without repeating the lookup.
  if (busy_ == key || (wanted_ && wanted_->first == key)) return std::nullopt;
  wanted_.emplace(std::move(key), album);
  // All: WaitIdle may wait on the same condition.
  cv_.notify_all();
  return std::nullopt;
}

bool CoverFinder::WaitIdle(std::chrono::milliseconds timeout) {
  common::MutexLock lock(mu_);
  // run moves a lookup from wanted_ to busy_ under one hold of the lock, so no moment between the
  // two looks idle. The result is false when the time runs out first.
  return cv_.wait_for(lock.native(), timeout,
                      [&]() REQUIRES(mu_) { return !wanted_ && busy_.empty(); });
}

void CoverFinder::run(std::stop_token stop) {
  while (true) {
    std::pair<std::string, Album> next;
    {
      common::MutexLock lock(mu_);
      // The wait returns the predicate's value: a stop with nothing wanted ends the thread here,
      // while one with a lookup queued is noticed later, in lookUp or at the loop's end.
      if (!cv_.wait(lock.native(), stop, [&]() REQUIRES(mu_) { return wanted_.has_value(); })) {
        return;
      }
      next = std::move(*wanted_);
      wanted_.reset();
      busy_ = next.first;
    }
    // No lock is held here, so Find never waits for the disk or the network.
    const CacheEntry entry = lookUp(next.first, next.second, stop);
    common::MutexLock lock(mu_);
    busy_.clear();
    // Clearing has to come before the reference below is taken, as it would leave that reference
    // dangling.
    if (known_.size() >= kMaxKnown) known_.clear();
    Known& k = known_[next.first];
    if (entry.state == CacheEntry::State::kFailed) {
      k = Known{std::nullopt, entry.retry_at};
    } else {
      // kNone comes here too and gives a Cover with an empty URL, which Find takes as an answer
      // rather than a reason to ask again.
      k = Known{Cover{entry.image_url, entry.release_id}, {}};
    }
    cv_.notify_all();
    if (stop.stop_requested()) return;
  }
}

CacheEntry CoverFinder::lookUp(const std::string& key, const Album& album, std::stop_token stop) {
  const system_clock::time_point now = options_.now();
  std::optional<CacheEntry> cached = cache_.Read(key);
  int failures = 0;
  if (cached) {
    switch (cached->state) {
      case CacheEntry::State::kFound:
        if (now - cached->written < options_.found_lifetime) return *cached;
        break;
      case CacheEntry::State::kNone:
        if (now - cached->written < options_.none_lifetime) return *cached;
        break;
      case CacheEntry::State::kFailed:
        if (now < cached->retry_at) return *cached;
        // A failure whose wait is over passes its count on, so the next wait is longer; an
        // outdated kFound or kNone entry starts again from zero.
        failures = cached->failures;
        break;
    }
  }
  Outcome outcome = fetch(album, stop);
  if (stop.stop_requested()) {
    // Abandoned, not failed: nothing is learnt or kept.
    CacheEntry e;
    // Marked as failed so that run does not record "no cover"; with retry_at at now, Find may ask
    // again at once. Returning here also skips the write to disk.
    e.state = CacheEntry::State::kFailed;
    e.retry_at = now;
    return e;
  }
  CacheEntry& e = outcome.entry;
  // The clock is read again because fetch may have taken many seconds since now was set.
  e.written = options_.now();
  if (outcome.failure) {
    fail(*outcome.failure, outcome.why);
    e.state = CacheEntry::State::kFailed;
    // With the default options the waits are 60 s, 120 s, 240 s and so on to 15360 s at the ninth
    // failure; the tenth would give 30720 s and is cut to 21600 s. The loop stops doubling once
    // the longest wait is reached.
    e.failures = std::min(failures + 1, 30);
    auto wait = options_.first_retry;
    for (int i = 1; i < e.failures && wait < options_.longest_retry; ++i) wait *= 2;
    e.retry_at = e.written + std::min(wait, options_.longest_retry);
  } else {
    // "None" counts as success as well: the services answered, so each kind of failure may be
    // logged anew.
    std::fill(std::begin(logged_), std::end(logged_), false);
  }
  // The write is tried after every completed fetch, but only its first error is logged. The entry
  // is returned either way, so the lookup works without a usable cache.
  if (common::Status written = cache_.Write(key, e); !written && !logged_cache_) {
    logged_cache_ = true;
    log_("cover art: " + written.error().text());
  }
  return e;
}

bool CoverFinder::waitForMusicBrainz(std::stop_token stop) {
  if (!last_musicbrainz_) return !stop.stop_requested();
  // The steady clock keeps the spacing right when the system's time is changed.
  const auto until = *last_musicbrainz_ + options_.musicbrainz_spacing;
  common::MutexLock lock(mu_);
  // Woken only by the stop: nothing else ends this wait early.
  cv_.wait_until(lock.native(), stop, until, [] { return false; });
  return !stop.stop_requested();
}

// The outcome starts as kNone without a failure, so a plain early return means "no cover". After a
// stop the outcome does not matter, because lookUp discards it.
CoverFinder::Outcome CoverFinder::fetch(const Album& album, std::stop_token stop) {
  Outcome out;
  HttpRequest request;
  request.user_agent = UserAgent();
  request.allow_plain_http = options_.test_services;
  request.cancelled = [&stop] { return stop.stop_requested(); };
  std::string release = album.release_id;
  if (release.empty()) {
    if (!waitForMusicBrainz(stop)) return out;
    request.url = SearchURL(options_.musicbrainz_base, album.artist, album.album);
    common::Result<HttpResponse> answer = HttpGet(request);
    // Set before the answer is examined, so a failed request also delays the next one.
    last_musicbrainz_ = std::chrono::steady_clock::now();
    if (!answer) {
      out.failure = Failure::kUnreachable;
      out.why = "MusicBrainz could not be reached (" + answer.error().text() + ")";
      return out;
    }
    if (answer->status != 200) {
      out.failure = Failure::kErrorReply;
      out.why = std::string("MusicBrainz answered with status ").append(std::to_string(answer->status));
      return out;
    }
    common::Result<std::optional<std::string>> best = BestRelease(answer->body);
    if (!best) {
      out.failure = Failure::kGarbage;
      out.why = "MusicBrainz: " + best.error().text();
      return out;
    }
    if (!*best) return out;  // No release matched well enough: none.
    release = std::move(**best);
  }
  // Recorded before the cover is asked for, so that a 404 below still leaves the release in the
  // entry.
  out.entry.release_id = release;
  request.url = CoverURL(options_.coverart_base, release);
  request.headers_only = true;
  common::Result<HttpResponse> answer = HttpGet(request);
  if (!answer) {
    out.failure = Failure::kUnreachable;
    out.why = "the Cover Art Archive could not be reached (" + answer.error().text() + ")";
    return out;
  }
  if (answer->status == 404) return out;  // The release has no front cover: none.
  if (answer->status != 200) {
    out.failure = Failure::kErrorReply;
    out.why = std::string("the Cover Art Archive answered with status ").append(std::to_string(answer->status));
    return out;
  }
  const std::string& image = answer->final_url;
  // Https is taken from any host, since the redirects may end elsewhere; plain http only with
  // test_services and under one of the two bases.
  const bool taken = image.size() <= kMaxImageURLBytes &&
                     (image.starts_with("https://") ||
                      (options_.test_services && (Under(image, options_.coverart_base) ||
                                                  Under(image, options_.musicbrainz_base))));
  if (!taken) {
    out.failure = Failure::kGarbage;
    out.why = "the Cover Art Archive's image is not at an https address of at most " +
              std::to_string(kMaxImageURLBytes) + " bytes";
    return out;
  }
  out.entry.state = CacheEntry::State::kFound;
  out.entry.image_url = image;
  return out;
}

void CoverFinder::fail(Failure kind, const std::string& why) {
  // The kind is the index into logged_, so a new Failure value needs a larger array.
  bool& logged = logged_[static_cast<size_t>(kind)];
  if (logged) return;
  logged = true;
  log_("cover art: " + why + "; tried again later");
}

}  // namespace art
