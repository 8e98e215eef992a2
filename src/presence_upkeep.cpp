#include "presence_upkeep.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/log_gate.h"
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
      pacer_(options_.pace),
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

void PresenceUpkeep::Submit(CardUpdate offered) {
  Update update;
  uint64_t epoch = 0;
  bool was_showing = false;
  {
    common::MutexLock lock(mu_);
    // Only for a connection that is ours: none is taken between the
    // decision to give one up and the next one's start.
    if (shut_down_ || !open_) return;
    if (!offered.activity) {
      if (waiting_ && waiting_->activity) {
        // An activity not yet sent is no longer true; what the chat
        // application shows is what went before it.
        waiting_.reset();
        pacer_.Forget();
      }
      // Clear only what is shown, and only once.
      if (waiting_ || !showing_) return;
    }
    if (!pacer_.Admit(offered, options_.now())) return;
    update.activity = std::move(offered.activity);
    if (owner_ != Owner::kNone) {
      // Whoever writes now takes it once the write in progress is done.
      waiting_ = std::move(update);
      return;
    }
    owner_ = Owner::kSubmitter;
    was_showing = std::exchange(showing_, update.activity.has_value());
    epoch = epoch_;
  }
  // Written here, with no hand-over to another thread, when the socket
  // takes the frame at once: the usual case, a chat application that reads.
  common::Result<discordrpc::SendOutcome> sent =
      update.activity ? presence_.TryUpdate(*update.activity) : presence_.TryClear();
  {
    common::MutexLock lock(mu_);
    const bool ours = !shut_down_ && open_ && epoch == epoch_;
    if (sent && ours && (*sent != discordrpc::SendOutcome::kSent || waiting_)) {
      // The updater finishes a frame the connection holds begun and writes
      // what waits: this one when the socket took none of it, unless
      // another Submit came meanwhile.
      if (*sent == discordrpc::SendOutcome::kNotSent) {
        // None of it went out: the chat application shows what it did.
        showing_ = was_showing;
        if (!waiting_) waiting_ = std::move(update);
      }
      owner_ = Owner::kUpdater;
      updater_cv_.notify_one();
      return;
    }
    release(!sent.ok());
  }
  if (!sent) updateFailed(sent.error(), epoch);
}

void PresenceUpkeep::release(bool failed) {
  owner_ = Owner::kNone;
  // After a failure, what waits was meant for a connection that may be
  // gone; the next cycle brings a fresh update. (Left waiting, it would go
  // out after a newer one.)
  if (failed || !open_) waiting_.reset();
  // What did not go out is sent again by the next cycle.
  if (failed) pacer_.Forget();
  if (connector_awaits_release_) connector_cv_.notify_one();
}

void PresenceUpkeep::BeginShutdown() {
  {
    // After a broken pipe's close (and its line), or before it: then the
    // connection is left for Shutdown to close.
    common::MutexLock closing(close_mu_);
    // After a connection being stored and its line, or before it.
    common::MutexLock gate(gate_mu_);
    common::MutexLock lock(mu_);
    shut_down_ = true;
    run_requested_ = false;
    waiting_.reset();
    pong_ = false;
    folder_watch_.Wake();  // A connector run that sleeps ends.
    connector_cv_.notify_one();
  }
  // No line of the presence link from now on; those let through before are
  // written by now.
  gate_.Close();
  presence_.Silence();
}

void PresenceUpkeep::ReadReplies() {
  const bool pongs = presence_.ReadReplies();
  uint64_t epoch = 0;
  {
    common::MutexLock lock(mu_);
    if (shut_down_ || !open_) return;
    epoch = epoch_;
    if (pongs && !presence_.Ended()) {
      pong_ = true;
      updater_cv_.notify_one();
      return;
    }
  }
  // The chat application's end has gone: noticed now, without waiting for
  // a write to fail.
  if (presence_.Ended()) chatApplicationGone(epoch);
}

