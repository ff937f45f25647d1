# shellcheck shell=bash source-path=SCRIPTDIR disable=SC2034  # sourced; its variables are for the caller
# A Wine prefix of one script's own, for running the Windows build's programs
# on this machine: made fresh in a scratch folder, served by one persistent
# wineserver whose standard streams are closed (a server holding a pipe of
# the caller would keep it waiting after the last program), no windows, no
# installation dialogs. Safe under set -euo pipefail.
#
#   . scripts/lib/wine.sh
#   trap 'zq_wine_stop' EXIT              # part of the script's own clean-up
#   zq_wine_start "$SCRATCH/prefix" || fail "$ZQ_WINE_ERROR"
#   ...                                   # the prefix is made in the background
#   zq_wine_wait || fail "$ZQ_WINE_ERROR"
#   zq_wine program.exe ARGS...           # runs a program in the prefix
ZQ_WINE_BIN=/usr/lib/wine/wine64
ZQ_WINESERVER_BIN=/usr/lib/wine/wineserver
ZQ_WINE_ERROR=
ZQ_WINE_UP=
ZQ_WINE_BOOT_PID=

# Starts the server for a new prefix in the folder $1 and begins making the
# prefix (wineboot) in the background. Exports WINEPREFIX and the settings of
# every later Wine command. Returns 1 with ZQ_WINE_ERROR set when Wine is not
# installed or its server does not start.
zq_wine_start() {
  ZQ_WINE_ERROR=
  if [ ! -x "$ZQ_WINE_BIN" ] || [ ! -x "$ZQ_WINESERVER_BIN" ]; then
    ZQ_WINE_ERROR="Wine is not installed (package wine64: $ZQ_WINE_BIN, $ZQ_WINESERVER_BIN)"
    return 1
  fi
  export WINEPREFIX=$1
  export WINESERVER=$ZQ_WINESERVER_BIN
  export WINEDEBUG=-all
  # No Mono or Gecko installation dialogs in the fresh prefix, and no menu
  # entries, icons or file associations written into the real user's home
  # (~/.local/share, ~/.config/menus) for the shortcuts an installer makes.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  mkdir -p "$WINEPREFIX"
  if ! "$ZQ_WINESERVER_BIN" -p </dev/null >/dev/null 2>&1; then
    ZQ_WINE_ERROR="wineserver did not start"
    return 1
  fi
  ZQ_WINE_UP=1
  DISPLAY='' WAYLAND_DISPLAY='' "$ZQ_WINE_BIN" wineboot --init </dev/null >"$WINEPREFIX.boot.log" 2>&1 &
  ZQ_WINE_BOOT_PID=$!
  return 0
}

# Waits until the prefix is made. Returns 1 with ZQ_WINE_ERROR set when
# wineboot failed.
zq_wine_wait() {
  local pid=$ZQ_WINE_BOOT_PID
  ZQ_WINE_BOOT_PID=
  if [ -n "$pid" ] && ! wait "$pid"; then
    ZQ_WINE_ERROR="wineboot --init failed: $(tail -n 5 "$WINEPREFIX.boot.log" 2>/dev/null)"
    return 1
  fi
  if [ ! -d "$WINEPREFIX/dosdevices" ]; then
    ZQ_WINE_ERROR="the Wine prefix has no dosdevices folder"
    return 1
  fi
  return 0
}

# Runs a Windows program in the prefix, without a display.
zq_wine() {
  DISPLAY='' WAYLAND_DISPLAY='' "$ZQ_WINE_BIN" "$@"
}

# The Windows path (drive Z:, Wine's view of the root) of the Unix path $1.
zq_wine_path() {
  printf 'Z:%s' "$1"
}

# Ends every program of the prefix and its server, and waits for them.
zq_wine_stop() {
  if [ -n "$ZQ_WINE_BOOT_PID" ]; then
    kill "$ZQ_WINE_BOOT_PID" 2>/dev/null || true
    wait "$ZQ_WINE_BOOT_PID" 2>/dev/null || true
    ZQ_WINE_BOOT_PID=
  fi
  if [ -n "$ZQ_WINE_UP" ]; then
    "$ZQ_WINESERVER_BIN" -k </dev/null >/dev/null 2>&1 || true
    "$ZQ_WINESERVER_BIN" -w </dev/null >/dev/null 2>&1 || true
    ZQ_WINE_UP=
  fi
  return 0
}

