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
# --windows (or ZQ_DEMO_WINDOWS=1): the same demo with the Windows window,
# update_tool.exe, cross-built with mingw-w64 (build-windows/, FLTK built from
# its source: ZQ_FLTK_SOURCE, by default ../shared/vendor/ beside the
# checkout) and run under Wine in a fresh prefix in the scratch folder; the
# simulated device and the demo file stay native (build-demo/). Its settings
# file has CR LF lines and names the file by its Wine path (Z:...).
#
#   scripts/run_demo.sh [--windows]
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
#   ZQ_DEMO_SHOT=PATH    where to save the screenshot (default demo.png in the
#                        scratch folder)
#   ZQ_DEMO_WINDOWS=1    the Windows variant, as --windows
#   ZQ_FLTK_SOURCE=PATH  FLTK 1.3.8's source archive or folder (Windows variant)
#   ZQ_DEMO_WIN_BUILD=D  Windows build folder (default build-windows, shared
#                        with scripts/test_windows_wine.sh: FLTK is built once)
#   JOBS=N               parallel build jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD="$ROOT/build-demo"
JOBS=${JOBS:-2}
IP=${ZQ_DEMO_IP:-127.0.0.1}
SIM_ARGS=${ZQ_DEMO_SIM_ARGS---boot-starts 0}
TIMEOUT=${ZQ_DEMO_TIMEOUT:-180}
WINDOWS=${ZQ_DEMO_WINDOWS:-}
for arg in "$@"; do
  case $arg in
    --windows) WINDOWS=1 ;;
    -h | --help)
      sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
      exit 0
      ;;
    *)
      echo "run_demo: unknown argument '$arg' (only --windows)" >&2
      exit 2
      ;;
  esac
done
WIN_BUILD=${ZQ_DEMO_WIN_BUILD:-$ROOT/build-windows}
# shellcheck source=lib/xvfb.sh
. "$ROOT/scripts/lib/xvfb.sh"
# shellcheck source=lib/device.sh
. "$ROOT/scripts/lib/device.sh"
# shellcheck source=lib/program.sh
. "$ROOT/scripts/lib/program.sh"
# shellcheck source=lib/wine.sh
. "$ROOT/scripts/lib/wine.sh"

say() { echo "run_demo: $*"; }
die() { echo "run_demo: $*" >&2; exit 1; }

# Whatever ends the script ends the program, the device and the private X
# server with it; the scratch folder stays for a look at what was stored.
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  zq_program_stop
  zq_sim_stop
  zq_wine_stop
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
  if [ -n "$WINDOWS" ]; then
    apt-get install -y --no-install-recommends \
      g++-mingw-w64-x86-64 googletest libcli11-dev nlohmann-json3-dev wine64
  fi
fi

if [ -n "$WINDOWS" ]; then
  FLTK_SOURCE=${ZQ_FLTK_SOURCE:-}
  if [ -z "$FLTK_SOURCE" ] && [ -f "$ROOT/../shared/vendor/fltk-1.3.8-source.tar.gz" ]; then
    FLTK_SOURCE=$(cd "$ROOT/../shared/vendor" && pwd)/fltk-1.3.8-source.tar.gz
  fi
  if [ -z "$FLTK_SOURCE" ] || [ ! -e "$FLTK_SOURCE" ]; then
    die "the Windows window needs FLTK's source: set ZQ_FLTK_SOURCE to FLTK's 1.3.8 source archive (https://www.fltk.org/software.php)"
  fi
  command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
    die "no mingw-w64 compiler (package g++-mingw-w64-x86-64)"
  say "building the Windows window in $WIN_BUILD (FLTK from $FLTK_SOURCE; its first build takes minutes)"
  cmake -S "$ROOT" -B "$WIN_BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_GUI=ON "-DZQ_FLTK_SOURCE=$FLTK_SOURCE" >/dev/null
  cmake --build "$WIN_BUILD" -j"$JOBS" --target update_tool >/dev/null
fi

