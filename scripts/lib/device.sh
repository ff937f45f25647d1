# shellcheck shell=bash source-path=SCRIPTDIR disable=SC2034  # sourced; its variables are for the caller
# The simulated device (tools/zq_device_sim) for the window test scripts and
# the demo: starting and stopping it, counting its logged events, comparing a
# flash image it stored with the update file. Safe under set -euo pipefail.
# shellcheck source=proc.sh
. "$(dirname "${BASH_SOURCE[0]}")/proc.sh"

ZQ_SIM_PID=
ZQ_SIM_ERROR=

# zq_sim_start SIM ADDRESS DIR OUT [OPTION...]
# Starts the device program SIM on ADDRESS:10001 with the further options; its
# log goes to DIR/log.txt, its stored sessions to OUT, its READY line to
# DIR/ready.txt, its error output to DIR/err.txt. Waits up to 10 s for READY.
# Returns 0 when ready (ZQ_SIM_PID set); 1 when it ended (ZQ_SIM_ERROR holds
# its error output); 2 when it ended because the port is taken; 3 when it
# runs but did not report READY (ZQ_SIM_PID set, so zq_sim_stop ends it).
zq_sim_start() {
  local sim=$1 address=$2 dir=$3 out=$4
  shift 4
  ZQ_SIM_ERROR=
  mkdir -p "$dir" "$out"
  "${ZQ_GUARD[@]}" "$sim" --tcp "$address:10001" --log "$dir/log.txt" --out "$out" "$@" \
    >"$dir/ready.txt" 2>"$dir/err.txt" &
  ZQ_SIM_PID=$!
  for _ in $(seq 1 100); do
    if grep -q '^READY' "$dir/ready.txt" 2>/dev/null; then
      return 0
    fi
    if ! kill -0 "$ZQ_SIM_PID" 2>/dev/null; then
      wait "$ZQ_SIM_PID" 2>/dev/null || true
      ZQ_SIM_PID=
      ZQ_SIM_ERROR=$(cat "$dir/err.txt" 2>/dev/null)
      if grep -q 'in use' "$dir/err.txt" 2>/dev/null; then
        return 2
      fi
      return 1
    fi
    sleep 0.1
  done
  grep -q '^READY' "$dir/ready.txt" 2>/dev/null && return 0
  return 3
}

# Ends the device started by zq_sim_start, if it still runs.
zq_sim_stop() {
  zq_stop_pid "$ZQ_SIM_PID"
  ZQ_SIM_PID=
}

# Number of lines of event $2 ("connect", "session-end", ...) in the device's
# log $1; 0 while there is no log.
zq_sim_events() {
  if [ -r "$1" ]; then
    awk -v e="$2" '$2 == e { n++ } END { print n + 0 }' "$1"
  else
    echo 0
  fi
}

# zq_same_image HEX SECTION INFO IMAGE
# Compares a flash image the device stored (IMAGE, with its session info file
# INFO) with one section of the Intel HEX update file HEX (1 = first). True
# when they are equal; otherwise prints what differs, a line each: up to three
# differing bytes, then the count or the wrong size.
# Addresses in the file count the model's units (16-bit words under word
# addressing, where the file holds each word high byte first and the image
# low byte first); bytes the file does not set must be erased (0xFF).
zq_same_image() {
  local hex=$1 section=$2 info=$3 image=$4 start addressing bytes
  start=$(sed -n 's/^flash_start=//p' "$info")
  addressing=$(sed -n 's/^addressing=//p' "$info")
  bytes=$(sed -n 's/^bytes=//p' "$info")
  od -An -v -tx1 "$image" | awk -v section="$section" -v start="$start" \
    -v word="$([ "$addressing" = word ] && echo 1 || echo 0)" -v size="$bytes" '
    function hex(s,   i, v, d) {
      sub(/^0[xX]/, "", s); s = tolower(s); v = 0
      for (i = 1; i <= length(s); i++) {
        d = index("0123456789abcdef", substr(s, i, 1))
        if (d == 0) return -1
        v = v * 16 + d - 1
      }
      return v
    }
    BEGIN { start = hex(start); section += 0; word += 0; size += 0; sec = 1; upper = 0; pos = 0; bad = 0 }
    FNR == NR {
      sub(/\r$/, "")
      if (substr($0, 1, 1) != ":") next
      n = hex(substr($0, 2, 2)); a = hex(substr($0, 4, 4)); t = hex(substr($0, 8, 2))
      if (t == 1) { sec++; upper = 0; next }
      if (sec != section) next
      if (t == 4) { upper = hex(substr($0, 10, 4)) * 65536; next }
      if (t == 2) { upper = hex(substr($0, 10, 4)) * 16; next }
      if (t != 0) next
      for (i = 0; i < n; i++) {
        if (word) idx = (upper + a + int(i / 2) - start) * 2 + 1 - i % 2
        else idx = upper + a + i - start
        if (idx >= 0 && idx < size) img[idx] = tolower(substr($0, 10 + 2 * i, 2))
      }
      next
    }
    {
      for (k = 1; k <= NF; k++) {
        want = (pos in img) ? img[pos] : "ff"
        if ($k != want && ++bad <= 3) printf "byte %d: device %s, file %s\n", pos, $k, want
        pos++
      }
    }
    END {
      if (pos != size) { printf "image has %d bytes, flash range %d\n", pos, size; exit 1 }
      if (bad) { printf "%d bytes differ\n", bad; exit 1 }
    }' "$hex" -
}
