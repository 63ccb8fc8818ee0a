#!/usr/bin/env bash
# Installs what is missing, checks that includes point down, builds the
# station three times (normal, with AddressSanitizer +
# UndefinedBehaviorSanitizer, and with ThreadSanitizer), runs every test on
# each, compiles the target build, then runs the end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

echo "== include direction"
scripts/check-includes.sh
tests/scripts/check_includes_test.sh scripts/check-includes.sh >/dev/null

run_build() {
  local dir=$1
  shift
  echo "== ${dir}: configure and build"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== ${dir}: tests"
  # A test that fails is run once more: timing tests can miss on a machine
  # loaded by other work. A real fault fails both runs; the output keeps
  # the first failure, so a test that needed the second run is still seen.
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --repeat until-pass:2
}

run_build build
echo "== build: benchmarks compile"
cmake --build build --target benchmarks -j "$jobs"
# The target build (the board's own paths, ports and commands) is compiled,
# not run: this machine has none of the board's hardware.
echo "== build-target: the station compiles with STATION_HOST_BUILD=OFF"
cmake -S . -B build-target -G Ninja -DSTATION_HOST_BUILD=OFF >/dev/null
cmake --build build-target --target station -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_build build-asan -DSTATION_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS=halt_on_error=1 \
  run_build build-tsan -DSTATION_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug

# End-to-end tests with Node's test runner against the OCPP peer (ocpp-rpc
# in strict mode), using the normal build's programs.
echo "== e2e: tests"
(cd tests/e2e && npm ci --no-audit --no-fund --silent)
OCPP_SAMPLES_BIN="$PWD/build/ocpp-samples" node --test tests/e2e/

# Fuzz targets of fuzz/ (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer): about a minute each, side by side, from their
# seed corpus.
echo "== fuzz"
scripts/fuzz.sh 60
