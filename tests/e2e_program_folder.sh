#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# An installed program started by its bare name from the search path, in a
# shell standing in some other folder: it reads its settings file from its
# own folder (what Exit writes back still holds the connection chosen there)
# and writes it back there, leaving the shell's folder alone.
#   $1  the build directory
set -uo pipefail

# shellcheck source=../scripts/lib/e2e.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/e2e.sh" e2e_program_folder "$@"

zq_e2e_built PROGRAM=update_tool
zq_e2e_begin xdotool

mkdir -p "$SCRATCH/bin" "$SCRATCH/shell"
cp "$PROGRAM" "$SCRATCH/bin/update_tool"
# The unknown line goes when the program writes the file itself.
printf 'ZQS update config file\nFILE: \nIP: 10.0.0.5\nPORT: /dev/ttyUSB7\nCONNECT: 1\nCOMMENT: x\n' \
  >"$SCRATCH/bin/ZQS_Update.cfg"

(cd "$SCRATCH/shell" && PATH="$SCRATCH/bin:$PATH" exec "${ZQ_GUARD[@]}" update_tool) \
  >"$SCRATCH/out.txt" 2>&1 &
ZQ_PID=$!
ZQ_PROGRAM_OUT=$SCRATCH/out.txt
zq_program_window || fail "$ZQ_WINDOW_ERROR"

zq_program_focus
zq_key alt+x
zq_program_wait_exit 10 || fail "Alt+X did not end the program"
[ "$ZQ_STATUS" = 0 ] || fail "exit status $ZQ_STATUS: $(cat "$SCRATCH/out.txt")"

[ -e "$SCRATCH/shell/ZQS_Update.cfg" ] && fail "settings written into the shell's folder"
printf 'ZQS update config file\nFILE: \nIP: 10.0.0.5\nPORT: /dev/ttyUSB7\nCONNECT: 1\n' >"$SCRATCH/want.cfg"
cmp -s "$SCRATCH/want.cfg" "$SCRATCH/bin/ZQS_Update.cfg" ||
  fail "settings file beside the program after Exit:
$(cat "$SCRATCH/bin/ZQS_Update.cfg")"
echo "e2e_program_folder: ok"
