#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The bash completion of zq_update, sourced into this shell as bash-completion
# would load it, and asked as bash asks it: COMP_WORDS and COMP_CWORD set,
# the function that `complete -p zq_update` names called, COMPREPLY read.
# Then every long option each command's --help shows must be offered, so
# that a new option cannot be left out of the completion unnoticed.
#   $1  the build directory
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$(cd "${1:?usage: e2e_zq_update_completion.sh BUILD_DIR}" && pwd) || exit 1
fail() {
  echo "e2e_zq_update_completion: FAIL: $*" >&2
  exit 1
}
[ -x "$BUILD/src/zq_update" ] || fail "zq_update not built under $BUILD"
PATH=$BUILD/src:$PATH
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zq_e2e_completion.XXXXXX") || fail "no scratch folder"
trap 'rm -rf "$SCRATCH"' EXIT

# shellcheck source=../packaging/zq_update.bash-completion
. "$ROOT/packaging/zq_update.bash-completion" || fail "the completion does not source"
spec=$(complete -p zq_update 2>/dev/null) || fail "no completion registered for zq_update"
FUNC=$(sed -n 's/.*-F \([^ ]*\) .*/\1/p' <<<"$spec")
[ -n "$FUNC" ] || fail "the completion names no function: $spec"

# complete WORD... : the completions of the last word, sorted, one line.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$FUNC" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

cd "$SCRATCH" || fail "cd $SCRATCH"
touch fw.hex fw2.hex notes.txt
mkdir logs

check() {  # want, words...
  local want=$1 got
  shift
  got=$(complete_words "$@")
  [ "$got" = "$want" ] || fail "completing '$*': got '$got', want '$want'"
}
check "write" zq_update w
check "--lan --log" zq_update write --l
check "--lan --log" zq_update write fw.hex --l
check "info ports probe report station write" zq_update ""
check "--json" zq_update info --j
check "fw.hex fw2.hex" zq_update write fw
check "logs" zq_update report lo
check "csv" zq_update report --format c
check "" zq_update write fw.hex --lan 1
# After --serial: exactly what `zq_update ports` lists here (maybe nothing).
want=$(zq_update ports 2>/dev/null | sort | tr '\n' ' ' | sed 's/ $//')
check "$want" zq_update probe --serial ""

# Every long option of every command's help is offered.
for command in info ports probe write station report; do
  offered=" $(complete_words zq_update "$command" --) "
  # The options a help line begins with ("  -q,--quiet ...", "  --log FILE ...").
  for option in $(zq_update "$command" --help | grep -oE -- '^ {2,4}(-[A-Za-z], *)?--[a-z][a-z0-9-]*' |
    grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
    [[ $offered == *" $option "* ]] || fail "zq_update $command: $option is in --help but not completed"
  done
done
echo "e2e_zq_update_completion: ok"