say "building in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_TESTS=OFF >/dev/null
if [ -n "$WINDOWS" ]; then
  cmake --build "$BUILD" -j"$JOBS" --target zq_device_sim make_demo_hex >/dev/null
  PROGRAM="$WIN_BUILD/src/update_tool.exe"
else
  cmake --build "$BUILD" -j"$JOBS" --target update_tool zq_device_sim make_demo_hex >/dev/null
  PROGRAM="$BUILD/src/update_tool"
fi
SIM="$BUILD/tools/zq_device_sim"
DEMO="$BUILD/tools/make_demo_hex"
for f in "$PROGRAM" "$SIM" "$DEMO"; do
  [ -f "$f" ] || die "$f is missing after the build"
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
if [ -n "$WINDOWS" ]; then
  # A prefix of the demo's own, made while the device starts.
  zq_wine_start "$SCRATCH/prefix" || die "$ZQ_WINE_ERROR"
fi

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

if [ -n "$WINDOWS" ]; then
  zq_wine_wait || die "$ZQ_WINE_ERROR"
  # wineboot leaves the prefix's desktop process running for a while, made
  # without a display: a window opened before it ends finds no graphics
  # driver. A fresh server lets the window start the desktop on its display.
  zq_wine_server_restart || die "$ZQ_WINE_ERROR"
  cp "$PROGRAM" "$SCRATCH/update_tool.exe"
  printf 'ZQS update config file\r\nFILE: %s\r\nIP: %s\r\nCONNECT: 2\r\n' "$(zq_wine_path "$HEX")" "$IP" \
    >"$SCRATCH/ZQS_Update.cfg"
  ZQ_PROGRAM_OUT=$SCRATCH/program.txt
  (cd "$SCRATCH" && exec "${ZQ_GUARD[@]}" "$ZQ_WINE_BIN" ./update_tool.exe) >"$ZQ_PROGRAM_OUT" 2>&1 &
  ZQ_PID=$!
else
  cp "$PROGRAM" "$SCRATCH/update_tool"
  printf 'ZQS update config file\nFILE: %s\nIP: %s\nCONNECT: 2\n' "$HEX" "$IP" \
    >"$SCRATCH/ZQS_Update.cfg"
  zq_program_start "$SCRATCH" "$SCRATCH/program.txt"
fi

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
  mapfile -t infos < <(find "$SCRATCH/device" -maxdepth 1 -name 'session-*.txt' | sort)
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

# Wine starts slower than a native program: up to a minute, in rounds of
# the library's wait.
for _ in 1 2 3 4 5 6; do
  rc=0
  zq_program_window || rc=$?
  if [ $rc != 2 ] || [ -z "$WINDOWS" ]; then
    break
  fi
done
[ -n "$ZQ_WID" ] || die "$ZQ_WINDOW_ERROR"
zq_program_focus
say "pressing Update (Alt+U)"
zq_key alt+u
# A key that comes before Wine has handed the window the focus is lost.
if [ -n "$WINDOWS" ]; then
  for _ in $(seq 1 150); do
    [ "$(events connect)" -ge 1 ] && break
    sleep 0.1
  done
  if [ "$(events connect)" -lt 1 ]; then
    say "no connection 15 s after Alt+U: focusing the window and pressing it again"
    zq_program_focus
    zq_key alt+u
  fi
fi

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
SHOT=${ZQ_DEMO_SHOT:-$SCRATCH/demo.png}
if import -window "$ZQ_WID" "$SHOT" 2>/dev/null; then
  say "screenshot of the finished window: $SHOT"
else
  say "no screenshot could be taken"
fi

say "pressing Exit (Alt+X)"
if [ -n "$WINDOWS" ]; then
  zq_wine_exit_key 20 || die "the program did not end on Exit"
else
  zq_key alt+x
  zq_program_wait_exit 10 || die "the program did not end on Exit"
fi
status=$ZQ_STATUS
say "program ended with status $status"

rc=0
report || rc=1
[ "$status" = 0 ] || rc=1
say "files of this demo: $SCRATCH"
exit $rc
