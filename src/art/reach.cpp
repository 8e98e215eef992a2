/*
 * Sends one request to each cover art service and turns the outcome into a line of text or an
 * error. Both checks build their request with CheckRequest, then go through Get, which decides
 * what counts as reached; they differ in the address, in how much is fetched and in the wording.
 */
#include "art/reach.h"

#include <chrono>

#include "art/http_client.h"
#include "art/musicbrainz.h"

namespace art {
namespace {

HttpRequest CheckRequest(const FinderOptions& options, std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.user_agent = UserAgent();
  r.allow_plain_http = options.test_services;
  r.connect_timeout = std::chrono::seconds(3);
  r.timeout = std::chrono::seconds(5);
  return r;
}

common::Result<HttpResponse> Get(const HttpRequest& r, const char* service) {
  common::Result<HttpResponse> got = HttpGet(r);
  if (!got) return common::Error::Message(std::string(service) + " could not be reached: " + got.error().text());
  // Statuses such as 404 pass: the service did answer, even if it lacks the release. Only 500 and
  // up, or 0, become errors here.
  if (got->status >= 500 || got->status == 0) {
    return common::Error::Message(std::string(service) + " answered " + r.url + " with status " +
                                  std::to_string(got->status));
  }
  return got;
}

}  // namespace

common::Result<std::string> ReachMusicBrainz(const FinderOptions& options) {
  HttpRequest r = CheckRequest(options, options.musicbrainz_base + "/ws/2/release/" + kKnownRelease + "?fmt=json");
  common::Result<HttpResponse> got = Get(r, "MusicBrainz");
  if (!got) return got.error();
  return "MusicBrainz answers (" + options.musicbrainz_base + ", status " + std::to_string(got->status) + ")";
}

common::Result<std::string> ReachCoverArt(const FinderOptions& options) {
  HttpRequest r = CheckRequest(options, CoverURL(options.coverart_base, kKnownRelease));
  r.headers_only = true;
  common::Result<HttpResponse> got = Get(r, "the Cover Art Archive");
  if (!got) return got.error();
  // Any other status that Get let through, such as 404, still succeeds, but reports the base
  // address and status instead of a cover's location.
  if (got->status == 200) return "the Cover Art Archive answers: a front cover at " + got->final_url;
  return "the Cover Art Archive answers (" + options.coverart_base + ", status " + std::to_string(got->status) +
         ")";
}

}  // namespace art
