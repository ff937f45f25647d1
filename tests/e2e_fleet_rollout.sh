#!/bin/bash
# shellcheck source-path=SCRIPTDIR
# The shipped rollout playbook (fleet/ansible/rollout.yml), run by Ansible as
# shipped against simulated devices from 127.0.0.61 on, one inventory host
# each (ansible_connection=local: this machine is every station), each device
# in update mode from the start.
# 1. Six devices in the default waves (1, 10 %: one host, and the rest),
#    every device good but .65, which refuses the End of its first session
#    only, with retries 1: the playbook succeeds, every device holds the
#    file's images, the summary says 6 updated, .65's record two attempts.
# 2. Eight devices in waves of 1, 3 and 4; .63, one of the three of the
#    second wave, refuses every End. Failure budget 0: the rollout stops
#    after that wave, no device of the last wave saw a connection, the failed
#    device's events and record lines are on the control host, and
#    `zq_update report` names it and exits 1; the summary lists the hosts of
#    the last wave as not contacted, and the failure is told in a line or
#    two (Ansible's output holds no dump of the write's events).
#    Budget 50 % (waves of 1, 3 and 1): one failure in three is within it,
#    and the last wave is written.
# 3. One good device, a station that cannot be reached (its ssh is a
#    program that fails as an unreachable host does: no traffic at all) and
#    a host whose device_ip is refused, in one wave with a failure budget of
#    100 %: the summary accounts for all three hosts, the .err files say why.
#   $1  the build directory
set -uo pipefail

# shellcheck source=../scripts/lib/e2e.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/e2e.sh" e2e_fleet_rollout "$@"
ZQ_E2E_LOGS=('ansible*.txt' 'run*/logs/*/*.err')

zq_e2e_built CLI=zq_update SIM=zq_device_sim DEMO=make_demo_hex
missing=$(zq_missing_tool ansible-playbook jq od awk sha256sum) || fail "$missing missing"
# The playbook passes --retries and --expect-sha256; a zq_update without
# them cannot run it (status 77: CTest counts the test as skipped).
for option in --retries --expect-sha256; do
  "$CLI" write --help 2>/dev/null | grep -q -- "$option" ||
    { echo "e2e_fleet_rollout: SKIP: this zq_update has no write $option"; exit 77; }
done
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/zq_e2e_fleet_rollout.XXXXXX") || fail "no scratch folder"
PLAYBOOK=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/fleet/ansible/rollout.yml

# hosts N: HOSTS holds the first N devices' addresses.
HOSTS=()
hosts() {
  local i
  HOSTS=()
  for i in $(seq 61 $((60 + $1))); do
    HOSTS+=("127.0.0.$i")
  done
}

HEX=$SCRATCH/fw.hex
"$DEMO" "$HEX" >"$SCRATCH/demo.txt" 2>&1 || fail "make_demo_hex: $(cat "$SCRATCH/demo.txt")"

