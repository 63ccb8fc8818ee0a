#!/usr/bin/env bash
# A compiler launcher for a copy of the tree (run_script_first_run.test.js),
# run by ninja in the copy's build folder:
#   object_launcher.sh COMPILER ARGUMENT... -o OBJECT -c SOURCE
# A compile that the build folder $STATION_OBJECTS_FROM made with the same
# command (its compile_commands.json; the copy's path
# $STATION_OBJECTS_COPY read as the tree's $STATION_OBJECTS_TREE, the
# dependency file options aside) gets a copy of the object made there. Any
# other compile runs (the configure's checks, and every compile without
# $STATION_OBJECTS_FROM).
set -euo pipefail
[ -n "${STATION_OBJECTS_FROM:-}" ] || exec "$@"
args=("$@")
command=()
out=""
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -MD) continue ;;
    -MT | -MF) i=$((i + 1)); continue ;;
    -o) out=${args[i + 1]} ;;
  esac
  command+=("${args[i]//"$STATION_OBJECTS_COPY"/"$STATION_OBJECTS_TREE"}")
done
if [ -n "$out" ] && [ -f "$STATION_OBJECTS_FROM/$out" ]; then
  made=$(grep -F -m 1 -e " -o $out -c " "$STATION_OBJECTS_FROM/compile_commands.json" || true)
  made=${made#*\"command\": \"}
  made=${made%\",}
  given="${command[*]}"
  # The quoting of a define differs between the file and the arguments.
  if [ "${made//[\"\\]/}" = "${given//[\"\\]/}" ]; then
    exec cp "$STATION_OBJECTS_FROM/$out" "$out"
  fi
fi
exec "$@"