common::Result<bool> PresenceUpkeep::Shutdown() {
  BeginShutdown();
  common::MutexLock lock(close_mu_);
  {
    common::MutexLock state(mu_);
    open_ = false;
  }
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
    holding = hold_ > Clock::duration::zero();
    hold_until = Clock::now() + hold_;
  }
  // However the run ends, no glance looks for it any more.
  struct Disarm {
    discordrpc::pipe::FolderGlance& glance;
    ~Disarm() { glance.Disarm(); }
  } disarm{glance_};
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
    // So is the glance at the folders not watched.
    if (watching) glance_.Arm(presence_.GlanceFolders(), folder_watch_.FloodedFolders());
    if (holding) {
      // Looking costs a few stats, no socket.
      if (Clock::now() < hold_until && presence_.Look() == connected_to_) {
        // Until the hold ends or the socket files change.
        if (!(watching ? sleepUntilChange(stop, hold_until) : ticker.Wait(stop))) return;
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
      if (!sleepUntilChange(stop)) return;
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
    glance_.Disarm();
    // The socket files as they were when connected, by the look that found
    // this one: if the chat application refuses us, a change to them tells
    // that it went or came back.
    connected_to_ = pending->found;
    {
      // No write of an update taken for the connection before may land on
      // this one: such a write fails at once now (none is stored).
      common::MutexLock lock(mu_);
      connector_awaits_release_ = true;
      const bool released = connector_cv_.wait(
          lock.native(), stop, [&]() REQUIRES(mu_) { return owner_ == Owner::kNone || shut_down_; });
      connector_awaits_release_ = false;
      if (!released) return;
    }
    common::LogGate::Line connected;
    {
      common::MutexLock gate(gate_mu_);
      {
        common::MutexLock lock(mu_);
        // Shutdown began during the connect: the connection closes unused,
        // and silently.
        if (shut_down_) return;
      }
      presence_.Adopt(std::move(*pending));
      {
        common::MutexLock lock(mu_);
        open_ = true;
        ++epoch_;
        // The chat application drops what a closed connection showed, so
        // this one starts with nothing to clear, and gets the current card
        // at once.
        showing_ = false;
        pacer_.Restart();
      }
      connected = gate_.Admit("(discord-ipc): connected");
    }
    return;
  }
}

// Waits for pongs, or for the update stream that Submit handed over, writes
// what there is, and handles the outcome. Stops on the stop token once no
// write is in progress.
void PresenceUpkeep::updaterLoop(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "updater");
  for (;;) {
    bool pongs = false;
    uint64_t epoch = 0;
    {
      common::MutexLock lock(mu_);
      if (!updater_cv_.wait(lock.native(), stop, [&]() REQUIRES(mu_) {
            return pong_ || owner_ == Owner::kUpdater;
          })) {
        return;
      }
      epoch = epoch_;
      // Pongs wait while the update stream is handed over: they follow it.
      pongs = owner_ != Owner::kUpdater;
      if (pongs) pong_ = false;
    }
    common::Status s = pongs ? presence_.SendPongs() : writeHandedOver(epoch);
    {
      common::MutexLock lock(mu_);
      // Shutdown's close cuts a blocked write short; that is no failure
      // worth a line.
      if (shut_down_) return;
    }
    if (!s.ok()) updateFailed(s.error(), epoch);
  }
}

common::Status PresenceUpkeep::writeHandedOver(uint64_t epoch) {
  // The rest of a frame that Submit began, if the connection holds one.
  common::Status s = presence_.FinishUpdate();
  for (;;) {
    Update update;
    {
      common::MutexLock lock(mu_);
      // Let go in the same step as the last look at what waits: an update
      // that comes later is written by its own Submit.
      if (!s.ok() || !waiting_ || !open_ || epoch != epoch_) {
        release(!s.ok());
        return s;
      }
      update = std::move(*waiting_);
      waiting_.reset();
      showing_ = update.activity.has_value();
    }
    s = update.activity ? presence_.Update(*update.activity) : presence_.Clear();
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

bool PresenceUpkeep::sleepUntilChange(std::stop_token stop,
                                      std::optional<std::chrono::steady_clock::time_point> until) {
  // The glance armed before the look wakes this too.
  return folder_watch_.Wait(stop, until);
}

void PresenceUpkeep::LookAside() {
  if (glance_.Glance()) folder_watch_.Wake();
}

void PresenceUpkeep::updateFailed(const common::Error& error, uint64_t epoch) {
  // A write on a connection that we have given up meanwhile, or one that
  // our own close cut short, is no news.
  if (ChatApplicationLeft(error)) {
    chatApplicationGone(epoch);
    return;
  }
  // Any other write error is said; the connection stays (a frame the
  // socket refused whole leaves it usable).
  if (error.sys_errno() == 0) return;
  common::LogGate::Line line;
  {
    common::MutexLock lock(mu_);
    if (shut_down_ || !open_ || epoch != epoch_) return;
    line = gate_.Admit(error.text());
  }
}

void PresenceUpkeep::chatApplicationGone(uint64_t epoch) {
  common::LogGate::Line reconnecting;
  {
    common::MutexLock lock(close_mu_);
    {
      common::MutexLock state(mu_);
      // Shutdown closes it; or another thread's failure came first.
      if (shut_down_ || !open_ || epoch != epoch_) return;
      open_ = false;
      waiting_.reset();
      pong_ = false;
    }
    if (common::Status s = presence_.Close(); !s) {
      fatal_(s.error());
      return;
    }
    // A refusal in a row doubles the wait; anything else ends it.
    const bool refused = presence_.LastReception() == discordrpc::Reception::kRefused;
    {
      common::MutexLock state(mu_);
      if (!refused) {
        hold_ = {};
      } else if (hold_ == std::chrono::steady_clock::duration::zero()) {
        hold_ = options_.connect_interval;
      } else {
        hold_ = std::min(2 * hold_, options_.longest_hold);
      }
    }
    reconnecting = gate_.Admit("(discord-ipc): reconnecting...");
  }
  reconnecting.Write();
  StartConnecting();
}

}  // namespace bridge
