#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The Windows window under Wine, driven as a user drives it: a copy of
# update_tool.exe in a folder of its own starts with a settings file (CR LF
# lines, as Windows writes them) naming a demo update file of two systems and
# the simulated device, Alt+U runs the update, the device's stored flash
# images must equal the file's, and Alt+X must end the program with status 0,
# rewrite the settings beside it and leave the run record there: once over
# LAN (the device on a loopback address of its own, port 10001, talked into
# its update mode first) and once over a COM port of the Wine prefix mapped
# to the device's pseudo-terminal.
#
#   tests/win_e2e_window.sh WIN_BUILD HOST_BUILD WORK
#
# Run by scripts/test_windows_wine.sh, which provides the Wine prefix with
# its running server (WINEPREFIX), the X server (DISPLAY), and the native
# builds: HOST_BUILD holds zq_device_sim and make_demo_hex. WORK is a new
# scratch folder, left for the caller to remove.
set -uo pipefail
WIN_BUILD=$(cd "${1:?usage: win_e2e_window.sh WIN_BUILD HOST_BUILD WORK}" && pwd) || exit 1
HOST_BUILD=$(cd "${2:?usage: win_e2e_window.sh WIN_BUILD HOST_BUILD WORK}" && pwd) || exit 1
WORK=${3:?usage: win_e2e_window.sh WIN_BUILD HOST_BUILD WORK}
LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib" && pwd)
# shellcheck source=../scripts/lib/device.sh
. "$LIB/device.sh"
# shellcheck source=../scripts/lib/program.sh
. "$LIB/program.sh"
# shellcheck source=../scripts/lib/wine.sh
. "$LIB/wine.sh"

COM_PID=
cleanup() {
  zq_program_stop
  zq_sim_stop
  zq_stop_pid "$COM_PID"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  local f
  echo "win_e2e_window: FAIL: $*" >&2
  for f in "$WORK"/*/out.txt "$WORK"/*/sim/log.txt "$WORK"/*/sim/err.txt; do
    [ -f "$f" ] && { echo "--- $f (last lines)" >&2; tail -n 15 "$f" >&2; }
  done
  exit 1
}
say() { echo "win_e2e_window: $*"; }

[ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX/dosdevices" ] || fail "no Wine prefix (WINEPREFIX)"
[ -n "${DISPLAY:-}" ] || fail "no X server (DISPLAY)"
missing=$(zq_missing_tool xdotool od awk) || fail "$missing missing"
EXE=$WIN_BUILD/src/update_tool.exe
SIM=$HOST_BUILD/tools/zq_device_sim
DEMO=$HOST_BUILD/tools/make_demo_hex
for f in "$EXE" "$SIM" "$DEMO"; do
  [ -f "$f" ] || fail "$f was not built"
done
mkdir -p "$WORK"

HEX=$WORK/demo.hex
"$DEMO" "$HEX" >"$WORK/demo.txt" 2>&1 || fail "make_demo_hex: $(cat "$WORK/demo.txt")"
mapfile -t MODELS < <(sed -n 's/^\(.*\) V[0-9]*: [0-9]* programmed bytes.*/\1/p' "$WORK/demo.txt")
[ "${#MODELS[@]}" = 2 ] || fail "the demo file does not hold two systems"
WHEX=$(zq_wine_path "$HEX")

# The program's copy in the folder $1 with the settings text $2.
setup_folder() {
  mkdir -p "$1"
  cp "$EXE" "$1/update_tool.exe"
  printf '%b' "$2" >"$1/ZQS_Update.cfg"
}

# Starts the copy in the folder $1 under Wine, as a double click would (its
# folder the current one), and waits for its window.
start_window() {
  (cd "$1" && exec "${ZQ_GUARD[@]}" "$ZQ_WINE_BIN" ./update_tool.exe) >"$1/out.txt" 2>&1 &
  ZQ_PID=$!
  ZQ_PROGRAM_OUT=$1/out.txt
  # Wine starts slower than a native program: up to a minute, in rounds of
  # the library's wait.
  for _ in 1 2 3 4 5 6; do
    zq_program_window && break
    [ $? = 1 ] && fail "$ZQ_WINDOW_ERROR"
  done
  [ -n "$ZQ_WID" ] || fail "$ZQ_WINDOW_ERROR"
  zq_program_focus
}

# Presses Update, waits for two stored sessions and the closed connection,
# compares the stored images with the file and leaves with Exit. $1 is the
# folder of the device ($1/log.txt, $1/out), $2 names the case.
update_and_exit() {
  local dev=$1 who=$2 i info
  zq_key alt+u
  for _ in $(seq 1 1200); do
    [ "$(zq_sim_events "$dev/log.txt" session-end)" -ge 2 ] &&
      [ "$(zq_sim_events "$dev/log.txt" disconnect)" -ge 1 ] && break
    kill -0 "$ZQ_PID" 2>/dev/null || fail "$who: the program ended during the run"
    sleep 0.1
  done
  [ "$(zq_sim_events "$dev/log.txt" session-end)" -ge 2 ] || fail "$who: the device did not store two sessions"
  [ "$(zq_sim_events "$dev/log.txt" reset)" -ge 1 ] || fail "$who: the device was not reset at the end"
  mapfile -t INFOS < <(find "$dev/out" -maxdepth 1 -name 'session-*.txt' | sort)
  [ "${#INFOS[@]}" = 2 ] || fail "$who: stored sessions: ${#INFOS[@]}, want 2"
  for i in 0 1; do
    info=${INFOS[$i]}
    [ "$(sed -n 's/^model=//p' "$info")" = "${MODELS[$i]}" ] || fail "$who: session $((i + 1)) is not ${MODELS[$i]}"
    grep -qx 'verdict=ok' "$info" || fail "$who: session $((i + 1)): checksum verdict not ok"
    zq_same_image "$HEX" $((i + 1)) "$info" "${info%.txt}.bin" ||
      fail "$who: session $((i + 1)): the device's flash differs from the file"
  done
  zq_program_focus
  zq_key alt+x
  zq_program_wait_exit 20 || { import -window root "$WORK/failed.png" 2>/dev/null; xdotool search --name . getwindowname %@ >"$WORK/windows.txt" 2>&1; fail "$who: Alt+X did not end the program"; }
  [ "$ZQ_STATUS" = 0 ] || fail "$who: exit status $ZQ_STATUS"
}

# The settings file $1 holds exactly the text $2 (with CR LF line ends) and
# the run record beside it one successful line per system of the file.
check_files() {
  local cfg=$1 want=$2 who=$3 log line i
  printf '%b' "$want" >"$cfg.want"
  cmp -s "$cfg.want" "$cfg" || fail "$who: settings file after Exit:
$(cat -A "$cfg" 2>&1)"
  log=$(dirname "$cfg")/ZQS_Update.log
  [ "$(wc -l <"$log" 2>/dev/null)" = 2 ] || fail "$who: run record:
$(cat "$log" 2>&1)"
  for i in 0 1; do
    line=$(sed -n "$((i + 1))p" "$log")
    case $line in
      *"\"system\":\"${MODELS[$i]}\""*'"result":"successful","code":0,'*) ;;
      *) fail "$who: run record line $((i + 1)): $line" ;;
    esac
  done
}

