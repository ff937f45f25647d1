#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# Many devices, one process each: four `zq_update write` processes started
# by xargs -P 4, the way docs/command-line.md shows it, against four
# simulated devices on 127.0.0.21 to 127.0.0.24, the last of which refuses
# the end of every update. The first three must hold the demo file's images
# and their processes exit 0; the fourth process exits 1. The JSON records
# of all four are gathered into one file and must say the same.
#   $1  the build directory
set -uo pipefail

# shellcheck source=../scripts/lib/e2e.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/e2e.sh" e2e_zq_update_parallel "$@"
ZQ_E2E_LOGS=('sim*/log.txt' 'logs/*.err' 'logs/*.jsonl')

zq_e2e_built CLI=zq_update SIM=zq_device_sim DEMO=make_demo_hex
missing=$(zq_missing_tool xargs jq od awk) || fail "$missing missing"
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zq_e2e_zq_update_parallel.XXXXXX") || fail "no scratch folder"

HOSTS=(127.0.0.21 127.0.0.22 127.0.0.23 127.0.0.24)
REFUSING=127.0.0.24

HEX="$SCRATCH/fw.hex"
"$DEMO" "$HEX" >"$SCRATCH/demo.txt" 2>&1 || fail "make_demo_hex: $(cat "$SCRATCH/demo.txt")"

for host in "${HOSTS[@]}"; do
  opts=(--boot-starts 0)
  [ "$host" = "$REFUSING" ] && opts+=(--refuse-end)
  zq_e2e_sim_more "$host" "$SCRATCH/sim-$host" "${opts[@]}"
done

# One process a device, four at a time; each leaves its JSON Lines, its
# standard error and its exit status under logs/.
mkdir -p "$SCRATCH/logs"
printf '%s\n' "${HOSTS[@]}" >"$SCRATCH/hosts.txt"
# shellcheck disable=SC2016  # the single-quoted script is expanded by the shell xargs starts
(
  cd "$SCRATCH" &&
    xargs -P 4 -I{} sh -c \
      '"$0" write fw.hex --lan "$1" --json >"logs/$1.jsonl" 2>"logs/$1.err"; echo $? >"logs/$1.status"' \
      "$CLI" {} <hosts.txt
) || fail "xargs failed"

# Everything gathered: one record a line, each with its device's address.
for host in "${HOSTS[@]}"; do
  jq -c --arg host "$host" '. + {host: $host}' "$SCRATCH/logs/$host.jsonl" ||
    fail "standard output of the write to $host is not JSON Lines"
done >"$SCRATCH/all.jsonl"

for host in "${HOSTS[@]}"; do
  status=$(cat "$SCRATCH/logs/$host.status" 2>/dev/null)
  result=$(jq -r --arg host "$host" 'select(.host == $host and .event == "end") | .result' "$SCRATCH/all.jsonl")
  ends=$(jq -r --arg host "$host" 'select(.host == $host and .event == "system_end") | .result' "$SCRATCH/all.jsonl" | tr '\n' ' ')
  if [ "$host" = "$REFUSING" ]; then
    [ "$status" = 1 ] || fail "the write to $host (refusing the end) exited $status, want 1"
    [ "$result" = failed ] || fail "$host: end event says '$result', want failed"
    [ "$ends" = "end error end error " ] || fail "$host: systems ended '$ends'"
    continue
  fi
  [ "$status" = 0 ] || fail "the write to $host exited $status, want 0"
  [ "$result" = ok ] || fail "$host: end event says '$result', want ok"
  [ "$ends" = "successful successful " ] || fail "$host: systems ended '$ends'"

  zq_e2e_sessions "$HEX" "$SCRATCH/sim-$host/out" "$host: "
done

[ "$(jq -s 'map(select(.event == "end" and .result == "ok")) | length' "$SCRATCH/all.jsonl")" = 3 ] ||
  fail "the gathered records do not hold three successful writes"
echo "e2e_zq_update_parallel: ok"
