#!/usr/bin/env bash
# Quick start: installs what is missing, builds, and runs orreryd in the foreground on the
# sample configuration, with every path under ./state and the embedded SQLite databases.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${ORRERY_BUILD_DIR:-$root/build}
export ORRERY_STATE_DIR=${ORRERY_STATE_DIR:-$root/state}
mkdir -p "$ORRERY_STATE_DIR"/{db,cache,tmp,log}
export ORRERY_CONFIG_FILE="$root/etc/orreryd.ini"
export ORRERY_EXTENSIONS_DIR="$build/lib/orrery/extensions"
export ORRERY_DB_DIR=${ORRERY_DB_DIR:-$ORRERY_STATE_DIR/db}
export ORRERY_CACHE_DIR=${ORRERY_CACHE_DIR:-$ORRERY_STATE_DIR/cache}
export ORRERY_TMP_DIR=${ORRERY_TMP_DIR:-$ORRERY_STATE_DIR/tmp}
export ORRERY_LOG_FILE=${ORRERY_LOG_FILE:-$ORRERY_STATE_DIR/log/orreryd.log}
export ORRERY_SOCKET_FILE=${ORRERY_SOCKET_FILE:-$ORRERY_STATE_DIR/orreryd.sock}
# Code-trace dumps and their JSON traces.
export ORRERY_CT_DIR=${ORRERY_CT_DIR:-$ORRERY_STATE_DIR/codetracing}
mkdir -p "$ORRERY_CT_DIR"
exec "$build/bin/orreryd" "$@"