NET=127.86.$((1 + $$ % 250))

# --- 1. LAN ------------------------------------------------------------------------------
ADDRESS=$NET.$((1 + RANDOM % 250))
APP=$WORK/lan
setup_folder "$APP" "ZQS update config file\r\nFILE: $WHEX\r\nIP: $ADDRESS\r\nCONNECT: 2\r\n"
rc=0
zq_sim_start "$SIM" "$ADDRESS" "$APP/sim" "$APP/sim/out" || rc=$?
[ $rc = 0 ] || fail "the simulated device did not start on $ADDRESS ($rc): $ZQ_SIM_ERROR"
say "LAN: the window writes the device at $ADDRESS"
start_window "$APP"
update_and_exit "$APP/sim" LAN
check_files "$APP/ZQS_Update.cfg" \
  "ZQS update config file\r\nFILE: $WHEX\r\nIP: $ADDRESS\r\nPORT: $ADDRESS\r\nCONNECT: 2\r\n" LAN
zq_sim_stop

# --- 2. COM port -------------------------------------------------------------------------
# COM9 of the prefix is the device's pseudo-terminal (a dosdevices link).
APP=$WORK/com
setup_folder "$APP" "ZQS update config file\r\nFILE: $WHEX\r\nPORT: COM9\r\nCONNECT: 1\r\n"
mkdir -p "$APP/sim/out"
rm -f "$WINEPREFIX/dosdevices/com9"
"${ZQ_GUARD[@]}" "$SIM" --pty --link "$WINEPREFIX/dosdevices/com9" --boot-starts 0 --log "$APP/sim/log.txt" \
  --out "$APP/sim/out" </dev/null >"$APP/sim/ready.txt" 2>"$APP/sim/err.txt" &
COM_PID=$!
for _ in $(seq 1 100); do
  grep -q '^READY' "$APP/sim/ready.txt" 2>/dev/null && break
  sleep 0.1
done
grep -q '^READY' "$APP/sim/ready.txt" || fail "the simulated device did not come up on COM9"
say "COM port: the window writes the device on COM9"
start_window "$APP"
update_and_exit "$APP/sim" COM
check_files "$APP/ZQS_Update.cfg" \
  "ZQS update config file\r\nFILE: $WHEX\r\nIP: 0.0.0.0\r\nPORT: COM9\r\nCONNECT: 1\r\n" COM
zq_stop_pid "$COM_PID"
COM_PID=
say "ok"
