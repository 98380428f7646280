#!/usr/bin/env bash
# Runs the browser journeys inside a network namespace of their own. The page scans
# for units by broadcast as soon as it loads, so neither the page nor the simulated
# units may ever see the machine's real interfaces: everything here (quox-sim,
# quox-config --serve, Chromium and node) lives in a fresh namespace that holds
# only loopback and one veth pair for the simulated LAN.
#
#   run_in_netns.sh --config PATH/quox-config --sim PATH/quox-sim --artifacts DIR [--only NAME]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${QUOX_E2E_NETNS:-}" != "inside" ]; then
  exec unshare --net env QUOX_E2E_NETNS=inside bash "$0" "$@"
fi

# A new namespace starts with loopback alone; anything else means we are not in one.
if ip -o link show | grep -v ': lo:' | grep -q .; then
  echo "e2e: refusing to run: not inside a fresh network namespace" >&2
  exit 1
fi

ip link set lo up
# The simulated LAN: the host side and the units side of one veth pair.
ip link add qx-lan type veth peer name qx-units
ip addr add 10.77.0.1/24 dev qx-lan
# .2-.4: the core journeys' units; .5-.8: units that journey files start themselves.
for unit in 2 3 4 5 6 7 8; do ip addr add "10.77.0.$unit/24" dev qx-units; done
ip link set qx-lan up
ip link set qx-units up

if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "e2e: playwright-core is not installed; run scripts/setup" >&2
  exit 1
fi
exec node "$here/run.js" "$@"
