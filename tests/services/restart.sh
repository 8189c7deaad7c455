#!/usr/bin/env bash
# Restarts a server that start.sh started under DIR, as an operator would: PostgreSQL by pg_ctl
# restart in fast mode (sessions are ended, the server is back on the same port), MariaDB by a clean
# shutdown and the same command line again. Returns once the server answers.
set -euo pipefail

dir=${1:?usage: restart.sh DIR pg|mysql}
service=${2:?usage: restart.sh DIR pg|mysql}
dir=$(cd "$dir" && pwd)
pg_bin=${ORRERY_PG_BIN:-/usr/lib/postgresql/15/bin}

as_user() {
  local user=$1; shift
  if [ "$(id -u)" = 0 ]; then
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}

case $service in
pg)
  as_user postgres "$pg_bin/pg_ctl" -D "$dir/pg/data" -m fast -w -t 60 restart >/dev/null
  ;;
mysql)
  pid=$(cat "$dir/my/pid")
  # The server's own command line, as start.sh gave it.
  mapfile -d '' command < "/proc/$pid/cmdline"
  mysqladmin --no-defaults -S "$dir/my/sock" -u root shutdown
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  "${command[@]}" </dev/null >/dev/null 2>&1 &
  echo $! > "$dir/my/pid"
  for _ in $(seq 1 600); do
    mysqladmin --no-defaults -S "$dir/my/sock" -u root ping >/dev/null 2>&1 && exit 0
    sleep 0.1
  done
  echo "restart.sh: MariaDB did not come back" >&2
  exit 1
  ;;
*)
  echo "usage: restart.sh DIR pg|mysql" >&2
  exit 2
  ;;
esac