# start_devices DIR [ADDRESS OPTIONS]...: the devices of HOSTS, each with its
# folder under DIR; the named ones with further options (one word).
start_devices() {
  local dir=$1 host opts
  shift
  for host in "${HOSTS[@]}"; do
    opts=(--boot-starts 0)
    local -a extra=("$@")
    local k
    for ((k = 0; k < ${#extra[@]}; k += 2)); do
      # shellcheck disable=SC2206  # the options are one word split on purpose
      [ "${extra[k]}" = "$host" ] && opts+=(${extra[k + 1]})
    done
    zq_e2e_sim_more "$host" "$dir/sim-$host" "${opts[@]}"
  done
}

# rollout DIR [ANSIBLE ARGUMENT...]: the playbook with an inventory of the
# devices of HOSTS, run in DIR (its logs land in DIR/logs/<run>/); its output
# in DIR/ansible.txt, its exit status in STATUS.
# STATION_LINES, when set, are the inventory's host lines instead.
STATUS=
STATION_LINES=()
rollout() {
  local dir=$1 host
  shift
  {
    echo "[stations]"
    if [ "${#STATION_LINES[@]}" != 0 ]; then
      printf '%s\n' "${STATION_LINES[@]}"
    else
      for host in "${HOSTS[@]}"; do
        echo "s${host##*.} device_ip=$host"
      done
    fi
    echo "[stations:vars]"
    echo "ansible_connection=local"
    echo "ansible_python_interpreter=$(command -v python3)"
    echo "firmware_file=$HEX"
    echo "station_dir=$dir/station"
    echo "zq_update_command=$CLI"
    echo "report_command=$CLI"
  } >"$dir/inventory.ini"
  # A configuration of the test's own (none of the machine's or the user's):
  # everything Ansible keeps in the scratch folder, forks for every device of
  # the largest wave at once.
  printf '%s\n' "[defaults]" "forks = ${#HOSTS[@]}" "local_tmp = $dir/tmp" "remote_tmp = $dir/tmp" \
    "nocolor = true" "retry_files_enabled = false" "[connection]" "pipelining = true" \
    >"$dir/ansible.cfg"
  (cd "$dir" && ANSIBLE_CONFIG=$dir/ansible.cfg ANSIBLE_HOME=$dir/home \
    ansible-playbook -i inventory.ini "$PLAYBOOK" "$@") >"$dir/ansible.txt" 2>&1
  STATUS=$?
  cp "$dir/ansible.txt" "$SCRATCH/ansible-$(basename "$dir").txt"
}

# LOGS: the one run folder under DIR/logs.
LOGS=
run_dir() {
  local runs=("$1"/logs/*/)
  if [ "${#runs[@]}" != 1 ] || [ ! -d "${runs[0]}" ]; then
    fail "$1/logs holds ${#runs[@]} run folders, want 1"
  fi
  LOGS=${runs[0]%/}
}

# --- 1. all good, one device only on its retry -------------------------------------------------
R1=$SCRATCH/run1
mkdir -p "$R1"
hosts 6
RETRIED=127.0.0.65
start_devices "$R1" "$RETRIED" "--refuse-end --fault-sessions 1"
rollout "$R1" -e retries=1
[ "$STATUS" = 0 ] || fail "the all-good rollout: ansible-playbook exited $STATUS"
grep -qF '6 devices: 6 updated, 0 failed, 0 not reached' "$R1/ansible.txt" ||
  fail "the playbook's summary does not say 6 updated"
run_dir "$R1"
for host in "${HOSTS[@]}"; do
  if [ "$host" = "$RETRIED" ]; then
    # Session 1 refused, then the first system again and the second.
    mapfile -t infos < <(find "$R1/sim-$host/out" -name 'session-*.txt' | sort)
    [ "${#infos[@]}" = 3 ] || fail "$host: ${#infos[@]} sessions, want 3"
    for k in 1 2; do
      grep -qx 'verdict=ok' "${infos[$k]}" || fail "$host: session $((k + 1)) not confirmed"
      zq_same_image "$HEX" "$k" "${infos[$k]}" "${infos[$k]%.txt}.bin" ||
        fail "$host: session $((k + 1)) differs from the file"
    done
    continue
  fi
  zq_e2e_sessions "$HEX" "$R1/sim-$host/out" "$host: "
done
"$CLI" report --format json "$LOGS"/*.jsonl >"$R1/report.json" 2>"$R1/report.err" ||
  fail "report over the gathered files exited $?: $(cat "$R1/report.err")"
[ "$(jq '.updated' "$R1/report.json")" = 6 ] || fail "report: $(cat "$R1/report.json")"
attempts=$(jq -r --arg h "$RETRIED" '.devices[] | select(.connection == $h) | [.systems[].attempts] | join(" ")' "$R1/report.json")
[ "$attempts" = "2 1" ] || fail "$RETRIED: attempts per system '$attempts', want '2 1'"
# The record lines themselves, as the station wrote them and the playbook gathered them.
[ "$(jq -s '[.[] | select(.event == null and .result != "started" and .connection == "'$RETRIED'")] | map(.attempt) | sort | map(tostring) | join(" ")' \
  "$LOGS/s65.jsonl" | tr -d '"')" = "1 1 2" ] || fail "$RETRIED: the gathered record lines lack the two attempts"
zq_e2e_sims_stop

# --- 2. a failure in a wave of three: the budget decides the next wave ----------------------------
R2=$SCRATCH/run2
mkdir -p "$R2"
hosts 8
FAILING=127.0.0.63
start_devices "$R2" "$FAILING" "--refuse-end"
rollout "$R2" -e failure_budget=0 -e '{"waves": [1, 3, 4]}'
[ "$STATUS" != 0 ] || fail "the rollout with a failing device succeeded"
grep -qF "failed: $FAILING on " "$R2/ansible.txt" || fail "the playbook's summary does not name $FAILING"
# Every host of the play accounted for: the first two waves written, the
# last wave's four never contacted.
grep -qF 'hosts: 8 in the play: 4 written (devices above), 0 failed before writing, 0 not reached (station unreachable), 4 not contacted' "$R2/ansible.txt" ||
  fail "the summary does not account for every host: $(grep -A20 'Show the summary' "$R2/ansible.txt")"
grep -qF 'not contacted: s65, s66, s67, s68' "$R2/ansible.txt" ||
  fail "the summary does not name the hosts never contacted"
# The failed write in a line or two, not the registered output.
grep -qF '"msg": "zq_update exited 1: failed' "$R2/ansible.txt" || fail "the failed write's reason is not in Ansible's output"
! grep -q 'system_start' "$R2/ansible.txt" || fail "Ansible's output holds the write's events"
run_dir "$R2"
grep -qF 'end error' "$LOGS/s63.err" || fail "the failed device's .err does not say why: $(cat "$LOGS/s63.err")"
for host in "${HOSTS[@]:4}"; do
  [ "$(zq_sim_events "$R2/sim-$host/log.txt" connect)" = 0 ] ||
    fail "$host, in the wave after the failure, was contacted"
  [ ! -e "$LOGS/s${host##*.}.jsonl" ] || fail "$host, in the wave after the failure, has gathered events"
done
for host in 127.0.0.61 127.0.0.62 127.0.0.64; do
  zq_e2e_sessions "$HEX" "$R2/sim-$host/out" "$host: "
done
jq -e -s 'map(select(.event == "system_end" and .result == "end error")) | length > 0' "$LOGS/s63.jsonl" >/dev/null ||
  fail "the failed device's events are not on the control host"
jq -e -s 'map(select(.event == null and .result == "end error")) | length > 0' "$LOGS/s63.jsonl" >/dev/null ||
  fail "the failed device's record lines are not on the control host"
rc=0
"$CLI" report "$LOGS"/*.jsonl >"$R2/report.txt" 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "report over the stopped rollout exited $rc, want 1"
grep -qF "failed: $FAILING on " "$R2/report.txt" || fail "report does not name $FAILING: $(cat "$R2/report.txt")"
grep -qF '4 devices: 3 updated, 1 failed, 0 not reached' "$R2/report.txt" || fail "report: $(cat "$R2/report.txt")"
zq_e2e_sims_stop

# The same failure within a budget of 50 %: the wave after it is written.
R2B=$SCRATCH/run2b
mkdir -p "$R2B"
hosts 5
start_devices "$R2B" "$FAILING" "--refuse-end"
rollout "$R2B" -e failure_budget=50 -e '{"waves": [1, 3, 1]}'
[ "$STATUS" != 0 ] || fail "budget 50 %: the rollout with a failing device succeeded"
grep -qF '5 devices: 4 updated, 1 failed, 0 not reached' "$R2B/ansible.txt" ||
  fail "budget 50 %: the summary: $(grep -A20 'Show the summary' "$R2B/ansible.txt")"
grep -qF 'hosts: 5 in the play: 5 written (devices above), 0 failed before writing, 0 not reached (station unreachable), 0 not contacted' "$R2B/ansible.txt" ||
  fail "budget 50 %: the summary does not account for every host"
zq_e2e_sessions "$HEX" "$R2B/sim-127.0.0.65/out" "budget 50 %, the last wave: 127.0.0.65: "
zq_e2e_sims_stop

# --- 3. an unreachable station and a refused address are accounted for ----------------------------
R3=$SCRATCH/run3
mkdir -p "$R3"
HOSTS=(127.0.0.73)
start_devices "$R3"
# Exit status 255 is how ssh says it could not reach the host.
printf '#!/bin/sh\nexit 255\n' >"$R3/no-ssh"
chmod +x "$R3/no-ssh"
STATION_LINES=(
  "s73 device_ip=127.0.0.73"
  "gone device_ip=127.0.0.74 ansible_connection=ssh ansible_ssh_executable=$R3/no-ssh"
  "bad device_ip=--log=$R3/x"
)
rollout "$R3" -e failure_budget=100 -e '{"waves": ["100%"]}'
[ "$STATUS" != 0 ] || fail "the rollout with an unreachable station succeeded"
grep -qF '1 device: 1 updated, 0 failed, 0 not reached' "$R3/ansible.txt" || fail "run 3: the report: $(grep -A20 'Show the summary' "$R3/ansible.txt")"
grep -qF 'hosts: 3 in the play: 1 written (devices above), 1 failed before writing, 1 not reached (station unreachable), 0 not contacted' "$R3/ansible.txt" ||
  fail "run 3: the summary does not account for every host: $(grep -A20 'Show the summary' "$R3/ansible.txt")"
grep -qF 'not reached: gone (station unreachable' "$R3/ansible.txt" || fail "run 3: the unreachable station is not named"
grep -qF 'failed before writing: bad (set firmware_file' "$R3/ansible.txt" || fail "run 3: the refused address is not named"
run_dir "$R3"
grep -qF 'station unreachable' "$LOGS/gone.err" || fail "gone.err does not say why: $(cat "$LOGS/gone.err")"
grep -qF 'zq_update exited 0: ok' "$LOGS/s73.err" || fail "s73.err: $(cat "$LOGS/s73.err")"
[ ! -e "$R3/x" ] || fail "an inventory value became an option"
echo "e2e_fleet_rollout: ok"
