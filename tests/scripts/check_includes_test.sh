#!/usr/bin/env bash
# The include-direction check on small source trees: it passes a tree whose
# includes point down (or stay within one rank) and fails, naming file and
# line, on each kind of upward include.
#   tests/scripts/check_includes_test.sh [CHECK_SCRIPT]
set -uo pipefail

check=${1:-"$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-includes.sh"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# put FILE LINE...: writes a fixture file under the current tree.
put() {
  local file=$tree/$1
  shift
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" >"$file"
}

# expect NAME STATUS [TEXT...]: runs the check on the tree; its exit status
# must be STATUS and its output must hold every TEXT.
expect() {
  local name=$1 status=$2
  shift 2
  local out rc
  out=$(bash "$check" "$tree" 2>&1)
  rc=$?
  if [ "$rc" -ne "$status" ]; then
    echo "FAIL $name: exit status $rc, expected $status"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
    return
  fi
  for text in "$@"; do
    if ! grep -qF -- "$text" <<<"$out"; then
      echo "FAIL $name: output lacks: $text"
      echo "$out" | sed 's/^/    /'
      failures=$((failures + 1))
      return
    fi
  done
  echo "ok   $name"
}

# fresh NAME: starts a new tree that points down only.
fresh() {
  tree=$work/$1/src
  put host/sandbox.h '#pragma once' '#include <string>'
  put core/task.h '#pragma once' '#include "host/sandbox.h"'
  put board/gpio.cpp '#include "board/gpio.h"' '#include "core/task.h"'
  put board/gpio.h '#pragma once'
  put net/net.cpp '#include "board/gpio.h"' '#include "storage/store.h"'
  put storage/store.h '#pragma once' '#include "core/task.h"'
  put ocpp/session.cpp '#include <cstdio>' '#include "net/net.h"' '#include "storage/store.h"'
  put charging/gun.cpp '#include "ocpp/session.h"' '#include "gun_local.h"'
  put ui/web/page.cpp '#include "ui/display/panel.h"' '#include "upgrade/files.h"' '#include "charging/gun.h"'
  put app/main.cpp '#include "ui/web/page.h"' '#include "charging/gun.h"' '#include "host/sandbox.h"'
}

fresh down
expect "includes that point down or within one rank pass" 0 "every include points down"

fresh core-up
put core/logger.cpp '#include "core/task.h"' '' '#include "ocpp/session.h"'
expect "core including ocpp fails" 1 'src/core/logger.cpp:3: includes "ocpp/session.h"'

fresh host-up
put host/clock.cpp '#include "host/sandbox.h"' '#include "core/task.h"'
expect "host including core fails" 1 'src/host/clock.cpp:2: includes "core/task.h"'

fresh ocpp-charging
put ocpp/session.h '#pragma once' '  #  include "charging/gun_state.h"  // indented'
expect "ocpp including charging fails" 1 'src/ocpp/session.h:2: includes "charging/gun_state.h"'

fresh storage-app
put storage/store.cpp '#include "app/wiring.h"'
put board/led.cpp '#include "net/net.h"'
put charging/flow.cpp '#include "ui/display/panel.h"'
expect "every upward include is listed" 1 \
  'src/storage/store.cpp:1: includes "app/wiring.h"' \
  'src/charging/flow.cpp:1: includes "ui/display/panel.h"'

fresh climb
put core/task.cpp '#include "../app/startup.h"'
expect "a path with .. fails" 1 'src/core/task.cpp:1: include "../app/startup.h" climbs out'

fresh stray
put loose.cpp '#include "core/task.h"'
expect "a file outside the layer folders fails" 1 'src/loose.cpp: not inside a layer folder'

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
