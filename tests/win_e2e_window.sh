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
# to the device's pseudo-terminal. A third copy starts from a folder that
# cannot be written (its Wine server in a mount namespace of its own where the
# folder is a read-only bind mount): its settings and run record must be in
# %APPDATA%\update_tool\ and nothing beside it. Alt+U and Alt+X are pressed
# once more, after focusing the window again, when the first press went
# unheard (a key that comes before Wine hands the window the focus is lost).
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
SERVER_READONLY=
cleanup() {
  zq_program_stop
  zq_sim_stop
  zq_stop_pid "$COM_PID"
  # The caller's prefix gets an ordinary server again.
  [ -z "$SERVER_READONLY" ] || zq_wine_server_restart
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

if [ -z "${WINEPREFIX:-}" ] || [ ! -d "$WINEPREFIX/dosdevices" ]; then
  fail "no Wine prefix (WINEPREFIX)"
fi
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

# The number of lines of the file $1 (0 while there is none).
lines() {
  if [ -r "$1" ]; then wc -l <"$1"; else echo 0; fi
}

# Presses Update, waits for two stored sessions and the closed connection,
# compares the stored images with the file and leaves with Exit. $1 is the
# folder of the device ($1/log.txt, $1/out), $2 names the case, $3 is where
# the run record is to be written.
update_and_exit() {
  local dev=$1 who=$2 record=$3 i info before
  # A key pressed before Wine has handed the focus to the window is lost:
  # when the device heard nothing 15 s after Alt+U, the window is focused and
  # the key pressed once more (a second press during a run finds the button
  # inactive and does nothing).
  before=$(lines "$dev/log.txt")
  zq_key alt+u
  for _ in $(seq 1 150); do
    [ "$(lines "$dev/log.txt")" -gt "$before" ] && break
    sleep 0.1
  done
  if [ "$(lines "$dev/log.txt")" -le "$before" ]; then
    say "note: the device heard nothing 15 s after Alt+U; focusing the window and pressing it again"
    zq_program_focus
    zq_key alt+u
  fi
  # The run ends with the device's reset; over LAN the connection closes
  # after it, while a COM port stays open as long as the program runs.
  for _ in $(seq 1 1200); do
    awk '$2 == "session-end" { n++ } $2 == "reset" && n >= 2 { r = 1 } END { exit !r }' "$dev/log.txt" 2>/dev/null &&
      break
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
  # The run is over for the window when its record holds both systems; the
  # Exit button is active again soon after.
  for _ in $(seq 1 100); do
    [ "$(lines "$record")" = 2 ] && break
    sleep 0.1
  done
  zq_wine_exit_key 30 || {
    import -window root "$WORK/failed.png" 2>/dev/null
    xdotool search --name . getwindowname %@ >"$WORK/windows.txt" 2>&1
    fail "$who: Alt+X did not end the program (twice; the screen is in $WORK/failed.png)"
  }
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
ADDRESS_N=$((RANDOM % 250))
ADDRESS=$NET.$((1 + ADDRESS_N))
APP=$WORK/lan
setup_folder "$APP" "ZQS update config file\r\nFILE: $WHEX\r\nIP: $ADDRESS\r\nCONNECT: 2\r\n"
rc=0
zq_sim_start "$SIM" "$ADDRESS" "$APP/sim" "$APP/sim/out" || rc=$?
[ $rc = 0 ] || fail "the simulated device did not start on $ADDRESS ($rc): $ZQ_SIM_ERROR"
say "LAN: the window writes the device at $ADDRESS"
start_window "$APP"
update_and_exit "$APP/sim" LAN "$APP/ZQS_Update.log"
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
update_and_exit "$APP/sim" COM "$APP/ZQS_Update.log"
check_files "$APP/ZQS_Update.cfg" \
  "ZQS update config file\r\nFILE: $WHEX\r\nIP: 0.0.0.0\r\nPORT: COM9\r\nCONNECT: 1\r\n" COM
zq_stop_pid "$COM_PID"
COM_PID=

# --- 3. A program folder that cannot be written ------------------------------------------
# As under Program Files for a user: the settings and the run record are the
# user's, in %APPDATA%\update_tool\, and nothing is written beside the program.
APP=$WORK/readonly
USERDIR=$(zq_wine_appdata)/update_tool
mkdir -p "$APP"
cp "$EXE" "$APP/update_tool.exe"
rm -rf "$USERDIR"
mkdir -p "$USERDIR"
ADDRESS=$NET.$((1 + (ADDRESS_N + 1) % 250))
printf '%b' "ZQS update config file\r\nFILE: $WHEX\r\nIP: $ADDRESS\r\nCONNECT: 2\r\n" >"$USERDIR/ZQS_Update.cfg"
if ! zq_wine_server_readonly "$APP"; then
  say "SKIP the read-only program folder: $ZQ_WINE_ERROR"
else
  SERVER_READONLY=1
  rc=0
  zq_sim_start "$SIM" "$ADDRESS" "$APP-sim" "$APP-sim/out" || rc=$?
  [ $rc = 0 ] || fail "the simulated device did not start on $ADDRESS ($rc): $ZQ_SIM_ERROR"
  say "read-only folder: the window writes the device at $ADDRESS, its files in %APPDATA%\\update_tool"
  start_window "$APP"
  update_and_exit "$APP-sim" "read-only folder" "$USERDIR/ZQS_Update.log"
  check_files "$USERDIR/ZQS_Update.cfg" \
    "ZQS update config file\r\nFILE: $WHEX\r\nIP: $ADDRESS\r\nPORT: $ADDRESS\r\nCONNECT: 2\r\n" "read-only folder"
  # The program's output goes to out.txt beside it from this script, which
  # may write there; the program itself must not have written a thing.
  stray=$(find "$APP" -mindepth 1 ! -name update_tool.exe ! -name out.txt)
  [ -z "$stray" ] || fail "read-only folder: files written beside the program: $stray"
  zq_sim_stop
  SERVER_READONLY=
  zq_wine_server_restart || fail "$ZQ_WINE_ERROR"
fi
say "ok"
