#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The built program in a real X server updating the simulated device over LAN:
# a copy in a scratch folder starts with a settings file that names a demo
# update file of two systems and the device at a loopback address of this run
# (127.x.y.z, port 10001; a suite running beside this one uses another); Alt+U
# runs the update, the device's stored flash images must equal the file's
# images, the update field must have come out of hiding, and Alt+X must end
# the program with status 0 and rewrite the settings; the run record beside
# them holds one successful line per system. Then once more with a slow
# device, pressing Alt+X in the middle of the run and answering the question
# that follows with Exit (Tab, Space): the program must end at once with
# status 0 (a sanitizer build reports any harm done on the way out).
#   $1  the build directory
set -uo pipefail

# shellcheck source=../scripts/lib/e2e.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/e2e.sh" e2e_update "$@"
ZQ_E2E_LOGS=('out*.txt' 'sim*/log.txt')

zq_e2e_built PROGRAM=update_tool SIM=zq_device_sim DEMO=make_demo_hex
zq_e2e_begin xdotool import convert od awk

ADDRESS=127.$((1 + $$ % 254)).$((1 + RANDOM % 254)).$((1 + RANDOM % 254))

# Number of log lines of one event of the device with folder $1.
events() {
  zq_sim_events "$1/log.txt" "$2"
}

# Waits until the device with folder $1 logged at least $3 lines of event
# $2, up to $4 s.
wait_events() {
  zq_e2e_wait_events "$1/log.txt" "$2" "$3" "$4"
}

start_program() {
  zq_program_start "$SCRATCH" "$SCRATCH/$1"
  zq_program_window || fail "$ZQ_WINDOW_ERROR"
  zq_program_focus
}

# ---------------------------------------------------------------------------
# 1. A whole update through the keyboard.

HEX="$SCRATCH/demo.hex"
"$DEMO" "$HEX" >"$SCRATCH/demo.txt" 2>&1 || fail "make_demo_hex: $(cat "$SCRATCH/demo.txt")"
mapfile -t MODELS < <(sed -n 's/^\(.*\) V[0-9]*: [0-9]* programmed bytes.*/\1/p' "$SCRATCH/demo.txt")
[ "${#MODELS[@]}" = 2 ] || fail "the demo file does not hold two systems: $(cat "$SCRATCH/demo.txt")"

cp "$PROGRAM" "$SCRATCH/update_tool"
# Another order and line end than the program writes, so the rewrite shows.
printf 'CONNECT: 2\r\nIP: %s\r\nFILE: %s\r\n' "$ADDRESS" "$HEX" >"$SCRATCH/ZQS_Update.cfg"

# The device as it comes: it must be talked into its update mode first.
zq_e2e_sim "$ADDRESS" "$SCRATCH/sim1"
start_program out1.txt
[ "$(events "$SCRATCH/sim1" connect)" = 0 ] || fail "the program connected before Update was pressed"
zq_key alt+u

wait_events "$SCRATCH/sim1" session-end 2 90 || fail "the device did not store two sessions"
wait_events "$SCRATCH/sim1" disconnect 1 30 || fail "the program did not close the connection after the run"
[ "$(events "$SCRATCH/sim1" connect)" = 1 ] || fail "more than one connection for one run"
[ "$(events "$SCRATCH/sim1" reset)" -ge 1 ] || fail "the device was not reset at the end"

zq_e2e_sessions "$HEX" "$SCRATCH/sim1/out" ""
for i in 0 1; do
  model=$(sed -n 's/^model=//p' "${INFOS[$i]}")
  [ "$model" = "${MODELS[$i]}" ] || fail "session $((i + 1)) is $model, want ${MODELS[$i]}"
done

# The comparison must see a single wrong byte.
info=${INFOS[0]}
cp "${info%.txt}.bin" "$SCRATCH/damaged.bin"
cur=$(od -An -tx1 -j 100 -N 1 "$SCRATCH/damaged.bin" | tr -d ' ')
printf "\\$(printf %03o $((0x$cur ^ 0x5a)))" |
  dd of="$SCRATCH/damaged.bin" bs=1 seek=100 conv=notrunc status=none
if zq_same_image "$HEX" 1 "$info" "$SCRATCH/damaged.bin" >/dev/null; then
  fail "the image comparison misses a damaged byte"
fi

# The update field now stands out in the colour of the fields above it.
eval "$(xdotool getwindowgeometry --shell "$ZQ_WID")"
shown=
for _ in $(seq 1 20); do
  import -window root "$SCRATCH/shot.png" 2>/dev/null || { sleep 0.2; continue; }
  px=$(zq_pixel "$SCRATCH/shot.png" $((X + 310)) $((Y + 62)))
  [ "$px" = "0,218,191" ] && { shown=1; break; }
  sleep 0.2
done
[ -n "$shown" ] || fail "the update field is not shown after the run (pixel $px)"

zq_key alt+x
zq_program_wait_exit 10 || fail "Alt+X did not end the program"
[ "$ZQ_STATUS" = 0 ] || fail "exit status $ZQ_STATUS"
printf 'ZQS update config file\nFILE: %s\nIP: %s\nPORT: %s\nCONNECT: 2\n' "$HEX" "$ADDRESS" "$ADDRESS" >"$SCRATCH/want.cfg"
cmp -s "$SCRATCH/want.cfg" "$SCRATCH/ZQS_Update.cfg" ||
  fail "settings file after Exit:
$(cat "$SCRATCH/ZQS_Update.cfg")"
# The run record beside the settings file: one line per system.
LOG="$SCRATCH/ZQS_Update.log"
[ "$(wc -l <"$LOG" 2>/dev/null)" = 2 ] || fail "run record after the run:
$(cat "$LOG" 2>/dev/null)"
for i in 0 1; do
  line=$(sed -n "$((i + 1))p" "$LOG")
  case $line in
    *"\"file\":\"$HEX\""*"\"system\":\"${MODELS[$i]}\""*'"result":"successful","code":0,'*) ;;
    *) fail "run record line $((i + 1)): $line" ;;
  esac
done
zq_sim_stop

# ---------------------------------------------------------------------------
# 2. Exit in the middle of a run: slow acknowledgements keep the run busy
# sending blocks while the key arrives.

zq_e2e_sim "$ADDRESS" "$SCRATCH/sim2" --boot-starts 0 --ack-delay 100
start_program out2.txt
zq_key alt+u
wait_events "$SCRATCH/sim2" block 3 30 || fail "the second run did not start sending"
zq_key alt+x
zq_window_focus 'Update running' || fail "Alt+X during a run did not ask before stopping it"
# Continue has the focus; Tab moves it to Exit.
zq_key Tab
zq_key space
zq_program_wait_exit 10 || fail "Exit in the question did not end the program"
[ "$ZQ_STATUS" = 0 ] || fail "exit status $ZQ_STATUS after Alt+X during a run"
[ "$(events "$SCRATCH/sim2" session-end)" = 0 ] || fail "the run went on to its end instead of stopping"
cmp -s "$SCRATCH/want.cfg" "$SCRATCH/ZQS_Update.cfg" ||
  fail "settings file after Exit during a run:
$(cat "$SCRATCH/ZQS_Update.cfg")"

echo "e2e_update: ok"
