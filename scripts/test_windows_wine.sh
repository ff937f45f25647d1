#!/bin/bash
# The Windows build, run under Wine on this Linux machine.
#
#   scripts/test_windows_wine.sh            (from the repository root)
#
# 1. Cross-compiles the core library, the portable tests and the Windows-only
#    tests (tests/win_test_*.cpp) with mingw-w64 (cmake/mingw-w64.cmake), and
#    the window sources against the FLTK headers (compiled, not linked).
# 2. Builds the native helpers: the simulated device (tools/zq_device_sim) and
#    a small pseudo-terminal echo peer.
# 3. Prepares a fresh Wine prefix in a scratch folder, maps COM5 to the echo
#    peer's pseudo-terminal and COM6 (COM7 for zq_update's test) to the
#    simulated device's, starts the simulated device on a loopback address,
#    and runs the Windows tests through CTest (each test program under wine64).
# Everything started here is stopped again on every way out.
#
# Environment:
#   ZQ_WIN_BUILD       Windows build folder        (default build-windows)
#   ZQ_WIN_HOST_BUILD  native helper build folder  (default build-windows-host)
#   ZQ_WIN_JOBS        parallel compile jobs       (default 2)
#   ZQ_WIN_KEEP=1      keep the scratch folder (prefix, logs) for inspection
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

WIN_BUILD=${ZQ_WIN_BUILD:-build-windows}
HOST_BUILD=${ZQ_WIN_HOST_BUILD:-build-windows-host}
JOBS=${ZQ_WIN_JOBS:-2}
WINE=/usr/lib/wine/wine64
WINESERVER_BIN=/usr/lib/wine/wineserver
MINGW_CXX=x86_64-w64-mingw32-g++-posix

say() { echo "test_windows_wine: $*"; }
die() { echo "test_windows_wine: $*" >&2; exit 1; }

command -v "$MINGW_CXX" >/dev/null 2>&1 || die "$MINGW_CXX not found (package g++-mingw-w64-x86-64)"
[ -x "$WINE" ] || die "$WINE not found (package wine64)"
[ -x "$WINESERVER_BIN" ] || die "$WINESERVER_BIN not found (package wine64)"
command -v cc >/dev/null 2>&1 || die "no native C compiler"

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zq-wine.XXXXXX")
export WINEPREFIX=$SCRATCH/prefix
export WINESERVER=$WINESERVER_BIN
export WINEDEBUG=-all
# No Mono or Gecko installation dialogs in the fresh prefix; no windows either.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

PIDS=()
WINESERVER_UP=0
cleanup() {
  local rc=$?
  set +e
  for pid in "${PIDS[@]}"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
  done
  for pid in "${PIDS[@]}"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null
  done
  if [ "$WINESERVER_UP" = 1 ]; then
    "$WINESERVER_BIN" -k </dev/null >/dev/null 2>&1
    "$WINESERVER_BIN" -w </dev/null >/dev/null 2>&1
  fi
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
mkdir -p "$WINEPREFIX"
# A persistent server for the whole run, its standard streams closed: a server
# holding CTest's output pipe would keep CTest waiting after the last test.
"$WINESERVER_BIN" -p </dev/null >/dev/null 2>&1 || die "wineserver did not start"
WINESERVER_UP=1
"$WINE" wineboot --init </dev/null >"$SCRATCH/wineboot.log" 2>&1 &
BOOT_PID=$!
PIDS+=("$BOOT_PID")

# --- Windows build -------------------------------------------------------------
say "configuring the Windows build in $WIN_BUILD"
cmake -S "$ROOT" -B "$WIN_BUILD" \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DZQ_BUILD_GUI=OFF >"$SCRATCH/configure-windows.log" 2>&1 \
  || { cat "$SCRATCH/configure-windows.log" >&2; die "configuring the Windows build failed"; }
say "building for Windows"
cmake --build "$WIN_BUILD" -j"$JOBS" || die "the Windows build failed"

# The window sources are compiled as the program's own (no ZQ_GUI_LIBRARY):
# the Windows entry point must be there, as a GUI program's WinMain.
MAIN_OBJ=$(find "$WIN_BUILD/CMakeFiles/zq_gui_compile_check.dir" -name 'main.cpp.obj' 2>/dev/null | head -n1)
if [ -n "$MAIN_OBJ" ]; then
  SYMS=$(x86_64-w64-mingw32-nm -g --defined-only "$MAIN_OBJ")
  if grep -qw 'WinMain' <<<"$SYMS"; then
    say "src/main.cpp: WinMain present"
  elif grep -qw 'main' <<<"$SYMS"; then
    die "src/main.cpp defines main but no WinMain for the Windows build"
  else
    say "note: src/main.cpp has no entry point yet"
  fi
else
  die "the window sources were not compiled for Windows (no FLTK headers?)"
fi

# The runtime is linked statically and Winsock in the ordinary way: a Windows
# program of this build needs nothing but DLLs of the system, and the core
# library loads nothing at run time.
EXE="$WIN_BUILD/tests/win_test_Update.exe"
[ -f "$EXE" ] || die "$EXE was not built"
IMPORTS=$(x86_64-w64-mingw32-objdump -p "$EXE" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u)
for dll in $IMPORTS; do
  case "${dll,,}" in
    kernel32.dll|ws2_32.dll|msvcrt.dll|ucrtbase.dll|api-ms-win-*.dll|advapi32.dll|user32.dll) ;;
    *) die "win_test_Update.exe needs $dll (not a system DLL: is the runtime linked statically?)" ;;
  esac
