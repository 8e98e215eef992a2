// presence-monitor: a stand-in for the chat application's local RPC server.
// It listens where the bridge looks for the chat application, answers the
// way the chat application does, and prints what it receives.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/folders.h"
#include "common/log.h"
#include "common/unix_socket.h"
#include "common/version.h"
#include "discordrpc/pipe/pipe_unix.h"
#include "monitor/server.h"
#include "monitor/session.h"

namespace {

constexpr std::string_view kUsage =
    "usage: presence-monitor [--json] [--no-reply] [--socket PATH]\n"
    "\n"
    "Listens where the chat application's local RPC socket would be\n"
    "(discord-ipc-0 in $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp), answers\n"
    "like the chat application and prints each activity it receives as a card.\n"
    "\n"
    "  --json         print each received payload as received, one per line;\n"
    "                 event lines start with \"# \"\n"
    "  --no-reply     never write anything back to the clients\n"
    "  --socket PATH  listen on PATH instead (where a sandboxed chat\n"
    "                 application would, say); missing folders of PATH\n"
    "                 are made (mode 0700)\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n";

// Parses the command line into `options` and `socket` (left as it is when
// not given). Returns -1 to go on, else the exit status (0 after --help or
// --version, 2 after a bad option, with the usage printed).
int ParseOptions(int argc, char** argv, monitor::Options& options, std::string& socket) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--socket") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "presence-monitor: --socket needs a path\n");
        std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
        return 2;
      }
      socket = argv[++i];
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--no-reply") {
      options.reply = false;
    } else if (arg == "-h" || arg == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("presence-monitor %.*s\n", static_cast<int>(common::kVersion.size()), common::kVersion.data());
      return 0;
    } else {
      std::fprintf(stderr, "presence-monitor: unknown option '%s'\n", argv[i]);
      std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
      return 2;
    }
  }
  return -1;
}

// A line that is not a payload; in --json mode it starts with "# ".
std::string Event(const monitor::Options& options, std::string_view text) {
  return (options.json ? "# " : "") + std::string(text);
}

}  // namespace

int main(int argc, char** argv) {
  monitor::Options options;
  std::string path;
  if (int status = ParseOptions(argc, argv, options, path); status >= 0) return status;
  if (path.empty()) path = discordrpc::pipe::PrimarySocketPath();

  // SIGINT and SIGTERM are taken by sigwait below; they are blocked before
  // any thread starts so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (int err = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); err != 0) {
    common::Log(Event(options, std::string("presence-monitor: pthread_sigmask: ") + std::strerror(err)));
    return 1;
  }

  // The socket's folders that are missing are made with mode 0700 (the way
  // a sandbox's runtime folders are made), so that a socket path below
  // folders not there yet can be listened on.
  const size_t slash = path.rfind('/');
  if (auto made = slash == std::string::npos || slash == 0 ? common::Result<std::vector<std::string>>({})
                                                           : common::MakeFolders(path.substr(0, slash), 0700);
      !made) {
    common::Log(Event(options, "presence-monitor: cannot listen: " + made.error().text()));
    return 1;
  }
  auto listener = common::UnixListener::Listen(path);
  if (!listener) {
    if (listener.error().sys_errno() == EADDRINUSE) {
      common::Log(Event(options, "presence-monitor: " + path +
                                     " is in use: another chat application or monitor listens there"));
    } else {
      common::Log(Event(options, "presence-monitor: cannot listen: " + listener.error().text()));
    }
    return 1;
  }
  common::Log(Event(options, "listening on " + path));

  monitor::Server server(std::move(*listener), options);
  std::atomic<bool> failed{false};
  const pthread_t main_thread = pthread_self();
  // Serves until Stop; an accept failure wakes the main thread's sigwait so
  // that the same shutdown path runs.
  std::jthread acceptor([&] {
    if (auto s = server.Run(); !s) {
      common::Log(Event(options, "presence-monitor: " + s.error().text()));
      failed = true;
      pthread_kill(main_thread, SIGTERM);
    }
  });

  int sig = 0;
  if (int err = sigwait(&stop_signals, &sig); err != 0) {
    common::Log(Event(options, std::string("presence-monitor: sigwait: ") + std::strerror(err)));
    failed = true;
  }
  if (!failed) {
    common::Log(Event(options, std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM")));
  }
  server.Stop();
  acceptor.join();
  if (!server.Wait(std::chrono::seconds(5))) {
    // A connection that does not end after its socket was shut down: remove
    // the socket file and leave without waiting for it.
    (void)server.CloseListener();
    common::Log(Event(options, "presence-monitor: connections did not end; exiting"));
    std::_Exit(1);
  }
  if (auto s = server.CloseListener(); !s) {
    common::Log(Event(options, "presence-monitor: " + s.error().text()));
    return 1;
  }
  return failed ? 1 : 0;
}
