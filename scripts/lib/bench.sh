# shellcheck shell=bash
# The benchmark build folder, shared by scripts/bench_load.sh and
# scripts/bench_update.sh: both configure it the same way, so that either one
# works whichever ran before (an option left out would be taken from the
# folder's cache, as the other script set it).
#
#   . scripts/lib/bench.sh
#   zq_bench_build FOLDER JOBS TARGET...

zq_bench_build() {
  local dir=$1 jobs=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_GUI=OFF -DZQ_BUILD_TESTS=OFF \
    -DZQ_BUILD_TOOLS=ON -DZQ_SANITIZE=OFF -DZQ_FUZZ=OFF >/dev/null
  cmake --build "$dir" -j"$jobs" --target "$@" >/dev/null
}
