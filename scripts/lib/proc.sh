# shellcheck shell=bash source-path=SCRIPTDIR disable=SC2034  # sourced; its variables are for the caller
# Processes that a script starts and must end again, whatever way it ends.
# Sourced by the window test scripts and the demo; safe under set -euo pipefail.

# Prefix for commands started in the background: the kernel sends them SIGTERM
# when the script itself dies, also by SIGKILL, where no trap runs. Empty
# where setpriv cannot do it.
ZQ_GUARD=()
if setpriv --help 2>/dev/null | grep -q -- --pdeathsig; then
  ZQ_GUARD=(setpriv --pdeathsig TERM)
fi

# Ends one child of this script, if it still runs: SIGTERM, after 3 s SIGKILL,
# then reaps it. An empty PID is nothing to do.
zq_stop_pid() {
  local pid=${1:-}
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 30); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  return 0
}

# The executable NAME somewhere in the build directory BUILD (at most three
# levels down); prints nothing when there is none.
zq_find_built() {
  find "$1" -maxdepth 3 -type f -name "$2" -perm -u+x | head -n 1
}

# Prints the first of the named commands that is not installed; false when
# one is missing.
zq_missing_tool() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$tool"
      return 1
    fi
  done
  return 0
}
