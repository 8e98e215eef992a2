#ifndef MPV_PRESENCE_PRESENCE_UPKEEP_H_
#define MPV_PRESENCE_PRESENCE_UPKEEP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/log_gate.h"
#include "common/thread_annotations.h"
#include "discordrpc/activity.h"
#include "discordrpc/pipe/pipe_unix.h"
#include "discordrpc/pipe/folder_glance.h"
#include "discordrpc/pipe/folder_watch.h"
#include "pacer.h"

namespace discordrpc {
class Presence;
}

namespace bridge {

// Whether a failed write means that the chat application has gone: a broken
// pipe, or a reset (it went with bytes still unread).
bool ChatApplicationLeft(const common::Error& error);

// Keeps the presence connection up and hands it each accepted activity.
//
// Two threads do the work. The connector waits until a run is asked for;
// a run makes its first try one interval after it starts and goes on until
// it succeeds or shutdown has begun. While a socket is there but refuses,
// it tries once per interval; while there is none, it sleeps until one
// appears and tries at once. It watches the first folder searched (the
// runtime folder) and the sandboxes' folders in it (file-system
// notifications); the folders past it (TMPDIR and /tmp, shared with every
// program, where a chat application puts its socket only when it has no
// runtime folder) are glanced at by LookAside, once a cycle, so that no
// other program's files wake the connector there. Runs never overlap, so
// there is never more than one connection.
//
// An update is an activity to show or, when nothing plays, a clear of the
// one shown; a clear goes out once, when nothing starts playing on a
// connection that has been given an activity, and not again until an
// activity has been sent. An update is written by the thread that submits
// it, as far as the socket takes it without waiting; only what the chat
// application does not take at once goes to the updater thread, which
// waits for it. At most one frame is being written there and at most one
// update waits behind it, a newer one replacing it, so a chat application
// that stops reading costs nothing but that one slot and never holds up the
// submitting thread. Neither thread wakes while it has nothing to do.
//
// The chat application gone: a broken pipe on a write (an update or a pong),
// a reset (it left with bytes of ours unread), or the end of its stream found
// by ReadReplies while nothing is being written: the connection is closed,
// "(discord-ipc): reconnecting..." logged and a new run started at once. Any
// other write error is logged, and the connection kept. A close that fails
// is handed to `fatal`.
//
// Lines: nothing of the presence link is logged once BeginShutdown has
// returned. Every line of the upkeep is written after its locks are let go
// of, but for the lines of a connection that the chat application left
// ("(discord-ipc): closed: ..." read as it is closed): the connection writes
// them as its close ends, with close_mu_ still held, so that exactly one
// thread decides on the close. A stalled standard output then holds up
// that thread and the shutdown, which waits for that close in any case.
//
// A chat application that refuses the connection (its first frame is a
// close frame, as for a wrong client id) is not asked again at once: each
// refusal in a row doubles the wait before the next run's first attempt,
// from one interval up to `longest_hold`. While it waits, the connector
// sleeps, woken only by a change in the folders searched; when the socket
// files have changed (the chat application went away, came back, or
// another appeared) or a connect finds nothing, the wait ends and the next
// refusal starts from one interval again.
//
// All methods may be called from any thread. The destructor stops both
// threads; it waits for an update being written, so the presence must be
// closed first when the chat application may have stopped reading (the
// program itself never destroys its upkeep: it exits).
class PresenceUpkeep {
 public:
  struct Options {
    std::chrono::steady_clock::duration connect_interval = std::chrono::milliseconds(500);
    std::chrono::steady_clock::duration longest_hold = std::chrono::seconds(60);
    // The calls the connector's file-system notifications are made with.
    discordrpc::pipe::NotificationCalls notifications = discordrpc::pipe::SystemNotificationCalls();
    // Which submitted updates are sent (see Pacer): by default every one.
    Pace pace = Pace::kEveryCycle;
    // The clock the pace is kept by.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
      return std::chrono::steady_clock::now();
    };
  };

  // `presence` must outlive this object. `fatal` receives a failed close;
  // the program logs it and exits.
  PresenceUpkeep(discordrpc::Presence& presence, std::function<void(const common::Error&)> fatal,
                 Options options);
  PresenceUpkeep(discordrpc::Presence& presence, std::function<void(const common::Error&)> fatal)
      : PresenceUpkeep(presence, std::move(fatal), Options()) {}
  ~PresenceUpkeep();
  PresenceUpkeep(const PresenceUpkeep&) = delete;
  PresenceUpkeep& operator=(const PresenceUpkeep&) = delete;

  // Asks for a connector run. A run asked for while one is going on starts
  // when that one ends.
  void StartConnecting();

  // Hands over an accepted cycle's activity, or none when nothing plays,
  // with what the activity is about (`identity`, for the pace; given none,
  // the pace takes every change that is neither a clear nor a time stamp
  // moved as cosmetic).
  // Dropped when the presence is not open. None drops an activity still
  // waiting and, if the last update taken for sending was an activity, has
  // it cleared; otherwise it is dropped. What is left is sent if the pace
  // admits it (Options::pace, see Pacer; a connection starts with nothing
  // shown and the whole budget), else dropped: the next cycle offers the
  // newest again. An update sent replaces any update still waiting to be
  // written. It is written at once when the chat application takes it;
  // this never waits for the chat application.
  void Submit(std::optional<discordrpc::Activity> activity, CardIdentity identity = {}) {
    Submit(CardUpdate{std::move(activity), std::move(identity)});
  }
  // The same for an update made whole by the caller: the activity is moved
  // once, not twice, on its way in (the poll loop's every cycle).
  void Submit(CardUpdate offered);

