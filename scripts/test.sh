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
status=0
ctest --output-on-failure -j "${ORRERY_TEST_JOBS:-$(nproc)}" --timeout 600 "$@" || status=$?
if [ "$status" -ne 0 ] && [ -s Testing/Temporary/LastTest.log ]; then
  # The failures' own output again at the end, where a log that keeps only its tail still shows it.
  echo "=== Output of the failed tests (last 60 lines each) ==="
  awk '/^[0-9]+\/[0-9]+ Testing: /{buf=""; keep=1} keep{buf=buf $0 "\n"}
       /^Test Failed/{failed=1} /end time:/{if (failed) printf "%s", buf; buf=""; keep=0; failed=0}' \
    Testing/Temporary/LastTest.log | awk '/ Testing: /{n=0} {lines[n++]=$0} /end time:/{s=(n>60)?n-60:0; for(i=s;i<n;i++) print lines[i]; n=0}'
fi
exit "$status"
