#!/usr/bin/env bash
# Installs what is missing, checks that includes point down, builds the
# station three times (normal, with AddressSanitizer +
# UndefinedBehaviorSanitizer, and with ThreadSanitizer), runs every test on
# each, runs clang-tidy over src/ with the normal build's compile commands,
# builds the benchmarks and runs each once briefly, compiles the target
# build, then runs the end-to-end tests and the fuzz targets. Every test
# runs once: a test that fails, fails the run.
#
# Each stage prints one line with its result and time; a failing stage
# shows its output and ends the run (exit status 1). Everything the stages
# print goes to build/test.log. The run ends with a table of the stages
# (tests, passed, time). Temporary files go to build/tmp, removed at the end.
#
# Each unit test binary also runs whole, in one process, in a shuffled
# order. One seed serves the run (TEST_SEED=N sets it, 1 to 99999); the
# stage line gives it, and a failing binary's output gives the command
# that replays its order.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
seed=${TEST_SEED:-$((RANDOM % 99999 + 1))}
if ! [[ $seed =~ ^[1-9][0-9]{0,4}$ ]]; then
  echo "TEST_SEED must be a number from 1 to 99999" >&2
  exit 2
fi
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
      # Every test that failed, with its output; the passing ones left out.
      stage_output | grep -v -E '^ *(Start +[0-9]+:|([0-9]+/[0-9]+ )?Test +#[0-9]+: .* +Passed +[0-9.]+ sec$)'
      ;;
    shuffled)
      # Each binary that failed with its seed and the commands that replay
      # it, then the reports: its failed tests with what they printed.
      stage_output | grep -A 3 '^== FAILED '
      echo
      stage_output | awk '/^== FAILED / { show = 1; getline; getline; getline; next } show { print } /^== end / { show = 0 }'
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
    tidy)
      # Each finding on one line (a header's once), then each failing
      # file's findings with the notes that lead to them.
      if stage_output | grep -q '^== FAILED '; then
        stage_output | grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error): ' | sort -u
        echo
        stage_output | awk '/^== FAILED / { show = 1 } show { print } /^== end / { show = 0 }'
      else
        stage_output | tail -n 40
      fi
      ;;
    *)
      stage_output | tail -n 100
      ;;
  esac | head -n 300
  echo "(the whole output: $log)"
}

