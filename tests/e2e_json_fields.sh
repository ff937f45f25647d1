#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The JSON field table of docs/json.md against what the built zq_update
# prints. Every command that prints JSON runs against simulated devices on
# 127.0.0.41 (in update mode, writes and takes everything), 127.0.0.42
# (refuses the end of every update) and 127.0.0.45 (needs its boot requests,
# for the station), with nothing listening on 127.0.0.43: `info`, `ports`,
# `probe`, `write` (a whole write, a dry run, a failed system and its retry, a lost record, a wrong device,
# no connection, a wrong file, a file that does not load), `station` fed by a
# pipe, and `report --format json` over the records they wrote. Every field
# of every event, document, nested object and record line is collected as
# "KIND FIELD TYPE" and read against the schema the program holds
# (zq_json_schema prints it): the test fails when a field is printed that the
# schema does not list for that kind or with another JSON type, when the
# schema lists a field for a kind that no output carries, when one name has
# two types in the schema, or when the table of docs/json.md differs from the
# schema, naming each.
#   $1  the build directory
set -uo pipefail

# shellcheck source=../scripts/lib/e2e.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/e2e.sh" e2e_json_fields "$@"
# Each failure names what it found; no log is needed to read it.

DOC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/docs/json.md
DATA=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/data/hex
[ -r "$DOC" ] || fail "$DOC not found"

zq_e2e_built CLI=zq_update SIM=zq_device_sim DEMO=make_demo_hex SCHEMA=zq_json_schema
missing=$(zq_missing_tool jq awk sort comm) || fail "$missing missing"
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zq_e2e_json_fields.XXXXXX") || fail "no scratch folder"

DEVICE=127.0.0.41
REFUSING=127.0.0.42
NOBODY=127.0.0.43
BOOTING=127.0.0.45
VANISHING=127.0.0.46

# Devices in update mode at once, one of them refusing every End; and one
# that needs boot requests, so that `boot` events are printed (with the
# station's unit in them). The boot requests take seconds of real time: only
# the station goes through them.
zq_e2e_sim_more "$DEVICE" "$SCRATCH/sim-$DEVICE" --boot-starts 0
zq_e2e_sim_more "$REFUSING" "$SCRATCH/sim-$REFUSING" --boot-starts 0 --refuse-end
zq_e2e_sim_more "$BOOTING" "$SCRATCH/sim-$BOOTING"
# A device that drops the link after its first block and is then gone: the
# retry's connection finds nobody.
zq_e2e_sim_more "$VANISHING" "$SCRATCH/sim-$VANISHING" --boot-starts 0 --close-after 1
VANISHING_PID=${ZQ_E2E_SIM_PIDS[-1]}

HEX="$SCRATCH/fw.hex"
"$DEMO" "$HEX" >"$SCRATCH/demo.txt" 2>&1 || fail "make_demo_hex: $(cat "$SCRATCH/demo.txt")"
mkdir -p "$SCRATCH/out" "$SCRATCH/rec"

# run NAME WANT ARGS...: runs zq_update ARGS with standard output to
# out/NAME.jsonl and standard error to out/NAME.err; fails unless it exits
# WANT, so that every outcome below is the one it is meant to be.
run() {
  local name=$1 want=$2 status=0
  shift 2
  "$CLI" "$@" </dev/null >"$SCRATCH/out/$name.jsonl" 2>"$SCRATCH/out/$name.err" || status=$?
  [ "$status" = "$want" ] ||
    fail "zq_update $* exited $status, want $want: $(tail -n 3 "$SCRATCH/out/$name.err")"
}

run info 0 info "$HEX" --json
run info-truncated 0 info "$DATA/no_final_eof.hex" --json
run info-missing 2 info "$SCRATCH/no-such-file.hex" --json
run info-corrupt 2 info "$DATA/truncated.hex" --json
run info-refused-model 2 info "$DATA/segment_record.hex" --json
run ports 0 ports --json
run probe-nobody 3 probe --lan "$NOBODY" --json
run write-no-connection 3 write "$HEX" --lan "$NOBODY" --json --log "$SCRATCH/rec/no-connection.log"

