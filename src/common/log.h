#ifndef MPV_PRESENCE_COMMON_LOG_H_
#define MPV_PRESENCE_COMMON_LOG_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

// Writes `line` and a newline to standard output with one write, under a
// process-wide lock, so lines from different threads never interleave. No
// date, level or prefix is added. Safe to call from any thread. A reader of
// standard output that has gone ends the process (SIGPIPE keeps its default).
//
// After UseLogFile, lines go to that file instead, each after the local
// date and time and the process id (see UseLogFile).
void Log(std::string_view line);

// A line the user must see even when the program was started by mpv, such
// as a setting that was left out: logged like any line (Log) and, when the
// log is a file (UseLogFile), also written to standard error, which is then
// mpv's terminal, as "mpv-presence: <line>". After TellUserThroughMpv, the
// line waits for TakeUserLines instead of going to standard error.
// Safe to call from any thread.
void LogToUser(std::string_view line);

// From now on LogToUser's lines wait for TakeUserLines, whose caller hands
// them to mpv's own output (so that they obey mpv's --msg-level and
// --really-quiet and land in its --log-file). At most kMostUserLines wait;
// later ones are only logged. With `on` false, back to standard error
// (tests). Call it before starting threads.
void TellUserThroughMpv(bool on = true);
inline constexpr size_t kMostUserLines = 64;

// The lines waiting for mpv since the last call, oldest first. Safe to call
// from any thread.
std::vector<std::string> TakeUserLines();

// Sends log lines to `fd` instead of standard output (tests). Not thread-safe
// against concurrent Log calls; call it before starting threads.
void SetLogFdForTesting(int fd);

// The log file of bridges that mpv starts:
// $XDG_STATE_HOME/mpv-presence/mpv-presence.log, else (no XDG_STATE_HOME, or
// a relative one, which the XDG base directory rules say to ignore)
// $HOME/.local/state/mpv-presence/mpv-presence.log. An error when HOME is
// not an absolute path either.
Result<std::string> StateLogPath();

// The sizes that bound a log file.
struct LogFileLimits {
  // A log larger than this when it is opened is moved to <path>.1 (the one
  // there before is replaced) and a new one begun.
  off_t rotate_above = 1 << 20;
  // The file never grows past this: a line that would take it there is
  // dropped whole, and one line (written once, room kept for it) says that
  // later lines are dropped.
  off_t cap = 2 << 20;
};

// The line that says, once, that the log file is full.
inline constexpr std::string_view kLogFullLine =
    "the log is full: later lines of this bridge are dropped until it starts again";

// Makes the log a file: `path`, opened for appending (made, mode 0600, when
// missing; its folder too, mode 0700, when `make_folder`). Only a regular
// file is taken: a FIFO, a folder, a device or a link (never followed, also
// when one is put in the log's place later) is refused without waiting on
// it. The folder must be the user's own and not writable by other users. Several programs may share the file, each line one write.
// Rotation (LogFileLimits) happens under a lock on the log's folder
// (flock), so that of several programs starting at once exactly one moves
// the old log aside and none loses it; every line is written under that
// lock too, so the cap holds for all of them together, and a program whose
// file was moved aside meanwhile goes on in the new one.
//
// Each line in the file is "YYYY-MM-DD HH:MM:SS [pid] " (local time) and the
// line. Errors: "cannot create the log folder <folder>: <reason>", "cannot
// write the log <path>: <reason>" (also "not a regular file", "its folder
// <folder> belongs to another user (user id N)", "its folder <folder> can be
// written by other users"). Call it
// before starting threads.
Status UseLogFile(const std::string& path, bool make_folder, LogFileLimits limits = {});

// Back to standard output, the log file closed (tests).
void StopLogFileForTesting();

}  // namespace common

#endif  // MPV_PRESENCE_COMMON_LOG_H_
