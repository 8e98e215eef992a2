// mpv-presence: shows what mpv plays as the chat application's presence.
//
//   mpv-presence <mpv-socket> <client-id> [--KEY=VALUE...]
//   mpv-presence --mpv-ipc-fd=N <client-id>   (started by mpv, see mpv-presence.run)
//   mpv-presence --enable <client-id> | --disable   (set up every mpv to start it)
//   mpv-presence --check [<client-id>]   (what stands between you and a card)
//   mpv-presence --help | --version
//
// Asks mpv once a second what it is playing, over its JSON IPC socket, and
// sends that to the chat application over its local RPC socket. Stops when
// mpv goes away.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "art/cover_finder.h"
#include "card/activity_builder.h"
#include "card/card.h"
#include "card/card_settings.h"
#include "card/script_message.h"
#include "card/settings_source.h"
#include "common/digits.h"
#include "common/error.h"
#include "common/log.h"
#include "common/script_opts.h"
#include "common/ticker.h"
#include "common/version.h"
#include "discordrpc/presence.h"
#include "discordrpc/utils.h"
#include "mpv_link.h"
#include "mpvrpc/client.h"
#include "mpvrpc/pipe/pipe_unix.h"
#include "poll_cycle.h"
#include "presence_upkeep.h"
#include "setup/check.h"
#include "setup/client_id.h"
#include "setup/enable.h"
#include "setup/say.h"

