/*
 * Routes the program's log into one end of a socket pair while a thread drains the other end,
 * appending to text_ and signalling changed_. The queries read that text under mu_. Count and
 * WaitFor look at everything since construction, whereas Take and Quiet look only past taken_,
 * which Take moves forward.
 */
#include "support/log_capture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <utility>

#include "common/log.h"

namespace testing_support {

namespace {

size_t CountLines(const std::string& text, const std::string& line) {
  size_t seen = 0;
  // Callers pass `line` with its newline, so a match also ends a line. Searching "ab\nb\n" for
  // "b\n" rejects the hit at 1, accepts the one at 3 and returns 1.
  for (size_t p = 0; (p = text.find(line, p)) != std::string::npos; p += line.size()) {
    // Whole lines only: at the start or after a newline.
    if (p == 0 || text[p - 1] == '\n') ++seen;
  }
  return seen;
}

}  // namespace

LogCapture::LogCapture() {
  auto pair = common::UnixSocket::Pair();
  if (!pair) {
    std::fprintf(stderr, "LogCapture: %s\n", pair.error().text().c_str());
    std::abort();
  }
  write_ = std::move(pair->first);
  read_ = std::move(pair->second);
  common::SetLogFdForTesting(write_.fd());
  reader_ = std::thread([this] { readLoop(); });
}

LogCapture::~LogCapture() {
  // Logging must leave write_ before it is closed, or later lines would go to a closed descriptor.
  common::SetLogFdForTesting(STDOUT_FILENO);
  // The reader sees the end of the stream and stops.
  (void)write_.Close();
  reader_.join();
}

void LogCapture::readLoop() {
  char buf[4096];
  for (;;) {
    auto got = read_.Read(buf, sizeof(buf));
    if (!got || *got == 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(buf, *got);
    changed_.notify_all();
  }
}

std::string LogCapture::Text() {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

size_t LogCapture::Count(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  return CountLines(text_, line + "\n");
}

bool LogCapture::WaitFor(const std::string& line, std::chrono::milliseconds timeout, size_t times) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return CountLines(text_, line + "\n") >= times; });
}

std::string LogCapture::Take(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The result is ignored: on timeout the text that did come is still taken, even an unfinished
  // line.
  changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(taken_), text_.end(), '\n')) >= n;
  });
  std::string got = text_.substr(taken_);
  taken_ = text_.size();
  return got;
}

bool LogCapture::Quiet() {
  // A line already written may still be on its way through the socket.
  std::unique_lock<std::mutex> lock(mu_);
  return !changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return text_.size() > taken_; });
}

}  // namespace testing_support
