#!/usr/bin/env bash
# Quick start: installs what is missing, builds, and runs orreryd in the foreground on the
# sample configuration, with every path under ./state and the embedded SQLite databases.
# Arguments go to orreryd (e.g. -c other.ini, -d directive=value, -v); the ORRERY_* variables
# of env.sh may be set beforehand to move the state or the listeners.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
. "$root/scripts/env.sh"
mkdir -p "$ORRERY_STATE_DIR"/{db,cache,tmp,log}
mkdir -p "$ORRERY_CT_DIR"
exec "$build/bin/orreryd" "$@"
