# shellcheck shell=bash source-path=SCRIPTDIR disable=SC2034  # sourced; its variables are for the caller
# A private X server for one script: windows of other programs can neither
# take its keyboard focus nor cover what it photographs. Started directly (not
# through a wrapper that may leave it behind), on the first free display from
# :90 on, and ended exactly: only the process started here is stopped.
#
#   . scripts/lib/xvfb.sh
#   trap 'zq_xvfb_stop' EXIT          # part of the script's own clean-up
#   zq_xvfb_start || { echo "$ZQ_XVFB_ERROR" >&2; exit 1; }
#   # DISPLAY (and XAUTHORITY where xauth exists) now name the server
#
# zq_private_display does the same, falling back to an existing DISPLAY
# where Xvfb is not installed. Safe under set -euo pipefail.
# shellcheck source=proc.sh
. "$(dirname "${BASH_SOURCE[0]}")/proc.sh"

ZQ_XVFB_PID=
ZQ_XVFB_DISPLAY=
ZQ_XVFB_DIR=
ZQ_XVFB_ERROR=

# Starts the server with one screen of $1 (default 1024x768x24), waits until
# it listens and exports DISPLAY. Returns 1 with ZQ_XVFB_ERROR set when no
# server could be started.
zq_xvfb_start() {
  local screen=${1:-1024x768x24} n pid ready cookie
  local -a auth=()
  ZQ_XVFB_ERROR=
  if ! command -v Xvfb >/dev/null; then
    ZQ_XVFB_ERROR="Xvfb is not installed (package xvfb)"
    return 1
  fi
  if [ -n "$ZQ_XVFB_PID" ]; then
    ZQ_XVFB_ERROR="a private X server runs already ($ZQ_XVFB_DISPLAY)"
    return 1
  fi
  if ! ZQ_XVFB_DIR=$(mktemp -d "${TMPDIR:-/tmp}/zq_xvfb.XXXXXX"); then
    ZQ_XVFB_DIR=
    ZQ_XVFB_ERROR="cannot make a folder for the X server"
    return 1
  fi
  # Only clients that know the cookie may connect, as with any local server.
  if command -v xauth >/dev/null; then
    cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    auth=(-auth "$ZQ_XVFB_DIR/Xauthority")
  fi
  for n in $(seq 90 189); do
    # A lock or a socket, live or left over, means the display is not ours.
    if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then
      continue
    fi
    if [ ${#auth[@]} -gt 0 ]; then
      xauth -q -f "$ZQ_XVFB_DIR/Xauthority" add ":$n" . "$cookie" 2>/dev/null || true
    fi
    # -noreset: the server stays as it is when its last client leaves, so the
    # program never meets it in the middle of a reset after the probe of the
    # display.
    "${ZQ_GUARD[@]}" Xvfb ":$n" -screen 0 "$screen" -nolisten tcp -noreset "${auth[@]}" \
      >"$ZQ_XVFB_DIR/log.txt" 2>&1 &
    pid=$!
    ready=
    # Ready when its socket is there and the lock is its own; a server that
    # ends at once lost the display to another one starting beside it.
    for _ in $(seq 1 100); do
      if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" 2>/dev/null || true
        pid=
        break
      fi
      if [ -S "/tmp/.X11-unix/X$n" ] &&
        [ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X$n-lock")" = "$pid" ]; then
        ready=1
        break
      fi
      sleep 0.1
    done
    if [ -n "$ready" ]; then
      ZQ_XVFB_PID=$pid
      ZQ_XVFB_DISPLAY=:$n
      export DISPLAY=":$n"
      if [ ${#auth[@]} -gt 0 ]; then
        export XAUTHORITY="$ZQ_XVFB_DIR/Xauthority"
      fi
      return 0
    fi
    if [ -n "$pid" ]; then
      ZQ_XVFB_PID=$pid
      ZQ_XVFB_DISPLAY=:$n
      ZQ_XVFB_ERROR="Xvfb on :$n did not get ready: $(tail -n 5 "$ZQ_XVFB_DIR/log.txt" 2>/dev/null)"
      zq_xvfb_stop
      return 1
    fi
  done
  ZQ_XVFB_ERROR="no free display from :90 to :189: $(tail -n 5 "$ZQ_XVFB_DIR/log.txt" 2>/dev/null)"
  rm -rf "$ZQ_XVFB_DIR"
  ZQ_XVFB_DIR=
  return 1
}

# Stops the server started by zq_xvfb_start, if any, and removes its files;
# the lock and socket too if it had no chance to remove them itself.
zq_xvfb_stop() {
  local pid=$ZQ_XVFB_PID n=${ZQ_XVFB_DISPLAY#:}
  if [ -n "$pid" ]; then
    zq_stop_pid "$pid"
    if [ -n "$n" ] && [ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X$n-lock")" = "$pid" ]; then
      rm -f "/tmp/.X$n-lock" "/tmp/.X11-unix/X$n"
    fi
  fi
  if [ -n "$ZQ_XVFB_DIR" ]; then
    rm -rf "$ZQ_XVFB_DIR"
  fi
  ZQ_XVFB_PID=
  ZQ_XVFB_DISPLAY=
  ZQ_XVFB_DIR=
  return 0
}

# A private server where Xvfb is installed, else the display DISPLAY names.
# Returns 1 with ZQ_XVFB_ERROR set when there is neither, or when the
# private server did not start.
zq_private_display() {
  if command -v Xvfb >/dev/null; then
    zq_xvfb_start "$@"
    return
  fi
  if [ -n "${DISPLAY:-}" ]; then
    return 0
  fi
  ZQ_XVFB_ERROR="no X display and no Xvfb (package xvfb)"
  return 1
}
