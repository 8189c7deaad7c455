#!/usr/bin/env bash
# Configures and builds the tree in build/ (or $ORRERY_BUILD_DIR) with Ninja.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORRERY_BUILD_DIR:-$root/build}
jobs=${ORRERY_JOBS:-$(nproc)}
# Let ccache reuse objects across clones of the tree (CI builds a fresh clone each time).
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
# Every target compiles with the shared precompiled Qt header; ccache caches such compiles only
# when told that the header's time stamps and macros may differ between clones.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Configure only for a new tree or when asked with options: Ninja re-runs CMake by itself when a
# CMakeLists.txt changes, and a needless configure costs seconds on every call.
if [ $# -gt 0 ] || [ ! -f "$build/build.ninja" ] || [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
fi
cmake --build "$build" -j "$jobs"
