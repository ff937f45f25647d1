#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The packages, tested as a user gets them.
#
#   scripts/test_package.sh            (from the repository root)
#
# 1. Debian package: made with CPack from the Linux build; its file list,
#    control fields and lintian's verdict (no error) checked; unpacked with
#    dpkg-deb -x into a scratch root. From there zq_update --version and info
#    run, and update_tool is started as the desktop entry starts it (by its
#    full path, its folder read-only as /usr/bin is for a user) in a private X
#    server: its window must show and the Exit button end it, and the settings
#    it read and wrote must be those in the configuration folder of a scratch
#    HOME. The desktop entry, the AppStream metadata, the icons and the manual
#    pages are validated, and the version is the same everywhere.
# 2. Windows zip: made with CPack from the Windows cross build (mingw-w64),
#    unpacked into a scratch folder; zq_update.exe runs info and a whole write
#    into the simulated device under Wine.
# 3. Windows installer: made with CPack's NSIS generator (makensis), run
#    silently (/S) under Wine in the scratch prefix. The programs must be in
#    Program Files\ZQ Update Tool, the Start-menu folder and the entry in the
#    list of programs there; the installed zq_update.exe --version runs, and
#    the installed window starts from its Start-menu entry with its folder
#    read-only (as Program Files is for a user), opens and ends on Alt+X,
#    keeping its settings in %APPDATA%\update_tool. The uninstaller, run
#    silently, must leave nothing on C: but those settings.
#    Without the mingw-w64 compiler the Windows steps are skipped, without
#    makensis the installer, each with a line saying so.
#
# The builds are made (or brought up to date) first; the test command runs
# this after the normal and the Windows builds, so only the packing is new.
#
# Environment:
#   ZQ_PKG_BUILD      Linux build folder   (default build)
#   ZQ_WIN_BUILD      Windows build folder (default build-windows)
#   ZQ_PKG_NO_WINDOWS=1  leave out the zip and the installer
#   ZQ_PKG_AS_NOBODY=1   start the window as an unprivileged user even where a
#                        read-only bind mount would do
#   ZQ_JOBS           parallel compile jobs (default 2)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
ROOT=$(pwd)
PKG_BUILD=${ZQ_PKG_BUILD:-build}
WIN_BUILD=${ZQ_WIN_BUILD:-build-windows}
JOBS=${ZQ_JOBS:-2}

say() { echo "test_package: $*"; }

