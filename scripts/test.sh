#!/usr/bin/env bash
# Installs what is missing (servers included), builds, starts the test servers on loopback,
# and runs the whole test suite with CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --test
"$root/scripts/build.sh"
build=${ORRERY_BUILD_DIR:-$root/build}

if [ -x "$root/tests/services/start.sh" ]; then
  services=$(mktemp -d /tmp/orrery-services.XXXXXX)
  trap '"$root/tests/services/stop.sh" "$services"' EXIT
  "$root/tests/services/start.sh" "$services"
  # shellcheck disable=SC1091
  set -a; . "$services/env"; set +a
fi

cd "$build"
ctest --output-on-failure -j "${ORRERY_TEST_JOBS:-$(nproc)}" --timeout 600 "$@"
