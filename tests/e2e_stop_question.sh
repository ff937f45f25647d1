#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The built program in a real X server, leaving while an update runs against
# the simulated device with slow acknowledgements: Alt+X and Escape each ask
# "An update is running. Stop it and exit?" instead of ending or hiding the
# program; Escape and Return in the question mean Continue, and the run goes
# on until the device holds the file's images. After the run the Space bar
# presses Update, not Exit; during that second run, Exit in the question
# ends the program with status 0 and rewrites the settings, the run stopped
# halfway.
#   $1  the build directory
set -uo pipefail

# shellcheck source=../scripts/lib/e2e.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/e2e.sh" e2e_stop_question "$@"
ZQ_E2E_LOGS=('out*.txt' 'sim*/log.txt')

PROGRAM=$(zq_find_built "$BUILD" update_tool)
SIM=$(zq_find_built "$BUILD" zq_device_sim)
DEMO=$(zq_find_built "$BUILD" make_demo_hex)
for v in PROGRAM SIM DEMO; do
  [ -n "${!v}" ] || fail "$v not found under $BUILD"
done
zq_e2e_begin xdotool od awk

ADDRESS=127.$((1 + $$ % 254)).$((1 + RANDOM % 254)).$((1 + RANDOM % 254))
QUESTION="Update running"
QID=

events() {
  zq_sim_events "$SCRATCH/sim/log.txt" "$1"
}

# Waits until the device logged at least $2 lines of event $1, up to $3 s.
wait_events() {
  for _ in $(seq 1 $(($3 * 10))); do
    [ "$(events "$1")" -ge "$2" ] && return 0
    kill -0 "$ZQ_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Waits up to 5 s for the question window and gives it the keyboard focus.
question() {
  for _ in $(seq 1 50); do
    QID=$(xdotool search --onlyvisible --name "^${QUESTION}\$" 2>/dev/null | head -n 1 || true)
    if [ -n "$QID" ]; then
      xdotool windowfocus --sync "$QID" 2>/dev/null || xdotool windowfocus "$QID"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits up to 5 s until no question is shown.
question_gone() {
  for _ in $(seq 1 50); do
    [ -z "$(xdotool search --onlyvisible --name "^${QUESTION}\$" 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  return 1
}

# The program still runs and its window is still shown.
window_shown() {
  kill -0 "$ZQ_PID" 2>/dev/null &&
    [ -n "$(xdotool search --onlyvisible --name "^${ZQ_TITLE}\$" 2>/dev/null)" ]
}

HEX="$SCRATCH/demo.hex"
"$DEMO" "$HEX" >"$SCRATCH/demo.txt" 2>&1 || fail "make_demo_hex: $(cat "$SCRATCH/demo.txt")"
cp "$PROGRAM" "$SCRATCH/update_tool"
printf 'CONNECT: 2\nIP: %s\nFILE: %s\n' "$ADDRESS" "$HEX" >"$SCRATCH/ZQS_Update.cfg"

rc=0
zq_sim_start "$SIM" "$ADDRESS" "$SCRATCH/sim" "$SCRATCH/sim/out" --boot-starts 0 --ack-delay 40 || rc=$?
case $rc in
  0) ;;
  2) fail "$ADDRESS:10001 is taken by another program; this test needs that port free" ;;
  *) fail "the simulated device did not start: $ZQ_SIM_ERROR" ;;
esac
zq_program_start "$SCRATCH" "$SCRATCH/out.txt"
zq_program_window || fail "$ZQ_WINDOW_ERROR"
zq_program_focus

# ---------------------------------------------------------------------------
# 1. Asked twice during one run, Continue both times: the run finishes.

zq_key alt+u
wait_events block 3 30 || fail "the run did not start sending"

zq_key alt+x
question || fail "Alt+X during a run did not ask"
window_shown || fail "Alt+X during a run ended the program"
zq_key Escape
question_gone || fail "Escape in the question did not close it"

zq_program_focus
zq_key Escape
question || fail "Escape during a run did not ask"
window_shown || fail "Escape during a run hid the window"
zq_key Return
question_gone || fail "Return in the question did not close it"

[ "$(events session-end)" = 0 ] || fail "a system ended before both questions were answered; slow the device down"
wait_events session-end 2 120 || fail "the run did not go on to its end after Continue"
wait_events disconnect 1 30 || fail "the program did not close the connection after the run"
window_shown || fail "the program is gone after the run"

INFOS=("$SCRATCH/sim/out"/session-*.txt)
[ "${#INFOS[@]}" = 2 ] || fail "stored sessions: ${#INFOS[@]}, want 2"
for i in 0 1; do
  info=${INFOS[$i]}
  grep -qx 'verdict=ok' "$info" || fail "session $((i + 1)): device checksum verdict $(sed -n 's/^verdict=//p' "$info")"
  zq_same_image "$HEX" $((i + 1)) "$info" "${info%.txt}.bin" ||
    fail "session $((i + 1)): the device's flash differs from the file"
done

# ---------------------------------------------------------------------------
# 2. The Space bar after the run presses Update, not Exit; during this run,
# Exit in the question (clicked) ends the program.

zq_program_focus
zq_key space
wait_events session-open 3 30 || fail "Space after the run did not start another update"
window_shown || fail "Space after the run ended the program"
wait_events block $(($(events block) + 3)) 30 || fail "the second run did not send"

zq_key alt+x
question || fail "Alt+X during the second run did not ask"
eval "$(xdotool getwindowgeometry --shell "$QID")"
xdotool mousemove --window "$QID" $((WIDTH - 50)) $((HEIGHT - 22)) click 1
zq_program_wait_exit 10 || fail "Exit in the question did not end the program"
[ "$ZQ_STATUS" = 0 ] || fail "exit status $ZQ_STATUS"
[ "$(events session-end)" = 2 ] || fail "the second run went on to its end instead of stopping"
printf 'ZQS update config file\nFILE: %s\nIP: %s\nPORT: %s\nCONNECT: 2\n' "$HEX" "$ADDRESS" "$ADDRESS" >"$SCRATCH/want.cfg"
cmp -s "$SCRATCH/want.cfg" "$SCRATCH/ZQS_Update.cfg" ||
  fail "settings file after Exit:
$(cat "$SCRATCH/ZQS_Update.cfg")"

echo "e2e_stop_question: ok"