if [ ! -f "$PKG_BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$PKG_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ||
    { echo "test_package: FAIL: configuring $PKG_BUILD" >&2; exit 1; }
fi
# shellcheck source=lib/e2e.sh
. scripts/lib/e2e.sh test_package "$PKG_BUILD"
# shellcheck source=lib/wine.sh
. scripts/lib/wine.sh
trap 'zq_wine_stop; zq_e2e_cleanup' EXIT
ZQ_E2E_LOGS=('*.log' 'out*.txt' 'sim*/log.txt' 'sim*/err.txt')
zq_e2e_begin cpack dpkg-deb lintian desktop-file-validate appstreamcli groff xdotool convert identify unzip

# The program's version as the build has it; everything shipped must say the same.
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
[ -n "$VERSION" ] || fail "no project version in $BUILD/CMakeCache.txt"

# Colour "R,G,B,A" of the pixel ($2, $3) of the image $1.
rgba() {
  convert "$1" -crop "1x1+$2+$3" -depth 8 txt:- | sed -n 's/^0,0: *(\([0-9,]*\)).*/\1/p'
}

# --- 1. Debian package ---------------------------------------------------------------
say "building the Debian package from $BUILD"
cmake --build "$BUILD" -j"$JOBS" >"$SCRATCH/build.log" 2>&1 || fail "building $BUILD"
(cd "$BUILD" && cpack -G DEB -B "$SCRATCH/deb") >"$SCRATCH/cpack.log" 2>&1 || fail "cpack -G DEB"
DEB=$(find "$SCRATCH/deb" -maxdepth 1 -name '*.deb' -print -quit 2>/dev/null)
[ -n "$DEB" ] || fail "cpack made no .deb"

# Control fields: the version, and the libraries found from the binaries.
field() { dpkg-deb -f "$DEB" "$1"; }
PKG=$(field Package)
[ "$(field Version)" = "$VERSION" ] || fail "package version $(field Version), project $VERSION"
DEPENDS=$(field Depends)
for lib in libc6 libfltk1.3 libstdc++6; do
  sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$DEPENDS" | grep -qxF "$lib" || fail "Depends lacks $lib: $DEPENDS"
done

# File list: exactly what a user needs, nothing of the build's own.
DOC=./usr/share/doc/$PKG
dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ { print $6 }' | sort >"$SCRATCH/files.txt"
{
  echo ./usr/bin/update_tool
  echo ./usr/share/applications/update_tool.desktop
  echo "$DOC/changelog.gz"
  echo "$DOC/copyright"
  echo ./usr/share/man/man1/update_tool.1.gz
  echo ./usr/bin/zq_update
  echo ./usr/share/man/man1/zq_update.1.gz
  echo ./usr/share/bash-completion/completions/zq_update
  echo "./usr/share/$PKG/ansible/README.md"
  echo "./usr/share/$PKG/ansible/inventory.example.ini"
  echo "./usr/share/$PKG/ansible/rollout.yml"
  echo "./usr/share/$PKG/ansible/templates/hosts.j2"
  echo "./usr/share/$PKG/ansible/templates/outcome.j2"
} >"$SCRATCH/want.txt"
grep -v -e '^./usr/share/icons/' -e '^./usr/share/metainfo/' "$SCRATCH/files.txt" >"$SCRATCH/got.txt"
sort -o "$SCRATCH/want.txt" "$SCRATCH/want.txt"
diff "$SCRATCH/want.txt" "$SCRATCH/got.txt" >"$SCRATCH/files.diff" ||
  fail "package files (< missing, > unexpected):
$(cat "$SCRATCH/files.diff")"
mapfile -t ICONS < <(grep '^./usr/share/icons/' "$SCRATCH/files.txt")
mapfile -t METAINFO < <(grep '^./usr/share/metainfo/' "$SCRATCH/files.txt")
[ "${#METAINFO[@]}" = 1 ] || fail "metainfo files: ${METAINFO[*]:-none}"
for size in 16 32 48; do
  printf '%s\n' "${ICONS[@]}" | grep -qx "./usr/share/icons/hicolor/${size}x${size}/apps/update_tool.png" ||
    fail "no ${size}x${size} icon"
done

# lintian: no error; warnings and notes are shown.
lintian --display-info "$DEB" >"$SCRATCH/lintian.log" 2>&1
grep -E '^[EWI]: ' "$SCRATCH/lintian.log" | sed 's/^/test_package: lintian: /' || true
! grep -q '^E: ' "$SCRATCH/lintian.log" || fail "lintian reports errors"

# Unpacked into a scratch root, as dpkg would install it.
R=$SCRATCH/root
dpkg-deb -x "$DEB" "$R" || fail "dpkg-deb -x"

# One version everywhere: changelog, metadata, manual pages, the program.
head -n 1 <(zcat "$R${DOC#.}/changelog.gz") | grep -qF "($VERSION)" || fail "changelog is not of version $VERSION"
grep -qF "<release version=\"$VERSION\"" "$R${METAINFO[0]#.}" || fail "metainfo has no release $VERSION"
for page in "$R"/usr/share/man/man1/*.1.gz; do
  zcat "$page" | grep -m1 '^\.TH' | grep -qF "$VERSION" || fail "$(basename "$page") is not of version $VERSION"
  zcat "$page" | groff -man -ww -z >"$SCRATCH/groff.log" 2>&1 || fail "groff fails on $(basename "$page")"
  [ ! -s "$SCRATCH/groff.log" ] || fail "groff warns on $(basename "$page"): $(cat "$SCRATCH/groff.log")"
done

# Desktop entry and AppStream metadata: valid, and naming what the package holds.
ENTRY=$R/usr/share/applications/update_tool.desktop
desktop-file-validate "$ENTRY" >"$SCRATCH/desktop.log" 2>&1 || fail "desktop-file-validate: $(cat "$SCRATCH/desktop.log")"
EXEC=$(sed -n 's/^Exec=//p' "$ENTRY")
[ "$EXEC" = /usr/bin/update_tool ] || fail "desktop entry starts '$EXEC'"
ICON=$(sed -n 's/^Icon=//p' "$ENTRY")
printf '%s\n' "${ICONS[@]}" | grep -q "/apps/$ICON.png\$" || fail "no icon file for Icon=$ICON"
appstreamcli validate --no-net "$R${METAINFO[0]#.}" >"$SCRATCH/appstream.log" 2>&1 ||
  fail "appstreamcli validate: $(cat "$SCRATCH/appstream.log")"
grep -qF '<launchable type="desktop-id">update_tool.desktop</launchable>' "$R${METAINFO[0]#.}" ||
  fail "metainfo does not launch update_tool.desktop"
mapfile -t BINARIES < <(sed -n 's:.*<binary>\(.*\)</binary>.*:\1:p' "$R${METAINFO[0]#.}")
for bin in "${BINARIES[@]}"; do
  [ -x "$R/usr/bin/$bin" ] || fail "metainfo provides $bin, which the package lacks"
done

# Icons: PNGs of their folder's size, the window's logo scaled into a square
# (its blue frame and light plate), transparent above and below it.
for icon in "${ICONS[@]}"; do
  size=$(sed -n 's:.*/hicolor/\([0-9]*\)x\1/apps/update_tool.png$:\1:p' <<<"$icon")
  [ -n "$size" ] || fail "icon outside a square size folder: $icon"
  got=$(identify -format '%m %w %h' "$R${icon#.}" 2>&1) || fail "unreadable icon $icon: $got"
  [ "$got" = "PNG $size $size" ] || fail "$icon is $got"
done
BIG=$R/usr/share/icons/hicolor/128x128/apps/update_tool.png
if [ -f "$BIG" ]; then
  [ "$(rgba "$BIG" 64 5)" = "0,0,0,0" ] || fail "128 icon: not transparent above the logo ($(rgba "$BIG" 64 5))"
  [ "$(rgba "$BIG" 1 64)" = "0,36,191,255" ] || fail "128 icon: no logo frame ($(rgba "$BIG" 1 64))"
  [ "$(rgba "$BIG" 10 64)" = "244,246,255,255" ] || fail "128 icon: no logo plate ($(rgba "$BIG" 10 64))"
fi

# The completion, sourced as bash-completion does, completes the commands.
out=$(bash -c '. "$1" && COMP_WORDS=(zq_update w) COMP_CWORD=1 && _zq_update && echo "${COMPREPLY[*]}"' _ \
  "$R/usr/share/bash-completion/completions/zq_update" 2>&1) || fail "the installed completion: $out"
[ "$out" = write ] || fail "the installed completion completes 'zq_update w' to '$out'"
# The playbook is YAML an Ansible can read.
if command -v ansible-playbook >/dev/null; then
  ansible-playbook --syntax-check -i "$R/usr/share/$PKG/ansible/inventory.example.ini" \
    "$R/usr/share/$PKG/ansible/rollout.yml" >"$SCRATCH/ansible.log" 2>&1 ||
    fail "ansible-playbook --syntax-check of the installed playbook: $(tail -n 5 "$SCRATCH/ansible.log")"
fi

# zq_update from the unpacked root.
out=$("$R/usr/bin/zq_update" --version 2>&1) || fail "zq_update --version: $out"
grep -qw -- "$VERSION" <<<"$out" || fail "zq_update --version says '$out', package $VERSION"
"$R/usr/bin/zq_update" info "$ROOT/tests/data/hex/two_sections_lower.hex" >"$SCRATCH/info.log" 2>&1 ||
  fail "zq_update info on a valid file"
[ -s "$SCRATCH/info.log" ] || fail "zq_update info printed nothing"
rc=0
"$R/usr/bin/zq_update" info "$ROOT/tests/data/hex/truncated.hex" >"$SCRATCH/info-bad.log" 2>&1 || rc=$?
[ "$rc" = 2 ] || fail "zq_update info on a truncated file: exit status $rc, want 2"

# update_tool started as the desktop entry starts it, by its full path, its
# folder read-only for it (a private mount namespace with a read-only bind
# mount, where root may do that; else as an unprivileged user), with a HOME
# of its own whose configuration folder holds settings naming a LAN device.
BINDIR=$R/usr/bin
HOMEDIR=$SCRATCH/home
CONF=$SCRATCH/config
mkdir -p "$HOMEDIR" "$CONF/update_tool"
printf 'ZQS update config file\nIP: 10.1.2.3\nCONNECT: 2\n' >"$CONF/update_tool/ZQS_Update.cfg"
RUN=()
if [ -z "${ZQ_PKG_AS_NOBODY:-}" ] && unshare -m sh -c "mount --bind '$BINDIR' '$BINDIR' && mount -o remount,bind,ro '$BINDIR' && ! touch '$BINDIR/.probe'" 2>/dev/null; then
  # shellcheck disable=SC2016  # expanded by the inner shell
  RUN=(unshare -m -- sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2"' sh "$BINDIR" "$BINDIR/update_tool")
elif [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  # Nobody may read the X server's cookie, nor write the home made for it.
  cp "${XAUTHORITY:-/dev/null}" "$HOMEDIR/.Xauthority" 2>/dev/null || true
  export XAUTHORITY=$HOMEDIR/.Xauthority
  chown -R 65534:65534 "$HOMEDIR" "$CONF"
  chmod 755 "$SCRATCH" "$R" "$R/usr" "$BINDIR"
  RUN=(setpriv --reuid=65534 --regid=65534 --clear-groups "$BINDIR/update_tool")
fi
rm -f "$BINDIR/.probe"
if [ ${#RUN[@]} -eq 0 ]; then
  say "SKIP the installed window: neither a read-only bind mount nor another user is possible here"
else
  say "starting the unpacked update_tool (${RUN[0]})"
  (cd "$HOMEDIR" && HOME=$HOMEDIR XDG_CONFIG_HOME=$CONF exec "${ZQ_GUARD[@]}" "${RUN[@]}") \
    >"$SCRATCH/out-window.txt" 2>&1 &
  # shellcheck disable=SC2034  # read by program.sh
  ZQ_PID=$!
  # shellcheck disable=SC2034
  ZQ_PROGRAM_OUT=$SCRATCH/out-window.txt
  zq_program_window || fail "$ZQ_WINDOW_ERROR"
  # The Exit button, clicked where the window has it.
  eval "$(xdotool getwindowgeometry --shell "$ZQ_WID")"
  xdotool mousemove --sync $((X + 39)) $((Y + 86)) click 1
  zq_program_wait_exit 10 || fail "the Exit button did not end the program"
  [ "$ZQ_STATUS" = 0 ] || fail "exit status $ZQ_STATUS after Exit"
  printf 'ZQS update config file\nFILE: \nIP: 10.1.2.3\nPORT: 10.1.2.3\nCONNECT: 2\n' >"$SCRATCH/want.cfg"
  cmp -s "$SCRATCH/want.cfg" "$CONF/update_tool/ZQS_Update.cfg" ||
    fail "settings in the configuration folder after Exit:
$(cat "$CONF/update_tool/ZQS_Update.cfg" 2>&1)"
  # Nothing of the program's own beside it or loose in HOME (the toolkit
  # keeps its preferences in ~/.fltk, which is its business).
  stray=$(find "$BINDIR" -mindepth 1 ! -name update_tool ! -name zq_update
    find "$HOMEDIR" -name '*ZQS_*')
  [ -z "$stray" ] || fail "files written beside the program or into HOME: $stray"
fi
say "Debian package $(basename "$DEB"): ok"

# --- 2. Windows zip ------------------------------------------------------------------------
if [ -n "${ZQ_PKG_NO_WINDOWS:-}" ]; then
  say "the Windows zip is left out (ZQ_PKG_NO_WINDOWS)"
  exit 0
fi
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  say "SKIP the Windows zip and installer: no Windows build without the mingw-w64 compiler (package g++-mingw-w64-x86-64)"
  exit 0
fi
say "building the zip from $WIN_BUILD"
if [ ! -f "$WIN_BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$WIN_BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DZQ_BUILD_GUI=OFF >"$SCRATCH/configure-windows.log" 2>&1 ||
    fail "configuring $WIN_BUILD"
fi
cmake --build "$WIN_BUILD" -j"$JOBS" >"$SCRATCH/build-windows.log" 2>&1 || fail "building $WIN_BUILD"
(cd "$WIN_BUILD" && cpack -G ZIP -B "$SCRATCH/zip") >"$SCRATCH/cpack-zip.log" 2>&1 || fail "cpack -G ZIP"
ZIP=$(find "$SCRATCH/zip" -maxdepth 1 -name '*.zip' -print -quit 2>/dev/null)
[ -n "$ZIP" ] || fail "cpack made no .zip"
case $(basename "$ZIP") in
  *"-$VERSION-"*) ;;
  *) fail "zip $(basename "$ZIP") is not named with version $VERSION" ;;
esac
TOP=$(basename "$ZIP" .zip)
unzip -Z1 "$ZIP" | grep -v '/$' | sort >"$SCRATCH/zip-files.txt"
{
  echo "$TOP/README.txt"
  echo "$TOP/zq_update.exe"
  # The window, where the Windows build has it (FLTK's source given).
  [ -f "$WIN_BUILD/src/update_tool.exe" ] && echo "$TOP/update_tool.exe"
} | sort >"$SCRATCH/zip-want.txt"
diff "$SCRATCH/zip-want.txt" "$SCRATCH/zip-files.txt" >"$SCRATCH/zip.diff" ||
  fail "zip files (< missing, > unexpected):
$(cat "$SCRATCH/zip.diff")"
W=$SCRATCH/unzipped
unzip -q "$ZIP" -d "$W" || fail "unzip"
README=$W/$TOP/README.txt
head -n 1 "$README" | grep -qF "$VERSION" || fail "README.txt is not of version $VERSION"
[ "$(grep -c $'\r$' "$README")" = "$(wc -l <"$README")" ] || fail "README.txt lines do not end in CR LF"
grep -q 'update_tool.exe' "$README" || fail "README.txt does not say how to build the window"

EXE=$W/$TOP/zq_update.exe
# Alone in its folder it must run: nothing but system DLLs.
FOREIGN=$(zq_win_foreign_dlls "$EXE")
[ -z "$FOREIGN" ] || fail "zq_update.exe needs ${FOREIGN//$'\n'/ }, which are not part of Windows"

zq_e2e_built SIM=zq_device_sim DEMO=make_demo_hex
zq_wine_start "$SCRATCH/prefix" || fail "$ZQ_WINE_ERROR"
HEX=$SCRATCH/demo.hex
"$DEMO" "$HEX" >"$SCRATCH/demo.log" 2>&1 || fail "make_demo_hex"
ADDRESS=127.88.$((1 + $$ % 250)).$((1 + RANDOM % 250))
zq_e2e_sim "$ADDRESS" "$SCRATCH/sim" --boot-starts 0
zq_wine_wait || fail "$ZQ_WINE_ERROR"

say "running the unzipped zq_update.exe under Wine"
out=$(cd "$W/$TOP" && zq_wine ./zq_update.exe --version 2>&1 | tr -d '\r') || fail "zq_update.exe --version: $out"
grep -qw -- "$VERSION" <<<"$out" || fail "zq_update.exe --version says '$out', package $VERSION"
(cd "$W/$TOP" && zq_wine ./zq_update.exe info "$(zq_wine_path "$HEX")") >"$SCRATCH/wine-info.log" 2>&1 ||
  fail "zq_update.exe info"
(cd "$W/$TOP" && zq_wine ./zq_update.exe write "$(zq_wine_path "$HEX")" --lan "$ADDRESS") \
  >"$SCRATCH/wine-write.log" 2>&1 || fail "zq_update.exe write"
zq_e2e_sessions "$HEX" "$SCRATCH/sim/out" ""
say "Windows zip $(basename "$ZIP"): ok"

# --- 3. Windows installer --------------------------------------------------------------------
if ! command -v makensis >/dev/null; then
  say "SKIP the Windows installer: no makensis (package nsis)"
  exit 0
fi
say "building the installer from $WIN_BUILD"
(cd "$WIN_BUILD" && cpack -G NSIS64 -B "$SCRATCH/nsis") >"$SCRATCH/cpack-nsis.log" 2>&1 ||
  fail "cpack -G NSIS64: $(tail -n 5 "$SCRATCH/cpack-nsis.log")"
SETUP=$(find "$SCRATCH/nsis" -maxdepth 1 -name '*.exe' -print -quit 2>/dev/null)
[ -n "$SETUP" ] || fail "cpack made no installer"
[ "$(basename "$SETUP")" = "$TOP.exe" ] || fail "installer $(basename "$SETUP"), want $TOP.exe"
# wine64 runs 64-bit programs only, as 64-bit Windows needs no 32-bit layer for it.
[[ $(x86_64-w64-mingw32-objdump -f "$SETUP") == *pei-x86-64* ]] || fail "the installer is not a 64-bit program"
WINDOW=
[ -f "$WIN_BUILD/src/update_tool.exe" ] && WINDOW=1

C=$WINEPREFIX/drive_c
INST=$C/Program\ Files/ZQ\ Update\ Tool
MENU=$C/ProgramData/Microsoft/Windows/Start\ Menu/Programs/ZQ\ Update\ Tool\ $VERSION
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\ZQ Update Tool'
USERDIR=$(zq_wine_appdata)/update_tool
# Every file of the prefix's C: drive but Windows' own and the temporary ones.
drive_files() {
  find "$C" ! -type d ! -path "$C/windows/*" ! -path '*/Temp/*' | sort
}
drive_files >"$SCRATCH/drive-before.txt"

say "installing silently under Wine"
zq_wine "$SETUP" /S >"$SCRATCH/install.log" 2>&1 || fail "the installer failed: $(tail -n 5 "$SCRATCH/install.log")"
(cd "$INST" 2>/dev/null && ls -A) >"$SCRATCH/inst-files.txt"
{
  echo README.txt
  echo Uninstall.exe
  [ -n "$WINDOW" ] && echo update_tool.exe
  echo zq_update.exe
} >"$SCRATCH/inst-want.txt"
diff "$SCRATCH/inst-want.txt" "$SCRATCH/inst-files.txt" >"$SCRATCH/inst.diff" ||
  fail "files in Program Files\\ZQ Update Tool (< missing, > unexpected):
$(cat "$SCRATCH/inst.diff")"
(cd "$MENU" 2>/dev/null && ls -A) >"$SCRATCH/menu-files.txt"
{
  echo Uninstall.lnk
  [ -n "$WINDOW" ] && echo "ZQ Update Tool.lnk"
  echo "ZQ Update Tool command line.lnk"
} | sort >"$SCRATCH/menu-want.txt"
diff "$SCRATCH/menu-want.txt" "$SCRATCH/menu-files.txt" >"$SCRATCH/menu.diff" ||
  fail "Start-menu folder \"ZQ Update Tool $VERSION\" (< missing, > unexpected):
$(cat "$SCRATCH/menu.diff")"
# The entries start the window, and a console in the install folder.
INSTALLED_WINDOW='C:\Program Files\ZQ Update Tool\update_tool.exe'
if [ -n "$WINDOW" ]; then
  grep -qxF "$INSTALLED_WINDOW" <<<"$(strings "$MENU/ZQ Update Tool.lnk")" ||
    fail "the Start-menu entry \"ZQ Update Tool\" does not start $INSTALLED_WINDOW"
fi
grep -qF '/K cd /d "C:\Program Files\ZQ Update Tool"' <<<"$(strings -el "$MENU/ZQ Update Tool command line.lnk")" ||
  fail "the Start-menu entry \"ZQ Update Tool command line\" does not open a console in the install folder"
zq_wine reg query "$UNINSTALL_KEY" /v DisplayVersion >"$SCRATCH/reg.txt" 2>&1 ||
  fail "no entry in the list of programs ($UNINSTALL_KEY)"
grep -q "DisplayVersion.*$VERSION" "$SCRATCH/reg.txt" ||
  fail "the list of programs names another version: $(tr -d '\r' <"$SCRATCH/reg.txt")"

out=$(zq_wine "C:\\Program Files\\ZQ Update Tool\\zq_update.exe" --version 2>&1 | tr -d '\r') ||
  fail "the installed zq_update.exe --version: $out"
grep -qw -- "$VERSION" <<<"$out" || fail "the installed zq_update.exe --version says '$out', package $VERSION"

# installed_again WHAT: the installer run silently once more, over what the
# installation now is (WHAT names it); it must finish by itself within two
# minutes (a message box would wait for a click for ever) and leave the same
# programs and entry as the first installation.
installed_again() {
  local rc=0
  DISPLAY='' WAYLAND_DISPLAY='' timeout 120 "$ZQ_WINE_BIN" "$SETUP" /S </dev/null >"$SCRATCH/install-again.log" 2>&1 || rc=$?
  [ "$rc" != 124 ] || fail "installing silently over $1 did not finish within 120 s (a message box waiting?)"
  [ "$rc" = 0 ] || fail "installing silently over $1 exited $rc: $(tail -n 5 "$SCRATCH/install-again.log")"
  (cd "$INST" 2>/dev/null && ls -A) | diff "$SCRATCH/inst-want.txt" - >"$SCRATCH/inst-again.diff" ||
    fail "after installing over $1, the files in Program Files\\ZQ Update Tool (< missing, > unexpected):
$(cat "$SCRATCH/inst-again.diff")"
  zq_wine reg query "$UNINSTALL_KEY" /v UninstallString >"$SCRATCH/reg-again.txt" 2>&1 ||
    fail "after installing over $1, no entry in the list of programs"
}
say "installing silently over the installation (its uninstaller runs first)"
installed_again "an installation"
# A broken installation: its folder removed by hand, its entry in the list
# of programs left, naming an uninstaller that is gone.
say "installing silently over a removed installation whose entry is left"
rm -rf "$INST"
installed_again "a removed installation"

# The installed window, started from its Start-menu entry with the install
# folder read-only, as Program Files is for a user: it opens, Alt+X ends it,
# and its settings go to the user's %APPDATA%\update_tool\, nothing beside it.
if [ -z "$WINDOW" ]; then
  say "SKIP the installed window: the Windows build has no update_tool.exe (FLTK's source not given)"
elif ! zq_wine_server_readonly "$INST"; then
  say "SKIP the installed window: $ZQ_WINE_ERROR"
else
  say "starting the installed window as its Start-menu entry does"
  # By the full path the entry names (Wine's start.exe does not wait for the
  # program behind a link, so the program is started here directly).
  "${ZQ_GUARD[@]}" "$ZQ_WINE_BIN" "$INSTALLED_WINDOW" >"$SCRATCH/out-installed.txt" 2>&1 &
  ZQ_PID=$!
  # shellcheck disable=SC2034  # read by program.sh
  ZQ_PROGRAM_OUT=$SCRATCH/out-installed.txt
  # Wine starts slower than a native program: up to a minute.
  for _ in 1 2 3 4 5 6; do
    zq_program_window && break
    [ $? = 1 ] && fail "$ZQ_WINDOW_ERROR"
  done
  [ -n "$ZQ_WID" ] || fail "the installed window did not open: $ZQ_WINDOW_ERROR"
  zq_wine_exit_key 20 || fail "Alt+X did not end the installed window"
  [ "$ZQ_STATUS" = 0 ] || fail "the installed window ended with status $ZQ_STATUS"
  head -n 1 "$USERDIR/ZQS_Update.cfg" 2>/dev/null | grep -q '^ZQS update config file' ||
    fail "no settings file in %APPDATA%\\update_tool after Exit"
  (cd "$INST" && ls -A) | diff "$SCRATCH/inst-want.txt" - >"$SCRATCH/inst-after.diff" ||
    fail "the window wrote into its install folder: $(cat "$SCRATCH/inst-after.diff")"
  zq_wine_server_restart || fail "$ZQ_WINE_ERROR"
fi

say "uninstalling silently"
zq_wine "C:\\Program Files\\ZQ Update Tool\\Uninstall.exe" /S >"$SCRATCH/uninstall.log" 2>&1 ||
  fail "the uninstaller failed: $(tail -n 5 "$SCRATCH/uninstall.log")"
# The uninstaller goes on from a copy of itself in the temporary folder (so
# that it can delete itself) and returns at once: wait for its work.
for _ in $(seq 1 300); do
  [ ! -e "$INST" ] && [ ! -e "$MENU" ] && break
  sleep 0.1
done
[ ! -e "$INST" ] || fail "the install folder is left after uninstalling: $(cd "$INST" && ls -A)"
[ ! -e "$MENU" ] || fail "the Start-menu folder is left after uninstalling: $(cd "$MENU" && ls -A)"
gone=
for _ in $(seq 1 30); do
  if ! zq_wine reg query "$UNINSTALL_KEY" >/dev/null 2>&1; then
    gone=1
    break
  fi
  sleep 0.5
done
[ -n "$gone" ] || fail "the entry in the list of programs is left after uninstalling"
# Nothing new on the drive but the user's own settings, and the toolkit's
# preferences (fltk.org\fltk.prefs in the user's and the machine's
# application data), which the toolkit writes for every program made with it
# and which are its business, as ~/.fltk is on Linux.
drive_files >"$SCRATCH/drive-after.txt"
comm -13 "$SCRATCH/drive-before.txt" "$SCRATCH/drive-after.txt" |
  grep -vF "$USERDIR/" | grep -v '/fltk\.org/fltk\.prefs$' >"$SCRATCH/drive-left.txt" || true
[ ! -s "$SCRATCH/drive-left.txt" ] || fail "left on C: after uninstalling:
$(cat "$SCRATCH/drive-left.txt")"
if [ -n "$WINDOW" ] && [ -f "$USERDIR/ZQS_Update.cfg" ]; then
  say "the user's settings stay in %APPDATA%\\update_tool"
fi
say "Windows installer $(basename "$SETUP"): ok"
