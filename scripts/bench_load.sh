#!/bin/bash
# Loading speed of update files against objcopy on the same files.
# Builds bench_load optimised in its own build directory, writes two
# full-range update files (first-probe and last-probe model), loads each the
# way the program does and prints the time ratios to objcopy -I ihex -O binary.
#   BUILD_DIR  build directory (default build-bench beside the sources,
#              shared with bench_update.sh)
#   RUNS       repetitions, the best run counts (default 5)
#   JOBS       parallel compile jobs (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-5}
JOBS=${JOBS:-2}

. scripts/lib/bench.sh
zq_bench_build "$BUILD_DIR" "$JOBS" bench_load
BENCH="$BUILD_DIR/bench/bench_load"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

best_ms() {  # best wall time of RUNS runs of a command, in ms
    local best= t0 t1 ms
    for _ in $(seq "$RUNS"); do
        t0=$(date +%s%N)
        "$@" >/dev/null
        t1=$(date +%s%N)
        ms=$(( (t1 - t0) / 1000 ))
        if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
    done
    awk -v us="$best" 'BEGIN { printf "%.2f", us / 1000 }'
}

for which in first last; do
    hex="$WORK/$which.hex"
    "$BENCH" gen "$which" "$hex"
    line=$("$BENCH" load "$hex" "$RUNS")
    echo "$line"
    ours=$(echo "$line" | sed -n 's/.* best \([0-9.]*\) ms.*/\1/p')
    objc=$(best_ms objcopy -I ihex -O binary "$hex" "$WORK/$which.bin")
    ratio=$(awk -v a="$ours" -v b="$objc" 'BEGIN { printf "%.2f", a / b }')
    target=$([ "$which" = first ] && echo 0.5 || echo 1.0)
    verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t) ? "ok" : "OVER TARGET" }')
    echo "$which probe: load ${ours} ms, objcopy ${objc} ms, ratio ${ratio} (target <= ${target}) ${verdict}"
done
