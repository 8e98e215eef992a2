// mpv-presence: shows what mpv plays as the chat application's presence.
//
//   mpv-presence <mpv-socket> <client-id>
//   mpv-presence --mpv-ipc-fd=N <client-id>   (started by mpv, see mpv-presence.run)
//
// Asks mpv once a second what it is playing, over its JSON IPC socket, and
// sends that to the chat application over its local RPC socket. Stops when
// mpv goes away.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "activity_builder.h"
#include "common/error.h"
#include "common/log.h"
#include "common/ticker.h"
#include "discordrpc/presence.h"
#include "discordrpc/utils.h"
#include "mpvrpc/client.h"
#include "presence_upkeep.h"

namespace {

constexpr std::chrono::seconds kPollInterval{1};

// What mpv passes to a client it starts itself: the number of an inherited
// descriptor of an already connected IPC socket.
constexpr std::string_view kInheritedFdOption = "--mpv-ipc-fd=";

// A failure that cannot be handled: its text, then exit status 1 at once,
// with no further clean-up.
[[noreturn]] void Fatal(const common::Error& error) {
  common::Log(error.text());
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  discordrpc::seedRandom();
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <mpv-ipc-socket>|--mpv-ipc-fd=N <client-id>\n",
                 argc > 0 ? argv[0] : "mpv-presence");
    return 2;
  }
  const std::string_view player = argv[1];
  const std::string client_id = argv[2];

  mpvrpc::Client client;
  discordrpc::Presence presence(client_id);

  const common::Status opened = player.starts_with(kInheritedFdOption)
                                    ? client.OpenInherited(player.substr(kInheritedFdOption.size()))
                                    : client.Open(player);
  if (!opened) Fatal(opened.error());
  common::Log("(mpv-ipc): connected");

  // Neither of its threads is waited for at shutdown: the process exits.
  bridge::PresenceUpkeep upkeep(
      presence, [&client] { return client.IsClosed(); }, Fatal);
  upkeep.StartConnecting();

  common::Ticker ticker(kPollInterval);
  for (;;) {
    ticker.Wait();
    bridge::ActivityResult cycle = bridge::getActivity(client);
    if (cycle.error) {
      // The player's socket has gone: that is the way out of the loop.
      if (cycle.error->IsBrokenPipe()) break;
      common::Log(cycle.error->text());
      continue;
    }
    // Nothing playing: no activity to show, and one that is shown is
    // cleared.
    upkeep.Submit(cycle.nothing_playing ? std::nullopt
                                        : std::optional(std::move(cycle.activity)));
  }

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
