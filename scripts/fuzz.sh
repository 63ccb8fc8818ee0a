#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer) in
# build-fuzz and runs each for SECONDS (default 60) from its seed corpus in
# fuzz/corpus/<target>. New inputs go to a temporary folder, never into the
# repository; a crash leaves its input in build-fuzz/fuzz/ and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DSTATION_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-fuzz --target fuzz_targets -j "$(nproc)"

status=0
for target in build-fuzz/fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  work=$(mktemp -d)
  echo "== fuzz: ${name} for ${seconds} s"
  if ! (cd build-fuzz/fuzz && "../../$target" -max_total_time="$seconds" -close_fd_mask=1 \
        -timeout=25 "$work" "../../fuzz/corpus/${name}" > "${name}.log" 2>&1); then
    tail -60 "build-fuzz/fuzz/${name}.log"
    status=1
  fi
  rm -rf "$work"
done
exit $status
