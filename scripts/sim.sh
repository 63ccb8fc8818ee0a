#!/usr/bin/env bash
# Sends one command to the simulator that scripts/run.sh runs and prints
# its answer line (every command: docs/simulator.md).
#   scripts/sim.sh ev 0 plug
# The sandbox is $STATION_SANDBOX, else ./sandbox, as for scripts/run.sh.
# Exit status 1 when the simulator answers "error: ..." or does not answer.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
sandbox=$(realpath -m "${STATION_SANDBOX:-$repo/sandbox}")
exec node "$repo/scripts/lib/control.js" sim "$sandbox/run/sim.sock" "$@"
