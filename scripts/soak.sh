#!/bin/bash
# Soak of zq_update against the simulated device (on demand; not part of the
# test command):
# 1. N consecutive writes of one update file to one device that stays up:
#    every write must end with status 0 and every image the device stored
#    must equal its section of the file. Before, every tenth write and after,
#    the device's open descriptors and resident memory are printed, and for
#    each write the most descriptors and memory the program itself held
#    (sampled while it runs).
# 2. N writes, each to a fresh device started with one fault drawn at random
#    from its flags (refused, lost or late answers, a dropped connection,
#    noise, an answer trickling in, ...). A write may fail, but one that ends
#    with status 0 while an image the device stored differs from the file, or
#    a system of the file was never stored, is a false success and fails the
#    soak. So does a write that does not end within its guard time.
#   scripts/soak.sh [N [M]]      (N writes, default 200; M fault runs,
#                                 default N; at least one write is made)
# Environment: BUILD_DIR (default build; or a folder holding the three
# programs, which is then not built), JOBS (default 2), SOAK_SEED (the
# faults' random seed, default 1), SOAK_DIR (keep the scratch files there
# instead of a temporary directory that is removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-2}
N=${1:-200}
M=${2:-$N}
# The fault runs take the models and block count from a stored write.
[ "$N" -ge 1 ] || N=1
SEED=${SOAK_SEED:-1}

. scripts/lib/device.sh

