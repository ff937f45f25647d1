#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The Windows build, run under Wine on this Linux machine.
#
#   scripts/test_windows_wine.sh            (from the repository root)
#
# 1. Cross-compiles the core library, the portable tests and the Windows-only
#    tests (tests/win_test_*.cpp) with mingw-w64 (cmake/mingw-w64.cmake). With
#    FLTK's source (ZQ_FLTK_SOURCE, by default ../shared/vendor/ beside the
#    checkout) also FLTK for Windows, the window update_tool.exe and its tests
#    (gui_test_*); without it the window sources are only compiled against
#    the Linux FLTK headers (not linked), and the window's step is skipped.
#    That compile check is made and checked in both cases (with FLTK's source
#    first, in the same folder), so the way without FLTK's source cannot break
#    unseen where the source is at hand.
# 2. Builds the native helpers: the simulated device (tools/zq_device_sim) and
#    the pseudo-terminal echo peer (tools/pty_echo.c).
# 3. Prepares a fresh Wine prefix in a scratch folder, maps COM5 to the echo
#    peer's pseudo-terminal and COM6 (COM7 for zq_update's test) to the
#    simulated device's, starts the simulated device on a loopback address,
#    and runs the Windows tests through CTest (each test program under wine64);
#    the window's tests in a private X server (Xvfb), then the window itself
#    driven by keys against the simulated device (tests/win_e2e_window.sh).
# Everything started here is stopped again on every way out.
#
# Environment:
#   ZQ_WIN_BUILD       Windows build folder        (default build-windows)
#   ZQ_WIN_HOST_BUILD  native helper build folder  (default build-windows-host)
#   ZQ_WIN_JOBS        parallel compile jobs       (default 2)
#   ZQ_WIN_KEEP=1      keep the scratch folder (prefix, logs) for inspection
#   ZQ_FLTK_SOURCE     FLTK 1.3 source archive or folder for the window
#                      (default ../shared/vendor/fltk-1.3.8-source.tar.gz
#                      beside the checkout, when it is there); "none": without
#                      the window, as where there is no archive
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

WIN_BUILD=${ZQ_WIN_BUILD:-build-windows}
HOST_BUILD=${ZQ_WIN_HOST_BUILD:-build-windows-host}
JOBS=${ZQ_WIN_JOBS:-2}
MINGW_CXX=x86_64-w64-mingw32-g++-posix
# shellcheck source=lib/wine.sh
. scripts/lib/wine.sh
# shellcheck source=lib/xvfb.sh
. scripts/lib/xvfb.sh
# shellcheck source=lib/steps.sh
. scripts/lib/steps.sh test_windows_wine

say() { echo "test_windows_wine: $*"; }
die() { echo "test_windows_wine: $*" >&2; exit 1; }

command -v "$MINGW_CXX" >/dev/null 2>&1 || die "$MINGW_CXX not found (package g++-mingw-w64-x86-64)"

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zq-wine.XXXXXX")
# No windows.
unset DISPLAY WAYLAND_DISPLAY

