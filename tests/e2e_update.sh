#!/bin/bash
# The built program in a real X server updating the simulated device over LAN:
# a copy in a scratch folder starts with a settings file that names a demo
# update file of two systems and the device at 127.0.0.1; Alt+U runs the
# update, the device's stored flash images must equal the file's images, the
# update field must have come out of hiding, and Alt+X must end the program
# with status 0 and rewrite the settings. Then once more with a slow device,
# pressing Alt+X in the middle of the run: the program must still end at once
# with status 0 (a sanitizer build reports any harm done on the way out).
#   $1  the build directory
set -uo pipefail

BUILD=${1:?usage: e2e_update.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd)

# A private X server, so that windows of tests running beside this one can
# neither take the keyboard focus nor cover the window.
if [ -z "${ZQ_E2E_UPDATE_INSIDE_X:-}" ] && command -v xvfb-run >/dev/null; then
  export ZQ_E2E_UPDATE_INSIDE_X=1
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$BUILD"
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "e2e_update: no X display and no xvfb-run" >&2
  exit 1
fi
for tool in xdotool import convert od awk; do
  command -v "$tool" >/dev/null || { echo "e2e_update: $tool missing" >&2; exit 1; }
done
# The server may still be coming up when the script starts.
for _ in $(seq 1 50); do
  xdotool getdisplaygeometry >/dev/null 2>&1 && break
  sleep 0.1
done

find_built() {
  find "$BUILD" -maxdepth 3 -type f -name "$1" -perm -u+x | head -n 1
}
PROGRAM=$(find_built update_tool)
SIM=$(find_built zq_device_sim)
DEMO=$(find_built make_demo_hex)
for v in PROGRAM SIM DEMO; do
  [ -n "${!v}" ] || { echo "e2e_update: $v not found under $BUILD" >&2; exit 1; }
done

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zq_e2e_update.XXXXXX")
PID=
SIM_PID=

stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 30); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null
  return 0
}
# The X server that xvfb-run started for this script (its other child): ended
# here too, since xvfb-run leaves it running when its own clean-up fails.
stop_own_x() {
  local n pid
  n=${DISPLAY#:}
  n=${n%%.*}
  pid=$(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null) || return 0
  [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ] &&
    [ "$(awk '{ print $4 }' "/proc/$pid/stat" 2>/dev/null)" = "$PPID" ] && kill "$pid" 2>/dev/null
  return 0
}
cleanup() {
  stop_pid "$PID"
  stop_pid "$SIM_PID"
  rm -rf "$SCRATCH"
  [ -n "${ZQ_E2E_UPDATE_INSIDE_X:-}" ] && stop_own_x
  return 0
}
trap cleanup EXIT

fail() {
  echo "e2e_update: FAIL: $*" >&2
  for f in "$SCRATCH"/out*.txt "$SCRATCH"/sim*/log.txt; do
    [ -f "$f" ] && { echo "--- $f (last lines)" >&2; tail -n 15 "$f" >&2; }
  done
  exit 1
}

# Starts the simulated device on 127.0.0.1:10001 with a folder of its own
# ($1) and further options; fails clearly when the port is taken.
start_sim() {
  local dir=$1; shift
  mkdir -p "$dir/out"
  "$SIM" --tcp 127.0.0.1:10001 --log "$dir/log.txt" --out "$dir/out" "$@" \
    >"$dir/ready.txt" 2>"$dir/err.txt" &
  SIM_PID=$!
  for _ in $(seq 1 100); do
    grep -q '^READY' "$dir/ready.txt" 2>/dev/null && return 0
    if ! kill -0 "$SIM_PID" 2>/dev/null; then
      wait "$SIM_PID" 2>/dev/null
      SIM_PID=
      if grep -q 'in use' "$dir/err.txt"; then
        fail "127.0.0.1:10001 is taken by another program; this test needs that port free"
      fi
      fail "the simulated device did not start: $(cat "$dir/err.txt")"
    fi
    sleep 0.1
  done
  fail "the simulated device did not report READY"
}

# Number of log lines of one event.
events() {
  awk -v e="$2" '$2 == e { n++ } END { print n + 0 }' "$1/log.txt" 2>/dev/null
}

# Waits until the log ($1) holds at least $3 lines of event $2, up to $4 s.
wait_events() {
  local n
  for _ in $(seq 1 $(($4 * 10))); do
    n=$(events "$1" "$2")
    [ "$n" -ge "$3" ] && return 0
    kill -0 "$PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

start_program() {
  (cd "$SCRATCH" && exec ./update_tool) >"$SCRATCH/$1" 2>&1 &
  PID=$!
  WID=
  for _ in $(seq 1 100); do
    WID=$(xdotool search --name "^ZQ Update Tool 24.09.2024\$" 2>/dev/null | head -n 1)
    [ -n "$WID" ] && break
    kill -0 "$PID" 2>/dev/null || fail "the program ended before its window showed"
    sleep 0.1
  done
  [ -n "$WID" ] || fail "no program window"
  xdotool windowfocus --sync "$WID" 2>/dev/null || xdotool windowfocus "$WID"
}

key() {
  xdotool key --clearmodifiers "$1"
}

# Waits up to $1 s for the program to end and sets STATUS to its exit status.
wait_exit() {
  STATUS=
  for _ in $(seq 1 $(($1 * 10))); do
    if ! kill -0 "$PID" 2>/dev/null; then
      wait "$PID"
      STATUS=$?
      PID=
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Compares a stored flash image with one section of an Intel HEX update file.
#   $1 update file  $2 section (1 = first)  $3 session info file  $4 image
# Addresses in the file count the model's units (16-bit words under word
# addressing, where the file holds each word high byte first and the image
# low byte first); bytes the file does not set must be erased (0xFF).
same_image() {
  local start addressing bytes
  start=$(sed -n 's/^flash_start=//p' "$3")
  addressing=$(sed -n 's/^addressing=//p' "$3")
  bytes=$(sed -n 's/^bytes=//p' "$3")
  od -An -v -tx1 "$4" | awk -v section="$2" -v start="$start" -v word="$([ "$addressing" = word ] && echo 1 || echo 0)" \
    -v size="$bytes" '
    function hex(s,   i, v, d) {
      sub(/^0[xX]/, "", s); s = tolower(s); v = 0
      for (i = 1; i <= length(s); i++) {
        d = index("0123456789abcdef", substr(s, i, 1))
        if (d == 0) return -1
        v = v * 16 + d - 1
      }
      return v
    }
    BEGIN { start = hex(start); section += 0; word += 0; size += 0; sec = 1; upper = 0; pos = 0; bad = 0 }
    FNR == NR {
      sub(/\r$/, "")
      if (substr($0, 1, 1) != ":") next
      n = hex(substr($0, 2, 2)); a = hex(substr($0, 4, 4)); t = hex(substr($0, 8, 2))
      if (t == 1) { sec++; upper = 0; next }
      if (sec != section) next
      if (t == 4) { upper = hex(substr($0, 10, 4)) * 65536; next }
      if (t == 2) { upper = hex(substr($0, 10, 4)) * 16; next }
      if (t != 0) next
      for (i = 0; i < n; i++) {
        if (word) idx = (upper + a + int(i / 2) - start) * 2 + 1 - i % 2
        else idx = upper + a + i - start
        if (idx >= 0 && idx < size) img[idx] = tolower(substr($0, 10 + 2 * i, 2))
      }
      next
    }
    {
      for (k = 1; k <= NF; k++) {
        want = (pos in img) ? img[pos] : "ff"
        if ($k != want && ++bad <= 3) printf "  byte %d: device %s, file %s\n", pos, $k, want
        pos++
      }
    }
    END {
      if (pos != size) { printf "  image has %d bytes, flash range %d\n", pos, size; exit 1 }
      if (bad) { printf "  %d bytes differ\n", bad; exit 1 }
    }' "$1" -
}

# ---------------------------------------------------------------------------
# 1. A whole update through the keyboard.

HEX="$SCRATCH/demo.hex"
"$DEMO" "$HEX" >"$SCRATCH/demo.txt" 2>&1 || fail "make_demo_hex: $(cat "$SCRATCH/demo.txt")"
mapfile -t MODELS < <(sed -n 's/^\(.*\) V[0-9]*: [0-9]* programmed bytes.*/\1/p' "$SCRATCH/demo.txt")
[ "${#MODELS[@]}" = 2 ] || fail "the demo file does not hold two systems: $(cat "$SCRATCH/demo.txt")"

cp "$PROGRAM" "$SCRATCH/update_tool"
# Another order and line end than the program writes, so the rewrite shows.
printf 'CONNECT: 2\r\nIP: 127.0.0.1\r\nFILE: %s\r\n' "$HEX" >"$SCRATCH/ZQS_Update.cfg"

# The device as it comes: it must be talked into its update mode first.
start_sim "$SCRATCH/sim1"
start_program out1.txt
[ "$(events "$SCRATCH/sim1" connect)" = 0 ] || fail "the program connected before Update was pressed"
key alt+u

wait_events "$SCRATCH/sim1" session-end 2 90 || fail "the device did not store two sessions"
wait_events "$SCRATCH/sim1" disconnect 1 30 || fail "the program did not close the connection after the run"
[ "$(events "$SCRATCH/sim1" connect)" = 1 ] || fail "more than one connection for one run"
[ "$(events "$SCRATCH/sim1" reset)" -ge 1 ] || fail "the device was not reset at the end"

mapfile -t INFOS < <(ls "$SCRATCH/sim1/out"/session-*.txt 2>/dev/null | sort)
[ "${#INFOS[@]}" = 2 ] || fail "stored sessions: ${#INFOS[@]}, want 2"
for i in 0 1; do
  info=${INFOS[$i]}
  model=$(sed -n 's/^model=//p' "$info")
  [ "$model" = "${MODELS[$i]}" ] || fail "session $((i + 1)) is $model, want ${MODELS[$i]}"
  grep -qx 'verdict=ok' "$info" || fail "$model: device checksum verdict $(sed -n 's/^verdict=//p' "$info")"
  same_image "$HEX" $((i + 1)) "$info" "${info%.txt}.bin" || fail "$model: the device's flash differs from the file"
done

# The comparison must see a single wrong byte.
info=${INFOS[0]}
cp "${info%.txt}.bin" "$SCRATCH/damaged.bin"
cur=$(od -An -tx1 -j 100 -N 1 "$SCRATCH/damaged.bin" | tr -d ' ')
printf "\\$(printf %03o $((0x$cur ^ 0x5a)))" |
  dd of="$SCRATCH/damaged.bin" bs=1 seek=100 conv=notrunc status=none
if same_image "$HEX" 1 "$info" "$SCRATCH/damaged.bin" >/dev/null; then
  fail "the image comparison misses a damaged byte"
fi

# The update field now stands out in the colour of the fields above it.
eval "$(xdotool getwindowgeometry --shell "$WID")"
shown=
for _ in $(seq 1 20); do
  import -window root "$SCRATCH/shot.png" 2>/dev/null || { sleep 0.2; continue; }
  px=$(convert "$SCRATCH/shot.png" -crop "1x1+$((X + 310))+$((Y + 62))" -depth 8 txt:- |
    sed -n 's/^0,0: (\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1,\2,\3/p')
  [ "$px" = "0,218,191" ] && { shown=1; break; }
  sleep 0.2
done
[ -n "$shown" ] || fail "the update field is not shown after the run (pixel $px)"

key alt+x
wait_exit 10 || fail "Alt+X did not end the program"
[ "$STATUS" = 0 ] || fail "exit status $STATUS"
printf 'ZQS update config file\nFILE: %s\nIP: 127.0.0.1\nPORT: 127.0.0.1\nCONNECT: 2\n' "$HEX" >"$SCRATCH/want.cfg"
cmp -s "$SCRATCH/want.cfg" "$SCRATCH/ZQS_Update.cfg" ||
  fail "settings file after Exit:
$(cat "$SCRATCH/ZQS_Update.cfg")"
stop_pid "$SIM_PID"
SIM_PID=

# ---------------------------------------------------------------------------
# 2. Exit in the middle of a run: slow acknowledgements keep the run busy
# sending blocks while the key arrives.

start_sim "$SCRATCH/sim2" --boot-starts 0 --ack-delay 100
start_program out2.txt
key alt+u
wait_events "$SCRATCH/sim2" block 3 30 || fail "the second run did not start sending"
key alt+x
wait_exit 10 || fail "Alt+X during a run did not end the program"
[ "$STATUS" = 0 ] || fail "exit status $STATUS after Alt+X during a run"
[ "$(events "$SCRATCH/sim2" session-end)" = 0 ] || fail "the run went on to its end instead of stopping"
cmp -s "$SCRATCH/want.cfg" "$SCRATCH/ZQS_Update.cfg" ||
  fail "settings file after Exit during a run:
$(cat "$SCRATCH/ZQS_Update.cfg")"

echo "e2e_update: ok"
