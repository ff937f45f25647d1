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

zq_e2e_built PROGRAM=update_tool SIM=zq_device_sim DEMO=make_demo_hex
zq_e2e_begin xdotool od awk

ADDRESS=127.$((1 + $$ % 254)).$((1 + RANDOM % 254)).$((1 + RANDOM % 254))
QUESTION="Update running"
QID=

events() {
  zq_sim_events "$SCRATCH/sim/log.txt" "$1"
}

# Waits until the device logged at least $2 lines of event $1, up to $3 s.
wait_events() {
  zq_e2e_wait_events "$SCRATCH/sim/log.txt" "$1" "$2" "$3"
}

# Waits up to 5 s for the question window and gives it the keyboard focus.
question() {
  zq_window_focus "$QUESTION" || return 1
  QID=$ZQ_SHOWN
}

# Waits up to 5 s until no question is shown.
question_gone() {
  zq_window_gone "$QUESTION"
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

zq_e2e_sim "$ADDRESS" "$SCRATCH/sim" --boot-starts 0 --ack-delay 40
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

zq_e2e_sessions "$HEX" "$SCRATCH/sim/out" ""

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
