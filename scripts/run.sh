#!/usr/bin/env bash
# Quick start: installs what is missing, builds, and runs orreryd in the foreground on the
# sample configuration, with every path under ./state and the embedded SQLite databases.
# Arguments go to orreryd (e.g. -c other.ini, -d directive=value, -v); the ORRERY_* variables
# below may be set beforehand to move the state or the listeners.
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
export ORRERY_TCP_LISTEN=${ORRERY_TCP_LISTEN:-127.0.0.1:10093}
export ORRERY_WS_LISTEN=${ORRERY_WS_LISTEN:-127.0.0.1:10094}
export ORRERY_NODE_URI=${ORRERY_NODE_URI:-tcp://127.0.0.1:10090}
export ORRERY_NODE_PUB_URI=${ORRERY_NODE_PUB_URI:-tcp://127.0.0.1:10092}
exec "$build/bin/orreryd" "$@"
