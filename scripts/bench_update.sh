#!/bin/bash
# Speed of the update run: builds the update benchmark and the simulated
# device with optimisation in a build folder of their own, then runs a
# full-range update (8192 Block frames) over loopback TCP and over a
# pseudo-terminal, each beside a raw ping-pong of the same frames.
#   scripts/bench_update.sh [bench_update options]   (e.g. --rounds 5 --transport tcp)
# Environment: BUILD_DIR (default build-bench, shared with bench_load.sh),
# JOBS (default 2).
# On a machine busy with other work the figures scatter; compare the best
# rounds, and look at the CPU time per block for polling costs.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
JOBS=${JOBS:-2}

. scripts/lib/bench.sh
zq_bench_build "$BUILD_DIR" "$JOBS" bench_update zq_device_sim

exec "$BUILD_DIR/bench/bench_update" --sim "$BUILD_DIR/tools/zq_device_sim" "$@"