namespace {

constexpr std::chrono::seconds kPollInterval{1};

// A failure that cannot be handled: its text, then exit status 1 at once,
// with no further clean-up.
[[noreturn]] void Fatal(const common::Error& error) {
  common::Log(error.text());
  std::_Exit(1);
}

constexpr std::string_view kHelp =
    "usage: mpv-presence <mpv-ipc-socket>|--mpv-ipc-fd=N <client-id>\n"
    "\n"
    "Shows what mpv is playing as your presence in the Discord desktop client.\n"
    "Asks mpv once a second over its JSON IPC socket and stops when mpv quits.\n"
    "\n"
    "  <mpv-ipc-socket>  the path of mpv's JSON IPC socket\n"
    "                    (mpv --input-ipc-server=PATH)\n"
    "  --mpv-ipc-fd=N    instead: descriptor N, a connected IPC socket, as mpv\n"
    "                    hands it to the clients it starts (mpv-presence.run)\n"
    "  <client-id>       the client id (Application ID) of your Discord application\n"
    "\n"
    "The chat application's socket is looked for first as discord-ipc-0 in\n"
    "$XDG_RUNTIME_DIR, else $TMPDIR, else /tmp, or as snap.discord/discord-ipc-0\n"
    "in that folder when the first is missing; mpv-presence(1) lists every place.\n"
    "\n"
    "Exit status: 0 after mpv quits, 1 after a fatal error (mpv's socket could\n"
    "not be reached or N is not a connected socket, a socket could not be\n"
    "closed), 2 for a wrong command line.\n"
    "Ctrl-C or SIGTERM stops it in order, as mpv quitting does (status 0).\n"
    "\n"
    "As the client script starts it (mpv-presence.run):\n"
    "\n"
    "  --client-id-from-settings  in place of <client-id>: take it from\n"
    "                    $MPV_PRESENCE_CLIENT_ID, else mpv's --script-opts\n"
    "                    (mpv-presence-client_id=...), else the client_id= line\n"
    "                    of script-opts/mpv-presence.conf in the config folder\n"
    "                    that mpv uses (it is asked: --config-dir too); with\n"
    "                    --mpv-ipc-fd=N, the lines for you then go through\n"
    "                    mpv's own messages (its terminal, its --log-file)\n"
    "  --log-file[=PATH] after the two arguments: the lines go to PATH, or to\n"
    "                    $XDG_STATE_HOME/mpv-presence/mpv-presence.log\n"
    "                    (~/.local/state/...), each after the time and the\n"
    "                    process id; failures to start also to standard error\n"
    "\n"
    "  -h, --help  show this text\n"
    "  --version   show the version\n"
    "\n"
    "Setting up, once, so that every mpv you start starts mpv-presence:\n"
    "\n"
    "  mpv-presence --enable <client-id>\n"
    "      links the client script installed with this program into mpv's\n"
    "      scripts folder ($MPV_HOME, else $XDG_CONFIG_HOME/mpv, else\n"
    "      ~/.config/mpv, or mpv's old ~/.mpv when only that exists) and\n"
    "      writes client_id=<client-id> to its script-opts/mpv-presence.conf,\n"
    "      keeping the file's other lines; with no <client-id>, the one the\n"
    "      file holds is kept\n"
    "  mpv-presence --disable\n"
    "      removes that link again; the settings file stays\n"
    "  mpv-presence --check [<client-id>] [--script-opts=LIST]\n"
    "      without mpv, checks step by step what stands between you and a\n"
    "      card: the client id (given, else $MPV_PRESENCE_CLIENT_ID, else the\n"
    "      settings file), the settings (every line left out, and of LIST as\n"
    "      given to mpv's --script-opts), the link (none: said, and the check\n"
    "      goes on), every place the chat application's socket is looked for,\n"
    "      the handshake, a test activity, and with cover_art=musicbrainz the\n"
    "      cover art services; stops at the first step that fails with what\n"
    "      to do. Exit status 0 when all passed, 1 when one failed.\n"
    "  These three say which config folder of mpv they use, and notice a\n"
    "  Flatpak mpv's (~/.var/app/io.mpv.Mpv/config/mpv), which cannot start\n"
    "  this program.\n";

// The settings part of --help, after kHelp.
constexpr std::string_view kSettingsHelpHead =
    "\n"
    "Settings, from the KEY=VALUE lines of script-opts/mpv-presence.conf in mpv's\n"
    "config folder, then mpv's --script-opts=mpv-presence-KEY=VALUE,... (when mpv\n"
    "starts the bridge) and, for a bridge started by hand, --KEY=VALUE options\n"
    "after the two arguments (each overrides the one before; - and _ alike in\n"
    "keys). A change to the file takes effect within two seconds. Values,\n"
    "default first; templates use mpv's property expansion (man mpv):\n";
constexpr std::string_view kSettingsHelpTail =
    "\n"
    "In mpv, script-binding mpv_presence/hide|show|toggle hides or shows the card,\n"
    "as in the input.conf line: Ctrl+p script-binding mpv_presence/toggle\n"
    "(script-message-to mpv_presence toggle does the same). The broadcast form\n"
    "also reaches a bridge started by hand: Ctrl+p script-message mpv-presence toggle\n"
    "And script-message mpv-presence reload reads the settings file again at once.\n";

// --help or --version as the only argument: prints the text on standard
// output. Returns -1 for any other command line, else the exit status (1 when
// the text could not be written).
int PrintInfo(int argc, char** argv) {
  if (argc != 2) return -1;
  const std::string_view arg = argv[1];
  if (arg == "--help" || arg == "-h") {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    const std::string settings =
        std::string(kSettingsHelpHead) + bridge::SettingsHelp() + std::string(kSettingsHelpTail);
    std::fwrite(settings.data(), 1, settings.size(), stdout);
  } else if (arg == "--version") {
    std::printf("mpv-presence %.*s\n", static_cast<int>(common::kVersion.size()), common::kVersion.data());
  } else {
    return -1;
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

constexpr std::string_view kUsage =
    "usage: mpv-presence <mpv-ipc-socket>|--mpv-ipc-fd=N <client-id>\n"
    "       mpv-presence --enable <client-id> | --disable | --check [<client-id>]\n"
    "       mpv-presence --help | --version\n";

int Usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

// --enable, --disable and --check: returns their exit status, or -1 for
// any other command line.
int RunSetupCommand(int argc, char** argv) {
  if (argc < 2) return -1;
  const std::string_view command = argv[1];
  if (command == "--enable") {
    if (argc == 2) return setup::EnableKeepingId([] { (void)Usage(); });
    return argc == 3 ? setup::Enable(argv[2]) : Usage();
  }
  if (command == "--disable") return argc == 2 ? setup::Disable() : Usage();
  if (command == "--check") {
    constexpr std::string_view kScriptOpts = "--script-opts=";
    std::optional<std::string_view> id;
    std::optional<std::string> script_opts;
    for (int i = 2; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg.starts_with(kScriptOpts)) {
        if (script_opts) return Usage();
        script_opts = std::string(arg.substr(kScriptOpts.size()));
      } else if (!id) {
        id = arg;
      } else {
        return Usage();
      }
    }
    return setup::Check(id, script_opts);
  }
  return -1;
}

// --- started by mpv: the log file and the client id from the settings ---

// The second argument that takes the client id from $MPV_PRESENCE_CLIENT_ID
// or the settings file, as the client script passes it.
constexpr std::string_view kClientIdFromSettings = "--client-id-from-settings";

// Where the log goes: standard output (nullopt), or a file.
struct LogOption {
  std::optional<std::string> path;
  bool state_folder = false;  // the path is StateLogPath()'s: make its folder
};

// --log-file (the log in the state folder) or --log-file=PATH among the
// arguments after the two; nullopt for an empty PATH. Other arguments
// there are ignored.
std::optional<LogOption> ReadLogOption(int argc, char** argv) {
  constexpr std::string_view kLogFile = "--log-file";
  LogOption option;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == kLogFile) {
      option = LogOption{std::string(), true};
    } else if (arg.starts_with(kLogFile) && arg[kLogFile.size()] == '=') {
      if (arg.size() == kLogFile.size() + 1) return std::nullopt;
      option = LogOption{std::string(arg.substr(kLogFile.size() + 1)), false};
    }
  }
  return option;
}

