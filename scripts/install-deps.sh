#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Orrery need,
# and only those that are missing. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev
  libqt6sql6-sqlite libqt6sql6-psql libqt6sql6-mysql
  libfmt-dev libzmq3-dev cppzmq-dev
  libprotobuf-dev protobuf-compiler
  libre2-dev libssl-dev libldap2-dev libpq-dev libmariadb-dev libsqlite3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  tzdata
)
if [ "${1:-}" = "--test" ]; then
  # Real servers for the database, LDAP and HTTP tests.
  packages+=(postgresql mariadb-server slapd ldap-utils python3 python3-websockets)
  # The floor of bench/db_export on SQLite: the shell's own .dump.
  packages+=(sqlite3)
  # A browser for the WebSocket transport's page test, run headless.
  packages+=(chromium)
fi
if [[ " $* " == *" --fuzz "* ]]; then
  # The libFuzzer targets (-DORRERY_BUILD_FUZZ=ON) build with clang and its fuzzer runtime.
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# The server packages must not start system-wide instances: the tests start their own.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod +x /usr/sbin/policy-rc.d
  trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
