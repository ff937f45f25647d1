# shellcheck shell=bash disable=SC2034  # sourced; its variables are for the caller
# The failure line of the test command's scripts: a script that set -e ends
# on a failing command never stops without saying where. Sourced right after
# set -euo pipefail:
#
#   . scripts/lib/steps.sh NAME       # NAME begins every line (default: $0)
#   zq_step "normal build"            # prints the step's header, names it
#
# When a command fails and errexit ends the script, one line goes to standard
# error: the script, the step it was in, the command as written, its status
# and its file and line. The trap also runs in functions, command
# substitutions and subshells (errtrace), but only the script's own shell
# prints: a subshell's failure comes back as the failing command of the shell
# that started it, which names it. Where errexit is off (a clean-up, or a
# script that checks each command itself) nothing is printed: there a failing
# command is not the end of the script.
ZQ_STEPS_NAME=${1:-$(basename "$0")}
ZQ_STEP=
ZQ_STEP_START=0
set -o errtrace

# zq_step NAME: the step that now begins, with a header line.
# Each header also says how long the step before it took, so that a run's
# log gives its time per step.
zq_step() {
  if [ -n "$ZQ_STEP" ]; then
    echo "=== ($ZQ_STEP took $((SECONDS - ZQ_STEP_START)) s) ==="
  fi
  ZQ_STEP=$1
  ZQ_STEP_START=$SECONDS
  echo "=== $1 ==="
}

# zq_step_end: the last step's time, once it has passed.
zq_step_end() {
  [ -z "$ZQ_STEP" ] || echo "=== ($ZQ_STEP took $((SECONDS - ZQ_STEP_START)) s; $SECONDS s in all) ==="
  ZQ_STEP=
}

# zq_step_failed STATUS COMMAND WHERE: the trap's line (see above).
zq_step_failed() {
  [[ $- == *e* ]] || return 0
  [ "$BASH_SUBSHELL" = 0 ] || return 0
  echo "$ZQ_STEPS_NAME: FAILED${ZQ_STEP:+ in step \"$ZQ_STEP\"}: '$2' ended with status $1 ($3)" >&2
}
trap 'zq_step_failed "$?" "$BASH_COMMAND" "${BASH_SOURCE[0]:-$0}:$LINENO"' ERR
