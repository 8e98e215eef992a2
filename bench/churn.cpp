// churn: makes file-system churn in a folder, as a parallel build or any
// other local user does in /tmp, for measuring what it costs a process that
// watches the folder.
//
//   mpv-presence-churn FOLDER RATE [KEEP]
//
// Makes KEEP files first (0 when not given) and leaves them there, then
// creates and removes RATE files a second (each file is removed 10 ms after
// it was made), in steps of 10 ms (a rate below 100 makes one file in some
// steps), until it is killed; on SIGTERM or SIGINT
// it removes what it made and exits. The names are "churn-<pid>-<n>", so
// they never match a name the bridge looks for.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

volatile sig_atomic_t stop = 0;

void OnSignal(int) { stop = 1; }

std::string Name(const std::string& folder, const char* kind, long n) {
  return folder + "/churn-" + std::to_string(::getpid()) + "-" + kind + std::to_string(n);
}

bool Make(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: mpv-presence-churn FOLDER RATE [KEEP]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const long rate = std::atol(argv[2]);
  const long keep = argc == 4 ? std::atol(argv[3]) : 0;
  if (rate < 0 || keep < 0) {
    std::fprintf(stderr, "mpv-presence-churn: RATE and KEEP are whole numbers\n");
    return 2;
  }
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  for (long i = 0; i < keep && !stop; ++i) {
    if (!Make(Name(folder, "k", i))) {
      std::perror("mpv-presence-churn: open");
      return 1;
    }
  }
  // Each step makes the files of 10 ms and removes those of the step before.
  using Clock = std::chrono::steady_clock;
  constexpr auto kStep = std::chrono::milliseconds(10);
  long next = 0;
  long removed = 0;
  long steps = 0;
  auto at = Clock::now();
  while (!stop) {
    const long made_before = next;
    // So many that the count keeps to RATE a second, also below 100.
    for (++steps; next < steps * rate / 100;) (void)Make(Name(folder, "c", next++));
    for (; removed < made_before; ++removed) ::unlink(Name(folder, "c", removed).c_str());
    at += kStep;
    std::this_thread::sleep_until(at);
  }
  for (; removed < next; ++removed) ::unlink(Name(folder, "c", removed).c_str());
  for (long i = 0; i < keep; ++i) ::unlink(Name(folder, "k", i).c_str());
  return 0;
}
