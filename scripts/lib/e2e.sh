# shellcheck shell=bash source-path=SCRIPTDIR disable=SC2034  # sourced; its variables are for the caller
# The frame of a window test script (tests/e2e_*.sh), sourced first thing:
#
#   . "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/e2e.sh" e2e_name "$@"
#   ZQ_E2E_LOGS=('out*.txt')           # optional: shown when a check fails
#   zq_e2e_begin xdotool import ...    # tools, private X server, SCRATCH
#
# It sets BUILD (the build directory, the script's first argument, made
# absolute), sources xvfb.sh, device.sh and program.sh, and installs an EXIT
# trap that ends the program, the simulated device and the private X server
# where they were started and removes SCRATCH, on success and on failure.
# fail MESSAGE prints "NAME: FAIL: MESSAGE" and the last lines of the files
# in SCRATCH that match the patterns of ZQ_E2E_LOGS, then exits 1.
ZQ_E2E_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=xvfb.sh
. "$ZQ_E2E_LIB/xvfb.sh"
# shellcheck source=device.sh
. "$ZQ_E2E_LIB/device.sh"
# shellcheck source=program.sh
. "$ZQ_E2E_LIB/program.sh"

ZQ_E2E_NAME=$1
BUILD=${2:?usage: $ZQ_E2E_NAME.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd) || exit 1
SCRATCH=
ZQ_E2E_LOGS=()

ZQ_E2E_SIM_PIDS=()

zq_e2e_cleanup() {
  zq_program_stop
  zq_e2e_sims_stop
  zq_sim_stop
  zq_xvfb_stop
  if [ -n "$SCRATCH" ]; then
    rm -rf "$SCRATCH"
  fi
  return 0
}
trap zq_e2e_cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  local pattern f
  echo "$ZQ_E2E_NAME: FAIL: $*" >&2
  if [ -n "$SCRATCH" ]; then
    for pattern in "${ZQ_E2E_LOGS[@]}"; do
      for f in "$SCRATCH"/$pattern; do
        [ -f "$f" ] && { echo "--- $f (last lines)" >&2; tail -n 15 "$f" >&2; }
      done
    done
  fi
  exit 1
}

# zq_e2e_built VAR=NAME...: sets each VAR (PROGRAM, SIM, DEMO, CLI) to the
# program NAME built under BUILD; fails when one is not there.
PROGRAM=
SIM=
DEMO=
CLI=
zq_e2e_built() {
  local pair path
  for pair in "$@"; do
    path=$(zq_find_built "$BUILD" "${pair#*=}")
    [ -n "$path" ] || fail "${pair#*=} not found under $BUILD"
    printf -v "${pair%%=*}" '%s' "$path"
  done
}

# zq_e2e_sim ADDRESS DIR [OPTION...]: starts the simulated device SIM on
# ADDRESS:10001 with a folder of its own (log and READY line in DIR, stored
# sessions in DIR/out) and the further options; fails clearly when the port
# is taken or the device does not come up.
zq_e2e_sim() {
  local address=$1 dir=$2 rc=0
  shift 2
  zq_sim_start "$SIM" "$address" "$dir" "$dir/out" "$@" || rc=$?
  case $rc in
    0) ;;
    2) fail "$address:10001 is taken by another program; this test needs that port free" ;;
    3) fail "the simulated device did not report READY" ;;
    *) fail "the simulated device did not start: $ZQ_SIM_ERROR" ;;
  esac
}

# zq_e2e_sim_more ADDRESS DIR [OPTION...]: zq_e2e_sim for one of several
# devices. A device that fails to come up is still ZQ_SIM_PID, which the
# cleanup stops; one that came up is kept in a list of its own, since the
# next start takes ZQ_SIM_PID over.
zq_e2e_sim_more() {
  zq_e2e_sim "$@"
  ZQ_E2E_SIM_PIDS+=("$ZQ_SIM_PID")
  ZQ_SIM_PID=
}

# zq_e2e_sims_stop: ends every device started with zq_e2e_sim_more.
zq_e2e_sims_stop() {
  local pid
  for pid in "${ZQ_E2E_SIM_PIDS[@]}"; do
    zq_stop_pid "$pid"
  done
  ZQ_E2E_SIM_PIDS=()
}

# zq_e2e_wait_events LOG EVENT N SECONDS: waits until the device's log holds
# at least N lines of EVENT; false after SECONDS or when the program
# (ZQ_PID) ended first.
zq_e2e_wait_events() {
  for _ in $(seq 1 $(($4 * 10))); do
    [ "$(zq_sim_events "$1" "$2")" -ge "$3" ] && return 0
    kill -0 "$ZQ_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# zq_e2e_sessions HEX OUT WHO: the device stored exactly two sessions in OUT,
# in order, each with its checksum verdict ok and the flash of the file's
# section of the same number; WHO begins every failure message. Sets INFOS
# to the sessions' info files.
INFOS=()
zq_e2e_sessions() {
  local hex=$1 out=$2 who=$3 i info
  mapfile -t INFOS < <(find "$out" -maxdepth 1 -name 'session-*.txt' | sort)
  [ "${#INFOS[@]}" = 2 ] || fail "${who}stored sessions: ${#INFOS[@]}, want 2"
  for i in 0 1; do
    info=${INFOS[$i]}
    grep -qx 'verdict=ok' "$info" ||
      fail "${who}session $((i + 1)): device checksum verdict $(sed -n 's/^verdict=//p' "$info")"
    zq_same_image "$hex" $((i + 1)) "$info" "${info%.txt}.bin" ||
      fail "${who}session $((i + 1)): the device's flash differs from the file"
  done
}

# Checks that the named tools are installed, starts a private X server (so
# that windows of tests running beside this one can neither take the keyboard
# focus nor cover the window) and makes the scratch folder SCRATCH.
zq_e2e_begin() {
  local missing
  missing=$(zq_missing_tool "$@") || fail "$missing missing"
  zq_private_display 1024x768x24 || fail "$ZQ_XVFB_ERROR"
  zq_display_wait || fail "the X server $DISPLAY does not answer"
  SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zq_$ZQ_E2E_NAME.XXXXXX") || fail "no scratch folder"
}
