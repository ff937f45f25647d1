#!/bin/bash
# Compile check of the Windows side of the platform code: the ports and the
# units around them are compiled (not linked) with mingw-w64, so that the
# _WIN32 branches stay buildable from a Linux machine. Fails on any error.
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${ZQ_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "test_windows.sh: $CXX not found (package g++-mingw-w64-x86-64)" >&2
  exit 1
fi

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

# The ports hold most of the Windows code: they must also compile without
# warnings.
PLATFORM_UNITS="LanPort SerialPort"
UNITS="$PLATFORM_UNITS ConnectManager Connect zqb SysTime"
status=0
for unit in $UNITS; do
  flags="-std=c++17 -Wall -Wextra"
  case " $PLATFORM_UNITS " in *" $unit "*) flags="$flags -Werror" ;; esac
  echo "mingw-w64: src/$unit.cpp"
  if ! "$CXX" $flags -Isrc -c "src/$unit.cpp" -o "$OUT/$unit.o"; then
    echo "test_windows.sh: src/$unit.cpp does not compile for Windows" >&2
    status=1
  fi
done
exit $status
