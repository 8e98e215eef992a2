#ifndef MPV_PRESENCE_TESTS_SUPPORT_FAKE_SERVICES_H_
#define MPV_PRESENCE_TESTS_SUPPORT_FAKE_SERVICES_H_

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_http.h"
#include "support/process.h"

namespace testing_support {

// A fake MusicBrainz search and Cover Art Archive on one FakeHttp: the
// search answers from the releases added, by exact artist and album; a
// release with a cover answers its front image with two redirects, as the
// archive does, ending at ImageURL(id); one without gets 404. In a mode
// other than kNormal, every request gets that answer instead.
//
// All members may be called from any thread.
class FakeServices {
 public:
  enum class Mode { kNormal, kSlow, kError, kGarbage };

  FakeServices();

  std::string base() const { return http_.base(); }
  // The bridge's environment for these services (and nothing else).
  std::vector<Process::EnvVar> Env() const;

  // The search for `artist` and `album` finds `id` with `score`.
  void AddRelease(const std::string& artist, const std::string& album, const std::string& id,
                  int score);
  // Release `id` has a front cover.
  void AddCover(const std::string& id);
  std::string ImageURL(const std::string& id) const;

  void SetMode(Mode mode);
  // kSlow's wait before each answer (10 s unless set).
  void SetDelay(std::chrono::milliseconds delay);

  std::vector<FakeHttp::Request> requests() const { return http_.requests(); }
  // The requests to the search (/ws/2/) and to the archive (/release/).
  std::vector<FakeHttp::Request> SearchRequests() const;
  std::vector<FakeHttp::Request> CoverRequests() const;
  // Wait until there have been at least `n` of each; false on timeout.
  bool WaitForSearches(size_t n, std::chrono::milliseconds timeout);
  bool WaitForCoverRequests(size_t n, std::chrono::milliseconds timeout);
  FakeHttp& http() { return http_; }

 private:
  FakeHttp::Response answer(const FakeHttp::Request& req);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, int>> releases_;
  std::set<std::string> covers_;
  Mode mode_ = Mode::kNormal;
  std::chrono::milliseconds delay_{10000};
  FakeHttp http_;
};

// A release id for tests that need several: "00000000-0000-4000-8000-" and
// `n` in 12 decimal digits.
std::string TestReleaseId(int n);

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_FAKE_SERVICES_H_
