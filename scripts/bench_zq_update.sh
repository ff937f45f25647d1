#!/bin/bash
# Speed of zq_update (a benchmark, not a test):
# 1. A full-range write of the largest model (2 MiB, 8192 Block frames)
#    through the zq_update program over loopback TCP, each round between runs
#    of bench_update, whose raw ping-pong of the same frames is the floor the
#    transport and the device allow. Time per block of zq_update is taken
#    from its --json events as they arrive (first progress event to the
#    system's end, so none of the protocol's prescribed pauses), and set
#    against the raw figure of the same round (target <= 1.10).
# 2. 1, 2, 4 and 8 devices written in parallel on loopback, one zq_update
#    process each (xargs -P, as docs/command-line.md shows): wall time
#    against one.
# 3. Scale: 32, 128 and 256 devices written in parallel from this one host
#    (the simulated devices on loopback addresses of their own, one
#    zq_update process each), with the demo file (two systems, as a real
#    update file): wall time against one device (target <= 1.25 for 256), and
#    the peak memory of all processes together (writers and devices),
#    sampled every 50 ms, and the processor time the writers and the devices
#    used (on 2 cores, the wall time cannot be below half their sum).
#   scripts/bench_zq_update.sh [ROUNDS]      (default 3)
# Environment: BUILD_DIR (default build-bench, shared with the other
# benchmarks), JOBS (default 2), PARTS (default "speed parallel scale": which
# of the three to run), SCALE (default "32 128 256").
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build-bench}
JOBS=${JOBS:-2}
ROUNDS=${1:-3}
PARTS=${PARTS:-speed parallel scale}
SCALE=${SCALE:-32 128 256}

