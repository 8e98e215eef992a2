/*
 * Answers release searches and cover downloads from in-memory tables through one FakeHttp server.
 * Each request reaches answer, where the mode is applied first and, in normal mode, the path picks
 * a search, one hop of the cover redirects or a 404. Tests fill the tables, take the server's
 * address from Env, and then count requests by path prefix. Tables, mode and delay are guarded by
 * mu_, while the request history lives in FakeHttp under its own lock.
 */
#include "support/fake_services.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace testing_support {
namespace {

// The phrase after `field:"` in a query, unescaped.
std::string Phrase(const std::string& query, const std::string& field) {
  const size_t at = query.find(field + ":\"");
  if (at == std::string::npos) return {};
  std::string out;
  // Starts after the colon and the opening quote; a backslash makes the next character literal, so
  // artist:"A \"B\"" gives A "B".
  for (size_t i = at + field.size() + 2; i < query.size(); ++i) {
    if (query[i] == '\\' && i + 1 < query.size()) {
      out += query[++i];
    } else if (query[i] == '"') {
      break;
    } else {
      out += query[i];
    }
  }
  return out;
}

std::string QueryParam(const std::string& target, const std::string& name) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return {};
  std::string rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string pair = rest.substr(0, amp);
    // Decoded only after the split at '&', so an encoded %26 stays part of the value:
    // "?q=a%26b&x=1" gives "a&b" for q.
    if (pair.starts_with(name + "=")) return QueryDecoded(pair.substr(name.size() + 1));
    if (amp == std::string::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

}  // namespace

std::string TestReleaseId(int n) {
  char tail[16];
  // Zero-padded to 12 digits, so 7 ends the id in 000000000007 and each non-negative n has an id
  // of its own.
  std::snprintf(tail, sizeof tail, "%012d", n);
  return std::string("00000000-0000-4000-8000-") + tail;
}

FakeServices::FakeServices() : http_([this](const FakeHttp::Request& r) { return answer(r); }) {}

std::vector<Process::EnvVar> FakeServices::Env() const {
  return {{"MPV_PRESENCE_MUSICBRAINZ_URL", base()},
          {"MPV_PRESENCE_COVERART_URL", base()},
          // Nothing of the user's proxies may take the fakes' requests.
          {"http_proxy", std::nullopt},
          {"https_proxy", std::nullopt},
          {"HTTPS_PROXY", std::nullopt},
          {"ALL_PROXY", std::nullopt},
          {"all_proxy", std::nullopt}};
}

void FakeServices::AddRelease(const std::string& artist, const std::string& album,
                              const std::string& id, int score) {
  std::lock_guard<std::mutex> lock(mu_);
  // Adding the same artist and album again replaces the earlier id and score.
  releases_[{artist, album}] = {id, score};
}

void FakeServices::AddCover(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  covers_.insert(id);
}

std::string FakeServices::ImageURL(const std::string& id) const {
  // The image branch in answer compares against this same path, so the two must change together.
  return base() + "/images/mbid-" + id + "-500.jpg";
}

void FakeServices::SetMode(Mode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = mode;
}

void FakeServices::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
}

std::vector<FakeHttp::Request> FakeServices::SearchRequests() const {
  std::vector<FakeHttp::Request> out;
  for (const FakeHttp::Request& r : http_.requests()) {
    if (r.target.starts_with("/ws/2/")) out.push_back(r);
  }
  return out;
}

std::vector<FakeHttp::Request> FakeServices::CoverRequests() const {
  std::vector<FakeHttp::Request> out;
  for (const FakeHttp::Request& r : http_.requests()) {
    if (r.target.starts_with("/release/")) out.push_back(r);
  }
  return out;
}

namespace {

size_t CountUnder(const std::vector<FakeHttp::Request>& requests, std::string_view prefix) {
  size_t n = 0;
  for (const FakeHttp::Request& r : requests) n += r.target.starts_with(prefix);
  return n;
}

}  // namespace

bool FakeServices::WaitForSearches(size_t n, std::chrono::milliseconds timeout) {
  // Counts in the list it is given; calling SearchRequests here would lock FakeHttp's mutex a
  // second time on the same thread.
  return http_.WaitFor([n](const auto& r) { return CountUnder(r, "/ws/2/") >= n; }, timeout);
}

bool FakeServices::WaitForCoverRequests(size_t n, std::chrono::milliseconds timeout) {
  return http_.WaitFor([n](const auto& r) { return CountUnder(r, "/release/") >= n; }, timeout);
}

FakeHttp::Response FakeServices::answer(const FakeHttp::Request& req) {
  // Held just while the response is built: FakeHttp waits out the delay after this returns, so a
  // slow answer does not block SetMode or the other setters.
  std::lock_guard<std::mutex> lock(mu_);
  switch (mode_) {
    case Mode::kNormal: break;
    case Mode::kSlow: return {200, {}, "{}", delay_};
    case Mode::kError: return {503, {}, "busy"};
    case Mode::kGarbage: return {200, {{"Content-Type", "application/json"}}, "<html>not json"};
  }
  const std::string& t = req.target;
  if (t.starts_with("/ws/2/release/")) {
    const std::string query = QueryParam(t, "query");
    nlohmann::json releases = nlohmann::json::array();
    // Both phrases must match a stored key exactly; a miss still answers 200, with count 0 and an
    // empty list.
    const auto it = releases_.find({Phrase(query, "artist"), Phrase(query, "release")});
    if (it != releases_.end()) {
      releases.push_back({{"id", it->second.first}, {"score", it->second.second}, {"title", "x"}});
    }
    return {200, {{"Content-Type", "application/json"}},
            nlohmann::json{{"count", releases.size()}, {"releases", releases}}.dump()};
  }
  // /release/<id>/front-500 -> /download/<id>/front-500 -> the image.
  for (const std::string& id : covers_) {
    // An id that is not in covers_ matches none of these paths and ends in the 404 below.
    if (t == "/release/" + id + "/front-500") {
      return {307, {{"Location", base() + "/download/" + id + "/front-500"}}, ""};
    }
    if (t == "/download/" + id + "/front-500") {
      return {302, {{"Location", ImageURL(id)}}, ""};
    }
    if (t == "/images/mbid-" + id + "-500.jpg") {
      return {200, {{"Content-Type", "image/jpeg"}}, std::string(2000, 'J')};
    }
  }
  return {404, {}, "Not Found"};
}

}  // namespace testing_support
