/*
 * Starts an mpv child process with its output in a log file and talks to it over its JSON IPC
 * socket. Start returns once a trial connection succeeds; after that each command opens its own
 * connection, and the property calls are built on Command. Exit is noticed only through poll(),
 * which reaps the child and sets reaped_, and the destructor relies on that flag to decide whether
 * there is still a process to kill.
 */
#include "support/mpv_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/unix_socket.h"

namespace testing_support {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kRetryInterval{20};

std::vector<std::string> mpvArguments(const std::string& socket_path,
                                      const std::vector<std::string>& files,
                                      const MpvOptions& options) {
  // This is argv[0]; the program itself is named again in the posix_spawnp call.
  std::vector<std::string> args = {"mpv"};
  if (options.no_config) args.push_back("--no-config");
  args.insert(args.end(), {"--idle=yes", "--input-ipc-server=" + socket_path, "--vo=null",
                           "--ao=null"});
  if (options.paused) args.push_back("--pause");
  // The extra options come after the fixed ones and must stay ahead of "--", since mpv takes
  // whatever follows that as a file.
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  // "--" keeps a file name that starts with a dash from reading as an option.
  if (!files.empty()) args.push_back("--");
  args.insert(args.end(), files.begin(), files.end());
  return args;
}

common::Result<pid_t> spawn(const std::vector<std::string>& args, const std::string& log_path,
                            const std::vector<Process::EnvVar>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // This has to follow the open of descriptor 1. Both streams then share one open file and one
  // offset, so they append to each other's output instead of overwriting it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Pointers needs strings it may point into as char*, so the constant arguments are copied. The
  // copies live until the spawn call has returned.
  std::vector<std::string> arg_texts = args;
  std::vector<char*> argv = Pointers(arg_texts);
  std::vector<std::string> env_texts = EnvironmentWith(env);
  std::vector<char*> envp = Pointers(env_texts);
  pid_t pid = -1;
  // Searched for on this process's PATH, whatever `env` gives mpv.
  const int rc = posix_spawnp(&pid, "mpv", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp reports failure through its return value, so rc is passed on rather than errno.
  if (rc != 0) return common::Error::System("spawn mpv", rc);
  return pid;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "mpv exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "mpv was killed by signal " + std::to_string(WTERMSIG(status));
  return "mpv stopped";
}

// Reads from `socket` into `buffer` until it holds a whole line, then
// removes and returns that line (without its newline).
common::Result<std::string> readLine(const common::UnixSocket& socket, std::string& buffer,
                                     steady_clock::time_point deadline) {
  // One read may bring several lines or part of one. What follows the first newline stays in
  // `buffer` for the next call: "a\nb" returns "a" and leaves "b", which is completed by later
  // reads.
  for (;;) {
    const size_t end = buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    // Once the deadline has passed, `left` is negative; it is raised to zero so the wait never
    // gets a negative time.
    common::Result<bool> readable = socket.WaitReadable(std::max(left, milliseconds(0)));
    if (!readable.ok()) return readable.error();
    if (!*readable) return common::Error::Message("mpv: no reply in time");
    char chunk[4096];
    common::Result<size_t> n = socket.Read(chunk, sizeof chunk);
    if (!n.ok()) return n.error();
    if (*n == 0) return common::Error::Message("mpv: connection closed before the reply");
    buffer.append(chunk, *n);
  }
}

}  // namespace

common::Result<std::unique_ptr<MpvProcess>> MpvProcess::Start(
    const std::string& socket_path, const std::vector<std::string>& files,
    const MpvOptions& options) {
  if (socket_path.empty()) return common::Error::Message("MpvProcess: no socket path");
  common::Result<pid_t> pid = spawn(mpvArguments(socket_path, files, options), socket_path + ".log", options.env);
  if (!pid.ok()) return pid.error();
  // From here the object owns the child, so each error return below also kills and reaps it
  // through the destructor.
  std::unique_ptr<MpvProcess> process(new MpvProcess(*pid, socket_path));

  const auto deadline = steady_clock::now() + options.start_timeout;
  for (;;) {
    // A missing socket file fails at once; a bound socket accepts at once.
    common::Result<common::UnixSocket> probe =
        common::UnixSocket::Connect(process->socket_path_, milliseconds(500));
    if (probe.ok()) return process;
    // Checked after each failed connection, so an mpv that exits early, say over a bad option, is
    // reported with its status and log at once instead of after the whole start timeout.
    if (std::optional<int> status = process->poll()) {
      return common::Error::Message(describeStatus(*status) + "; log: " + process->Log());
    }
    if (steady_clock::now() >= deadline) {
      return common::Error::Wrap("mpv: socket not ready in time; log: " + process->Log(),
                                 probe.error());
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
}

MpvProcess::~MpvProcess() {
  // After reaping, the kernel may give the pid to another process, which the kill below would then
  // hit.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

common::Result<nlohmann::json> MpvProcess::Command(std::string_view json_command,
                                                   milliseconds timeout) const {
  // Taken before connecting, so time spent on the connection shortens the wait for the reply.
  const auto deadline = steady_clock::now() + timeout;
  common::Result<common::UnixSocket> socket = common::UnixSocket::Connect(socket_path_, timeout);
  if (!socket.ok()) return socket.error();
  common::Status written = socket->WriteAll(std::string(json_command) + "\n");
  if (!written.ok()) return written.error();
  std::string buffer;
  for (;;) {
    common::Result<std::string> line = readLine(*socket, buffer, deadline);
    if (!line.ok()) return line.error();
    nlohmann::json reply = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
    // Text that is not valid JSON parses to a discarded value, which is not an object, so it is
    // skipped just as events are. The deadline passed to readLine still bounds the loop.
    if (!reply.is_object() || reply.contains("event")) continue;
    const auto error = reply.find("error");
    // A reply without an "error" member counts as success.
    if (error != reply.end() && *error != "success") {
      return common::Error::Message(error->is_string() ? error->get<std::string>()
                                                       : error->dump());
    }
    return reply;
  }
}

common::Result<nlohmann::json> MpvProcess::GetProperty(std::string_view name) const {
  nlohmann::json command = {{"command", {"get_property", name}}};
  common::Result<nlohmann::json> reply = Command(command.dump());
  if (!reply.ok()) return reply.error();
  // A reply without "data" gives null, not an error.
  return reply->value("data", nlohmann::json());
}

common::Result<nlohmann::json> MpvProcess::WaitForProperty(
    std::string_view name, const std::function<bool(const nlohmann::json&)>& done,
    milliseconds timeout) const {
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    common::Result<nlohmann::json> value = GetProperty(name);
    // A failed query becomes null and is still shown to `done`, so a wait can begin before the
    // property exists. A `done` that accepts null will also accept a failure.
    const nlohmann::json seen = value.ok() ? *value : nlohmann::json();
    if (done(seen)) return seen;
    if (steady_clock::now() >= deadline) {
      return common::Error::Message("mpv: property " + std::string(name) +
                                    " did not reach the wanted value in time; last: " +
                                    seen.dump());
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
}

// Reports the raw wait status once only. After that it returns nullopt, as it does for a running
// child, so WaitExit tests reaped_ first.
std::optional<int> MpvProcess::poll() {
  if (reaped_) return std::nullopt;
  int status = 0;
  const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
  // With WNOHANG, waitpid gives 0 while the child runs and -1 on failure; neither sets reaped_.
  if (rc != pid_) return std::nullopt;
  reaped_ = true;
  return status;
}

common::Result<int> MpvProcess::WaitExit(milliseconds timeout) {
  if (reaped_) return common::Error::Message("mpv: already reaped");
  const auto deadline = steady_clock::now() + timeout;
  // A pidfd becomes readable when the process exits, so the wait blocks in
  // poll() instead of retrying; without one, retry in short timed waits.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  for (;;) {
    // Asked before the time is checked, so an mpv that has already exited is reported even with a
    // zero timeout.
    if (std::optional<int> status = poll()) {
      if (pidfd >= 0) ::close(pidfd);
      // Death by signal is folded into the exit status as shells do: SIGKILL, signal 9, gives 137.
      return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds(0)) break;
    if (pidfd >= 0) {
      // The cast above drops fractions of a millisecond, so one is added to avoid waking just
      // short of the deadline: 4.7 ms left is counted as 4 and waits up to 5.
      pollfd entry{pidfd, POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, kRetryInterval));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return common::Error::Message("mpv: still running after " + std::to_string(timeout.count()) +
                                " ms");
}

std::string MpvProcess::Log() const {
  // If the log cannot be opened, nothing is copied and the result is an empty string.
  std::ifstream in(socket_path_ + ".log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testing_support
