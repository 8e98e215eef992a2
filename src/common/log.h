#ifndef MPV_PRESENCE_COMMON_LOG_H_
#define MPV_PRESENCE_COMMON_LOG_H_

#include <string_view>

namespace common {

// Writes `line` and a newline to standard output with one write, under a
// process-wide lock, so lines from different threads never interleave. No
// date, level or prefix is added. Safe to call from any thread. A reader of
// standard output that has gone ends the process (SIGPIPE keeps its default).
void Log(std::string_view line);

// A line the user must see even when the program was started by mpv, such
// as a setting that was left out: logged like any line (Log) and, when the
// log is not standard output, also written to standard error, which is then
// mpv's terminal.
void LogToUser(std::string_view line);

// Sends log lines to `fd` instead of standard output (tests). Not thread-safe
// against concurrent Log calls; call it before starting threads.
void SetLogFdForTesting(int fd);

}  // namespace common

#endif  // MPV_PRESENCE_COMMON_LOG_H_
