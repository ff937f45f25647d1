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

zq_e2e_cleanup() {
  zq_program_stop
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
