#!/bin/bash
# Builds the fuzz targets fuzz/fuzz_*.cpp with clang's libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer into build-fuzz/ (or the
# folder given as $1). The program's window-free sources are compiled once into
# objects that every target links; nothing of the CMake build is used.
#   CXX=clang++-14 (default)   JOBS=2 (default)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-$ROOT/build-fuzz}
CXX=${CXX:-clang++-14}
JOBS=${JOBS:-2}

if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "fuzz/build.sh: $CXX not found (packages clang-14 libclang-rt-14-dev)" >&2
  exit 2
fi

# The window-free units, as the core library holds them.
CORE="SysTime IntelHex MemSim DestSystem zqb LanPort SerialPort ConnectManager Connect UpdateFile Settings UpdateRun RunRecord"

FLAGS=(-std=c++17 -g -O2 -Wall -Wextra -fno-omit-frame-pointer
       -fsanitize=address,undefined -fno-sanitize-recover=all
       -I"$ROOT/src")
mkdir -p "$OUT/obj"

# Objects: instrumented for coverage (fuzzer-no-link), rebuilt when the source
# or a header of src/ is newer.
newest_header=$(ls -t "$ROOT"/src/*.h | head -1)
build_obj() {
  local src=$1 obj=$2
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$newest_header" -nt "$obj" ] || [ "$0" -nt "$obj" ]; then
    "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  fi
}
OBJS=()
pids=()
for u in $CORE; do
  OBJS+=("$OUT/obj/$u.o")
  build_obj "$ROOT/src/$u.cpp" "$OUT/obj/$u.o" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$JOBS" ]; then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p"; done

for src in "$ROOT"/fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  exe="$OUT/$name"
  stale=0
  [ -f "$exe" ] || stale=1
  for dep in "$src" "${OBJS[@]}"; do
    [ "$dep" -nt "$exe" ] && stale=1
  done
  if [ $stale = 1 ]; then
    echo "fuzz/build.sh: $name"
    "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "$src" "${OBJS[@]}" -o "$exe"
  fi
done
