# shellcheck shell=bash source-path=SCRIPTDIR disable=SC2034  # sourced; its variables are for the caller
# The program in an X server, for the window test scripts and the demo:
# started from a copy in a folder of its own (where it finds its settings
# file), its window found by its title, keys pressed, its end awaited, pixels
# of a screenshot read. Needs xdotool (and convert for zq_pixel). Safe under
# set -euo pipefail.
# shellcheck source=proc.sh
. "$(dirname "${BASH_SOURCE[0]}")/proc.sh"

ZQ_TITLE="ZQ Update Tool 24.09.2024"
ZQ_PID=
ZQ_WID=
ZQ_SHOWN=
ZQ_STATUS=
ZQ_PROGRAM_OUT=
ZQ_WINDOW_ERROR=

# zq_program_start DIR OUT: runs DIR/update_tool in DIR, its output to OUT.
zq_program_start() {
  ZQ_PROGRAM_OUT=$2
  (cd "$1" && exec "${ZQ_GUARD[@]}" ./update_tool) >"$2" 2>&1 &
  ZQ_PID=$!
}

# Waits up to 10 s for the program's window and sets ZQ_WID. Returns 1 when
# the program ended first, 2 when no window showed; ZQ_WINDOW_ERROR says so.
zq_program_window() {
  ZQ_WID=
  ZQ_WINDOW_ERROR=
  for _ in $(seq 1 100); do
    ZQ_WID=$(xdotool search --name "^${ZQ_TITLE}\$" 2>/dev/null | head -n 1 || true)
    [ -n "$ZQ_WID" ] && return 0
    if ! kill -0 "$ZQ_PID" 2>/dev/null; then
      ZQ_WINDOW_ERROR="the program ended before its window showed: $(cat "$ZQ_PROGRAM_OUT" 2>/dev/null)"
      return 1
    fi
    sleep 0.1
  done
  ZQ_WINDOW_ERROR="no window named '$ZQ_TITLE'"
  return 2
}

# Gives the window with id $1 the keyboard focus.
zq_focus() {
  xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"
}

# Gives the program's window the keyboard focus.
zq_program_focus() {
  zq_focus "$ZQ_WID"
}

# Waits up to 5 s for a shown window titled exactly $1 (the question, the
# connect dialog), sets ZQ_SHOWN to its id and gives it the keyboard focus.
# False when none showed.
zq_window_focus() {
  ZQ_SHOWN=
  for _ in $(seq 1 50); do
    ZQ_SHOWN=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true)
    if [ -n "$ZQ_SHOWN" ]; then
      zq_focus "$ZQ_SHOWN"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits up to 5 s until no window titled exactly $1 is shown.
zq_window_gone() {
  for _ in $(seq 1 50); do
    [ -z "$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  return 1
}

# Presses a key combination ("alt+u") in the focused window.
zq_key() {
  xdotool key --clearmodifiers "$1"
}

# Waits up to $1 s for the program to end and sets ZQ_STATUS to its exit
# status. False while it still runs.
zq_program_wait_exit() {
  ZQ_STATUS=
  for _ in $(seq 1 $(($1 * 10))); do
    if ! kill -0 "$ZQ_PID" 2>/dev/null; then
      ZQ_STATUS=0
      wait "$ZQ_PID" || ZQ_STATUS=$?
      ZQ_PID=
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Ends the program if it still runs.
zq_program_stop() {
  zq_stop_pid "$ZQ_PID"
  ZQ_PID=
}

# Waits up to 5 s until the X server answers (a server started by someone
# else may still be coming up).
zq_display_wait() {
  for _ in $(seq 1 50); do
    xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Colour "R,G,B" of the screen point ($2, $3) in the screenshot $1.
zq_pixel() {
  convert "$1" -crop "1x1+$2+$3" -depth 8 txt:- |
    sed -n 's/^0,0: (\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p'
}
