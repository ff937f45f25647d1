#!/bin/bash
# shellcheck source-path=SCRIPTDIR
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
# shellcheck source=lib/xvfb.sh
. "$ROOT/scripts/lib/xvfb.sh"
# shellcheck source=lib/device.sh
. "$ROOT/scripts/lib/device.sh"
# shellcheck source=lib/program.sh
. "$ROOT/scripts/lib/program.sh"

say() { echo "run_demo: $*"; }
die() { echo "run_demo: $*" >&2; exit 1; }

# Whatever ends the script ends the program, the device and the private X
# server with it; the scratch folder stays for a look at what was stored.
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  zq_program_stop
  zq_sim_stop
  zq_xvfb_stop
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

case "$IP" in
  127.*) ;;
  *) die "ZQ_DEMO_IP must be a loopback address (127.x.y.z), not '$IP'" ;;
esac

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

PROGRAM="$BUILD/src/update_tool"
SIM="$BUILD/tools/zq_device_sim"
DEMO="$BUILD/tools/make_demo_hex"
for f in "$PROGRAM" "$SIM" "$DEMO"; do
  [ -x "$f" ] || die "$f is missing after the build"
done

AUTO=
if [ -z "${DISPLAY:-}" ]; then
  command -v Xvfb >/dev/null || die "no display and no Xvfb (package xvfb)"
  missing=$(zq_missing_tool xdotool import) || die "$missing is missing (packages xdotool, imagemagick)"
  say "no display: running in a private Xvfb and pressing Update myself"
  zq_xvfb_start || die "$ZQ_XVFB_ERROR"
  zq_display_wait || die "the private X server $DISPLAY does not answer"
  AUTO=1
fi

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zq_demo.XXXXXX")

# ---------------------------------------------------------------------------
# The update file, the device, the program's folder.

HEX="$SCRATCH/demo.hex"
"$DEMO" "$HEX" >"$SCRATCH/demo.txt" || die "make_demo_hex failed"
# "NAME Vn: ... programmed bytes, checksum ..." per system, in file order.
mapfile -t MODELS < <(sed -n 's/^\(.*\) V[0-9]*: [0-9]* programmed bytes.*/\1/p' "$SCRATCH/demo.txt")
say "demo update file $HEX:"
sed -n 's/^/    /; /programmed bytes/p' "$SCRATCH/demo.txt"

rc=0
# shellcheck disable=SC2086  # the options are meant to be split
zq_sim_start "$SIM" "$IP" "$SCRATCH/device" "$SCRATCH/device" $SIM_ARGS || rc=$?
case $rc in
  0) ;;
  2) die "$IP:10001 is taken by another program; stop it or choose another ZQ_DEMO_IP" ;;
  3) die "the simulated device did not get ready" ;;
  *) die "the simulated device did not start: $ZQ_SIM_ERROR" ;;
esac
say "simulated device listening on $IP:10001${SIM_ARGS:+ ($SIM_ARGS)}, log $SCRATCH/device/log.txt"

cp "$PROGRAM" "$SCRATCH/update_tool"
printf 'ZQS update config file\nFILE: %s\nIP: %s\nCONNECT: 2\n' "$HEX" "$IP" \
  >"$SCRATCH/ZQS_Update.cfg"

zq_program_start "$SCRATCH" "$SCRATCH/program.txt"

# Number of log lines of one event of the device.
events() {
  zq_sim_events "$SCRATCH/device/log.txt" "$1"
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
    elif detail=$(zq_same_image "$HEX" "$section" "$info" "${info%.txt}.bin"); then
      echo "        stored image equals the file's image"
      [ "$verdict" = ok ] && ok[$model]=1
    else
      echo "        stored image DIFFERS from the file's image:"
      printf '%s\n' "$detail" | sed 's/^/          /'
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
  wait "$ZQ_PID" || true
  ZQ_PID=
  rc=0
  report || rc=1
  say "files of this demo: $SCRATCH"
  exit $rc
fi

# ---------------------------------------------------------------------------
# Without a display: the script drives.

zq_program_window || die "$ZQ_WINDOW_ERROR"
zq_program_focus
say "pressing Update (Alt+U)"
zq_key alt+u

# The run is over when the device saw the reset and the connection closed,
# or when it stops talking.
finished=
for _ in $(seq 1 $((TIMEOUT * 10))); do
  if [ "$(events connect)" -ge 1 ] && [ "$(events disconnect)" -ge 1 ]; then
    finished=1
    break
  fi
  kill -0 "$ZQ_PID" 2>/dev/null || die "the program ended during the run: $(cat "$SCRATCH/program.txt")"
  sleep 0.1
done
[ -n "$finished" ] || say "the run did not end within ${TIMEOUT} s"
sleep 0.5   # the final text and the buttons are drawn when the run returns
SHOT="$SCRATCH/demo.png"
if import -window "$ZQ_WID" "$SHOT" 2>/dev/null; then
  say "screenshot of the finished window: $SHOT"
else
  say "no screenshot could be taken"
fi

say "pressing Exit (Alt+X)"
zq_key alt+x
zq_program_wait_exit 10 || die "the program did not end on Exit"
status=$ZQ_STATUS
say "program ended with status $status"

rc=0
report || rc=1
[ "$status" = 0 ] || rc=1
say "files of this demo: $SCRATCH"
exit $rc
