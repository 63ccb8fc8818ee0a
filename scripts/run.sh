#!/usr/bin/env bash
# Installs what is missing, builds the station and runs it on the host build
# against the simulated board, until Ctrl-C.
#   scripts/run.sh [--log-level LEVEL] [--meter-interval SECONDS] [SANDBOX_DIR] [CENTRAL_SYSTEM_URL]
# The sandbox folder is SANDBOX_DIR, else $STATION_SANDBOX, else ./sandbox.
# Without a central system's URL (the station appends its ChargeId) the
# test central system of tests/e2e runs on loopback; scripts/csms.sh sends
# the station CALLs through it. Either way the station's configuration
# points at it (NetType 1, OcppURL). --meter-interval sets
# MeterValueSampleInterval before the start (10 shows MeterValues every 10 s
# of a charge). The console listens on $STATION_WEB_LISTEN, else
# 127.0.0.1:8080; its address is shown once the station has bound it (the
# port it really got for ":0"), or why it has none (the port taken). With
# $STATION_BUILD_DIR set, the programs of that build folder run as they
# are (no build).
#
# Everything the station prints goes to <sandbox>/var/log/station.log; the
# terminal shows the lines of its log. --log-level sets the station's
# LogLevel setting (ERR, WARN, NOTICE, INFO, DEBUG; the station logs at that
# level and above; INFO until set); with DEBUG the terminal also shows what
# the station prints outside its log. A simulated reboot
# (exit status 99) starts the station again. Ctrl-C stops it in order
# (a second Ctrl-C while it stops ends it at once), then the central
# system and the simulator: whatever ends the script (Ctrl-C once or
# twice, a closed terminal, a failure), nothing it started runs on. The
# exit status is the station's: 0 after an orderly stop, 1 when a second
# Ctrl-C ended it at once; a Ctrl-C once it has ended changes nothing. A
# Ctrl-C before the station is started ends the script with one line that
# says so and status 130; the next run takes up a build it cut short.
set -euo pipefail

# Signals are taken from the first moment on: what the script starts ends
# with it, and a Ctrl-C before the station runs says so.
sim_pid=""
cs_pid=""
station_pid=""
view_pid=""
stopping=0
launching=0
stop_asked=0
runs=0

# Whatever ends the script stops everything it started and waits for it.
# Nothing in here may end it half-way: errexit is off, signals are
# ignored, and a process that has ended already is no failure.
cleanup() {
  set +e
  trap '' INT TERM HUP
  local pid
  for pid in "$station_pid" "$cs_pid" "$sim_pid" "$view_pid"; do
    if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null; fi
  done
  # Every child, also a view whose wait a signal cut short: the view and
  # the station's reaper end with the station.
  wait 2>/dev/null
  return 0
}
trap cleanup EXIT

# Whether process $1 blocks SIGINT and SIGTERM: the station does so first
# thing, and takes them from then on; one sent before would be lost.
stop_signals_blocked() {
  local key value
  while read -r key value; do
    if [ "$key" = SigBlk: ]; then
      # An explicit status: run from the trap, a bare return would give
      # that of the command the signal cut short.
      if (((16#$value & 0x4002) == 0x4002)); then return 0; fi
      return 1
    fi
  done 2>/dev/null <"/proc/$1/status"
  return 1
}

# Ctrl-C (or SIGTERM, or a closed terminal) while the station runs stops it
# in order; a second one ends it at once. Before it runs, the script ends.
on_signal() {
  if [ -z "$station_pid" ]; then
    # Between its start and its pid: stopped once the pid is known.
    if ((launching)); then
      stop_asked=1
      return 0
    fi
    # Stopped: the script ends already, with the station's status.
    if ((stopping)); then return 0; fi
    if ((runs == 0)); then
      echo "-- stopped before the station started: the station was not started" 2>/dev/null || true
    fi
    exit 130
  fi
  if ((stopping)); then
    # The station may have stopped already: then there is nothing to end.
    kill -TERM "$station_pid" 2>/dev/null || true
  else
    stopping=1
    echo "-- stopping the station (Ctrl-C again ends it at once)" 2>/dev/null || true
    local tries=0
    until stop_signals_blocked "$station_pid"; do
      kill -0 "$station_pid" 2>/dev/null && [ $((tries += 1)) -le 100 ] || break
      sleep 0.05 || true
    done
    kill -INT "$station_pid" 2>/dev/null || true
  fi
  # A bare return would give the status of the command the signal cut
  # short, and under errexit that would end the script here.
  return 0
}
trap on_signal INT TERM HUP

usage() {
  echo "usage: scripts/run.sh [--log-level ERR|WARN|NOTICE|INFO|DEBUG] [--meter-interval SECONDS] [SANDBOX_DIR] [CENTRAL_SYSTEM_URL]" >&2
  exit 2
}

level=""
meter_interval=""
args=()
while (($#)); do
  case $1 in
    --log-level) (($# >= 2)) || usage; level=${2^^}; shift 2 ;;
    --meter-interval) (($# >= 2)) || usage; meter_interval=$2; shift 2 ;;
    -h|--help) usage ;;
    -*) usage ;;
    *) args+=("$1"); shift ;;
  esac
done
((${#args[@]} <= 2)) || usage
case $level in
  "") rank="" ;; ERR) rank=1 ;; WARN) rank=2 ;; NOTICE) rank=3 ;; INFO) rank=4 ;; DEBUG) rank=5 ;;
  *) usage ;;