PIDS=()
cleanup() {
  local rc=$?
  set +e
  for pid in "${PIDS[@]}"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
  done
  for pid in "${PIDS[@]}"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null
  done
  zq_wine_stop
  zq_xvfb_stop
  if [ -n "${ZQ_WIN_KEEP:-}" ] || [ $rc -ne 0 ]; then
    echo "test_windows_wine: logs and prefix kept in $SCRATCH" >&2
  else
    rm -rf "$SCRATCH"
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- Wine prefix, prepared in the background while the compilers run --------
# A persistent server for the whole run, its standard streams closed: a server
# holding CTest's output pipe would keep CTest waiting after the last test.
zq_wine_start "$SCRATCH/prefix" || die "$ZQ_WINE_ERROR"

# --- Windows build -------------------------------------------------------------
# FLTK's source for the window: given, or the archive beside the checkout.
FLTK_SOURCE=${ZQ_FLTK_SOURCE:-}
if [ "$FLTK_SOURCE" = none ]; then
  FLTK_SOURCE=
elif [ -z "$FLTK_SOURCE" ] && [ -f "$ROOT/../shared/vendor/fltk-1.3.8-source.tar.gz" ]; then
  FLTK_SOURCE=$(cd "$ROOT/../shared/vendor" && pwd)/fltk-1.3.8-source.tar.gz
fi
GUI_ARGS=(-DZQ_BUILD_GUI=OFF)
if [ -n "$FLTK_SOURCE" ]; then
  GUI_ARGS=(-DZQ_BUILD_GUI=ON "-DZQ_FLTK_SOURCE=$FLTK_SOURCE")
  say "the window is built with FLTK from $FLTK_SOURCE"
else
  say "SKIP the Windows window (update_tool.exe and its tests): no FLTK source. Set ZQ_FLTK_SOURCE" \
    "(or cmake -DZQ_FLTK_SOURCE=PATH) to FLTK's 1.3.8 source archive, published on FLTK's download page" \
    "https://www.fltk.org/software.php; the window sources are only compiled here"
fi
# configure_windows LOG ARGS...: configures the Windows build folder.
configure_windows() {
  local log=$1
  shift
  cmake -S "$ROOT" -B "$WIN_BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release "$@" >"$log" 2>&1 ||
    { cat "$log" >&2; die "configuring the Windows build failed ($*)"; }
}

# check_entry_point TARGET: the window sources are compiled as the program's
# own (no ZQ_GUI_LIBRARY) in TARGET's objects (update_tool, or the compile
# check zq_gui_compile_check without FLTK's source): the Windows entry point
# must be there, as a GUI program's WinMain. The objects are looked for
# wherever CMake put the target's folder.
check_entry_point() {
  local target=$1 obj syms
  obj=$(find "$WIN_BUILD" -path "*/CMakeFiles/$target.dir/*" -name 'main.cpp.obj' -print -quit)
  [ -n "$obj" ] || die "the window sources were not compiled for Windows (no main.cpp.obj of $target in $WIN_BUILD)"
  syms=$(x86_64-w64-mingw32-nm -g --defined-only "$obj")
  if grep -qw 'WinMain' <<<"$syms"; then
    say "src/main.cpp ($target): WinMain present"
  elif grep -qw 'main' <<<"$syms"; then
    die "src/main.cpp defines main but no WinMain for the Windows build ($target)"
  else
    say "note: src/main.cpp has no entry point yet ($target)"
  fi
}

# The compile check of the window sources, as a build without FLTK's source
# makes it. With the source at hand only that target is built here, before
# the folder is configured with the window: the core's objects it needs are
# the same in both and are not compiled twice.
say "configuring the Windows build in $WIN_BUILD (window sources compiled only)"
configure_windows "$SCRATCH/configure-windows-check.log" -DZQ_BUILD_GUI=OFF
say "compiling the window sources against the FLTK headers"
cmake --build "$WIN_BUILD" -j"$JOBS" --target zq_gui_compile_check ||
  die "compiling the window sources for Windows failed"
check_entry_point zq_gui_compile_check

if [ -n "$FLTK_SOURCE" ]; then
  say "configuring the Windows build in $WIN_BUILD (with the window)"
  configure_windows "$SCRATCH/configure-windows.log" "${GUI_ARGS[@]}"
fi
say "building for Windows"
cmake --build "$WIN_BUILD" -j"$JOBS" || die "the Windows build failed"
if [ -n "$FLTK_SOURCE" ]; then
  check_entry_point update_tool
fi

# The runtime is linked statically and Winsock in the ordinary way: a Windows
# program of this build needs nothing but DLLs of the system, and the core
# library loads nothing at run time.
EXE="$WIN_BUILD/tests/win_test_Update.exe"
[ -f "$EXE" ] || die "$EXE was not built"
FOREIGN=$(zq_win_foreign_dlls "$EXE")
[ -z "$FOREIGN" ] ||
  die "win_test_Update.exe needs ${FOREIGN//$'\n'/ } (not system DLLs: is the runtime linked statically?)"
if [ -n "$FLTK_SOURCE" ]; then
  # The window: a GUI program (no console), alone in its folder with the
  # system's DLLs, carrying its icon and the project's version.
  WINDOW_EXE="$WIN_BUILD/src/update_tool.exe"
  [ -f "$WINDOW_EXE" ] || die "$WINDOW_EXE was not built"
  # (Outputs are taken whole before they are searched: grep -q leaving a
  # pipe early makes its writer fail under pipefail.)
  HEADERS=$(x86_64-w64-mingw32-objdump -p "$WINDOW_EXE")
  SUBSYSTEM=$(sed -n 's/^Subsystem[[:space:]]*//p' <<<"$HEADERS")
  case $SUBSYSTEM in
    00000002*) ;;
    *) die "update_tool.exe is not a GUI program (subsystem ${SUBSYSTEM:-none})" ;;
  esac
  FOREIGN=$(zq_win_foreign_dlls "$WINDOW_EXE")
  [ -z "$FOREIGN" ] ||
    die "update_tool.exe needs ${FOREIGN//$'\n'/ } (not system DLLs: is the runtime linked statically?)"
  VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$WIN_BUILD/CMakeCache.txt")
  STRINGS=$(strings -el "$WINDOW_EXE")
  grep -qxF "$VERSION" <<<"$STRINGS" || die "update_tool.exe has no version resource $VERSION"
  SECTIONS=$(x86_64-w64-mingw32-objdump -h "$WINDOW_EXE")
  grep -qw '\.rsrc' <<<"$SECTIONS" || die "update_tool.exe has no resources (icon)"
  say "update_tool.exe: GUI program, system DLLs only, version $VERSION"
