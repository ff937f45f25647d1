#!/bin/bash
# The program at work without a real device: installs what it needs (as root,
# on Debian 12), builds it (Release, build-demo/), writes a demo update file
# of two systems, starts the simulated device on loopback and opens the
# program preset to both, from a copy in a scratch folder with a settings file
# beside it (the user's own settings are never touched).
#
# With a display ($DISPLAY set) you press Update yourself; close the window or
# press Exit when done. Without one, the same runs in a private Xvfb: the
# script presses Update, waits for the run, saves a screenshot and presses
# Exit. Either way it ends by printing what the device stored and whether the
# stored images equal the file's.
#
# Environment:
#   ZQ_SKIP_DEPS=1       skip the package installation
#   ZQ_DEMO_IP=ADDR      loopback address of the simulated device (default
#                        127.0.0.1; the program always uses port 10001)
#   ZQ_DEMO_SIM_ARGS=..  options for the simulated device (default
#                        "--boot-starts 0": in update mode at once; "" makes
#                        it wait for its boot requests like a real one, about
#                        10 s; see build-demo/tools/zq_device_sim --help)
#   ZQ_DEMO_TIMEOUT=S    longest wait for the run without a display (default 180)
#   JOBS=N               parallel build jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD="$ROOT/build-demo"
JOBS=${JOBS:-2}
IP=${ZQ_DEMO_IP:-127.0.0.1}
SIM_ARGS=${ZQ_DEMO_SIM_ARGS---boot-starts 0}
TIMEOUT=${ZQ_DEMO_TIMEOUT:-180}

say() { echo "run_demo: $*"; }
die() { echo "run_demo: $*" >&2; exit 1; }

case "$IP" in
  127.*) ;;
  *) die "ZQ_DEMO_IP must be a loopback address (127.x.y.z), not '$IP'" ;;
esac

# The second pass runs inside the private X server that the first one started;
# everything before it is done once.
if [ -z "${ZQ_DEMO_INSIDE_X:-}" ]; then
  if [ -z "${ZQ_SKIP_DEPS:-}" ]; then
    [ "$(id -u)" = 0 ] ||
      die "installing the packages needs root: run as root, or install them yourself and set ZQ_SKIP_DEPS=1"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends \
      cmake make g++ pkg-config libfltk1.3-dev fluid \
      xvfb xauth xdotool imagemagick
  fi

  say "building in $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j"$JOBS" --target update_tool zq_device_sim make_demo_hex >/dev/null

  if [ -z "${DISPLAY:-}" ]; then
    command -v xvfb-run >/dev/null || die "no display and no xvfb-run (package xvfb)"
    say "no display: running in a private Xvfb and pressing Update myself"
    export ZQ_DEMO_INSIDE_X=1 ZQ_DEMO_AUTO=1
    exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0"
  fi
fi
AUTO=${ZQ_DEMO_AUTO:-}

PROGRAM="$BUILD/src/update_tool"
SIM="$BUILD/tools/zq_device_sim"
DEMO="$BUILD/tools/make_demo_hex"
for f in "$PROGRAM" "$SIM" "$DEMO"; do
  [ -x "$f" ] || die "$f is missing; run without ZQ_DEMO_INSIDE_X set"
done
if [ -n "$AUTO" ]; then
  for tool in xdotool import; do
    command -v "$tool" >/dev/null || die "$tool is missing (packages xdotool, imagemagick)"
  done
  # The server may still be coming up.
  for _ in $(seq 1 50); do
    xdotool getdisplaygeometry >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zq_demo.XXXXXX")
PID=
SIM_PID=
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 30); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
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
  [ -n "$AUTO" ] && stop_own_x
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------------------
# The update file, the device, the program's folder.

HEX="$SCRATCH/demo.hex"
"$DEMO" "$HEX" >"$SCRATCH/demo.txt" || die "make_demo_hex failed"
# "NAME Vn: ... programmed bytes, checksum ..." per system, in file order.
mapfile -t MODELS < <(sed -n 's/^\(.*\) V[0-9]*: [0-9]* programmed bytes.*/\1/p' "$SCRATCH/demo.txt")
say "demo update file $HEX:"
sed -n 's/^/    /; /programmed bytes/p' "$SCRATCH/demo.txt"

mkdir -p "$SCRATCH/device"
# shellcheck disable=SC2086  # the options are meant to be split
"$SIM" --tcp "$IP:10001" --log "$SCRATCH/device/log.txt" --out "$SCRATCH/device" $SIM_ARGS \
  >"$SCRATCH/device/ready.txt" 2>"$SCRATCH/device/err.txt" &
SIM_PID=$!
for _ in $(seq 1 100); do
  grep -q '^READY' "$SCRATCH/device/ready.txt" 2>/dev/null && break
  if ! kill -0 "$SIM_PID" 2>/dev/null; then
    SIM_PID=
    if grep -q 'in use' "$SCRATCH/device/err.txt"; then
      die "$IP:10001 is taken by another program; stop it or choose another ZQ_DEMO_IP"
    fi
    die "the simulated device did not start: $(cat "$SCRATCH/device/err.txt")"
  fi
  sleep 0.1
done
grep -q '^READY' "$SCRATCH/device/ready.txt" || die "the simulated device did not get ready"
say "simulated device listening on $IP:10001${SIM_ARGS:+ ($SIM_ARGS)}, log $SCRATCH/device/log.txt"

cp "$PROGRAM" "$SCRATCH/update_tool"
printf 'ZQS update config file\nFILE: %s\nIP: %s\nCONNECT: 2\n' "$HEX" "$IP" \
  >"$SCRATCH/ZQS_Update.cfg"

