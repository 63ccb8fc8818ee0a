#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every source file of
# src/ (or the FILEs given), side by side, with the compile commands of a
# build (default build/, built first: its generated sources must be there).
# A clean file prints nothing; a file with findings prints them between
# "== FAILED <file>" and "== end <file>". The last line counts the files
# ("== clang-tidy: N files, M with findings"); any finding fails the run.
#   scripts/tidy.sh [BUILD_DIR [FILE...]]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: no $build/compile_commands.json: configure and build $build first" >&2
  exit 2
fi

files=("$@")
((${#files[@]})) || mapfile -t files < <(find src -name '*.cpp' | sort)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Each file's output to a file of its own, and a mark when it failed.
export build out
printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 1 bash -c '
  log=$out/${1//\//_}.log
  clang-tidy -p "$build" --quiet "$1" >"$log" 2>&1 || touch "$log.failed"' tidy

failed=0
root=$PWD/
for file in "${files[@]}"; do
  log=$out/${file//\//_}.log
  [ -e "$log.failed" ] || continue
  failed=$((failed + 1))
  echo "== FAILED $file"
  # Paths from the repository; clang's counts of warnings left out.
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" |
    awk -v root="$root" '{ while ((i = index($0, root)) > 0) $0 = substr($0, 1, i - 1) substr($0, i + length(root)); print }'
  echo "== end $file"
done
echo "== clang-tidy: ${#files[@]} files, $failed with findings"
((failed == 0))