// Opens the log file, when one is asked for, and takes the client id from
// the settings when the second argument says so (`script_opt` first, after
// $MPV_PRESENCE_CLIENT_ID). Each failure is one line for the user (and in
// the log, once it is open); nothing starts. Returns the exit status for
// such a failure, else -1.
int StartLogging(const LogOption& option, std::string& client_id, const std::optional<std::string>& script_opt,
                 const bridge::UserOutput& out) {
  std::optional<setup::SettingsClientId> settings;
  if (client_id == kClientIdFromSettings) {
    settings = setup::ClientIdFromSettings(script_opt);
    // Nothing set at all: said on mpv's terminal only, no log made.
    if (!settings->id && settings->problem.empty()) {
      out.Tell(setup::NoClientIdLine());
      return 1;
    }
  }
  if (option.path) {
    std::string path = *option.path;
    if (option.state_folder) {
      common::Result<std::string> state = common::StateLogPath();
      if (!state) {
        out.Tell(state.error().text());
        return 1;
      }
      path = *state;
    }
    if (common::Status s = common::UseLogFile(path, option.state_folder); !s) {
      out.Tell(s.error().text());
      return 1;
    }
  }
  if (settings) {
    if (!settings->problem.empty()) {
      common::LogToUser(settings->problem);
      (void)out.Flush();
      return 1;
    }
    client_id = *settings->id;
  }
  return -1;
}

