#!/usr/bin/env bash
# Fails when a file under src/ includes a header from a folder above its own.
# The folders, highest first (folders of one rank may include each other):
#   app; ui, upgrade; charging; ocpp; net, storage, board; core; host
# Every file lives in one of these folders; includes name their folder from
# src/ ("core/task.h"), never a path with "..".
#   scripts/check-includes.sh [SRC_DIR]     (default: the repository's src/)
set -euo pipefail

src=${1:-"$(cd "$(dirname "$0")/.." && pwd)/src"}
src=${src%/}
[ -d "$src" ] || { echo "check-includes: no folder $src" >&2; exit 2; }

declare -A rank=(
  [app]=6 [ui]=5 [upgrade]=5 [charging]=4 [ocpp]=3
  [net]=2 [storage]=2 [board]=2 [core]=1 [host]=0
)

failed=0
while IFS= read -r -d '' file; do
  rel=${file#"$src"/}
  folder=${rel%%/*}
  if [ "$folder" = "$rel" ] || [ -z "${rank[$folder]+set}" ]; then
    echo "src/$rel: not inside a layer folder (${!rank[*]})"
    failed=1
    continue
  fi
  own=${rank[$folder]}
  while IFS=: read -r line target; do
    [ -n "$target" ] || continue
    if [[ $target == *..* ]]; then
      echo "src/$rel:$line: include \"$target\" climbs out of its folder; name it from src/"
      failed=1
      continue
    fi
    top=${target%%/*}
    [ "$top" != "$target" ] || continue       # a header beside the file
    [ -n "${rank[$top]+set}" ] || continue    # not one of the station's folders
    if (( ${rank[$top]} > own )); then
      echo "src/$rel:$line: includes \"$target\": $folder must not include $top (includes point down only)"
      failed=1
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/' || true)
done < <(find "$src" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' \) -print0 | sort -z)

if (( failed )); then
  echo "check-includes: upward includes found (order: app > ui, upgrade > charging > ocpp > net, storage, board > core > host)"
  exit 1
fi
echo "check-includes: every include points down"
