#!/bin/bash
# The built program in a real X server: started from a copy in a scratch
# folder with a settings file beside it, its window is photographed and a few
# pixels checked (window colour, output fields, logo), then Alt+X ends it; the
# exit status must be 0 and the settings file rewritten in the program's form.
#   $1  the build directory
set -uo pipefail

BUILD=${1:?usage: e2e_window.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd)

# A private X server, so that windows of tests running beside this one cannot
# cover the window in the screenshot.
if [ -z "${ZQ_E2E_INSIDE_X:-}" ] && command -v xvfb-run >/dev/null; then
  export ZQ_E2E_INSIDE_X=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$BUILD"
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "e2e_window: no X display and no xvfb-run" >&2
  exit 1
fi
for tool in xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "e2e_window: $tool missing" >&2; exit 1; }
done

PROGRAM=$(find "$BUILD" -maxdepth 3 -type f -name update_tool -perm -u+x | head -n 1)
[ -n "$PROGRAM" ] || { echo "e2e_window: update_tool not found under $BUILD" >&2; exit 1; }

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zq_e2e_window.XXXXXX")
PID=
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then
    kill "$PID" 2>/dev/null
    sleep 0.2
    kill -9 "$PID" 2>/dev/null
    wait "$PID" 2>/dev/null
  fi
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

fail() {
  echo "e2e_window: FAIL: $*" >&2
  exit 1
}

cp "$PROGRAM" "$SCRATCH/update_tool"
# Written the way a Windows build leaves it (CR LF) and with an unknown line,
# so the rewrite on Exit shows.
printf 'ZQS update config file\r\nFILE: \r\nIP: 10.0.0.5\r\nPORT: /dev/ttyUSB7\r\nCONNECT: 1\r\nCOMMENT: x\r\n' \
  >"$SCRATCH/ZQS_Update.cfg"

(cd "$SCRATCH" && exec ./update_tool) >"$SCRATCH/out.txt" 2>&1 &
PID=$!

TITLE="ZQ Update Tool 24.09.2024"
WID=
for _ in $(seq 1 100); do
  WID=$(xdotool search --name "^${TITLE}\$" 2>/dev/null | head -n 1)
  [ -n "$WID" ] && break
  kill -0 "$PID" 2>/dev/null || fail "the program ended before its window showed: $(cat "$SCRATCH/out.txt")"
  sleep 0.1
done
[ -n "$WID" ] || fail "no window named '$TITLE'"

eval "$(xdotool getwindowgeometry --shell "$WID")"
[ "$WIDTH" = 470 ] && [ "$HEIGHT" = 100 ] || fail "window is ${WIDTH}x${HEIGHT}, not 470x100"
WX=$X
WY=$Y

# Colour of one screen pixel as "R,G,B".
pixel() {
  convert "$SCRATCH/shot.png" -crop "1x1+$(($1 + WX))+$(($2 + WY))" -depth 8 txt:- |
    sed -n 's/^0,0: (\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p'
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

# Alt+X is the Exit button's shortcut.
xdotool windowfocus --sync "$WID" 2>/dev/null || xdotool windowfocus "$WID"
xdotool key --clearmodifiers alt+x

status=
for _ in $(seq 1 100); do
  if ! kill -0 "$PID" 2>/dev/null; then
    wait "$PID"
    status=$?
    PID=
    break
  fi
  sleep 0.1
done
[ -n "$status" ] || fail "Alt+X did not end the program"
[ "$status" = 0 ] || fail "exit status $status"

printf 'ZQS update config file\nFILE: \nIP: 10.0.0.5\nPORT: /dev/ttyUSB7\nCONNECT: 1\n' >"$SCRATCH/want.cfg"
cmp -s "$SCRATCH/want.cfg" "$SCRATCH/ZQS_Update.cfg" ||
  fail "settings file after Exit:
$(od -c "$SCRATCH/ZQS_Update.cfg")"
echo "e2e_window: ok"
