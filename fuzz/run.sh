#!/bin/bash
# Common part of scripts/fuzz_short.sh and scripts/fuzz_long.sh:
#   fuzz/run.sh OUT SECONDS [TARGET...]
# Configures OUT as a fuzz build of the CMake project (clang-14 with
# libFuzzer, ASan and UBSan; ZQ_FUZZ_CC / ZQ_FUZZ_CXX choose other compilers)
# and builds it; then runs each target that fuzz/CMakeLists.txt names (or only
# the ones given) for SECONDS, with its seeds from fuzz/corpus/<target>/ (read
# only) and a working corpus OUT/corpus/<target>/ that keeps what the fuzzer
# found worth keeping between runs.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$1
SECS=$2
shift 2
JOBS=${JOBS:-2}
FUZZ_CC=${ZQ_FUZZ_CC:-clang-14}
FUZZ_CXX=${ZQ_FUZZ_CXX:-clang++-14}

if ! command -v "$FUZZ_CXX" >/dev/null 2>&1; then
  echo "fuzz: $FUZZ_CXX not found (packages clang-14 libclang-rt-14-dev)" >&2
  exit 2
fi
mkdir -p "$OUT"
if ! CC=$FUZZ_CC CXX=$FUZZ_CXX cmake -S "$ROOT" -B "$OUT" -DZQ_FUZZ=ON \
       -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ_BUILD_GUI=OFF -DZQ_BUILD_TESTS=OFF \
       -DZQ_BUILD_TOOLS=OFF >"$OUT/configure.log" 2>&1; then
  cat "$OUT/configure.log" >&2
  echo "fuzz: configuring $OUT failed" >&2
  exit 1
fi
if ! cmake --build "$OUT" -j"$JOBS"; then
  echo "fuzz: build failed" >&2
  exit 1
fi

# name and longest input of every target, as fuzz/CMakeLists.txt lists them
declare -A maxLen
known=()
while read -r name len; do
  [ -n "$name" ] || continue
  known+=("$name")
  maxLen[$name]=$len
done <"$OUT/fuzz/targets.txt"
targets=("$@")
[ ${#targets[@]} -ne 0 ] || targets=("${known[@]}")

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
failed=()
summary=""
for t in "${targets[@]}"; do
  exe="$OUT/fuzz/$t"
  if [ ! -x "$exe" ] || [ -z "${maxLen[$t]:-}" ]; then
    echo "fuzz: no target $t" >&2
    failed+=("$t")
    continue
  fi
  work="$OUT/corpus/$t"
  art="$OUT/artifacts/$t"
  log="$OUT/$t.log"
  mkdir -p "$work" "$art"
  seeds=()
  [ -d "$ROOT/fuzz/corpus/$t" ] && seeds=("$ROOT/fuzz/corpus/$t")
  echo "=== fuzzing $t for ${SECS}s ==="
  "$exe" "$work" "${seeds[@]}" \
    -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -max_len="${maxLen[$t]}" \
    -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$art/" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
  summary+=$(printf '%-16s executions %-10s per second %-7s %s exit %d' "$t" "${execs:-?}" "${rate:-?}" "$cov" "$rc")$'\n'
  if [ $rc -ne 0 ]; then
    failed+=("$t")
    echo "fuzz: $t failed (exit $rc); log $log, artifacts in $art" >&2
    grep -E 'ERROR|SUMMARY|fuzz_[a-z]+:|runtime error|Test unit written' "$log" | head -20 >&2
  fi
done

echo "=== fuzz summary ==="
printf '%s' "$summary"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failing targets: ${failed[*]}" >&2
  exit 1
fi
