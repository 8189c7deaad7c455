#!/usr/bin/env bash
# Stops the servers that start.sh started under DIR and removes DIR.
set -uo pipefail

dir=${1:?usage: stop.sh DIR}
[ -d "$dir" ] || exit 0
dir=$(cd "$dir" && pwd)
pg_bin=${ORRERY_PG_BIN:-/usr/lib/postgresql/15/bin}

if [ -f "$dir/pg/data/postmaster.pid" ] && [ -x "$pg_bin/pg_ctl" ]; then
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$pg_bin/pg_ctl" -D "$dir/pg/data" -m immediate -w -t 20 stop >/dev/null 2>&1
  else
    "$pg_bin/pg_ctl" -D "$dir/pg/data" -m immediate -w -t 20 stop >/dev/null 2>&1
  fi
fi

if [ -f "$dir/my/pid" ]; then
  pid=$(cat "$dir/my/pid")
  if [ -S "$dir/my/sock" ]; then
    mysqladmin --no-defaults -S "$dir/my/sock" -u root shutdown >/dev/null 2>&1 || true
  fi
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
fi

if [ -f "$dir/ldap/slapd.pid" ]; then
  pid=$(cat "$dir/ldap/slapd.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
fi

rm -rf "$dir"
exit 0
