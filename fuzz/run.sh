#!/bin/bash
# Common part of scripts/fuzz_short.sh and scripts/fuzz_long.sh:
#   fuzz/run.sh OUT SECONDS [TARGET...]
# Builds into OUT, runs each target for SECONDS with its seeds from
# fuzz/corpus/<target>/ (read only) and a working corpus OUT/corpus/<target>/
# that keeps what the fuzzer found worth keeping between runs.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$1
SECS=$2
shift 2

if ! "$ROOT/fuzz/build.sh" "$OUT"; then
  echo "fuzz: build failed" >&2
  exit 1
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$ROOT"/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

# Inputs larger than these add nothing the smaller ones cannot reach.
max_len() {
  case $1 in
    fuzz_hexread|fuzz_hexrecords|fuzz_hexline) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
failed=()
summary=""
for t in "${targets[@]}"; do
  exe="$OUT/$t"
  if [ ! -x "$exe" ]; then
    echo "fuzz: no target $t" >&2
    failed+=("$t")
    continue
  fi
  work="$OUT/corpus/$t"
  art="$OUT/artifacts/$t"
  log="$OUT/$t.log"
  mkdir -p "$work" "$art"
  echo "=== fuzzing $t for ${SECS}s ==="
  "$exe" "$work" "$ROOT/fuzz/corpus/$t" \
    -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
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
