#!/usr/bin/env bash
# Runs orreryctl on the quick start's configuration and state (see run.sh), e.g.
#   ./scripts/ctl.sh access user password admin
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/env.sh"
exec "$build/bin/orreryctl" "$@"
