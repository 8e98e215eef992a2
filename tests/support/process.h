#ifndef MPV_PRESENCE_TESTS_SUPPORT_PROCESS_H_
#define MPV_PRESENCE_TESTS_SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

namespace testing_support {

// A built program run as a child process with its standard output and error
// captured (standard input is /dev/null). The destructor kills the child
// with SIGKILL if it still runs, and reaps it.
//
//   auto p = Process::Start(MPV_PRESENCE_BINARY, {mpv.path(), "123"},
//                           {{"XDG_RUNTIME_DIR", dir.path()}});
//   ASSERT_TRUE(p.ok()) << p.error().text();
//   EXPECT_TRUE((*p)->WaitForLine("(mpv-ipc): connected", 10s));
//   (*p)->Signal(SIGTERM);
//   std::optional<Process::Exit> e = (*p)->WaitForExit(10s);
//
// All members may be called from any thread.
class Process {
 public:
  enum class Stream { kStdout, kStderr };

  // An environment change: `value` set, or the variable removed when
  // `value` is nullopt.
  struct EnvVar {
    std::string name;
    std::optional<std::string> value;
  };

  // How the child ended: its exit code, or the signal that ended it.
  struct Exit {
    bool exited = false;  // True: exit code in `code`; false: `signal`.
    int code = 0;
    int signal = 0;
    bool operator==(const Exit&) const = default;
  };

  // Runs `binary` with `args` as argv[1...], in this process's environment
  // changed by `env`. Fails when the program cannot be started.
  static common::Result<std::unique_ptr<Process>> Start(const std::string& binary,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<EnvVar>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until `stream` holds a whole line (ended by "\n") equal to `line`,
  // counting lines that came before the call. False after `timeout`, or
  // when the stream ends without it.
  bool WaitForLine(std::string_view line, std::chrono::milliseconds timeout,
                   Stream stream = Stream::kStdout) const;

  // Everything captured on `stream` so far.
  std::string Output(Stream stream = Stream::kStdout) const;
  // The whole lines captured on `stream` so far, without their "\n".
  std::vector<std::string> Lines(Stream stream = Stream::kStdout) const;

  // Waits for the child to end; nullopt if it still runs after `timeout`.
  // After the child has ended, also waits (within the same time) until both
  // streams are read to their end, so Output holds everything it wrote.
  std::optional<Exit> WaitForExit(std::chrono::milliseconds timeout) const;

  // Sends `sig` to the child; does nothing once the child has ended.
  void Signal(int sig);

 private:
  Process() = default;
  // Reads one pipe to its end into the stream's buffer.
  void ReadPipe(int fd, Stream stream);
  // Waits (without reaping) until the child ends and records how.
  void WaitChild();

  std::string& Buffer(Stream s) { return s == Stream::kStdout ? out_ : err_; }
  const std::string& Buffer(Stream s) const { return s == Stream::kStdout ? out_ : err_; }

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string out_;           // Guarded by mu_.
  std::string err_;           // Guarded by mu_.
  int open_streams_ = 2;      // Guarded by mu_.
  std::optional<Exit> exit_;  // Guarded by mu_.
  std::thread out_reader_;
  std::thread err_reader_;
  std::thread waiter_;
};

// This process's environment with `changes` applied, as NAME=value texts
// (what Process::Start gives its child).
std::vector<std::string> EnvironmentWith(const std::vector<Process::EnvVar>& changes);

// The texts as the null-terminated pointer list that exec and spawn take
// (argv, envp); `texts` must outlive it.
std::vector<char*> Pointers(std::vector<std::string>& texts);

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_PROCESS_H_