# Each device's runs one after the other, the three devices side by side:
# the runs wait for their devices (a second after each system, the boot
# requests), hardly for the machine. A failed run says so and ends its
# group, which fails the test below.
on_device() {
  run probe 0 probe --lan "$DEVICE" --json
  run write 0 write "$HEX" --lan "$DEVICE" --json --log "$SCRATCH/rec/write.log"
  run write-dry-run 0 write "$DATA/no_final_eof.hex" --lan "$DEVICE" --json --dry-run
  run write-wrong-device 4 write "$HEX" --lan "$DEVICE" --json --expect-hw 0x7777 \
    --log "$SCRATCH/rec/wrong-device.log"
  run write-record-lost 5 write "$HEX" --lan "$DEVICE" --json --log /dev/full
  run write-wrong-file 2 write "$HEX" --lan "$DEVICE" --json \
    --expect-sha256 "$(printf '0%.0s' $(seq 64))" --log "$SCRATCH/rec/wrong-file.log"
  run write-load-failed 2 write "$DATA/truncated.hex" --lan "$DEVICE" --json \
    --log "$SCRATCH/rec/load-failed.log"
}
on_refusing() {
  run write-failed 1 write "$HEX" --lan "$REFUSING" --json --log "$SCRATCH/rec/failed.log"
  run write-retry 1 write "$HEX" --lan "$REFUSING" --json --retries 1 --log "$SCRATCH/rec/retry.log"
}
# The device ends once it dropped the link; the run waits a second after
# the failed system before its retry connects.
on_vanishing() {
  (
    for _ in $(seq 1 200); do
      [ "$(zq_sim_events "$SCRATCH/sim-$VANISHING/log.txt" drop-connection)" -ge 1 ] && break
      sleep 0.02
    done
    kill "$VANISHING_PID" 2>/dev/null
  ) &
  local watcher=$!
  run write-reconnect-failed 1 write "$HEX" --lan "$VANISHING" --json --retries 1
  wait "$watcher"
}
# The station reads its unit ids from standard input: one scanned label.
on_booting() {
  local status=0
  printf 'SN0001\n' | "$CLI" station "$HEX" --lan "$BOOTING" --json --units 1 \
    --log "$SCRATCH/rec/station.log" >"$SCRATCH/out/station.jsonl" 2>"$SCRATCH/out/station.err" ||
    status=$?
  [ "$status" = 0 ] || fail "zq_update station exited $status, want 0: $(tail -n 3 "$SCRATCH/out/station.err")"
}
groups=()
for group in on_device on_refusing on_booting on_vanishing; do
  "$group" &
  groups+=("$!")
done
for pid in "${groups[@]}"; do
  wait "$pid" || fail "a run against a device failed (said above)"
done

# The report over every record written above and a line that is none: a
# device updated, one failed, one never reached, a station's unit, a run
# cut short after its first system (the write's start line and its first
# system's line, of another device), an invalid line.
head -n 2 "$SCRATCH/rec/write.log" | jq -c '.connection = "127.0.0.44"' >"$SCRATCH/rec/incomplete.log" ||
  fail "cannot make the record of a run cut short"
