#!/usr/bin/env bash
# Configures and builds the tree in build/ (or $ORRERY_BUILD_DIR) with Ninja.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORRERY_BUILD_DIR:-$root/build}
jobs=${ORRERY_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" -j "$jobs"
