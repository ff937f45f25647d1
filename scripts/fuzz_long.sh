#!/bin/bash
# Longer fuzzing on demand: every target for FUZZ_SECONDS (default 600) from
# its seed corpus and the working corpus the earlier runs grew in
# build-fuzz/corpus/. New crashes land in build-fuzz/artifacts/<target>/.
#   FUZZ_SECONDS=600   run time per target
#   FUZZ_OUT=build-fuzz   build and working folder (shared with fuzz_short.sh)
#   FUZZ_TARGETS="fuzz_zqbus ..."   only these targets
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_PER=${FUZZ_SECONDS:-600}
OUT=${FUZZ_OUT:-$ROOT/build-fuzz}
exec "$ROOT/fuzz/run.sh" "$OUT" "$SECONDS_PER" ${FUZZ_TARGETS:-}
