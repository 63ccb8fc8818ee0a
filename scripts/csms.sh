#!/usr/bin/env bash
# Sends one CALL to the station through the test central system that
# scripts/run.sh starts (when it is given no central system's URL), and
# prints the station's answer: its payload as one JSON line.
#   scripts/csms.sh ACTION [PAYLOAD]     PAYLOAD: a JSON object, default {}
#   scripts/csms.sh RemoteStartTransaction '{"connectorId":1,"idTag":"DEMO"}'
# The sandbox is $STATION_SANDBOX, else ./sandbox, as for scripts/run.sh.
# Waits up to 60 s for a station to connect and answer. Exit status 0 on
# an answer, 1 on a CALLERROR (printed as "CALLERROR code: text"), a payload
# the OCPP schema refuses, no station or no answer.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
sandbox=$(realpath -m "${STATION_SANDBOX:-$repo/sandbox}")
exec node "$repo/scripts/lib/control.js" csms "$sandbox/run/central-system.sock" "$@"
