#!/usr/bin/env bash
# Starts a PostgreSQL and a MariaDB server for the tests, on loopback and free ports, with their
# data under DIR, and writes DIR/env (ORRERY_TEST_PG_* and ORRERY_TEST_MYSQL_*). An engine whose
# programs are missing is left out of DIR/env, and the tests skip it. Rerunning with the same DIR
# reuses servers that still answer, and starts over otherwise.
set -euo pipefail

dir=${1:?usage: start.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

pg_bin=${ORRERY_PG_BIN:-/usr/lib/postgresql/15/bin}
db_name=orrery_test
db_user=orrery_test
# A fixed password is fine for throw-away servers that listen on loopback only.
db_password=orrery_test_pw

log() { echo "services: $*" >&2; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Runs a command as the given user when we are root (PostgreSQL refuses to run as root).
as_user() {
  local user=$1; shift
  if [ "$(id -u)" = 0 ]; then
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}

wait_for() { # seconds command...
  local n=$(( $1 * 10 )); shift
  while [ "$n" -gt 0 ]; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1; n=$(( n - 1 ))
  done
  return 1
}

pg_alive() {
  [ -f "$dir/pg/port" ] && "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$(cat "$dir/pg/port")"
}

my_alive() {
  [ -S "$dir/my/sock" ] && mysqladmin --no-defaults -S "$dir/my/sock" -u root ping >/dev/null 2>&1
}

write_env() {
  : > "$dir/env.tmp"
  if pg_alive; then
    cat >> "$dir/env.tmp" <<ENV
ORRERY_TEST_PG_HOST=127.0.0.1
ORRERY_TEST_PG_PORT=$(cat "$dir/pg/port")
ORRERY_TEST_PG_USER=$db_user
ORRERY_TEST_PG_PASSWORD=$db_password
ORRERY_TEST_PG_DB=$db_name
ENV
  fi
  if my_alive; then
    cat >> "$dir/env.tmp" <<ENV
ORRERY_TEST_MYSQL_HOST=127.0.0.1
ORRERY_TEST_MYSQL_PORT=$(cat "$dir/my/port")
ORRERY_TEST_MYSQL_USER=$db_user
ORRERY_TEST_MYSQL_PASSWORD=$db_password
ORRERY_TEST_MYSQL_DB=$db_name
ENV
  fi
  mv "$dir/env.tmp" "$dir/env"
}

start_pg() {
  if [ ! -x "$pg_bin/initdb" ]; then
    log "PostgreSQL programs not found in $pg_bin; PostgreSQL tests will be skipped"
    return 0
  fi
  if pg_alive; then return 0; fi
  # Leftovers of an earlier run that no longer answers.
  if [ -f "$dir/pg/data/postmaster.pid" ]; then
    as_user postgres "$pg_bin/pg_ctl" -D "$dir/pg/data" -m immediate stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir/pg"
  mkdir -p "$dir/pg/sock"
  local port; port=$(free_port)
  echo "$port" > "$dir/pg/port"
  [ "$(id -u)" = 0 ] && chown -R postgres: "$dir/pg"
  as_user postgres "$pg_bin/initdb" -D "$dir/pg/data" -U postgres -A trust --auth-host=scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/pg/initdb.log" 2>&1 \
    || { log "initdb failed:"; cat "$dir/pg/initdb.log" >&2; return 1; }
  as_user postgres "$pg_bin/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/server.log" -w -t 30 \
    -o "-p $port -k $dir/pg/sock -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200" \
    start >/dev/null \
    || { log "PostgreSQL did not start:"; cat "$dir/pg/server.log" >&2; return 1; }
  wait_for 30 "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$port" || { log "PostgreSQL is not ready"; return 1; }
  as_user postgres "$pg_bin/psql" -q -h "$dir/pg/sock" -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 \
    -c "CREATE ROLE $db_user LOGIN PASSWORD '$db_password'" \
    -c "CREATE DATABASE $db_name OWNER $db_user" >/dev/null
  log "PostgreSQL on 127.0.0.1:$port"
}

start_my() {
  if ! command -v mariadb-install-db >/dev/null || ! command -v mariadbd >/dev/null; then
    log "MariaDB programs not found; MySQL tests will be skipped"
    return 0
  fi
  if my_alive; then return 0; fi
  if [ -f "$dir/my/pid" ]; then
    kill -9 "$(cat "$dir/my/pid")" 2>/dev/null || true
  fi
  rm -rf "$dir/my"
  mkdir -p "$dir/my"
  local port; port=$(free_port)
  echo "$port" > "$dir/my/port"
  local user; user=$(id -un)
  mariadb-install-db --no-defaults --datadir="$dir/my/data" --user="$user" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/my/install.log" 2>&1 \
    || { log "mariadb-install-db failed:"; cat "$dir/my/install.log" >&2; return 1; }
  # A latin1 default, as many servers still have: tables and connections must name utf8mb4 themselves.
  mariadbd --no-defaults --datadir="$dir/my/data" --user="$user" --socket="$dir/my/sock" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$dir/my/pid" --log-error="$dir/my/server.log" \
    --skip-name-resolve --innodb-flush-log-at-trx-commit=0 --max-connections=300 \
    --character-set-server=latin1 --collation-server=latin1_swedish_ci \
    </dev/null >/dev/null 2>&1 &
  echo $! > "$dir/my/pid"
  wait_for 60 mysqladmin --no-defaults -S "$dir/my/sock" -u root ping \
    || { log "MariaDB did not start:"; cat "$dir/my/server.log" >&2; return 1; }
  mariadb --no-defaults -S "$dir/my/sock" -u root <<SQL
CREATE DATABASE IF NOT EXISTS $db_name CHARACTER SET latin1;
CREATE USER IF NOT EXISTS '$db_user'@'%' IDENTIFIED BY '$db_password';
CREATE USER IF NOT EXISTS '$db_user'@'localhost' IDENTIFIED BY '$db_password';
GRANT ALL ON $db_name.* TO '$db_user'@'%';
GRANT ALL ON $db_name.* TO '$db_user'@'localhost';
SQL
  log "MariaDB on 127.0.0.1:$port"
}

# Let the servers' users reach their directories below DIR.
chmod 755 "$dir"

# Both servers come up side by side; each reports on its own file, shown afterwards.
status=0
start_pg >"$dir/start-pg.log" 2>&1 &
pg_job=$!
start_my >"$dir/start-my.log" 2>&1 &
my_job=$!
wait "$pg_job" || status=1
wait "$my_job" || status=1
cat "$dir/start-pg.log" "$dir/start-my.log" >&2
write_env
if [ "$status" != 0 ]; then
  log "some services failed to start; the tests of those engines will be skipped"
fi
exit 0
