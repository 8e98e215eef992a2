#include "presence_upkeep.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/ticker.h"
#include "discordrpc/pipe/pipe_unix.h"
#include "discordrpc/presence.h"

namespace bridge {

bool ChatApplicationLeft(const common::Error& error) {
  return error.IsBrokenPipe() || error.sys_errno() == ECONNRESET;
}

PresenceUpkeep::PresenceUpkeep(discordrpc::Presence& presence,
                               std::function<void(const common::Error&)> fatal, Options options)
    : presence_(presence),
      fatal_(std::move(fatal)),
      options_(std::move(options)),
      folder_watch_(options_.notifications),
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
  connector_cv_.notify_one();
}

void PresenceUpkeep::Submit(std::optional<discordrpc::Activity> activity) {
  if (presence_.IsClosed()) return;
  Update update;
  {
    common::MutexLock lock(mu_);
    if (shut_down_) return;
    if (activity) {
      update.activity = std::move(activity);
    } else {
      // An activity not yet sent is no longer true.
      if (waiting_ && waiting_->activity) waiting_.reset();
      // Clear only what is shown, and only once.
      if (waiting_ || !showing_) return;
    }
    if (writing_) {
      // The updater writes it once the write in progress is done.
      waiting_ = std::move(update);
      return;
    }
    writing_ = true;
    showing_ = update.activity.has_value();
  }
  // Written here, with no hand-over to another thread, when the socket
  // takes the frame at once: the usual case, a chat application that reads.
  common::Result<discordrpc::SendOutcome> sent =
      update.activity ? presence_.TryUpdate(*update.activity) : presence_.TryClear();
  {
    common::MutexLock lock(mu_);
    if (sent && *sent != discordrpc::SendOutcome::kSent && !shut_down_) {
      if (*sent == discordrpc::SendOutcome::kBegun) {
        finish_ = true;
      } else if (!waiting_) {
        waiting_ = std::move(update);
      }
      updater_cv_.notify_one();
      return;  // `writing_` passes to the updater.
    }
    if (sent && waiting_ && !shut_down_) {
      // Another thread's Submit came meanwhile: the updater sends it.
      updater_cv_.notify_one();
      return;
    }
    // After a failure, what waits was meant for a connection that may be
    // gone; the next cycle brings a fresh update.
    writing_ = false;
    waiting_.reset();
  }
  if (!sent) updateFailed(sent.error());
}

void PresenceUpkeep::BeginShutdown() {
  common::MutexLock gate(gate_mu_);
  common::MutexLock lock(mu_);
  shut_down_ = true;
  run_requested_ = false;
  waiting_.reset();
  finish_ = false;
  pong_ = false;
  folder_watch_.Wake();  // A connector run that sleeps ends.
}

void PresenceUpkeep::ReadReplies() {
  if (!presence_.ReadReplies()) return;
  {
    common::MutexLock lock(mu_);
    if (shut_down_) return;
    pong_ = true;
  }
  updater_cv_.notify_one();
}

common::Result<bool> PresenceUpkeep::Shutdown() {
  BeginShutdown();
  common::MutexLock lock(close_mu_);
  if (presence_.IsClosed()) return false;
  // Close wakes an update blocked on a chat application that stopped reading.
  if (common::Status s = presence_.Close(); !s) return s.error();
  return true;
}

// Waits for run requests; each request gets one run. Stops on the stop token.
void PresenceUpkeep::connectorLoop(std::stop_token stop) {
  // Named, so that its wake-ups can be told from the others' (/proc).
  pthread_setname_np(pthread_self(), "connector");
  for (;;) {
    {
      common::MutexLock lock(mu_);
      if (!connector_cv_.wait(lock.native(), stop, [&]() REQUIRES(mu_) { return run_requested_; })) {
        return;
      }
      run_requested_ = false;
    }
    openPresence(stop);
  }
}