. scripts/lib/bench.sh
. scripts/lib/device.sh
zq_bench_build "$BUILD_DIR" "$JOBS" bench_update zq_device_sim zq_update make_demo_hex
CLI=$ROOT/$BUILD_DIR/src/zq_update
SIM=$ROOT/$BUILD_DIR/tools/zq_device_sim
BENCH=$ROOT/$BUILD_DIR/bench/bench_update
DEMO=$ROOT/$BUILD_DIR/tools/make_demo_hex

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zq_bench_cli.XXXXXX")
SIM_PIDS=()
cleanup() {
  local pid
  # All asked at once: hundreds of devices end together, not one by one.
  [ ${#SIM_PIDS[@]} = 0 ] || kill "${SIM_PIDS[@]}" 2>/dev/null || true
  for pid in "${SIM_PIDS[@]}"; do
    zq_stop_pid "$pid"
  done
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The update file: the largest model ("KLV/ACQ", byte addressing,
# 0x1D000000..0x1D1FFFFF, identification word 4 at 0x1D1FFFF0), every 4-byte
# unit programmed, as bench_update builds it in memory. The probe word of the
# model tried before it (0x1D1FEFF4) is split across two records so that it
# is not found there.
python3 - "$SCRATCH/full.hex" <<'EOF'
import sys
start, size, probe = 0x1D000000, 0x200000, 0x1D1FEFF4
flash = bytearray(size)
x = 0x12345678
for i in range(size):
    x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
    flash[i] = x >> 24
    if i % 4 == 3 and flash[i - 3:i + 1] == b"\xff\xff\xff\xff":
        flash[i] = 0
flash[0x1FFFF0:0x1FFFF4] = bytes([4, 0, 0, 0])

def rec(typ, adr, data):
    body = bytes([len(data), (adr >> 8) & 0xFF, adr & 0xFF, typ]) + bytes(data)
    return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper()

lines = []
for off in range(0, size, 32):
    adr = start + off
    if adr & 0xFFFF == 0:
        lines.append(rec(4, 0, [adr >> 24, (adr >> 16) & 0xFF]))
    if adr == probe & ~31:
        cut = probe - adr + 2
        lines.append(rec(0, adr & 0xFFFF, flash[off:off + cut]))
        lines.append(rec(0, (adr + cut) & 0xFFFF, flash[off + cut:off + 32]))
    else:
        lines.append(rec(0, adr & 0xFFFF, flash[off:off + 32]))
lines.append(":00000001FF")
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
EOF
"$CLI" info "$SCRATCH/full.hex" | sed -n '2p;7p'

# Device N (from 1) on 127.B.(N / 200).(1 + N % 200): room for hundreds.
NET="127.$((150 + $$ % 50))"
sim_host() {
  echo "$NET.$(($1 / 200)).$((1 + $1 % 200))"
}
# Not in a subshell: a device started there would end with it.
start_sim() {  # index, further options
  local host rc=0
  host=$(sim_host "$1")
  shift
  # Logged frames would cost the device time: no log, as for bench_update's.
  zq_sim_start "$SIM" "$host" "$SCRATCH/sim$host" "$SCRATCH/sim$host/out" --boot-starts 0 \
    --log /dev/null "$@" || rc=$?
  [ -n "$ZQ_SIM_PID" ] && SIM_PIDS+=("$ZQ_SIM_PID")
  ZQ_SIM_PID=
  [ $rc = 0 ] || { echo "bench_zq_update: the device on $host did not start ($rc): $ZQ_SIM_ERROR" >&2; exit 1; }
}

# Time per block of one zq_update write, from its events as they arrive.
cli_per_block() {  # host
  python3 - "$CLI" "$SCRATCH/full.hex" "$1" <<'EOF'
import json, os, subprocess, sys, time
# Read as raw bytes and only look for the two events: a reader that parsed
# every line would take processor time from the write it measures.
p = subprocess.Popen([sys.argv[1], "write", sys.argv[2], "--lan", sys.argv[3], "--json"],
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
fd = p.stdout.fileno()
data = b""
first = end = None
while True:
    chunk = os.read(fd, 65536)
    if not chunk:
        break
    now = time.monotonic()
    data += chunk
    if first is None and b'"progress"' in data:
        first = now
    if end is None and b'"system_end"' in data:
        end = now
rc = p.wait()
ev = [json.loads(l) for l in data.decode().splitlines()]
sysend = [e for e in ev if e["event"] == "system_end"]
if rc != 0 or first is None or not sysend or sysend[0]["result"] != "successful":
    sys.exit("zq_update failed (%d)" % rc)
# From the acknowledgement of block 1 to that of the End: the other blocks
# and the End frame.
print("%.2f" % ((end - first) / sysend[0]["blocks"] * 1e6))
EOF
}

if [[ " $PARTS " == *" speed "* ]]; then
echo "== full-range write over TCP: zq_update against the raw ping-pong (us per block)"
start_sim 1
HOST=$(sim_host 1)
CLI_ALL=()
RAW_ALL=()
for round in $(seq 1 "$ROUNDS"); do
  # bench_update starts its own device; its raw figure is this round's floor.
  line=$("$BENCH" --sim "$SIM" --transport tcp --rounds 1 | grep 'best of')
  raw=$(sed -n 's/.*mean: program *[0-9.]* raw *\([0-9.]*\).*/\1/p' <<<"$line")
  engine=$(sed -n 's/.*mean: program *\([0-9.]*\).*/\1/p' <<<"$line")
  cli=$(cli_per_block "$HOST")
  printf 'round %d: zq_update %7.2f | run engine in-process %7.2f | raw %7.2f | zq_update/raw %.3f\n' \
    "$round" "$cli" "$engine" "$raw" "$(echo "$cli / $raw" | bc -l)"
  CLI_ALL+=("$cli")
  RAW_ALL+=("$raw")
done
# The best round of each, the least disturbed by the rest of the machine.
best() { printf '%s\n' "$@" | sort -g | head -n 1; }
printf 'best of %d: zq_update %7.2f raw %7.2f us/block, ratio %.3f (target <= 1.10)\n' "$ROUNDS" \
  "$(best "${CLI_ALL[@]}")" "$(best "${RAW_ALL[@]}")" "$(echo "$(best "${CLI_ALL[@]}") / $(best "${RAW_ALL[@]}")" | bc -l)"

fi

STARTED=0
start_sims() {  # up to N devices
  while [ "$STARTED" -lt "$1" ]; do
    STARTED=$((STARTED + 1))
    start_sim "$STARTED"
  done
}

if [[ " $PARTS " == *" parallel "* ]]; then
echo "== devices written in parallel (one zq_update process each)"
start_sims 8
one=
for n in 1 2 4 8; do
  hosts=()
  for i in $(seq 1 "$n"); do
    hosts+=("$(sim_host "$i")")
  done
  t0=$(date +%s.%N)
  # shellcheck disable=SC2016  # expanded by the shell xargs starts
  printf '%s\n' "${hosts[@]}" |
    xargs -P "$n" -I{} sh -c '"$0" write "$1" --lan "$2" --quiet >/dev/null 2>&1 || echo "write to $2 failed" >&2' \
      "$CLI" "$SCRATCH/full.hex" {}
  t1=$(date +%s.%N)
  wall=$(echo "$t1 - $t0" | bc -l)
  [ -n "$one" ] || one=$wall
  printf '%d device(s): wall %6.2f s, %.2f x one device\n' "$n" "$wall" "$(echo "$wall / $one" | bc -l)"
done
fi

# Peak of the summed resident memory (KiB) of every zq_update and
# zq_device_sim process of this benchmark, sampled until the file $1 exists.
peak_rss() {
  local peak=0 now
  while [ ! -e "$1" ]; do
    # This benchmark's own: their arguments name its scratch folder.
    now=$(ps -eo rss=,comm=,args= | awk -v dir="$SCRATCH" \
      '($2 == "zq_update" || $2 == "zq_device_sim") && index($0, dir) { s += $1 } END { print s + 0 }')
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.05
  done
  echo "$peak"
}

# Processor time (clock ticks) the devices used so far, all together.
sim_cpu() {
  local pid files=()
  for pid in "${SIM_PIDS[@]}"; do
    files+=("/proc/$pid/stat")
  done
  awk '{ s += $14 + $15 } END { print s + 0 }' "${files[@]}" 2>/dev/null || echo 0
}

if [[ " $PARTS " == *" scale "* ]]; then
echo "== many devices from one host (demo file, one zq_update process each)"
"$DEMO" "$SCRATCH/demo.hex" >/dev/null
largest=1
for n in $SCALE; do
  [ "$n" -gt "$largest" ] && largest=$n
done
# The open files of hundreds of devices and writers.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
t0=$(date +%s.%N)
start_sims "$largest"
printf '%d devices started in %.1f s\n' "$largest" "$(echo "$(date +%s.%N) - $t0" | bc -l)"
one=
for n in 1 $SCALE; do
  for round in $(seq 1 "$ROUNDS"); do
    hosts=()
    for i in $(seq 1 "$n"); do
      hosts+=("$(sim_host "$i")")
    done
    rm -f "$SCRATCH/done"
    peak_rss "$SCRATCH/done" >"$SCRATCH/peak" &
    sampler=$!
    sims0=$(sim_cpu)
    t0=$(date +%s.%N)
    # The writers' processor time: of xargs's children, all of them reaped.
    # shellcheck disable=SC2016  # expanded by the shell xargs starts
    printf '%s\n' "${hosts[@]}" |
      python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[2:])
r = resource.getrusage(resource.RUSAGE_CHILDREN)
open(sys.argv[1], "w").write("%.2f" % (r.ru_utime + r.ru_stime))' "$SCRATCH/cpu" \
        xargs -P "$n" -I{} sh -c '"$0" write "$1" --lan "$2" --quiet >/dev/null 2>&1 || echo "write to $2 failed" >&2' \
        "$CLI" "$SCRATCH/demo.hex" {}
    t1=$(date +%s.%N)
    sims=$(echo "($(sim_cpu) - $sims0) / $(getconf CLK_TCK)" | bc -l)
    touch "$SCRATCH/done"
    wait "$sampler"
    wall=$(echo "$t1 - $t0" | bc -l)
    [ -n "$one" ] || one=$wall
    printf '%3d device(s), round %d: wall %6.2f s, %5.2f x one device, peak memory %6.1f MiB, cpu: writers %5.1f s, devices %5.1f s, load %s\n' \
      "$n" "$round" "$wall" "$(echo "$wall / $one" | bc -l)" "$(echo "$(cat "$SCRATCH/peak") / 1024" | bc -l)" \
      "$(cat "$SCRATCH/cpu")" "$sims" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
fi