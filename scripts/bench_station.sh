#!/bin/bash
# Speed of `zq_update station` (a benchmark, not a test): the station's own
# overhead per unit against one `write` of the same file, on loopback with the
# demo file. Each round times, back to back, N single `write` processes and
# one station that writes N units fed by a pipe (no waits for the next unit),
# and pairs them: overhead = station time per unit / write time - 1. The
# medians of the rounds are reported (target: overhead < 2 %).
#   scripts/bench_station.sh [ROUNDS] [UNITS]     (defaults 5 and 5)
# Environment: BUILD_DIR (default build), JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-2}
ROUNDS=${1:-5}
UNITS=${2:-5}

. scripts/lib/device.sh
cmake --build "$BUILD_DIR" -j"$JOBS" --target zq_device_sim zq_update make_demo_hex >/dev/null
CLI=$ROOT/$BUILD_DIR/src/zq_update
SIM=$ROOT/$BUILD_DIR/tools/zq_device_sim
DEMO=$ROOT/$BUILD_DIR/tools/make_demo_hex

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zq_bench_station.XXXXXX")
cleanup() {
  zq_sim_stop
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

HEX=$SCRATCH/demo.hex
"$DEMO" "$HEX" >/dev/null
IP="127.0.$((200 + $$ % 50)).$((2 + $$ % 200))"
zq_sim_start "$SIM" "$IP" "$SCRATCH/device" "$SCRATCH/device-out" --boot-starts 0 ||
  { echo "bench_station: the simulated device did not start: $ZQ_SIM_ERROR" >&2; exit 1; }

now() { date +%s.%N; }
lines() { for i in $(seq 1 "$UNITS"); do echo "SN$i"; done; }

echo "bench_station: $UNITS units per round, $ROUNDS rounds, demo file, $(nproc) cores, $(uname -m)"
: >"$SCRATCH/pairs.txt"
for r in $(seq 1 "$ROUNDS"); do
  t0=$(now)
  for _ in $(seq 1 "$UNITS"); do
    "$CLI" write "$HEX" --lan "$IP" --quiet >/dev/null 2>&1
  done
  t1=$(now)
  lines | "$CLI" station "$HEX" --lan "$IP" >"$SCRATCH/station.txt" 2>/dev/null
  t2=$(now)
  grep -q "station ended: $UNITS units: $UNITS passed" "$SCRATCH/station.txt" ||
    { echo "bench_station: the station did not pass every unit" >&2; cat "$SCRATCH/station.txt" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" -v c="$t2" -v n="$UNITS" -v r="$r" 'BEGIN {
    w = (b - a) / n; s = (c - b) / n
    printf "round %d: write %.3f s, station %.3f s per unit, overhead %+.2f %%\n", r, w, s, (s / w - 1) * 100
    printf "%f %f %f\n", w, s, (s / w - 1) * 100 >> "'"$SCRATCH/pairs.txt"'"
  }'
done
sort -n -k3 "$SCRATCH/pairs.txt" | awk '{ w[NR] = $1; s[NR] = $2; o[NR] = $3 } END {
  m = int((NR + 1) / 2)
  printf "median of %d paired rounds: overhead %+.2f %% (write %.3f s, station %.3f s per unit in that round)\n", NR, o[m], w[m], s[m]
}'