esac
if [ -n "$meter_interval" ] && ! [[ $meter_interval =~ ^[0-9]+$ && $meter_interval -le 7200 ]]; then
  echo "--meter-interval: a number of seconds from 0 to 7200" >&2
  exit 2
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
root=$(realpath -m "${args[0]:-${STATION_SANDBOX:-$repo/sandbox}}")
url="${args[1]:-}"
build=$(realpath -m "${STATION_BUILD_DIR:-$repo/build}")
listen=${STATION_WEB_LISTEN:-127.0.0.1:8080}
export STATION_WEB_LISTEN=$listen
cd "$repo"

scripts/install-deps.sh
if [ -z "${STATION_BUILD_DIR:-}" ]; then
  build_log=build/run-build.log
  mkdir -p build
  rm -f "$build_log"
  started=$SECONDS
  echo "Building the station (output: $build_log) ..."
  # The configure writes build.ninja last: a folder without it (a first
  # configure cut short leaves its cache alone) is configured again. Each
  # program writes to the log itself, so the script's own lines, a
  # Ctrl-C's too, still reach the terminal.
  if { [ ! -f build/build.ninja ] && ! cmake -S . -B build -G Ninja >>"$build_log" 2>&1; } ||
     ! cmake --build build -j "$(nproc)" >>"$build_log" 2>&1; then
    tail -n 30 "$build_log"
    echo "The build failed; its whole output: $build_log"
    exit 1
  fi
  ((SECONDS - started < 5)) || echo "Built in $((SECONDS - started)) s."
fi

log="$root/var/log"
mkdir -p "$log"
station_log="$log/station.log"

# The simulator, the central system and the station run in sessions of
# their own: Ctrl-C reaches this script only, which stops them in order.
setsid "$build/station-sim" --root "$root" >"$log/sim.out" 2>"$log/sim.err" &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^ready$' "$log/sim.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready$' "$log/sim.out" || { echo "The simulator did not start; see $log/sim.err"; exit 1; }

if [ -z "$url" ]; then
  [ -d tests/e2e/node_modules ] || (cd tests/e2e && npm ci --no-audit --no-fund --silent)
  # Its messages are added to those of the earlier runs on this sandbox;
  # this run's part begins with its "listening" line.
  cs_from=$(stat -c %s "$log/central-system.out" 2>/dev/null || echo 0)
  setsid node tests/e2e/central_system_main.js --control "$root/run/central-system.sock" \
    >>"$log/central-system.out" 2>"$log/central-system.err" &
  cs_pid=$!
  for _ in $(seq 100); do
    # The file may not be there yet: its program opens it.
    url=$(tail -c "+$((cs_from + 1))" "$log/central-system.out" 2>/dev/null | sed -n 's/^listening //p' | head -n 1 || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "The test central system did not start; see $log/central-system.err"; exit 1; }
fi
settings=(NetType=1 "OcppURL=$url")
[ -n "$meter_interval" ] && settings+=("MeterValueSampleInterval=$meter_interval")
[ -n "$rank" ] && settings+=("LogLevel=$rank")
if ! "$build/station-config" --root "$root" "${settings[@]}" >"$log/station-config.out" 2>&1; then
  cat "$log/station-config.out"
  exit 1
fi

