#!/usr/bin/env bash
# Installs what is missing, builds the station and runs it on the host build
# against the simulated board. The sandbox folder is the first argument,
# else ./sandbox. The second argument is the central system's URL (the
# station appends its ChargeId); without it the test central system of
# tests/e2e runs on loopback. Either way the station's configuration points
# at it (NetType 1, OcppURL). A simulated reboot (exit status 99) starts it
# again.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

root=$(realpath -m "${1:-sandbox}")
mkdir -p "$root"
log="$root/var/log"
mkdir -p "$log"

sim_pid=""
station_pid=""
cs_pid=""
cleanup() {
  [ -n "$station_pid" ] && kill "$station_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$cs_pid" ] && kill "$cs_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

build/station-sim --root "$root" >"$log/sim.out" 2>"$log/sim.err" &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^ready$' "$log/sim.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready$' "$log/sim.out" || { echo "the simulator did not start; see $log/sim.err"; exit 1; }

url="${2:-}"
if [ -z "$url" ]; then
  [ -d tests/e2e/node_modules ] || (cd tests/e2e && npm ci --no-audit --no-fund --silent)
  node tests/e2e/central_system_main.js >"$log/central-system.out" 2>"$log/central-system.err" &
  cs_pid=$!
  for _ in $(seq 100); do
    url=$(sed -n 's/^listening //p' "$log/central-system.out" 2>/dev/null | head -n 1)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "the test central system did not start; see $log/central-system.err"; exit 1; }
  echo "Test central system: $url (its messages: $log/central-system.out)"
fi
build/station-config --root "$root" NetType=1 "OcppURL=$url"

echo "Sandbox: $root (simulator control socket: $root/run/sim.sock)"
echo "Station output follows; press Ctrl-C to stop."
while true; do
  STATION_ROOT="$root" build/station &
  station_pid=$!
  status=0
  wait "$station_pid" || status=$?
  station_pid=""
  [ "$status" -eq 99 ] || exit "$status"
  echo "-- the station rebooted; starting it again"
done
