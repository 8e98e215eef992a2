// Fake MusicBrainz and Cover Art Archive services for scripts/bench's cost
// of cover art: every search finds a release at score 100 (its id made from
// the album), and every release's front image answers with two redirects
// ending at a small image, as the archive does. Prints
// "listening on http://127.0.0.1:PORT" and serves until SIGTERM or SIGINT.

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/fake_http.h"

namespace {

using testing_support::FakeHttp;

// A release id for `album`: FNV-1a of its text in the last 12 digits.
std::string ReleaseFor(const std::string& album) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : album) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFull));
  return id;
}

FakeHttp::Response Answer(const std::string& base, const FakeHttp::Request& r) {
  const std::string& t = r.target;
  if (t.starts_with("/ws/2/release/")) {
    const std::string query = testing_support::QueryDecoded(t);
    const size_t at = query.find("release:\"");
    const std::string album = at == std::string::npos ? "" : query.substr(at + 9, query.find('"', at + 9) - at - 9);
    return {200, {{"Content-Type", "application/json"}},
            R"({"count":1,"releases":[{"id":")" + ReleaseFor(album) + R"(","score":100}]})"};
  }
  if (t.starts_with("/release/")) return {307, {{"Location", base + "/download" + t.substr(8)}}, ""};
  if (t.starts_with("/download/")) return {302, {{"Location", base + "/images" + t.substr(9) + ".jpg"}}, ""};
  if (t.starts_with("/images/")) return {200, {{"Content-Type", "image/jpeg"}}, std::string(20000, 'J')};
  return {404, {}, "Not Found"};
}

}  // namespace

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::string base;
  FakeHttp http([&base](const FakeHttp::Request& r) { return Answer(base, r); });
  base = http.base();
  std::printf("listening on %s\n", base.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  std::printf("served %zu requests\n", http.requests().size());
  return 0;
}