// SIGTERM and SIGINT (Ctrl-C) end the bridge as mpv quitting does: in
// order, both links closed, status 0. They are blocked in every thread (call
// this before any starts) and taken by one thread of their own, which
// requests the stop that the poll loop waits on.
std::stop_source StopOnSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::stop_source stop;
  std::thread([signals, stop]() mutable {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    stop.request_stop();
  }).detach();
  return stop;
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = PrintInfo(argc, argv); status >= 0) return status;
  if (int status = RunSetupCommand(argc, argv); status >= 0) return status;
  discordrpc::seedRandom();
  if (argc < 3) return Usage();
  const std::string_view player = argv[1];
  using mpvrpc::pipe::kInheritedFdOption;
  // --mpv-ipc-fd=N with N not a number is a wrong command line.
  if (player.starts_with(kInheritedFdOption) && !common::AllDigits(player.substr(kInheritedFdOption.size()))) {
    setup::Complain(std::string(player) + ": not a descriptor number");
    return Usage();
  }
  const std::optional<LogOption> log_option = ReadLogOption(argc, argv);
  if (!log_option) return Usage();
  std::string client_id = argv[2];

  mpvrpc::Client client(mpvrpc::kReplyTimeout, common::Log);
  // Of the script messages mpv writes to every client, only the bridge's
  // are kept (see bridge::ParseScriptMessage).
  client.KeepClientMessages(
      [](const std::vector<std::string>& args) { return bridge::ParseScriptMessage(args).has_value(); });
  // Started by mpv through its script: the link comes first, as mpv tells
  // the config folder, the script-opts, and takes the lines for the user.
  const bool from_mpv = player.starts_with(kInheritedFdOption) && client_id == kClientIdFromSettings;
  std::optional<common::Status> opened;
  bridge::FromMpv told;
  if (from_mpv) {
    opened = client.OpenInherited(player.substr(kInheritedFdOption.size()));
    if (*opened) {
      told = bridge::AskMpv(client);
      common::TellUserThroughMpv();
    }
  }
  const bridge::UserOutput out(from_mpv && *opened ? &client : nullptr);
  if (int status = StartLogging(*log_option, client_id, told.client_id, out); status >= 0) return status;
  std::stop_source stop = StopOnSignals();
  // What the card shows: the settings file, then mpv's script-opts, then
  // the options after the two arguments. Settings left out are told on
  // mpv's terminal too, and on its screen.
  bridge::SettingsSource settings(common::ScriptOptsPath(), std::move(told.script_opts),
                                  std::vector<std::string>(argv + 3, argv + argc));
  std::vector<std::string> left_out;
  const auto log_left_out = [&](std::string_view line) {
    common::LogToUser(line);
    left_out.emplace_back(line);
  };
  std::optional<common::Result<bridge::CardSettings>> loaded = settings.Load(log_left_out);
  // A file being saved just now: once more, as it is after that.
  if (!loaded) loaded = settings.Load(log_left_out);
  common::Result<bridge::CardSettings> read =
      loaded ? std::move(*loaded) : common::Result<bridge::CardSettings>(common::Error::Message(
                                        settings.path() + ": changing while it is read"));
  if (!read) {
    // A settings file that cannot be read starts nothing, as a bad client
    // id: the private folders it may name are not known.
    common::LogToUser(read.error().text());
    (void)out.Flush();
    return 1;
  }
  const bridge::Pace pace = read->pace;
  // With cover_art, the cover finder's thread starts here; it is not waited
  // for at shutdown (the process exits).
  bridge::Card card(std::move(*read), common::LogToUser, art::FinderOptionsFromEnvironment());

  discordrpc::Presence presence(client_id);

  if (!opened) {
    opened = player.starts_with(kInheritedFdOption) ? client.OpenInherited(player.substr(kInheritedFdOption.size()))
                                                    : client.Open(player);
  }
  if (!*opened) {
    // Also on mpv's terminal when mpv started us: nothing runs.
    common::LogToUser(opened->error().text());
    std::_Exit(1);
  }
  (void)out.Flush();
  (void)out.ShowOnScreen(left_out);
  common::Log("(mpv-ipc): connected");

  // Neither of its threads is waited for at shutdown: the process exits.
  bridge::PresenceUpkeep::Options upkeep_options;
  upkeep_options.pace = pace;
  bridge::PresenceUpkeep upkeep(presence, Fatal, std::move(upkeep_options));
  upkeep.StartConnecting();

  common::Ticker ticker(kPollInterval);
  const bridge::Card::Now now = [] { return std::chrono::system_clock::now(); };
  bridge::CycleHooks hooks;
  // Lines for the user since the last cycle (a refused client id), to mpv's
  // output.
  hooks.tell_user = [&out] { return out.Flush(); };
  // A changed settings file is seen by one stat a cycle, made while the
  // cycle is awake anyway: no request, no wake-up of its own.
  hooks.reload = [&](const std::vector<std::vector<std::string>>& messages) -> std::optional<common::Error> {
    if (!bridge::AsksReload(messages) && !settings.Changed()) return std::nullopt;
    return bridge::Reload(settings, card, out);
  };
  // The way out: mpv's socket gone, or SIGTERM or SIGINT.
  while (ticker.Wait(stop.get_token())) {
    if (bridge::PollOnce(client, card, upkeep, now, hooks) == bridge::CycleEnd::kPlayerGone) break;
  }

  // No "(discord-ipc): connected" may follow "(mpv-ipc): disconnected".
  upkeep.BeginShutdown();
  if (!client.IsClosed()) {
    if (common::Status s = client.Close(); !s) Fatal(s.error());
    common::Log("(mpv-ipc): disconnected");
  }
  common::Result<bool> presence_closed = upkeep.Shutdown();
  if (!presence_closed) Fatal(presence_closed.error());
  if (*presence_closed) common::Log("(discord-ipc): disconnected");
  // Connector and update threads may still be running; they end with the
  // process.
  std::_Exit(0);
}
