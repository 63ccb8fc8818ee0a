#!/usr/bin/env bash
# Installs what is missing, checks that includes point down, builds the
# station three times (normal, with AddressSanitizer +
# UndefinedBehaviorSanitizer, and with ThreadSanitizer), runs every test on
# each, compiles the target build, then runs the end-to-end tests and the
# fuzz targets.
#
# Each stage prints one line with its result and time; a failing stage
# shows its output and ends the run (exit status 1). Everything the stages
# print goes to build/test.log. The run ends with a table of the stages
# (tests, passed, time). Temporary files go to build/tmp, removed at the end.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
mkdir -p build
log=$PWD/build/test.log
: >"$log"
export TMPDIR=$PWD/build/tmp
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
trap 'rm -rf "$TMPDIR"' EXIT

rows=()        # "stage|tests|passed|time" of each stage run
run_started=$SECONDS

duration() {
  local s=$1
  if ((s >= 60)); then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

summary() {
  echo
  printf '%-32s %7s %7s %8s\n' stage tests passed time
  local row name tests passed time
  for row in "${rows[@]}"; do
    IFS='|' read -r name tests passed time <<<"$row"
    printf '%-32s %7s %7s %8s\n' "$name" "$tests" "$passed" "$time"
  done
  printf '%-32s %7s %7s %8s\n' total '' '' "$(duration $((SECONDS - run_started)))"
}

# The output of one stage (its part of the log) on standard output.
stage_output() {
  tail -c "+$((stage_offset + 1))" "$log"
}

# What a failed stage printed that explains the failure, at most 300 lines.
failure_output() {
  local kind=$1
  case $kind in
    ctest)
      # Every test that failed once, with its output; the passing ones left out.
      stage_output | grep -v -E '^ *(Start +[0-9]+:|([0-9]+/[0-9]+ )?Test +#[0-9]+: .* +Passed +[0-9.]+ sec$)'
      ;;
    e2e)
      # The failing tests' TAP blocks (their error and its place).
      stage_output | awk '
        /^ *not ok / { match($0, /^ */); indent = RLENGTH; keep = 1; print; next }
        keep && (match($0, /^ */) && RLENGTH > indent || $0 == "") { print; next }
        { keep = 0 }'
      ;;
    build)
      stage_output | awk '/^FAILED: / { show = 1 } show { print }' | grep . || stage_output | tail -n 60
      ;;
    *)
      stage_output | tail -n 100
      ;;
  esac | head -n 300
  echo "(the whole output: $log)"
}

# stage NAME KIND COMMAND...: runs one stage, its output into the log.
# KIND says how its tests are counted and its failure shown: ctest, e2e,
# fuzz, build, check (no tests) or check:N (N checks).
stage() {
  local name=$1 kind=$2
  shift 2
  stage_offset=$(stat -c %s "$log")
  printf '== %s\n' "$name" >>"$log"
  printf '%-32s ' "$name"
  local started=$SECONDS status=0
  "$@" >>"$log" 2>&1 || status=$?
  local time tests=- passed=- note=""
  time=$(duration $((SECONDS - started)))
  case $kind in
    ctest)
      local line failedNames
      line=$(stage_output | grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' | tail -n 1)
      if [ -n "$line" ]; then
        tests=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
        passed=$((tests - $(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")))
      fi
      # A test that failed and passed on its second run is named.
      failedNames=$(stage_output | sed -n -E 's/^[[:space:]]+[0-9]+ - ([^ ]+) \(.*\)$/\1/p')
      local again
      again=$(stage_output | sed -n -E 's/.*Test +#[0-9]+: ([^ ]+) .*\*\*\*.*/\1/p' | sort -u |
        grep -v -x -F -f <(printf '%s\n' "$failedNames") | paste -sd ' ' -)
      [ -n "$again" ] && note=" (passed on a second run: $again)"
      ;;
    e2e)
      tests=$(stage_output | sed -n -E 's/^# tests ([0-9]+)$/\1/p' | tail -n 1)
      passed=$(stage_output | sed -n -E 's/^# pass ([0-9]+)$/\1/p' | tail -n 1)
      ;;
    fuzz)
      tests=$(stage_output | grep -c -E '^== fuzz: .* for [0-9]+ s$')
      passed=$(stage_output | grep -c -E '^== fuzz: .*: .* runs, no fault$')
      ;;
    check:*)
      tests=${kind#check:}
      [ "$status" -eq 0 ] && passed=$tests
      ;;
  esac
  rows+=("$name|${tests:--}|${passed:--}|$time")
  if [ "$status" -eq 0 ]; then
    if [ "$tests" != - ]; then
      echo "ok      ${passed:-?} of ${tests:-?} passed in $time$note"
    else
      echo "ok      $time"
    fi
    return 0
  fi
  echo "FAILED  after $time$note"
  failure_output "$kind"
  summary
  exit 1
}

include_direction() {
  scripts/check-includes.sh && tests/scripts/check_includes_test.sh scripts/check-includes.sh
}

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$jobs"
}

# A test that fails is run once more: timing tests can miss on a machine
# loaded by other work. A real fault fails both runs; the output keeps the
# first failure, and the stage's line names a test that needed the second.
run_tests() {
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --repeat until-pass:2
}

run_build() {
  local dir=$1
  shift
  stage "${dir}: configure and build" build configure_and_build "$dir" "$@"
  stage "${dir}: tests" ctest run_tests "$dir"
}

# The target build (the board's own paths, ports and commands) is compiled,
# not run: this machine has none of the board's hardware.
target_build() {
  cmake -S . -B build-target -G Ninja -DSTATION_HOST_BUILD=OFF && cmake --build build-target --target station -j "$jobs"
}

stage "packages" check scripts/install-deps.sh
stage "include direction" check:2 include_direction
run_build build
stage "build: benchmarks compile" build cmake --build build --target benchmarks -j "$jobs"
stage "build-target: station compiles" build target_build
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_build build-asan -DSTATION_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS=halt_on_error=1 \
  run_build build-tsan -DSTATION_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug

# End-to-end tests with Node's test runner against the OCPP peer (ocpp-rpc
# in strict mode), using the normal build's programs. The files mostly wait
# on the station's timers rather than the CPU, so more of them run side by
# side than there are cores.
e2e() {
  (cd tests/e2e && npm ci --no-audit --no-fund --silent) &&
    OCPP_SAMPLES_BIN="$PWD/build/ocpp-samples" node --test --test-reporter=tap \
      --test-concurrency=$((jobs > 1 ? 2 * jobs - 2 : 1)) tests/e2e/
}
stage "e2e: tests" e2e e2e

# Fuzz targets of fuzz/ (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer): about a minute each, side by side, from their
# seed corpus.
stage "fuzz" fuzz scripts/fuzz.sh 60

summary
echo "All stages passed; their whole output: $log"