fi
for LIB in "$WIN_BUILD"/src/libzq*.a; do
  UNDEFINED=$(x86_64-w64-mingw32-nm -u "$LIB" 2>/dev/null) || die "cannot list the symbols of $LIB"
  if grep -Eq 'LoadLibrary|GetProcAddress' <<<"$UNDEFINED"; then
    die "$(basename "$LIB") loads code at run time"
  fi
done

# Neither program takes a temporary file to load an update file: Windows'
# tmpfile puts it in the drive's root folder, which a standard user cannot
# write, and the other names only find a place for one.
zq_win_no_temp_files() {
  local exe=$1 imports
  [ -f "$exe" ] || die "$exe was not built"
  imports=$(x86_64-w64-mingw32-objdump -p "$exe") || die "cannot list the imports of $exe"
  if grep -Eiw 'tmpfile|_?tmpnam|_tempnam|_wtmpnam|_wtempnam|GetTempFileName[AW]?' <<<"$imports" >"$SCRATCH/temp-imports.txt"; then
    die "$(basename "$exe") imports a temporary file: $(tr -s ' \n' ' ' <"$SCRATCH/temp-imports.txt")"
  fi
  say "$(basename "$exe"): no temporary-file imports"
}
zq_win_no_temp_files "$WIN_BUILD/src/zq_update.exe"
[ -z "$FLTK_SOURCE" ] || zq_win_no_temp_files "$WIN_BUILD/src/update_tool.exe"

# --- Native helpers --------------------------------------------------------------
# The simulated device (tools/zq_device_sim) and the echo peer of the serial
# tests (tools/pty_echo.c): Linux programs the Windows tests talk to.
say "building the native helpers in $HOST_BUILD"
cmake -S "$ROOT" -B "$HOST_BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DZQ_BUILD_GUI=OFF -DZQ_BUILD_TESTS=OFF >"$SCRATCH/configure-host.log" 2>&1 \
  || { cat "$SCRATCH/configure-host.log" >&2; die "configuring the native helper build failed"; }
cmake --build "$HOST_BUILD" -j"$JOBS" --target zq_device_sim pty_echo make_demo_hex ||
  die "building the native helpers failed"
SIM=$HOST_BUILD/tools/zq_device_sim
ECHO_PEER=$HOST_BUILD/tools/pty_echo

# --- Wait for the prefix, then start the peers -------------------------------------
zq_wine_wait || die "$ZQ_WINE_ERROR"

wait_for_file() {  # path, seconds, what
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  die "$3 did not come up (no $1)"
}

"$ECHO_PEER" "$WINEPREFIX/dosdevices/com5" "$SCRATCH/echo-status.txt" "$SCRATCH/echo-ready.txt" \
  </dev/null >"$SCRATCH/pty_echo.log" 2>&1 &