# stage NAME KIND COMMAND...: runs one stage, its output into the log.
# KIND says how its tests are counted and its failure shown: ctest,
# shuffled, e2e, fuzz, build, tidy (files checked), check (no tests) or
# check:N (N checks).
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
      local line
      line=$(stage_output | grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' | tail -n 1)
      if [ -n "$line" ]; then
        tests=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
        passed=$((tests - $(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")))
      fi
      ;;
    shuffled)
      tests=$(stage_output | sed -n -E 's/^== .*: tests=([0-9]+) passed=[0-9]+ .*/\1/p' | awk '{ s += $1 } END { print s + 0 }')
      passed=$(stage_output | sed -n -E 's/^== .*: tests=[0-9]+ passed=([0-9]+) .*/\1/p' | awk '{ s += $1 } END { print s + 0 }')
      note=" (seed $seed)"
      ;;
    e2e)
      tests=$(stage_output | sed -n -E 's/^# tests ([0-9]+)$/\1/p' | tail -n 1)
      passed=$(stage_output | sed -n -E 's/^# pass ([0-9]+)$/\1/p' | tail -n 1)
      ;;
    tidy)
      local files
      files=$(stage_output | sed -n -E 's/^== clang-tidy: ([0-9]+) files, ([0-9]+) with findings$/\1 \2/p')
      if [ -n "$files" ]; then
        tests=${files% *}
        passed=$((tests - ${files#* }))
      fi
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

# Every CTest test once, each in a process of its own, side by side; a
# test that fails is not run again. Extra arguments select tests.
run_tests() {
  local dir=$1
  shift
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@"
}

# The unit test binaries of a build, each whole in one process in the order
# the seed shuffles, all side by side, each within 20 minutes. Each one's
# whole output goes to build/shuffled/<build>/<binary>.log; the stage's
# output has a line per binary ("== <binary>: tests=N passed=N ...") and,
# for one that failed, its report between "== FAILED" and "== end".
run_shuffled() {
  local dir=$1 out=build/shuffled/$1
  rm -rf "$out"
  mkdir -p "$out"
  local env=(STATION_WEB_LISTEN=127.0.0.1:0)
  [ -n "${ASAN_OPTIONS:-}" ] && env+=("ASAN_OPTIONS=$ASAN_OPTIONS" "UBSAN_OPTIONS=${UBSAN_OPTIONS:-}")
  [ -n "${TSAN_OPTIONS:-}" ] && env+=("TSAN_OPTIONS=$TSAN_OPTIONS")
  local binaries=() pids=() binary root=$PWD
  for binary in "$dir"/tests/*_tests; do
    [ -x "$binary" ] || continue
    binaries+=("$binary")
    (cd "$dir/tests" && exec env "${env[@]}" timeout -k 10 1200 "$root/$binary" --gtest_shuffle \
      --gtest_random_seed="$seed") >"$out/$(basename "$binary").log" 2>&1 &
    pids+=($!)
  done
  [ ${#binaries[@]} -gt 0 ] || { echo "no unit test binaries in $dir/tests"; return 1; }
  local failed=0 i status name file tests passed took
  for i in "${!binaries[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    binary=${binaries[$i]}
    name=$(basename "$binary")
    file=$out/$name.log
    tests=$(sed -n -E 's/^\[==========\] Running ([0-9]+) tests? from .*/\1/p' "$file" | head -n 1)
    # A skipped test counts as passed, as CTest counts it.
    passed=$(sed -n -E 's/^\[  (PASSED  |SKIPPED )\] ([0-9]+) tests?[.,].*/\2/p' "$file" | awk '{ s += $1 } END { print s + 0 }')
    took=$(sed -n -E 's/^\[==========\] [0-9]+ tests? from .* ran\. \(([0-9]+) ms total\)$/\1/p' "$file" | head -n 1)
    echo "== $name: tests=${tests:-0} passed=${passed:-0} seed=$seed status=$status" \
      "time=$(( ${took:-0} / 1000 ))s ($file)"
    grep -m 1 '^Note: Randomizing tests' "$file"
    [ "$status" -eq 0 ] && continue
    failed=1
    echo "== FAILED $name with the seed $seed (exit status $status$([ "$status" -eq 124 ] && echo ': ended after 20 minutes'))"
    echo "   this order again: ${env[*]} $binary --gtest_shuffle --gtest_random_seed=$seed"
    echo "   one test alone:   ${env[*]} $binary --gtest_filter=SUITE.NAME"
    echo "   whole output:     $file"
    shuffled_failures "$file"
    echo "== end $name"
  done
  return "$failed"
}

# A binary's failed tests, each with what it printed but the station's log
# lines (the first 10 and the last 40 lines of that), and its list of
# failures; when it ended without that list (a crash, a sanitizer's abort,
# the time limit), the test it was running and the binary's last 40 lines.
shuffled_failures() {
  awk '
    function show(   i) {
      for (i = 0; i < n; i++) {
        if (i == 10 && n > 50) print "   ... (" n - 50 " lines more in the whole output)"
        if (i < 10 || i >= n - 40) print block[i]
      }
    }
    /^\[  FAILED  \] [0-9]+ tests?, listed below:/ { listing = 1 }
    listing { print; next }
    /^\[ RUN      \] / { n = 0; running = $4 }
    /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] \[[A-Z]+\] / { next }
    { block[n++] = $0 }
    /^\[       OK \] / { n = 0; running = "" }
    /^\[  FAILED  \] [^ ]+( \(|, where )/ { show(); n = 0; running = "" }
    END { if (!listing) print "-- it ended while running: " (running == "" ? "no test" : running) }
  ' "$1"
  grep -q -E '^\[  FAILED  \] [0-9]+ tests?, listed below:' "$1" || tail -n 40 "$1"
}

run_build() {
  local dir=$1
  shift
  stage "${dir}: configure and build" build configure_and_build "$dir" "$@"
  if [ "$dir" = build ]; then
    stage "${dir}: tests" ctest run_tests "$dir"
  else
    # The sanitizers see every unit test in the shuffled run below; CTest
    # runs the rest (the include checks, the fuzz targets' corpora).
    stage "${dir}: other tests" ctest run_tests "$dir" -LE unit
  fi
  stage "${dir}: binaries shuffled" shuffled run_shuffled "$dir"
}

# The target build (the board's own paths, ports and commands) is compiled,
# not run: this machine has none of the board's hardware.
target_build() {
  cmake -S . -B build-target -G Ninja -DSTATION_HOST_BUILD=OFF && cmake --build build-target --target station -j "$jobs"
}

stage "packages" check scripts/install-deps.sh
stage "include direction" check:2 include_direction
run_build build
# clang-tidy with the checks of .clang-tidy over every source file of src/,
# side by side; any finding fails it.
stage "build: clang-tidy" tidy scripts/tidy.sh build
stage "build: benchmarks compile" build cmake --build build --target benchmarks -j "$jobs"
# Each benchmark once, briefly, with the arguments bench/CMakeLists.txt
# gives it (CTest tests of the configuration "bench", which no other CTest
# run sees): it must finish and its own checks pass; no figure is checked.
stage "build: benchmarks run briefly" ctest run_tests build -C bench -L bench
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

# The random hostile back office once more, shorter, against the
# AddressSanitizer + UndefinedBehaviorSanitizer build (its seed printed in
# the log): a sanitizer's report ends the station (abort_on_error; UBSan
# does not recover), and a leak found at its orderly stop gives it another
# exit status: the test fails on either.
e2e_hostile_asan() {
  STATION_BUILD_DIR="$PWD/build-asan" HOSTILE_SECONDS=90 \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    OCPP_SAMPLES_BIN="$PWD/build/ocpp-samples" node --test --test-reporter=tap tests/e2e/hostile_back_office.test.js
}
stage "e2e: hostile back office, asan" e2e e2e_hostile_asan

# Fuzz targets of fuzz/ (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer): about a minute each, side by side, from their
# seed corpus.
stage "fuzz" fuzz scripts/fuzz.sh 60

summary
echo "All stages passed; their whole output: $log"
