#ifndef MPV_PRESENCE_TESTS_SUPPORT_LOG_CAPTURE_H_
#define MPV_PRESENCE_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "common/unix_socket.h"

namespace testing_support {

// Takes the program's log lines for as long as it lives (they go to standard
// output again afterwards), so that a test can wait for them. A thread of its
// own reads them as they come, so a test that reads nothing never makes a
// logging thread wait. Create it before starting the threads that log.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text();
  // How many times `line` has been logged so far.
  size_t Count(const std::string& line);
  // Waits until `line` has been logged `times` times in all; false after
  // `timeout`.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5),
               size_t times = 1);
  // Waits for `n` whole lines after those taken before (or `timeout`), and
  // takes and returns whatever has come after them.
  std::string Take(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when nothing has been logged since the last Take, nor comes within
  // a tenth of a second.
  bool Quiet();

 private:
  void readLoop();

  common::UnixSocket write_;
  common::UnixSocket read_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;  // Guarded by mu_.
  size_t taken_ = 0;  // Guarded by mu_.
  std::thread reader_;
};

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_LOG_CAPTURE_H_