done
if x86_64-w64-mingw32-nm -u "$WIN_BUILD/src/libzqcore.a" 2>/dev/null | grep -Eq 'LoadLibrary|GetProcAddress'; then
  die "the core library loads code at run time"
fi

# --- Native helpers --------------------------------------------------------------
SIM=""
if ls "$ROOT"/tools/zq_device_sim/*.cpp >/dev/null 2>&1; then
  say "building the simulated device (native) in $HOST_BUILD"
  cmake -S "$ROOT" -B "$HOST_BUILD" -DCMAKE_BUILD_TYPE=Release \
    -DZQ_BUILD_GUI=OFF -DZQ_BUILD_TESTS=OFF >"$SCRATCH/configure-host.log" 2>&1 \
    || { cat "$SCRATCH/configure-host.log" >&2; die "configuring the native helper build failed"; }
  cmake --build "$HOST_BUILD" -j"$JOBS" --target zq_device_sim || die "building zq_device_sim failed"
  SIM=$(find "$HOST_BUILD/tools" -maxdepth 2 -type f -name zq_device_sim -perm -u+x | head -n1)
  [ -n "$SIM" ] || die "zq_device_sim was not built"
fi

# Echo peer for the serial tests: the master side of a pseudo-terminal whose
# slave becomes COM5. Every byte that arrives goes back unchanged; after each
# chunk the slave's current line speed (as Wine set it from the port's DCB) is
# written to a status file that the Windows test reads back.
cat >"$SCRATCH/pty_echo.c" <<'EOF'
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static unsigned long baud(speed_t s)
{
    switch (s) {
    case B1200: return 1200; case B2400: return 2400; case B4800: return 4800;
    case B9600: return 9600; case B19200: return 19200; case B38400: return 38400;
    case B57600: return 57600; case B115200: return 115200; case B230400: return 230400;
    default: return 0;
    }
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: pty_echo LINK STATUSFILE READYFILE\n");
        return 2;
    }
    int master, slave;
    char name[128];
    if (openpty(&master, &slave, name, NULL, NULL) != 0) {
        perror("openpty");
        return 1;
    }
    /* Raw from the start: a cooked slave would echo what arrives and the two
       echoes would feed each other. The slave stays open here, so the master
       never sees a hang-up while the Windows side opens and closes the port. */
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    unlink(argv[1]);
    if (symlink(name, argv[1]) != 0) {
        perror("symlink");
        return 1;
    }
    FILE* ready = fopen(argv[3], "w");
    if (!ready) {
        perror(argv[3]);
        return 1;
    }
    fprintf(ready, "%s\n", name);
    fclose(ready);

    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", argv[2]);
    unsigned char buf[4096];
    unsigned long total = 0;
    for (;;) {
        struct pollfd p = { master, POLLIN, 0 };
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            usleep(10000);
            continue;
        }
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(master, buf + off, (size_t)(n - off));
            if (w < 0) {
                if (errno == EINTR || errno == EAGAIN) { usleep(1000); continue; }
                return 1;
            }
            off += w;
        }
        total += (unsigned long)n;
        struct termios q;
        if (tcgetattr(slave, &q) == 0) {
            FILE* f = fopen(tmp, "w");
            if (f) {
                fprintf(f, "speed %lu\nbytes %lu\n", baud(cfgetospeed(&q)), total);
                fclose(f);
                rename(tmp, argv[2]);
            }
        }
    }
}
EOF
cc -O2 -Wall -Wextra -o "$SCRATCH/pty_echo" "$SCRATCH/pty_echo.c" -lutil || die "building the echo peer failed"

# --- Wait for the prefix, then start the peers -------------------------------------
wait "$BOOT_PID" || { cat "$SCRATCH/wineboot.log" >&2; die "wineboot --init failed"; }
PIDS=()
[ -d "$WINEPREFIX/dosdevices" ] || die "the Wine prefix has no dosdevices folder"

wait_for_file() {  # path, seconds, what
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  die "$3 did not come up (no $1)"
}

"$SCRATCH/pty_echo" "$WINEPREFIX/dosdevices/com5" "$SCRATCH/echo-status.txt" "$SCRATCH/echo-ready.txt" \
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

if [ -n "$SIM" ]; then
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
fi

# --- Run -------------------------------------------------------------------------------
say "running the Windows tests under Wine"
(cd "$WIN_BUILD" && ctest --output-on-failure -j"$JOBS" --timeout 120) || die "Windows tests failed"
say "all Windows tests passed"
