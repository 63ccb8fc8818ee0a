#!/usr/bin/env bash
# Installs what building and testing the station needs on a Debian machine.
# Idempotent, and silent when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang pkg-config
  libsqlite3-dev libcjson-dev libwebsockets-dev libcurl4-openssl-dev libcivetweb-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl
  libfuzzer-14-dev
  # The static checks of .clang-tidy (scripts/tidy.sh): Debian's clang-tidy
  # gives /usr/bin/clang-tidy (version 14 on Debian 12).
  clang-tidy
  # The web console's end-to-end tests run in this browser (never one of
  # a tool's own downloads).
  chromium curl sqlite3
  # The file-transfer tests run a real FTP server on loopback with Debian's
  # python3 (/usr/bin/python3).
  python3 python3-pyftpdlib
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
# Node.js (with npm) runs the end-to-end tests against the OCPP peer.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
