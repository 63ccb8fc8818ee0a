#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) in build-fuzz and runs them side by side,
# each for SECONDS (default 60) from its seed corpus in fuzz/corpus/<name>.
# New inputs go to build-fuzz/corpus/<name>, never into the repository; a
# crash leaves its input in build-fuzz/fuzz/ and fails the run: fix the
# fault and copy the input into fuzz/corpus/<name>, where it runs as a test.
#   scripts/fuzz.sh [SECONDS [TARGET...]]     (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DSTATION_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzz_targets -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for target in build-fuzz/fuzz/*_fuzz; do targets+=("$(basename "$target" _fuzz)"); done
fi

pids=()
for name in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$name"
  echo "== fuzz: ${name} for ${seconds} s"
  # The code's own standard output and error are closed; libFuzzer and the
  # sanitizers still report.
  (cd build-fuzz/fuzz && "./${name}_fuzz" -max_total_time="$seconds" -timeout=25 \
     -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
     "../corpus/$name" "../../fuzz/corpus/$name" >"${name}.log" 2>&1) &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  log=build-fuzz/fuzz/${name}.log
  if wait "${pids[$i]}"; then
    echo "== fuzz: ${name}: $(awk '/^stat::number_of_executed_units/ {print $2}' "$log") runs, no fault"
  else
    echo "== fuzz: ${name} FAILED"
    tail -60 "$log"
    status=1
  fi
done
exit $status
