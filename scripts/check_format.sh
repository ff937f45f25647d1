#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# Fails when a C++ source of the project differs from what clang-format-14
# makes of it under the project's .clang-format, or (without --fix) when
# src/ has a function over 80 lines, an include that runs back up or a circle
# of includes (scripts/check_structure.sh). Fix the format with:
#   bash scripts/check_format.sh --fix
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib/steps.sh
. scripts/lib/steps.sh check_format
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'tools/*.cpp' 'tools/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format-14 -i "${files[@]}"
else
  clang-format-14 --dry-run -Werror "${files[@]}"
  echo "check_format: ${#files[@]} files formatted as .clang-format says"
  bash scripts/check_structure.sh
fi
