#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# Fails when a C++ source of the project breaks the naming rule or uses a
# C-style cast, as .clang-tidy says (clang-tidy-14; the rule is written in
# CONTRIBUTING.md, section Names and results). Needs a configured build
# folder for its compile database:
#   bash scripts/check_tidy.sh [BUILD_DIR]     (default: build)
# Only the Linux build's units are read; code inside _WIN32 blocks and the
# Windows-only tests are not.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib/steps.sh
. scripts/lib/steps.sh check_tidy
ROOT=$(pwd)
BUILD=${1:-build}
DB="$BUILD/compile_commands.json"
[ -f "$DB" ] || { echo "check_tidy: no $DB (configure the build first)" >&2; exit 2; }
command -v clang-tidy-14 >/dev/null || { echo "check_tidy: clang-tidy-14 is not installed" >&2; exit 2; }

# Headers are checked where they live, through the units that include them.
HEADERS="^$ROOT/(src|tests|tools)/"

mapfile -t files < <(python3 - "$DB" "$ROOT" <<'PY'
import json, os, re, sys
db, root = sys.argv[1], sys.argv[2]
seen = set()
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.split(os.sep)[0] not in ("src", "tests", "tools"):
        continue
    if rel not in seen:
        seen.add(rel)
        print(rel)
PY
)
[ "${#files[@]}" -gt 0 ] || { echo "check_tidy: no project sources in $DB" >&2; exit 2; }

# A cross database names the mingw-w64 compiler: clang parses for its target,
# with its C++ library (clang's own intrinsics headers stay in use).
EXTRA=()
SIDE=Linux
CXX=$(python3 -c 'import json,sys,shlex; e=json.load(open(sys.argv[1]))[0]; print((e.get("arguments") or shlex.split(e["command"]))[0])' "$DB")
case "$CXX" in
*mingw32*)
  SIDE=Windows
  EXTRA+=(--extra-arg=--target=x86_64-w64-mingw32)
  while read -r dir; do
    EXTRA+=("--extra-arg=-isystem$dir")
  done < <(echo | "$CXX" -xc++ -E -v - 2>&1 | sed -n '/search starts here/,/End of search list/p' | grep '/include/c++' | sed 's/^ *//')
  mapfile -t files < <(for f in "${files[@]}"; do
    h="${f%.*}.h"
    if [[ $f == tests/win_test_* ]] || grep -q '_WIN32' "$f" || { [ -f "$h" ] && grep -q '_WIN32' "$h"; }; then
      echo "$f"
    fi
  done)
  ;;
esac

JOBS=${JOBS:-2}
if printf '%s\n' "${files[@]}" |
  xargs -P "$JOBS" -n 4 clang-tidy-14 -p "$BUILD" --quiet --header-filter="$HEADERS" "${EXTRA[@]}" 2>/dev/null; then
  echo "check_tidy: ${#files[@]} units name and cast as .clang-tidy says ($SIDE side)"
else
  echo "check_tidy: see the diagnostics above" >&2
  exit 1
fi
