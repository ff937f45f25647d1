#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The project's one test command: installs every dependency (as root, on
# Debian 12), builds, and runs the whole suite twice: a normal build and one
# with AddressSanitizer and UndefinedBehaviorSanitizer; then the Windows build
# under Wine, the Debian package and the Windows zip, and a short fuzzing run.
#   bash scripts/test.sh --quick   the loop of a change: the format check, the
#                   normal build and its tests but those labelled "slow"
#                   (long real-time waits); no package installation, no
#                   sanitizer build, no Wine, no packages, no fuzzing
#   ZQ_SKIP_DEPS=1  skip the package installation (for repeated local runs)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc 2>/dev/null || echo 2)
# shellcheck source=lib/steps.sh
. scripts/lib/steps.sh test.sh

QUICK=
case ${1:-} in
  "") ;;
  --quick) QUICK=1 ;;
  *)
    echo "usage: bash scripts/test.sh [--quick]" >&2
    exit 2
    ;;
esac

if [ -z "$QUICK" ] && [ -z "${ZQ_SKIP_DEPS:-}" ]; then
  zq_step "packages"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends \
    cmake make g++ pkg-config libgtest-dev googletest libgmock-dev libbenchmark-dev \
    libfltk1.3-dev fluid srecord binutils \
    xvfb xauth xdotool imagemagick \
    g++-mingw-w64-x86-64 wine64 nsis \
    clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14 \
    nlohmann-json3-dev libcli11-dev libssl-dev \
    dpkg-dev fakeroot file lintian help2man desktop-file-utils appstream groff-base man-db unzip \
    jq strace ansible-core openssl
fi

# Window tests need an X server: start a private one when none is set, and
# stop exactly that one at the end, whatever happens.
. scripts/lib/xvfb.sh
if [ -z "${DISPLAY:-}" ]; then
  trap 'zq_xvfb_stop' EXIT
  zq_xvfb_start || { echo "test.sh: $ZQ_XVFB_ERROR" >&2; exit 1; }
fi

# build_and_test DIR CTEST_ARGS -- CMAKE_ARGS
build_and_test() {
  local dir=$1
  local -a tests=()
  shift
  while [ "$1" != -- ]; do
    tests+=("$1")
    shift
  done
  shift
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j"$JOBS"
  (cd "$dir" && ctest --output-on-failure -j"$JOBS" --timeout 300 "${tests[@]}")
}

export LSAN_OPTIONS="suppressions=$ROOT/tests/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

zq_step "format"
bash scripts/check_format.sh

if [ -n "$QUICK" ]; then
  zq_step "normal build, tests without the slow ones"
  build_and_test build -LE slow -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
  zq_step_end
  echo "=== quick tests passed (the whole suite: bash scripts/test.sh) ==="
  exit 0
fi

zq_step "names and casts"
# The check reads the normal build's compile database: configure it first.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
bash scripts/check_tidy.sh build
# The Windows sections, as the cross compiler sees them (configured only here;
# the Windows step below builds in the same folder).
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_GUI=OFF >/dev/null
bash scripts/check_tidy.sh build-windows
zq_step "normal build"
build_and_test build -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
zq_step "sanitizer build (ASan + UBSan)"
build_and_test build-asan -- -DCMAKE_BUILD_TYPE=Debug -DZQ_SANITIZE=ON

for extra in scripts/test_windows_wine.sh scripts/test_package.sh scripts/fuzz_short.sh; do
  if [ -x "$extra" ]; then
    zq_step "$extra"
    "$extra"
  fi
done
zq_step_end
echo "=== all tests passed ==="
