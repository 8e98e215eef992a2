# Shared by the scripts that run the programs against a real mpv: a
# temporary folder, the processes started into it, and their clean-up on
# exit, on Ctrl-C and on SIGTERM.
# shellcheck shell=bash

_run_pids=()

# make_work_dir NAME [PARENT]: creates a temporary folder PARENT/NAME.XXXXXX
# (PARENT is /tmp when not given), sets `work` to it, and sets the traps: on
# exit every process given to `track` is killed and the folder removed;
# Ctrl-C and SIGTERM exit (130, 143) through the same clean-up. Replaces any
# EXIT, INT and TERM traps.
make_work_dir() {
  work=$(mktemp -d "${2:-/tmp}/$1.XXXXXX")
  trap _run_clean_up EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

_run_clean_up() {
  trap - EXIT INT TERM
  stop_tracked
  [ -z "${work:-}" ] || rm -rf "$work"
}

# track PID...: kill these at clean-up.
track() { _run_pids+=("$@"); }

# untrack PID: forget PID, a process that has been waited for (its number
# may be given to another process).
untrack() {
  local pid kept=()
  for pid in "${_run_pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  _run_pids=("${kept[@]}")
}

# stop_tracked: kills every tracked process now, waits for them, and
# forgets them.
stop_tracked() {
  local pid
  for pid in "${_run_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${_run_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  _run_pids=()
}

# pause SECONDS: sleeps, in a way that Ctrl-C and SIGTERM cut short (a
# trap runs only after the foreground command, so the sleep runs beside
# the shell, which waits for it).
pause() {
  sleep "$1" &
  local pid=$!
  track "$pid"
  wait "$pid"
  untrack "$pid"
}

# wait_until SECONDS CMD...: succeeds as soon as CMD does, fails when it has
# not after SECONDS; CMD is tried every 50 ms.
wait_until() {
  local tries=$(($1 * 20))
  shift
  until "$@"; do
    [ "$tries" -gt 0 ] || return 1
    tries=$((tries - 1))
    sleep 0.05
  done
}

# wait_for_socket PATH SECONDS: succeeds as soon as PATH is a socket, fails
# when it is not one after SECONDS.
wait_for_socket() { wait_until "$2" test -S "$1"; }

# wait_for_line FILE REGEX SECONDS: succeeds as soon as a line of FILE
# matches REGEX (grep -E), fails when none does after SECONDS.
wait_for_line() { wait_until "$3" grep -qsE -e "$2" "$1"; }

# status_field PID FIELD: the value of FIELD (VmRSS, Threads, ...) in
# /proc/PID/status.
status_field() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# start_mpv SOCKET LOG [MPV OPTIONS AND FILES...]: starts mpv with no
# configuration, idle, with no video or audio output and its JSON IPC
# server on SOCKET, its output going to LOG; sets `mpv_pid` and tracks it.
# Fails with one line on standard error, then mpv's output, when the socket
# does not appear within 10 s.
start_mpv() {
  local socket=$1 log=$2
  shift 2
  mpv --no-config --idle=yes --really-quiet --input-ipc-server="$socket" --vo=null --ao=null \
    "$@" </dev/null >"$log" 2>&1 &
  mpv_pid=$!
  track "$mpv_pid"
  if ! wait_for_socket "$socket" 10; then
    echo "mpv did not create its socket $socket within 10 s; its output:" >&2
    cat "$log" >&2
    return 1
  fi
}