case $BUILD_DIR in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
# A folder of copied programs (no build tree) is taken as it is.
if [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake --build "$BUILD_DIR" -j"$JOBS" --target zq_update zq_device_sim make_demo_hex >/dev/null
fi
CLI=$(zq_find_built "$BUILD_DIR" zq_update)
SIM=$(zq_find_built "$BUILD_DIR" zq_device_sim)
DEMO=$(zq_find_built "$BUILD_DIR" make_demo_hex)
for tool in "$CLI" "$SIM" "$DEMO"; do
  [ -n "$tool" ] || { echo "soak: zq_update, zq_device_sim or make_demo_hex not built in $BUILD_DIR" >&2; exit 1; }
done
CLI=$(realpath "$CLI")

if [ -n "${SOAK_DIR:-}" ]; then
  SCRATCH=$SOAK_DIR
  mkdir -p "$SCRATCH"
  KEEP=1
else
  SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zq_soak.XXXXXX")
  KEEP=0
fi
RUN_PID=
cleanup() {
  zq_stop_pid "$RUN_PID"
  zq_sim_stop
  [ "$KEEP" = 1 ] || rm -rf "$SCRATCH"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

HEX=$SCRATCH/soak.hex
"$DEMO" "$HEX" >/dev/null
SECTIONS=$(grep -ci '^:00000001FF' "$HEX")
# A write of the demo file takes a few seconds; a fault may stretch it to the
# protocol's longest waits (20 s time-outs, the boot probes), not beyond.
GUARD_S=600

# Descriptors and resident memory (kB) of a process: "fds rss".
proc_usage() {
  local fds rss
  fds=$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true)
  echo "$fds ${rss:-0}"
}

# run_write HOST OUTFILE: one zq_update write in the background, sampled every
# 0.1 s; sets WRITE_RC, WRITE_FDS and WRITE_RSS (the most seen), WRITE_S.
run_write() {
  local host=$1 out=$2 start fds rss
  WRITE_FDS=0
  WRITE_RSS=0
  start=$(date +%s.%N)
  "${ZQ_GUARD[@]}" timeout -k 5 "$GUARD_S" "$CLI" write "$HEX" --lan "$host" --quiet >"$out" 2>&1 &
  RUN_PID=$!
  while kill -0 "$RUN_PID" 2>/dev/null; do
    # The guard (timeout) runs the program as its child.
    local prog
    prog=$(pgrep -P "$RUN_PID" | head -n 1 || true)
    if [ -n "$prog" ] && [ "$(readlink "/proc/$prog/exe" 2>/dev/null)" = "$CLI" ]; then
      read -r fds rss <<<"$(proc_usage "$prog")"
      [ "$fds" -gt "$WRITE_FDS" ] && WRITE_FDS=$fds
      [ "$rss" -gt "$WRITE_RSS" ] && WRITE_RSS=$rss
    fi
    sleep 0.1
  done
  WRITE_RC=0
  wait "$RUN_PID" || WRITE_RC=$?
  RUN_PID=
  WRITE_S=$(echo "$(date +%s.%N) - $start" | bc -l)
}

# images_match OUTDIR: every section of the file has a stored session of its
# model (the last one of that model counts) whose image equals the section.
# Prints what is wrong; false when something is.
images_match() {
  local out=$1 k model info ok=0
  for k in $(seq 1 "$SECTIONS"); do
    model=${MODELS[$((k - 1))]}
    info=
    for f in "$out"/session-*.txt; do
      [ -e "$f" ] || continue
      [ "$(sed -n 's/^model=//p' "$f")" = "$model" ] && info=$f
    done
    if [ -z "$info" ]; then
      echo "section $k ($model): never stored"
      ok=1
      continue
    fi
    if ! zq_same_image "$HEX" "$k" "$info" "${info%.txt}.bin"; then
      echo "section $k ($model): $(basename "$info") differs"
      ok=1
    fi
  done
  return $ok
}

NET="127.0.$((100 + $$ % 100))"

echo "== phase 1: $N consecutive writes to one device ($SECTIONS systems a write)"
DEV=$SCRATCH/steady
rc=0
zq_sim_start "$SIM" "$NET.1" "$DEV" "$DEV/out" --boot-starts 0 --log /dev/null || rc=$?
[ $rc = 0 ] || { echo "soak: the device did not start ($rc): $ZQ_SIM_ERROR" >&2; exit 1; }
SIM_PID=$ZQ_SIM_PID
read -r fds0 rss0 <<<"$(proc_usage "$SIM_PID")"
printf 'device before: %s descriptors, %s kB resident\n' "$fds0" "$rss0"
MODELS=()
bad1=0
prog_fds_min=999999
prog_fds_max=0
prog_rss_min=999999999
prog_rss_max=0
for i in $(seq 1 "$N"); do
  before=$(find "$DEV/out" -name 'session-*.txt' | wc -l)
  run_write "$NET.1" "$SCRATCH/steady-$i.txt"
  after=$(find "$DEV/out" -name 'session-*.txt' | wc -l)
  if [ "$i" = 1 ]; then
    for f in $(find "$DEV/out" -name 'session-*.txt' | sort -V); do
      MODELS+=("$(sed -n 's/^model=//p' "$f")")
    done
  fi
  why=
  [ "$WRITE_RC" = 0 ] || why="status $WRITE_RC"
  [ $((after - before)) = "$SECTIONS" ] || why="$why; $((after - before)) sessions stored"
  # This write's sessions only.
  mkdir -p "$SCRATCH/steady-out-$i"
  find "$DEV/out" -name 'session-*' | sort -V | tail -n $((2 * SECTIONS)) |
    xargs -r cp -t "$SCRATCH/steady-out-$i"
  if ! diffs=$(images_match "$SCRATCH/steady-out-$i"); then
    why="$why; $diffs"
  fi
  rm -rf "$SCRATCH/steady-out-$i"
  if [ -n "$why" ]; then
    bad1=$((bad1 + 1))
    echo "write $i: FAILED: $why"
  else
    rm -f "$SCRATCH/steady-$i.txt"
  fi
  [ "$WRITE_FDS" -lt "$prog_fds_min" ] && prog_fds_min=$WRITE_FDS
  [ "$WRITE_FDS" -gt "$prog_fds_max" ] && prog_fds_max=$WRITE_FDS
  [ "$WRITE_RSS" -lt "$prog_rss_min" ] && prog_rss_min=$WRITE_RSS
  [ "$WRITE_RSS" -gt "$prog_rss_max" ] && prog_rss_max=$WRITE_RSS
  if [ $((i % 10)) = 0 ] || [ "$i" = 1 ]; then
    read -r fds rss <<<"$(proc_usage "$SIM_PID")"
    printf 'write %4d: %.1f s; program %s descriptors, %s kB; device %s descriptors, %s kB\n' \
      "$i" "$WRITE_S" "$WRITE_FDS" "$WRITE_RSS" "$fds" "$rss"
  fi
  # The stored sessions of earlier writes are not needed any more.
  find "$DEV/out" -name 'session-*' | sort -V | head -n -$((2 * SECTIONS)) | xargs -r rm -f
done
read -r fds1 rss1 <<<"$(proc_usage "$SIM_PID")"
zq_sim_stop
printf 'device after:  %s descriptors, %s kB resident (before: %s, %s kB)\n' "$fds1" "$rss1" "$fds0" "$rss0"
printf 'program per write: %s..%s descriptors, %s..%s kB resident at most\n' \
  "$prog_fds_min" "$prog_fds_max" "$prog_rss_min" "$prog_rss_max"
printf 'phase 1: %d writes, %d failed\n' "$N" "$bad1"

echo "== phase 2: $M writes, each to a device with a random fault (seed $SEED)"
RANDOM=$SEED
# Blocks the demo file takes in all: faults aimed at a block pick one of them.
BLOCKS=$(sed -n 's/^blocks=//p' "$(find "$DEV/out" -name 'session-*.txt' | sort -V | tail -n 1)")
[ -n "$BLOCKS" ] || BLOCKS=100
declare -A OUTCOME=()
false_ok=0
hung=0
for i in $(seq 1 "$M"); do
  case $((RANDOM % 13)) in
    0) fault=(--drop-ack $((RANDOM % BLOCKS + 1))) ;;
    1) fault=(--refuse-block $((RANDOM % BLOCKS + 1))) ;;
    2) fault=(--refuse-end) ;;
    3) fault=(--refuse-start "$(sed -n 's/^hardware=//p' "$(find "$DEV/out" -name 'session-*.txt' | sort -V | tail -n $((RANDOM % SECTIONS + 1)) | head -n 1)")") ;;
    4) fault=(--close-after $((RANDOM % BLOCKS + 1))) ;;
    5) fault=(--bad-id-checksum) ;;
    6) fault=(--noise $((RANDOM % 64 + 1))) ;;
    7) fault=(--split) ;;
    8) fault=(--ack-delay $((RANDOM % 800))) ;;
    9) fault=(--start-delay $((RANDOM % 3000))) ;;
    10) fault=(--trickle $((RANDOM % 20 + 1))) ;;
    11) fault=(--frame-timeout $((RANDOM % 50 + 1)) --split) ;;
    12) fault=(--boot-starts $((RANDOM % 30))) ;;
  esac
  dev=$SCRATCH/fault-$i
  host="$NET.$((i % 250 + 2))"
  rc=0
  zq_sim_start "$SIM" "$host" "$dev" "$dev/out" --log /dev/null "${fault[@]}" || rc=$?
  [ $rc = 0 ] || { echo "soak: the device with ${fault[*]} did not start ($rc): $ZQ_SIM_ERROR" >&2; exit 1; }
  # Not on the steady device: its sessions are gone; the boot faults need
  # the device outside update mode, the rest start in it as in phase 1.
  run_write "$host" "$dev/write.txt"
  zq_sim_stop
  key="${fault[0]} -> $WRITE_RC"
  OUTCOME[$key]=$((${OUTCOME[$key]:-0} + 1))
  if [ "$WRITE_RC" = 124 ] || [ "$WRITE_RC" = 137 ]; then
    hung=$((hung + 1))
    echo "write $i (${fault[*]}): did not end within $GUARD_S s"
  elif [ "$WRITE_RC" = 0 ] && ! diffs=$(images_match "$dev/out"); then
    false_ok=$((false_ok + 1))
    echo "write $i (${fault[*]}): FALSE SUCCESS: $diffs"
  else
    [ "$KEEP" = 1 ] || rm -rf "$dev"
  fi
  if [ $((i % 10)) = 0 ]; then
    printf 'fault run %4d: last %s, %.1f s\n' "$i" "${fault[*]} -> $WRITE_RC" "$WRITE_S"
  fi
done
echo "outcomes (fault -> exit status: runs):"
for key in "${!OUTCOME[@]}"; do
  printf '  %s: %d\n' "$key" "${OUTCOME[$key]}"
done | sort
printf 'phase 2: %d writes, %d false successes, %d did not end\n' "$M" "$false_ok" "$hung"

[ "$bad1" = 0 ] && [ "$false_ok" = 0 ] && [ "$hung" = 0 ]
