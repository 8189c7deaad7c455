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
# The state is the daemon's alone, as the folders and files it makes itself are: the log file and
# the folders made here are owner-only too.
umask 077
mkdir -p "$ORRERY_STATE_DIR" "$ORRERY_TMP_DIR"
exec "$build/bin/orreryd" "$@"