  // Called once a cycle by the poll loop: while the connector sleeps, looks
  // at the places in the folders it does not watch (a stat or two each
  // when nothing changed there) and wakes it when a socket appeared or went
  // there. Nothing while connected.
  void LookAside();

  // Reads and logs what the chat application has sent, without waiting;
  // called once a cycle. Pongs for its pings are written by the updater; an
  // end of stream is the chat application gone.
  void ReadReplies();

  // The first step of shutdown: from its return on, no connection is made,
  // no update is written and nothing is logged by the upkeep or the
  // presence (Presence::Silence), and no decision to reconnect is under
  // way. A connect in progress is not waited for; what it brings is closed
  // unused.
  void BeginShutdown();

  // The shutdown step: BeginShutdown, then closes the presence if it is
  // open. Returns whether it was open, or the close error.
  common::Result<bool> Shutdown();

 private:
  void connectorLoop(std::stop_token stop);
  void updaterLoop(std::stop_token stop);
  // One connector run: returns when connected, when shutdown has begun, or
  // on stop.
  void openPresence(std::stop_token stop);
  // The reaction to a write that failed on the connection of `epoch`: the
  // chat application leaving (a broken pipe, a reset) closes it and
  // connects again; any other write error is logged; an error that is no
  // write error (our own close cut it short) is nothing; so is anything on
  // a connection given up before, or after shutdown has begun.
  void updateFailed(const common::Error& error, uint64_t epoch);
  // Closes the connection of `epoch`, logs "(discord-ipc): reconnecting..."
  // and starts a run; once, whichever threads find it gone.
  void chatApplicationGone(uint64_t epoch);
  // The updater's part once Submit handed the update stream over: finishes
  // a frame begun, then writes what waits, until nothing does.
  common::Status writeHandedOver(uint64_t epoch);
  // Nobody has the update stream in hand any more; `failed`: its last write
  // failed.
  void release(bool failed) REQUIRES(mu_);
  // Watches the folders searched, and each folder that was not watched yet
  // once more, until none is new. False when the system gives no
  // notifications.
  bool watchFolders(bool removals);
  // Sleeps until a change that matters in the folders watched or glanced
  // at (the glance armed before the look that found nothing), `until` when
  // given, or stop (false).
  bool sleepUntilChange(std::stop_token stop,
                        std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

  discordrpc::Presence& presence_;
  const std::function<void(const common::Error&)> fatal_;
  const Options options_;

  common::Mutex mu_;
  // Each thread has its own condition, so that nothing wakes the other.
  std::condition_variable_any connector_cv_;
  std::condition_variable_any updater_cv_;
  bool run_requested_ GUARDED_BY(mu_) = false;
  // Which updates go out on the current connection; restarted with each.
  Pacer pacer_ GUARDED_BY(mu_);
  // What the updater sends next: an activity, or none for a clear.
  struct Update {
    std::optional<discordrpc::Activity> activity;
  };
  // Who has the update stream in hand: nobody, a submitting thread
  // writing its update as far as the socket takes it, or the updater, to
  // which Submit handed it (to finish a frame the connection holds begun,
  // or to wait for room). Frames themselves are kept whole by the
  // connection; this only says whose turn it is, so that the newest update
  // goes last.
  enum class Owner { kNone, kSubmitter, kUpdater };
  Owner owner_ GUARDED_BY(mu_) = Owner::kNone;
  // The connector waits for the update stream to be let go (before it
  // stores a new connection): only then does a release wake it, so that a
  // connected bridge's cycles wake no other thread.
  bool connector_awaits_release_ GUARDED_BY(mu_) = false;
  // Pongs wait to be written (by the updater, which may wait for the chat
  // application as the thread that read the pings must not).
  bool pong_ GUARDED_BY(mu_) = false;
  std::optional<Update> waiting_ GUARDED_BY(mu_);
  // The last update taken for sending on the current connection was an
  // activity: the chat application shows one, or is about to.
  bool showing_ GUARDED_BY(mu_) = false;
  bool shut_down_ GUARDED_BY(mu_) = false;
  // A connection is stored that is ours: set when one is stored, cleared
  // when it is given up (before it is closed) and at shutdown. Updates are
  // taken only while it is set.
  bool open_ GUARDED_BY(mu_) = false;
  // Counts the connections stored, so that a failure is put down to the
  // connection it happened on.
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
  // The wait before the next run's first attempt after refusals in a row;
  // zero when the last connection was not refused.
  std::chrono::steady_clock::duration hold_ GUARDED_BY(mu_){};

  // Held across the connector's last check for shutdown, storing its
  // connection and letting its line through, and by BeginShutdown: so that
  // none of these come after shutdown has begun.
  common::Mutex gate_mu_;
  // The upkeep's lines; closed by BeginShutdown.
  common::LogGate gate_;
  // Used by the connector thread only: the socket files found by the look
  // that made the last connection (if the chat application refuses us, a
  // change to them tells that it went or came back).
  std::vector<discordrpc::pipe::FoundSocket> connected_to_;

  // Serialises the decisions to close the presence (the chat application
  // gone, and shutdown), so that exactly one of them closes a connection;
  // taken before gate_mu_ and mu_.
  common::Mutex close_mu_;

  // The connector's wait for the chat application's socket to appear.
  discordrpc::pipe::FolderWatch folder_watch_;
  // The folders not watched, glanced at by LookAside while it sleeps.
  discordrpc::pipe::FolderGlance glance_;

  // Declared last: they start in the constructor and use everything above.
  std::jthread connector_;
  std::jthread updater_;
};

}  // namespace bridge

#endif  // MPV_PRESENCE_PRESENCE_UPKEEP_H_
