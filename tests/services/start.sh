#!/usr/bin/env bash
# Starts a PostgreSQL and a MariaDB server and an LDAP directory (slapd) for the tests, on loopback
# and free ports, with their data under DIR, and writes DIR/env (ORRERY_TEST_PG_*,
# ORRERY_TEST_MYSQL_* and ORRERY_TEST_LDAP_*). A server whose programs are missing is left out of
# DIR/env, and the tests skip it. Rerunning with the same DIR reuses servers that still answer, and
# starts over otherwise. Naming services after DIR (pg, mysql, ldap) starts only those.
set -euo pipefail

dir=${1:?usage: start.sh DIR [pg] [mysql] [ldap]}
shift
services=${*:-pg mysql ldap}
wanted() { [[ " $services " == *" $1 "* ]]; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

pg_bin=${ORRERY_PG_BIN:-/usr/lib/postgresql/15/bin}
db_name=orrery_test
db_user=orrery_test
# A fixed password is fine for throw-away servers that listen on loopback only.
db_password=orrery_test_pw

# The directory's base and its service account (see ldap_tree.ldif for the people and groups).
ldap_base=dc=orrery,dc=test
ldap_service_dn=cn=orrery-svc,ou=services,$ldap_base
ldap_service_password=orrery-svc-pw
ldap_modules=${ORRERY_LDAP_MODULES:-/usr/lib/ldap}
ldap_schemas=${ORRERY_LDAP_SCHEMAS:-/etc/ldap/schema}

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

ldap_alive() {
  [ -f "$dir/ldap/port" ] && [ -f "$dir/ldap/slapd.pid" ] && kill -0 "$(cat "$dir/ldap/slapd.pid")" 2>/dev/null &&
    ldapsearch -x -LLL -o nettimeout=2 -H "ldap://127.0.0.1:$(cat "$dir/ldap/port")" -b "" -s base >/dev/null 2>&1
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
  if ldap_alive; then
    # The socket path in an ldapi:// URL has its slashes written as %2F.
    cat >> "$dir/env.tmp" <<ENV
ORRERY_TEST_LDAP_URL=ldap://127.0.0.1:$(cat "$dir/ldap/port")
ORRERY_TEST_LDAP_LDAPS_URL=ldaps://127.0.0.1:$(cat "$dir/ldap/ldaps-port")
ORRERY_TEST_LDAP_LDAPI_URL=ldapi://${dir//\//%2F}%2Fldap%2Fldapi
ORRERY_TEST_LDAP_BASE=$ldap_base
ORRERY_TEST_LDAP_SERVICE_DN=$ldap_service_dn
ORRERY_TEST_LDAP_SERVICE_PASSWORD=$ldap_service_password
ORRERY_TEST_LDAP_CA_FILE=$dir/ldap/ca.pem
ORRERY_TEST_LDAP_OTHER_CA_FILE=$dir/ldap/other-ca.pem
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
-- The retention bench reads how much the server has still to purge.
GRANT PROCESS ON *.* TO '$db_user'@'%';
GRANT PROCESS ON *.* TO '$db_user'@'localhost';
SQL
  log "MariaDB on 127.0.0.1:$port"
}

# A certificate authority: key and self-signed certificate.
make_ca() { # name subject
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$1.key" -out "$1.pem" 2>/dev/null
}

start_ldap() {
  if ! command -v slapd >/dev/null && [ ! -x /usr/sbin/slapd ]; then
    log "slapd not found; LDAP tests will be skipped"
    return 0
  fi
  if ! command -v slapadd >/dev/null && [ ! -x /usr/sbin/slapadd ]; then
    log "slapadd not found; LDAP tests will be skipped"
    return 0
  fi
  if ! command -v ldapsearch >/dev/null || ! command -v openssl >/dev/null; then
    log "ldapsearch or openssl not found; LDAP tests will be skipped"
    return 0
  fi
  export PATH="$PATH:/usr/sbin"
  if ldap_alive; then return 0; fi
  if [ -f "$dir/ldap/slapd.pid" ]; then
    kill -9 "$(cat "$dir/ldap/slapd.pid")" 2>/dev/null || true
  fi
  rm -rf "$dir/ldap"
  mkdir -p "$dir/ldap/data"
  local l=$dir/ldap
  local port ldaps_port
  port=$(free_port)
  ldaps_port=$(free_port)
  while [ "$ldaps_port" = "$port" ]; do ldaps_port=$(free_port); done

  # The test CA signs the server's certificate for 127.0.0.1 and localhost; a second CA signs
  # nothing and lets the tests show that a certificate from an unknown CA is refused.
  ( cd "$l" &&
    make_ca ca "Orrery test LDAP CA" &&
    make_ca other-ca "Orrery other test CA" &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
      -keyout server.key -out server.csr 2>/dev/null &&
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
      > server.ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
      -extfile server.ext -out server.pem 2>/dev/null ) \
    || { log "the test certificates could not be made"; return 1; }

  # Password binds need TLS (or the local socket); anonymous and unauthenticated binds succeed,
  # as on permissive servers, so that the tests show the client never relies on them.
  cat > "$l/slapd.conf" <<CONF
include $ldap_schemas/core.schema
include $ldap_schemas/cosine.schema
include $ldap_schemas/inetorgperson.schema
include $ldap_schemas/nis.schema
modulepath $ldap_modules
moduleload back_mdb
pidfile $l/slapd.pid
argsfile $l/slapd.args
loglevel 0
TLSCACertificateFile $l/ca.pem
TLSCertificateFile $l/server.pem
TLSCertificateKeyFile $l/server.key
security simple_bind=128
localSSF 128
allow bind_anon_dn bind_anon_cred
database mdb
maxsize 16777216
suffix "$ldap_base"
rootdn "cn=admin,$ldap_base"
directory $l/data
access to attrs=userPassword by anonymous auth by * none
access to * by * read
CONF
  slapadd -q -f "$l/slapd.conf" -l "$here/ldap_tree.ldif" >"$l/slapadd.log" 2>&1 \
    || { log "slapadd failed:"; cat "$l/slapadd.log" >&2; return 1; }
  echo "$port" > "$l/port"
  echo "$ldaps_port" > "$l/ldaps-port"
  local ldapi="ldapi://${l//\//%2F}%2Fldapi"
  slapd -f "$l/slapd.conf" -h "ldap://127.0.0.1:$port/ ldaps://127.0.0.1:$ldaps_port/ $ldapi" \
    >"$l/slapd.log" 2>&1 \
    || { log "slapd did not start:"; cat "$l/slapd.log" >&2; return 1; }
  wait_for 30 ldap_alive || { log "slapd is not ready"; cat "$l/slapd.log" >&2; return 1; }
  log "slapd on 127.0.0.1:$port (ldaps $ldaps_port)"
}

# Let the servers' users reach their directories below DIR.
chmod 755 "$dir"

# The servers come up side by side; each reports on its own file, shown afterwards.
status=0
pids=()
for service in pg my ldap; do
  wanted "${service/#my/mysql}" || continue
  "start_$service" >"$dir/start-$service.log" 2>&1 &
  pids+=("$!")
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
cat "$dir"/start-*.log >&2
write_env
if [ "$status" != 0 ]; then
  log "some services failed to start; the tests of those engines will be skipped"
fi
exit 0