# Restarts the prefix's server in a private mount namespace in which the
# folder $1 is read-only (a bind mount of itself), as Program Files is for a
# user on Windows: Wine's programs create and open their files through the
# server, so it is the server that must see the folder read-only; the
# programs themselves keep running outside. Returns 1 with ZQ_WINE_ERROR set
# where no such mount can be made here (it needs the right to mount, as root
# has), leaving an ordinary server running.
zq_wine_server_readonly() {
  local dir=$1
  ZQ_WINE_ERROR=
  # shellcheck disable=SC2016  # expanded by the inner shell
  if ! unshare -m -- sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && ! touch "$1/.zq-probe"' \
    sh "$dir" </dev/null >/dev/null 2>&1; then
    rm -f "$dir/.zq-probe"
    ZQ_WINE_ERROR="no read-only bind mount of $dir is possible here (unshare -m and mount need root)"
    return 1
  fi
  "$ZQ_WINESERVER_BIN" -k </dev/null >/dev/null 2>&1 || true
  "$ZQ_WINESERVER_BIN" -w </dev/null >/dev/null 2>&1 || true
  # shellcheck disable=SC2016  # expanded by the inner shell
  if ! unshare -m -- sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2" -p' \
    sh "$dir" "$ZQ_WINESERVER_BIN" </dev/null >/dev/null 2>&1; then
    ZQ_WINE_ERROR="wineserver did not start with $dir read-only"
    zq_wine_server_restart || true
    return 1
  fi
  return 0
}

# Ends the prefix's server, whatever namespace it runs in, and starts an
# ordinary one again. Its programs end with it, the prefix's desktop process
# (explorer.exe) too: the next program that needs one starts it anew, with
# that program's display and standard streams (a pipe it inherits stays open
# while it lives, so let that program's output go to a file).
zq_wine_server_restart() {
  ZQ_WINE_ERROR=
  "$ZQ_WINESERVER_BIN" -k </dev/null >/dev/null 2>&1 || true
  "$ZQ_WINESERVER_BIN" -w </dev/null >/dev/null 2>&1 || true
  if ! "$ZQ_WINESERVER_BIN" -p </dev/null >/dev/null 2>&1; then
    ZQ_WINE_ERROR="wineserver did not start again"
    return 1
  fi
  return 0
}

# The Unix path of the current user's %APPDATA% in the prefix.
zq_wine_appdata() {
  printf '%s/drive_c/users/%s/AppData/Roaming' "$WINEPREFIX" "$(id -un)"
}

# Ends the window ZQ_WID of the program ZQ_PID under Wine with its Exit
# shortcut Alt+X (program.sh's functions), waiting up to $1 s. The window is
# given the focus first; a key that came before Wine handed the focus to the
# window, or while the buttons were still inactive at the end of a run, is
# lost, so the focus and the key are given once more when the program still
# runs after half the time. Sets ZQ_STATUS; false when the program still runs.
zq_wine_exit_key() {
  local half=$((($1 + 1) / 2))
  zq_program_focus
  zq_key alt+x
  zq_program_wait_exit "$half" && return 0
  echo "note: Alt+X did not end the program within ${half} s; focusing the window and pressing it again" >&2
  zq_program_focus
  zq_key alt+x
  zq_program_wait_exit "$half"
}

# zq_win_foreign_dlls EXE: prints the DLLs that EXE imports and that are not
# part of Windows itself, one a line (nothing when it can run alone in its
# folder).
zq_win_foreign_dlls() {
  local dll
  for dll in $(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort -u); do
    case "${dll,,}" in
      kernel32.dll | ws2_32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-*.dll | advapi32.dll | user32.dll | shell32.dll | bcrypt.dll) ;;
      gdi32.dll | comctl32.dll | comdlg32.dll | ole32.dll | oleaut32.dll) ;; # the window's
      *) echo "$dll" ;;
    esac
  done
}
