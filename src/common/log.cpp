#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace common {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

int log_fd = STDOUT_FILENO;

}  // namespace

void Log(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard<std::mutex> lock(LogMutex());
  // One write for the whole line; only a short write (a full pipe interrupted
  // by a signal) makes us go on with the rest.
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(log_fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere to report a failing log; drop the line.
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void LogToUser(std::string_view line) { Log(line); }

void SetLogFdForTesting(int fd) { log_fd = fd; }

}  // namespace common
