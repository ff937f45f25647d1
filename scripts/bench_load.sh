#!/bin/bash
# Loading speed of update files against objcopy on the same files, as whole
# processes: each run of `bench_load load FILE 1` (start, file check, every
# system read, exit) is paired with a run of objcopy -I ihex -O binary on the
# same file, the two in turn, and the CPU time (user + system) of each pair
# gives one ratio. Prints the best and the median ratio of the pairs for two
# full-range update files (first-probe and last-probe model); the median is
# the figure to quote and the one held against the target.
#   BUILD_DIR  build directory (default build-bench beside the sources,
#              shared with bench_update.sh)
#   RUNS       pairs counted after one warm-up pair (default 11)
#   JOBS       parallel compile jobs (default 2)
#   BASE_BENCH a bench_load built from another commit: each run of ours is
#              also paired with a run of it, the two in turn, and the median
#              ratio of those pairs is printed beside objcopy's (target 1.05)
# Peak resident memory of one load (GNU time's maximum RSS) is printed beside
# the file's size.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
RUNS=${RUNS:-11}
JOBS=${JOBS:-2}

. scripts/lib/bench.sh
zq_bench_build "$BUILD_DIR" "$JOBS" bench_load
BENCH="$BUILD_DIR/bench/bench_load"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# CPU seconds (user + system) of one run of a command, its output dropped.
cpu_s() {
    local TIMEFORMAT='%3U %3S' t
    t=$({ time "$@" >/dev/null 2>&1; } 2>&1)
    awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%.3f", a[1] + a[2] }'
}

# min and median of the numbers on stdin
min_median() {
    sort -g | awk '{ v[NR] = $1 } END { printf "%s %s\n", v[1], v[int((NR + 1) / 2)] }'
}

for which in first last; do
    hex="$WORK/$which.hex"
    "$BENCH" gen "$which" "$hex" >/dev/null
    "$BENCH" load "$hex" 1
    ours=(cpu_s "$BENCH" load "$hex" 1)
    theirs=(cpu_s objcopy -I ihex -O binary "$hex" "$WORK/$which.bin")
    "${ours[@]}" >/dev/null
    "${theirs[@]}" >/dev/null
    : >"$WORK/a"
    : >"$WORK/b"
    : >"$WORK/r"
    for _ in $(seq "$RUNS"); do
        a=$("${ours[@]}")
        b=$("${theirs[@]}")
        echo "$a" >>"$WORK/a"
        echo "$b" >>"$WORK/b"
        awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.4f\n", a / b }' >>"$WORK/r"
    done
    if [ -n "${BASE_BENCH:-}" ]; then
        base=(cpu_s "$BASE_BENCH" load "$hex" 1)
        "${base[@]}" >/dev/null
        : >"$WORK/rb"
        for _ in $(seq "$RUNS"); do
            a=$("${ours[@]}")
            c=$("${base[@]}")
            awk -v a="$a" -v c="$c" 'BEGIN { if (c > 0) printf "%.4f\n", a / c }' >>"$WORK/rb"
        done
        read -r rb_min rb_med < <(min_median <"$WORK/rb")
        rb_max=$(sort -g "$WORK/rb" | tail -1)
        verdict=$(awk -v r="$rb_med" 'BEGIN { print (r <= 1.05) ? "ok" : "OVER TARGET" }')
        echo "$which probe against $BASE_BENCH over $RUNS pairs: ratio min ${rb_min}" \
            "median ${rb_med} max ${rb_max} (target <= 1.05) ${verdict}"
    fi
    if [ -x /usr/bin/time ]; then
        rss=$(/usr/bin/time -f %M "$BENCH" load "$hex" 1 2>&1 >/dev/null | tail -1)
        echo "$which probe: peak resident ${rss} KiB for a file of $(($(stat -c %s "$hex") / 1024)) KiB"
    fi
    read -r a_min a_med < <(min_median <"$WORK/a")
    read -r b_min b_med < <(min_median <"$WORK/b")
    read -r r_min r_med < <(min_median <"$WORK/r")
    target=0.6
    verdict=$(awk -v r="$r_med" -v t="$target" 'BEGIN { print (r <= t) ? "ok" : "OVER TARGET" }')
    echo "$which probe, CPU s of whole processes over $RUNS pairs:" \
        "load min ${a_min} median ${a_med}, objcopy min ${b_min} median ${b_med};" \
        "ratio min ${r_min} median ${r_med} (target <= ${target}) ${verdict}"
done
