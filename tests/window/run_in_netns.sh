#!/usr/bin/env bash
# Runs quox-config in its window, under Xvfb, against quox-sim units, inside the
# network namespace this script is started in (the caller uses `unshare -n`):
# the page scans for units on load, and its broadcasts must stay in here.
#
#   run_in_netns.sh QUOX_CONFIG QUOX_SIM WORK_DIR TEST_SCRIPT ARTIFACT_DIR
#
# Exit status: the one the page's test script ends the program with.
set -euo pipefail
config=$1 sim=$2 work=$3 script=$4 artifacts=$5

ip link set lo up
# A veth pair gives the namespace a LAN of its own, so discovery has an
# interface with a broadcast address; the units live on the far end.
host_addr=127.0.0.1
units=(--units 3)
if ip link add qxv0 type veth peer name qxv1 2>/dev/null; then
  ip addr add 10.77.0.1/24 dev qxv0
  ip addr add 10.77.0.2/24 dev qxv1
  ip addr add 10.77.0.3/24 dev qxv1
  ip addr add 10.77.0.4/24 dev qxv1
  ip link set qxv0 up
  ip link set qxv1 up
  host_addr=10.77.0.2
  units=(--unit 10.77.0.2 --unit 10.77.0.3 --unit 10.77.0.4)
fi

mkfifo "$work/sim.out"
"$sim" "${units[@]}" --disc-bind 0.0.0.0 --log-interval 0.4 --delay-type PKT_TYPE_OTA_CHUNK=0.12 \
  --restart-downtime 2 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true' EXIT
exec 3<"$work/sim.out"
# The simulator's first line says that its units are listening.
IFS= read -r ready <&3
echo "sim: $ready" >&2
cat <&3 >/dev/null &

# The page script learns the unit's address and the firmware file from here.
sed -e "s|@UNIT@|$host_addr|g" -e "s|@FIRMWARE@|$work/firmware.gbl|g" "$script" >"$work/journey.js"
export QUOX_TEST_SCRIPT=$work/journey.js
export QUOX_TEST_ARTIFACTS=$artifacts
set +e
xvfb-run -a -s "-screen 0 1400x1000x24" "$config" --settings "$work/settings.json"
status=$?
set -e
exit $status
