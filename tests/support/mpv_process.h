#ifndef MPV_PRESENCE_TESTS_SUPPORT_MPV_PROCESS_H_
#define MPV_PRESENCE_TESTS_SUPPORT_MPV_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "support/process.h"

namespace testing_support {

// How MpvProcess::Start runs the player beyond its fixed options.
struct MpvOptions {
  // Starts with playback paused (--pause).
  bool paused = false;
  // More options, placed before the files.
  std::vector<std::string> extra_args;
  // With --no-config. Off, mpv reads its config folder (say $MPV_HOME, set
  // in `env`), scripts folder included.
  bool no_config = true;
  // Changes to the environment mpv runs in (and passes to what it starts).
  std::vector<Process::EnvVar> env;
  // How long Start waits for the socket to accept connections.
  std::chrono::milliseconds start_timeout{15000};
};

// A real mpv player started for one test, reachable over its JSON IPC
// socket. It runs as
//   mpv [--no-config] --idle=yes --input-ipc-server=<socket> --vo=null
//       --ao=null [--pause] [extra args...] [files...]
// with standard input from /dev/null and its output in <socket>.log. The
// destructor kills it (SIGKILL) and reaps it.
//
// Not thread-safe: use one object from one thread at a time.
//
//   TempDir dir;
//   auto mpv = MpvProcess::Start(dir.File("mpv.sock"), {dir.File("a.wav")});
//   ASSERT_TRUE(mpv.ok()) << mpv.error().text();
//   (*mpv)->Command(R"({"command":["set_property","pause",true]})");
class MpvProcess {
 public:
  // Starts mpv with its socket at `socket_path` (keep it short, inside a
  // TempDir, so it fits a socket address), playing `files` in order (none
  // leaves it idle), and waits until the socket accepts a connection
  // (trying every 20 ms until the deadline). Fails when mpv cannot be
  // started, exits early ("mpv exited with status N; log: ..."), or the
  // deadline passes.
  static common::Result<std::unique_ptr<MpvProcess>> Start(const std::string& socket_path,
                                                           const std::vector<std::string>& files,
                                                           const MpvOptions& options = {});

  ~MpvProcess();
  MpvProcess(const MpvProcess&) = delete;
  MpvProcess& operator=(const MpvProcess&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  pid_t pid() const { return pid_; }

  // Sends one JSON IPC command, e.g. R"({"command":["set_property","pause",true]})",
  // on a connection of its own and returns the first reply line that is not
  // an event, parsed. An "error" other than "success" is returned as an
  // error with the player's text. Waits at most `timeout` for the reply.
  common::Result<nlohmann::json> Command(std::string_view json_command,
                                         std::chrono::milliseconds timeout =
                                             std::chrono::milliseconds(5000)) const;

  // Command(get_property name), returning "data".
  common::Result<nlohmann::json> GetProperty(std::string_view name) const;

  // Polls `name` every 20 ms until `done` holds for its value (absent
  // values and failed queries count as null) or `timeout` passes; returns
  // the last value read, or an error naming the property on time-out.
  common::Result<nlohmann::json> WaitForProperty(
      std::string_view name, const std::function<bool(const nlohmann::json&)>& done,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

  // Waits until the process has exited (say, after a "quit" command) and
  // returns its exit status, or an error after `timeout`. Later calls and
  // the destructor then have nothing to kill.
  common::Result<int> WaitExit(std::chrono::milliseconds timeout);

  // The player's output so far (the <socket>.log file).
  std::string Log() const;

 private:
  MpvProcess(pid_t pid, std::string socket_path) : pid_(pid), socket_path_(std::move(socket_path)) {}

  // Reaps the process if it has exited; its status, or nullopt while it runs.
  std::optional<int> poll();

  pid_t pid_;
  std::string socket_path_;
  bool reaped_ = false;
};

}  // namespace testing_support

#endif  // MPV_PRESENCE_TESTS_SUPPORT_MPV_PROCESS_H_