PIDS+=("$!")
wait_for_file "$SCRATCH/echo-ready.txt" 5 "the echo peer"

# A loopback network of this run's own (127.87.N.x), so that no other test of
# the machine shares the device's fixed port 10001.
NET="127.87.$(( ($$ % 250) + 1 ))"
export ZQ_WIN_STRICT=1
export ZQ_WIN_ECHO_COM=COM5
export ZQ_WIN_ECHO_STATUS="Z:$SCRATCH/echo-status.txt"
export ZQ_WIN_SCRATCH="Z:$SCRATCH"
export ZQ_WIN_UNUSED_LAN="$NET.250"

mkdir -p "$SCRATCH/sim-lan" "$SCRATCH/sim-com"
"$SIM" --tcp "$NET.1" --out "$SCRATCH/sim-lan" --log "$SCRATCH/sim-lan.log" \
  </dev/null >"$SCRATCH/sim-lan.out" 2>&1 &
PIDS+=("$!")
"$SIM" --pty --link "$WINEPREFIX/dosdevices/com6" --out "$SCRATCH/sim-com" --log "$SCRATCH/sim-com.log" \
  </dev/null >"$SCRATCH/sim-com.out" 2>&1 &
PIDS+=("$!")
# Devices of zq_update's own test (win_test_zq_update), already in update
# mode: its writes do not shift the sessions the other tests count.
mkdir -p "$SCRATCH/sim-cli-lan" "$SCRATCH/sim-cli-com"
"$SIM" --tcp "$NET.2" --boot-starts 0 --out "$SCRATCH/sim-cli-lan" --log "$SCRATCH/sim-cli-lan.log" \
  </dev/null >"$SCRATCH/sim-cli-lan.out" 2>&1 &
PIDS+=("$!")
"$SIM" --pty --link "$WINEPREFIX/dosdevices/com7" --boot-starts 0 --out "$SCRATCH/sim-cli-com" \
  --log "$SCRATCH/sim-cli-com.log" </dev/null >"$SCRATCH/sim-cli-com.out" 2>&1 &
PIDS+=("$!")
for f in sim-lan.out sim-com.out sim-cli-lan.out sim-cli-com.out; do
  for ((i = 0; i < 100; i++)); do
    grep -q READY "$SCRATCH/$f" 2>/dev/null && break
    sleep 0.05
  done
  grep -q READY "$SCRATCH/$f" || { cat "$SCRATCH/$f" >&2; die "the simulated device did not come up ($f)"; }
done
export ZQ_WIN_SIM_LAN="$NET.1"
export ZQ_WIN_SIM_LAN_STORE="Z:$SCRATCH/sim-lan"
export ZQ_WIN_SIM_COM=COM6
export ZQ_WIN_SIM_COM_STORE="Z:$SCRATCH/sim-com"
export ZQ_WIN_SIM_COM_LOG="Z:$SCRATCH/sim-com.log"
export ZQ_WIN_CLI_SIM_LAN="$NET.2"
export ZQ_WIN_CLI_SIM_LAN_STORE="Z:$SCRATCH/sim-cli-lan"
export ZQ_WIN_CLI_SIM_COM=COM7
export ZQ_WIN_CLI_SIM_COM_STORE="Z:$SCRATCH/sim-cli-com"

# --- Run -------------------------------------------------------------------------------
say "running the Windows tests under Wine"
(cd "$WIN_BUILD" && ctest --output-on-failure -j"$JOBS" --timeout 120 -LE window) || die "Windows tests failed"

if [ -n "$FLTK_SOURCE" ]; then
  # The window's tests and the window itself, in a private X server.
  zq_xvfb_start || die "$ZQ_XVFB_ERROR"
  say "running the window's tests under Wine (X server $DISPLAY)"
  (cd "$WIN_BUILD" && ctest --output-on-failure --timeout 300 -L window) || die "the window's tests failed"
  say "the window under Wine, driven by keys"
  bash "$ROOT/tests/win_e2e_window.sh" "$WIN_BUILD" "$HOST_BUILD" "$SCRATCH/e2e" || die "the window's end-to-end test failed"
fi
say "all Windows tests passed"
