#include "presence_upkeep.h"

#include <utility>

#include "common/log.h"
#include "common/ticker.h"
#include "discordrpc/presence.h"

namespace bridge {

PresenceUpkeep::PresenceUpkeep(discordrpc::Presence& presence, std::function<bool()> player_closed,
                               std::function<void(const common::Error&)> fatal, Options options)
    : presence_(presence),
      player_closed_(std::move(player_closed)),
      fatal_(std::move(fatal)),
      options_(options),
      connector_([this](std::stop_token stop) { connectorLoop(stop); }),
      updater_([this](std::stop_token stop) { updaterLoop(stop); }) {}

PresenceUpkeep::~PresenceUpkeep() {
  connector_.request_stop();
  updater_.request_stop();
  // The jthreads join here; the stop requests wake their waits.
}

void PresenceUpkeep::StartConnecting() {
  {
    common::MutexLock lock(mu_);
    if (shut_down_) return;
    run_requested_ = true;
  }
  cv_.notify_all();
}

void PresenceUpkeep::Submit(std::optional<discordrpc::Activity> activity) {
  if (presence_.IsClosed()) return;
  {
    common::MutexLock lock(mu_);
    if (activity) {
      waiting_ = Update{std::move(activity)};
    } else {
      // An activity not yet sent is no longer true.
      if (waiting_ && waiting_->activity) waiting_.reset();
      // Clear only what is shown, and only once.
      if (waiting_ || !showing_) return;
      waiting_ = Update{std::nullopt};
    }
  }
  cv_.notify_all();
}

common::Result<bool> PresenceUpkeep::Shutdown() {
  {
    common::MutexLock lock(mu_);
    shut_down_ = true;
    run_requested_ = false;
    waiting_.reset();
  }
  common::MutexLock lock(close_mu_);
  if (presence_.IsClosed()) return false;
  // Close wakes an update blocked on a chat application that stopped reading.
  if (common::Status s = presence_.Close(); !s) return s.error();
  return true;
}

// Waits for run requests; each request gets one run. Stops on the stop token.
void PresenceUpkeep::connectorLoop(std::stop_token stop) {
  for (;;) {
    {
      common::MutexLock lock(mu_);
      if (!cv_.wait(lock.native(), stop, [&]() REQUIRES(mu_) { return run_requested_; })) return;
      run_requested_ = false;
    }
    openPresence(stop);
  }
}

void PresenceUpkeep::openPresence(std::stop_token stop) {
  {
    // The chat application drops what a closed connection showed, so the
    // connection this run opens starts with nothing to clear. (Updates are
    // dropped while the presence is closed, so none is taken meanwhile.)
    common::MutexLock lock(mu_);
    showing_ = false;
  }
  common::Ticker ticker(options_.connect_interval);
  while (ticker.Wait(stop)) {
    if (player_closed_()) return;
    {
      common::MutexLock lock(mu_);
      if (shut_down_) return;
    }
    // Failed attempts are not logged: the chat application may simply not
    // be running, and we try twice a second for as long as we run.
    if (presence_.Open().ok()) {
      common::Log("(discord-ipc): connected");
      return;
    }
  }
}

// Waits for an update, writes it, and handles the outcome. Stops on the
// stop token once no write is in progress.
void PresenceUpkeep::updaterLoop(std::stop_token stop) {
  for (;;) {
    Update update;
    {
      common::MutexLock lock(mu_);
      if (!cv_.wait(lock.native(), stop, [&]() REQUIRES(mu_) { return waiting_.has_value(); })) {
        return;
      }
      update = std::move(*waiting_);
      waiting_.reset();
      showing_ = update.activity.has_value();
    }
    common::Status s = update.activity ? presence_.Update(*update.activity) : presence_.Clear();
    if (s.ok()) continue;
    {
      // Shutdown's close cuts a blocked write short; that is no failure
      // worth a line.
      common::MutexLock lock(mu_);
      if (shut_down_) return;
    }
    if (s.error().IsBrokenPipe()) {
      reconnectAfterBrokenPipe();
    } else {
      common::Log(s.error().text());
    }
  }
}

void PresenceUpkeep::reconnectAfterBrokenPipe() {
  {
    common::MutexLock lock(close_mu_);
    {
      common::MutexLock state(mu_);
      if (shut_down_) return;
      // What waits was meant for the connection that just broke; the next
      // cycle brings a fresh activity once we are connected again.
      waiting_.reset();
    }
    if (presence_.IsClosed()) return;
    if (common::Status s = presence_.Close(); !s) {
      fatal_(s.error());
      return;
    }
  }
  common::Log("(discord-ipc): reconnecting...");
  StartConnecting();
}

}  // namespace bridge