printf 'not a record\n' >"$SCRATCH/rec/invalid.log"
run report 1 report "$SCRATCH"/rec/*.log --format json

# Every field as "KIND FIELD TYPE": KIND is the event, `ports` or `report` for the
# documents without one, `record` for a record file's line, and KIND.FIELD
# for the objects inside an array or object field.
# shellcheck disable=SC2016  # $k and $e are jq's variables
JQ_FIELDS='
  def kind_of:
    if type == "array" then
      (if length == 0 then "array"
       elif all(.[]; type == "object") then "array of objects"
       elif all(.[]; type == "string") then "array of strings"
       elif all(.[]; type == "number") then "array of numbers"
       else "array of mixed" end)
    else type end;
  def fields($k):
    to_entries[] as $e
    | ($k + " " + $e.key + " " + ($e.value | kind_of)),
      ($e.value
       | if type == "array" then (.[] | select(type == "object") | fields($k + "." + $e.key))
         elif type == "object" then fields($k + "." + $e.key)
         else empty end);
  fields(if $k != "" then $k
         elif has("event") then .event
         elif has("ports") then "ports"
         elif has("devices") then "report"
         else "unknown" end)'
for f in "$SCRATCH"/out/*.jsonl; do
  jq -r --arg k "" "$JQ_FIELDS" "$f" || fail "$(basename "$f"): standard output is not JSON Lines"
done >"$SCRATCH/seen.raw"
for f in "$SCRATCH"/rec/*.log; do
  [ "$f" = "$SCRATCH/rec/invalid.log" ] && continue
  jq -r --arg k record "$JQ_FIELDS" "$f" || fail "$(basename "$f"): a record line is not JSON"
done >>"$SCRATCH/seen.raw"
sort -u "$SCRATCH/seen.raw" >"$SCRATCH/seen.txt"
grep -q '^unknown ' "$SCRATCH/seen.txt" &&
  fail "a document of unknown kind: $(grep '^unknown ' "$SCRATCH/seen.txt" | tr '\n' ' ')"

# The schema as the program holds it; one name has one type in it.
"$SCHEMA" | sort -u >"$SCRATCH/schema.txt" || fail "zq_json_schema failed"
[ -s "$SCRATCH/schema.txt" ] || fail "zq_json_schema printed no schema"
two_types=$(awk '{ f = $2; t = $3; for (i = 4; i <= NF; i++) t = t " " $i
                   if (f in type && type[f] != t) print f ": " type[f] " and " t; type[f] = t }' \
  "$SCRATCH/schema.txt" | sort -u)
[ -z "$two_types" ] || fail "a name with two types in the schema: $two_types"

# A printed field against the schema: its kind and name listed, and its type
# the schema's (an empty array fits any array type).
wrong_type=$(awk 'NR == FNR { t = $3; for (i = 4; i <= NF; i++) t = t " " $i; want[$1 " " $2] = t; next }
  { t = $3; for (i = 4; i <= NF; i++) t = t " " $i; k = $1 " " $2
    if (k in want && t != want[k] && !(t == "array" && want[k] ~ /^array of/))
      print k " is " t ", the schema says " want[k] }' "$SCRATCH/schema.txt" "$SCRATCH/seen.txt")
[ -z "$wrong_type" ] || fail "printed with another type than the schema's: $wrong_type"
cut -d' ' -f1,2 "$SCRATCH/seen.txt" | sort -u >"$SCRATCH/seen.fields"
mv "$SCRATCH/seen.fields" "$SCRATCH/seen.txt"

# The table: every row of a table whose header begins "| Field | In |"; the
# field is the first cell's code span, its kinds the code spans of the
# second cell.
awk -F'|' '
  /^\| *Field *\| *In *\|/ { table = 1; next }
  table && !/^\|/ { table = 0 }
  table && /^\| *`/ {
    field = $2; gsub(/[` ]/, "", field)
    n = split($3, parts, "`")
    type = $4; gsub(/^ +| +$/, "", type)
    for (i = 2; i <= n; i += 2) print parts[i] " " field " " type
  }' "$DOC" | sort -u >"$SCRATCH/documented.typed"
[ -s "$SCRATCH/documented.typed" ] || fail "no field table (header \"| Field | In |\") in $DOC"
# The documented table is the schema, types included.
table_diff=$(diff "$SCRATCH/schema.txt" "$SCRATCH/documented.typed" | grep '^[<>]' |
  sed 's/^</only in the schema:/; s/^>/only in docs\/json.md:/')
[ -z "$table_diff" ] || fail "the table of docs/json.md is not the program's schema: $table_diff"
cut -d' ' -f1,2 "$SCRATCH/schema.txt" | sort -u >"$SCRATCH/documented.txt"

undocumented=$(comm -23 "$SCRATCH/seen.txt" "$SCRATCH/documented.txt")
unseen=$(comm -13 "$SCRATCH/seen.txt" "$SCRATCH/documented.txt")
# A port that is present but does not open is this machine's to have or
# not: its fields are only checked when one was listed.
if ! grep -q '^ports.unavailable ' "$SCRATCH/seen.txt"; then
  skipped=$(grep '^ports.unavailable ' <<<"$unseen" | tr '\n' ' ')
  unseen=$(grep -v '^ports.unavailable ' <<<"$unseen")
  [ -n "$skipped" ] && echo "e2e_json_fields: not checked here (every serial port opens): $skipped"
fi

problems=0
while read -r kind field; do
  [ -n "$kind" ] || continue
  echo "e2e_json_fields: field '$field' of '$kind' is printed but not in the schema (nor the table of docs/json.md)" >&2
  problems=$((problems + 1))
done <<<"$undocumented"
while read -r kind field; do
  [ -n "$kind" ] || continue
  echo "e2e_json_fields: field '$field' of '$kind' is in the schema and docs/json.md but no output carries it" >&2
  problems=$((problems + 1))
done <<<"$unseen"
[ "$problems" = 0 ] || fail "$problems differences between the program's JSON and docs/json.md"
echo "e2e_json_fields: ok ($(wc -l <"$SCRATCH/seen.txt") fields of $(cut -d' ' -f1 "$SCRATCH/seen.txt" | sort -u | wc -l) kinds)"
