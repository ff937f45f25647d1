#!/bin/bash
# Builds the fuzz targets (the CMake project with -DZQ_FUZZ=ON: clang-14 with
# libFuzzer, ASan and UBSan) and runs each one for a short bounded time from
# its seed corpus.
# Fails when a target reports a crash, a sanitizer error, a leak or a broken
# check. Prints the executions of every target.
#   FUZZ_SECONDS=12   run time per target
#   FUZZ_OUT=build-fuzz   build and working folder
#   FUZZ_TARGETS="fuzz_zqbus ..."   only these targets
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_PER=${FUZZ_SECONDS:-12}
OUT=${FUZZ_OUT:-$ROOT/build-fuzz}
exec "$ROOT/fuzz/run.sh" "$OUT" "$SECONDS_PER" ${FUZZ_TARGETS:-}