void PresenceUpkeep::openPresence(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  bool holding = false;
  Clock::time_point hold_until;
  {
    common::MutexLock lock(mu_);
    // The chat application drops what a closed connection showed, so the
    // connection this run opens starts with nothing to clear. (Updates are
    // dropped while the presence is closed, so none is taken meanwhile.)
    showing_ = false;
    holding = hold_ > Clock::duration::zero();
    hold_until = Clock::now() + hold_;
  }
  common::Ticker ticker(options_.connect_interval);
  // The first attempt comes one interval after the run starts.
  if (!ticker.Wait(stop)) return;
  for (;;) {
    {
      common::MutexLock lock(mu_);
      if (shut_down_) return;
    }
    // Watching starts before we look, so that a change made in between is
    // not missed. Without notifications we look once per interval instead.
    const bool watching = watchFolders(/*removals=*/holding);
    if (holding) {
      // Looking costs a few stats, no socket.
      if (Clock::now() < hold_until && presence_.Look() == connected_to_) {
        // Until the hold ends or the socket files change.
        if (!(watching ? folder_watch_.Wait(stop, hold_until) : ticker.Wait(stop))) return;
        if (watching) ticker = common::Ticker(options_.connect_interval);
        continue;
      }
      holding = false;
    }
    if (watching && presence_.Look().empty()) {
      // Nothing to connect to: whatever refused us has gone. Sleep until
      // something appears, then try at once (the socket of a chat
      // application that has just started).
      {
        common::MutexLock lock(mu_);
        hold_ = {};
      }
      for (;;) {
        if (!folder_watch_.Wait(stop)) return;
        // A flooded folder's look: nothing else changed, so only it is
        // looked at (a few stats) until a socket shows there.
        if (!folder_watch_.FloodLook() || folder_watch_.RestOver() ||
            !presence_.LookIn(folder_watch_.FloodedFolders()).empty()) {
          break;
        }
      }
      ticker = common::Ticker(options_.connect_interval);
      continue;
    }
    // Failed attempts are not logged: the chat application may simply not
    // be running, or be starting.
    auto pending = presence_.Connect();
    if (!pending) {
      // Nothing accepted: whatever refused us has gone. A socket that is
      // there but refuses (one left behind, or one not listening yet) is
      // tried again each interval.
      {
        common::MutexLock lock(mu_);
        hold_ = {};
      }
      if (!ticker.Wait(stop)) return;
      continue;
    }
    // Changes in the folders no longer matter; their notifications would
    // only pile up in the kernel.
    folder_watch_.Unwatch();
    // The socket files as they were when connected, by the look that found
    // this one: if the chat application refuses us, a change to them tells
    // that it went or came back.
    connected_to_ = pending->found;
    common::MutexLock gate(gate_mu_);
    {
      common::MutexLock lock(mu_);
      // Shutdown began during the connect: the connection closes unused.
      if (shut_down_) return;
    }
    presence_.Adopt(std::move(*pending));
    common::Log("(discord-ipc): connected");
    return;
  }
}

// Waits for what Submit could not write at once, or for pongs, writes it,
// and handles the outcome. Stops on the stop token once no write is in
// progress.
void PresenceUpkeep::updaterLoop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "updater");
  // This thread holds `writing_`: it took over an update or the rest of one.
  bool owner = false;
  for (;;) {
    bool pong = false;
    bool finish = false;
    Update update;
    {
      common::MutexLock lock(mu_);
      // With nothing more to write, the next Submit writes for itself.
      if (owner && !finish_ && !waiting_) {
        writing_ = false;
        owner = false;
      }
      if (!updater_cv_.wait(lock.native(), stop, [&]() REQUIRES(mu_) {
            return pong_ || finish_ || waiting_.has_value();
          })) {
        return;
      }
      pong = std::exchange(pong_, false);
      if (!pong) {
        owner = true;
        finish = std::exchange(finish_, false);
        if (!finish) {
          update = std::move(*waiting_);
          waiting_.reset();
          showing_ = update.activity.has_value();
        }
      }
    }
    if (pong) {
      // A failed pong shows in the next update's write.
      (void)presence_.SendPongs();
      continue;
    }
    common::Status s = finish            ? presence_.FinishUpdate()
                       : update.activity ? presence_.Update(*update.activity)
                                         : presence_.Clear();
    {
      common::MutexLock lock(mu_);
      // Shutdown's close cuts a blocked write short; that is no failure
      // worth a line.
      if (shut_down_) return;
    }
    if (!s.ok()) updateFailed(s.error());
  }
}

bool PresenceUpkeep::watchFolders(bool removals) {
  // Each round examines the folders after the watches of the round before
  // were in place: what was made in a folder before its watch began is
  // seen then, and what is made after raises a notification. A few rounds
  // are enough for the deepest sandbox path; a tree still growing after
  // them has queued notifications that bring us back.
  constexpr int kMostRounds = 8;
  for (int round = 0; round < kMostRounds; ++round) {
    common::Result<size_t> added = folder_watch_.Watch(presence_.WatchFolders(), removals);
    if (!added) return false;
    if (*added == 0) break;
  }
  return true;
}

void PresenceUpkeep::updateFailed(const common::Error& error) {
  {
    common::MutexLock lock(mu_);
    if (shut_down_) return;
  }
  if (ChatApplicationLeft(error)) {
    reconnectAfterBrokenPipe();
  } else {
    common::Log(error.text());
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
      finish_ = false;
    }
    if (presence_.IsClosed()) return;
    if (common::Status s = presence_.Close(); !s) {
      fatal_(s.error());
      return;
    }
    // A refusal in a row doubles the wait; anything else ends it.
    const bool refused = presence_.LastReception() == discordrpc::Reception::kRefused;
    common::MutexLock state(mu_);
    if (!refused) {
      hold_ = {};
    } else if (hold_ == std::chrono::steady_clock::duration::zero()) {
      hold_ = options_.connect_interval;
    } else {
      hold_ = std::min(2 * hold_, options_.longest_hold);
    }
  }
  common::Log("(discord-ipc): reconnecting...");
  StartConnecting();
}

}  // namespace bridge