echo "Sandbox:        $root"
echo "Station log:    $station_log (everything the station prints)"
if [ -n "$cs_pid" ]; then
  echo "Central system: $url, the test central system (scripts/csms.sh sends a CALL)"
  echo "                its messages: $log/central-system.out"
else
  echo "Central system: $url"
fi

# Where the console is, once the station has said so in its output from
# byte $1 on (station $2): the address it bound, or why it has none.
console_line() {
  local from=$1 pid=$2 said address
  for _ in $(seq 600); do
    said=$(tail -c "+$((from + 1))" "$station_log" 2>/dev/null |
      grep -a -m 1 -E "^Web console listening on |Front-end web server cannot listen on " || true)
    [ -n "$said" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ $said =~ ^Web\ console\ listening\ on\ (.*):([0-9]+)$ ]]; then
    address=${BASH_REMATCH[1]}
    [ "$address" = "0.0.0.0" ] && address=127.0.0.1
    echo "Console:        http://$address:${BASH_REMATCH[2]}/ (first log-in: see the README)"
  elif [[ $said == *"Address already in use"* ]]; then
    echo "Console:        none: $listen is taken by another program. Choose another address"
    echo "                with STATION_WEB_LISTEN, e.g. STATION_WEB_LISTEN=127.0.0.1:0 (a free port)."
  elif [ -n "$said" ]; then
    echo "Console:        none: the station cannot listen on $listen (see its log); choose another"
    echo "                address with STATION_WEB_LISTEN, e.g. STATION_WEB_LISTEN=127.0.0.1:0 (a free port)."
  else
    echo "Console:        not known: the station did not say where it listens (see its log)"
  fi
}

# The terminal's view of one run: the log's lines (with DEBUG everything),
# read from the file, so the station never waits on the terminal.
view() {
  trap '' INT  # Ctrl-C stops the station; its last lines are still shown
  if [ "$level" = DEBUG ]; then
    tail -c "+$(($1 + 1))" --pid="$2" -F "$station_log" 2>/dev/null
  else
    tail -c "+$(($1 + 1))" --pid="$2" -F "$station_log" 2>/dev/null |
      grep --line-buffered -a -E "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} \[[A-Z]+\] "
  fi
  return 0
}

# The station's reaper: starts it, prints its pid, waits for it with
# signals ignored and prints its exit status. The script reads both and
# never waits for the station itself: bash's wait, cut short by a trap
# just as it reaps a child, loses that child's status, and a wait for that
# child then lasts as long as any other child runs.
station_reaper() {
  trap '' INT TERM HUP
  (trap - TERM HUP; STATION_ROOT="$root" exec setsid "$build/station") >>"$station_log" 2>&1 &
  echo "$!"
  local ended=0
  wait "$!" || ended=$?
  echo "$ended"
}

status=0
while true; do
  offset=$(stat -c %s "$station_log" 2>/dev/null || echo 0)
  launching=1
  exec {station_fd}< <(station_reaper)
  read -r station_pid <&"$station_fd"
  launching=0
  if ((stop_asked)); then
    stop_asked=0
    on_signal
  fi
  # The console's address only once the station has bound it; its log
  # from the start of the run follows. A Ctrl-C meanwhile ends the wait
  # (its status is not the script's): the station stops, no address.
  console=$(console_line "$offset" "$station_pid") || console=""
  if ((stopping)); then
    :
  elif ((runs == 0)); then
    echo "$console"
    echo "Simulator:      scripts/sim.sh COMMAND, for example scripts/sim.sh ev 0 plug"
    if [ -n "$level" ]; then
      echo "The station's log at $level and above follows; Ctrl-C stops the station."
    else
      echo "The station's log follows; Ctrl-C stops the station."
    fi
  else
    echo "$console"
  fi
  runs=$((runs + 1))
  view "$offset" "$station_pid" &
  view_pid=$!
  # A signal meanwhile runs its trap, and the read goes on. Nothing to
  # read: its reaper was killed.
  read -r status <&"$station_fd" || status=1
  exec {station_fd}<&-
  station_pid=""
  # The view shows the station's last lines, then ends with it.
  wait "$view_pid" 2>/dev/null || true
  view_pid=""
  if [ "$status" -ne 99 ] || ((stopping)); then
    break
  fi
  echo "-- the station rebooted; starting it again"
done

if [ "$status" -ne 0 ]; then
  echo "-- the station ended with status $status; the last lines it printed:"
  tail -n 20 "$station_log"
fi
exit "$status"
