#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The built program in a real X server: started from a copy in a scratch
# folder with a settings file beside it, its window is photographed and a few
# pixels checked (window colour, output fields, logo). Bare letters typed into
# the window must press nothing; in the connect dialog (Alt+C) an address
# typed by hand into fields reached by Alt+I, Tab and a click must replace
# what they showed and be read in decimal. Then Alt+X ends the program; the
# exit status must be 0 and the settings file rewritten in the program's
# form, with the typed address.
#   $1  the build directory
set -uo pipefail

# shellcheck source=../scripts/lib/e2e.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/e2e.sh" e2e_window "$@"

zq_e2e_built PROGRAM=update_tool
# The private X server keeps windows of tests running beside this one from
# covering the window in the screenshot.
zq_e2e_begin xdotool import convert

cp "$PROGRAM" "$SCRATCH/update_tool"
# Written the way a Windows build leaves it (CR LF) and with an unknown line,
# so the rewrite on Exit shows.
printf 'ZQS update config file\r\nFILE: \r\nIP: 10.0.0.5\r\nPORT: /dev/ttyUSB7\r\nCONNECT: 1\r\nCOMMENT: x\r\n' \
  >"$SCRATCH/ZQS_Update.cfg"

zq_program_start "$SCRATCH" "$SCRATCH/out.txt"
zq_program_window || fail "$ZQ_WINDOW_ERROR"

eval "$(xdotool getwindowgeometry --shell "$ZQ_WID")"
[ "$WIDTH" = 470 ] && [ "$HEIGHT" = 100 ] || fail "window is ${WIDTH}x${HEIGHT}, not 470x100"
WX=$X
WY=$Y

# Colour of one window-relative pixel as "R,G,B".
pixel() {
  zq_pixel "$SCRATCH/shot.png" $(($1 + WX)) $(($2 + WY))
}

# Window-relative points and the colours expected there.
CHECKS=(
  "72 50 0,36,191 window background (colour 177)"
  "310 14 0,218,191 connection field (colour 182)"
  "310 38 0,218,191 file field (colour 182)"
  "310 62 0,36,191 update field, melted into the window"
  "310 86 0,36,191 systems field, melted into the window"
  "330 2 0,36,191 logo border"
)
ok=
for _ in $(seq 1 20); do
  sleep 0.2
  import -window root "$SCRATCH/shot.png" 2>/dev/null || continue
  ok=1
  for c in "${CHECKS[@]}"; do
    read -r px py want _ <<<"$c"
    [ "$(pixel "$px" "$py")" = "$want" ] || { ok=; break; }
  done
  [ -n "$ok" ] && break
done
if [ -z "$ok" ]; then
  for c in "${CHECKS[@]}"; do
    read -r px py want what <<<"$c"
    got=$(pixel "$px" "$py")
    [ "$got" = "$want" ] || echo "  $what at ($px,$py): got $got, want $want" >&2
  done
  fail "the window does not look as laid out"
fi
# The logo's plate is light.
read -r r g b <<<"$(pixel 394 45 | tr , ' ')"
[ "$r" -gt 200 ] && [ "$g" -gt 200 ] && [ "$b" -gt 200 ] || fail "logo plate is $r,$g,$b"

# Windows shown now (the main window; nothing else is running on this X
# server).
shown_windows() {
  xdotool search --onlyvisible --name '.' 2>/dev/null | wc -l
}

# The underlined letters answer to Alt only: bare, they press nothing (a
# stray x must not end the program, a stray u not start an update, c and f
# not open the dialog or the chooser).
zq_program_focus
before=$(shown_windows)
for k in c f u x C X; do
  zq_key "$k"
done
sleep 0.5
kill -0 "$ZQ_PID" 2>/dev/null || fail "a bare letter ended the program"
[ "$(shown_windows)" = "$before" ] || fail "a bare letter opened a window"

# The address typed by hand: Alt+I and Tab and a click (behind the digits
# shown, where the cursor used to land) each select the field's text, so the
# typing replaces it; "010" is ten.
zq_key alt+c
zq_window_focus Connect || fail "Alt+C did not open the connect dialog"
DLG=$ZQ_SHOWN
type_keys() {
  local k
  for k in "$@"; do
    zq_key "$k"
  done
}
zq_key alt+i
type_keys 1 9 2
zq_key Tab
type_keys 1 6 8
xdotool mousemove --window "$DLG" 148 42 click 1 # field 3, near its right edge
type_keys 0 1 0
zq_key Tab
type_keys 0 2 0
zq_key alt+x
zq_window_gone Connect || fail "Alt+X did not close the connect dialog"

# Alt+X is the Exit button's shortcut.
zq_program_focus
zq_key alt+x
zq_program_wait_exit 10 || fail "Alt+X did not end the program"
[ "$ZQ_STATUS" = 0 ] || fail "exit status $ZQ_STATUS"

printf 'ZQS update config file\nFILE: \nIP: 192.168.10.20\nPORT: /dev/ttyUSB7\nCONNECT: 1\n' >"$SCRATCH/want.cfg"
cmp -s "$SCRATCH/want.cfg" "$SCRATCH/ZQS_Update.cfg" ||
  fail "settings file after Exit:
$(od -c "$SCRATCH/ZQS_Update.cfg")"
echo "e2e_window: ok"
