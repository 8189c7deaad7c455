#!/usr/bin/env bash
# Configures and builds the tree in build/ (or $ORRERY_BUILD_DIR) with Ninja.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORRERY_BUILD_DIR:-$root/build}
jobs=${ORRERY_JOBS:-$(nproc)}
# Let ccache reuse objects across clones of the tree (CI builds a fresh clone each time).
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" -j "$jobs"