(cd "$SCRATCH" && exec ./update_tool) >"$SCRATCH/program.txt" 2>&1 &
PID=$!

# Number of log lines of one event of the device.
events() {
  awk -v e="$1" '$2 == e { n++ } END { print n + 0 }' "$SCRATCH/device/log.txt" 2>/dev/null
}

# Compares a stored flash image with one section of the update file.
#   $1 section (1 = first)  $2 session info file  $3 image
# Addresses in the file count the model's units (16-bit words under word
# addressing, where the file holds each word high byte first and the image
# low byte first); bytes the file does not set must be erased (0xFF).
same_image() {
  local start addressing bytes
  start=$(sed -n 's/^flash_start=//p' "$2")
  addressing=$(sed -n 's/^addressing=//p' "$2")
  bytes=$(sed -n 's/^bytes=//p' "$2")
  od -An -v -tx1 "$3" | awk -v section="$1" -v start="$start" -v word="$([ "$addressing" = word ] && echo 1 || echo 0)" \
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
        if ($k != want) bad++
        pos++
      }
    }
    END {
      if (pos != size) { printf "%d bytes, not the flash range'"'"'s %d", pos, size; exit 1 }
      if (bad) { printf "%d bytes differ", bad; exit 1 }
    }' "$HEX" -
}

# Prints every stored session and how it compares; true when both systems of
# the file were stored with matching checksums and images.
report() {
  local info model verdict section detail good=0 i
  local -a infos
  echo
  say "what the simulated device stored (in $SCRATCH/device):"
  mapfile -t infos < <(ls "$SCRATCH/device"/session-*.txt 2>/dev/null | sort)
  if [ "${#infos[@]}" = 0 ]; then
    echo "    no finished update session"
  fi
  local -A ok=()
  for info in "${infos[@]}"; do
    model=$(sed -n 's/^model=//p' "$info")
    verdict=$(sed -n 's/^verdict=//p' "$info")
    printf '    %s: %s, %s programmed bytes in %s blocks, checksum host %s device %s: %s\n' \
      "$(basename "${info%.txt}")" "$model" "$(sed -n 's/^programmed=//p' "$info")" \
      "$(sed -n 's/^blocks=//p' "$info")" "$(sed -n 's/^host_checksum=//p' "$info")" \
      "$(sed -n 's/^device_checksum=//p' "$info")" \
      "$([ "$verdict" = ok ] && echo "checksums match" || echo "verdict $verdict")"
    section=
    for i in "${!MODELS[@]}"; do
      [ "${MODELS[$i]}" = "$model" ] && section=$((i + 1))
    done
    if [ -z "$section" ]; then
      echo "        not a system of the demo file"
    elif detail=$(same_image "$section" "$info" "${info%.txt}.bin"); then
      echo "        stored image equals the file's image"
      [ "$verdict" = ok ] && ok[$model]=1
    else
      echo "        stored image DIFFERS from the file's image: $detail"
    fi
  done
  for model in "${MODELS[@]}"; do
    [ -n "${ok[$model]:-}" ] && good=$((good + 1))
  done
  if [ "$good" = "${#MODELS[@]}" ]; then
    say "RESULT: all ${#MODELS[@]} systems written and verified"
    return 0
  fi
  say "RESULT: $good of ${#MODELS[@]} systems written and verified"
  return 1
}

# ---------------------------------------------------------------------------
# With a display: the user drives.

if [ -z "$AUTO" ]; then
  say "the program is open (from $SCRATCH): press Update, watch the update field,"
  say "then press Exit or close the window to see what the device stored"
  wait "$PID" || true
  PID=
  rc=0
  report || rc=1
  say "files of this demo: $SCRATCH"
  exit $rc
fi

# ---------------------------------------------------------------------------
# Without a display: the script drives.

WID=
for _ in $(seq 1 100); do
  WID=$(xdotool search --name "^ZQ Update Tool 24.09.2024\$" 2>/dev/null | head -n 1 || true)
  [ -n "$WID" ] && break
  kill -0 "$PID" 2>/dev/null || die "the program ended at once: $(cat "$SCRATCH/program.txt")"
  sleep 0.1
done
[ -n "$WID" ] || die "the program's window did not show"
xdotool windowfocus --sync "$WID" 2>/dev/null || xdotool windowfocus "$WID"
say "pressing Update (Alt+U)"
xdotool key --clearmodifiers alt+u

# The run is over when the device saw the reset and the connection closed,
# or when it stops talking.
finished=
for _ in $(seq 1 $((TIMEOUT * 10))); do
  if [ "$(events connect)" -ge 1 ] && [ "$(events disconnect)" -ge 1 ]; then
    finished=1
    break
  fi
  kill -0 "$PID" 2>/dev/null || die "the program ended during the run: $(cat "$SCRATCH/program.txt")"
  sleep 0.1
done
[ -n "$finished" ] || say "the run did not end within ${TIMEOUT} s"
sleep 0.5   # the final text and the buttons are drawn when the run returns
SHOT="$SCRATCH/demo.png"
if import -window "$WID" "$SHOT" 2>/dev/null; then
  say "screenshot of the finished window: $SHOT"
else
  say "no screenshot could be taken"
fi

say "pressing Exit (Alt+X)"
xdotool key --clearmodifiers alt+x
status=
for _ in $(seq 1 100); do
  if ! kill -0 "$PID" 2>/dev/null; then
    status=0
    wait "$PID" || status=$?
    PID=
    break
  fi
  sleep 0.1
done
[ -n "$status" ] || die "the program did not end on Exit"
say "program ended with status $status"

rc=0
report || rc=1
[ "$status" = 0 ] || rc=1
say "files of this demo: $SCRATCH"
exit $rc
