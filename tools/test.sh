#!/usr/bin/env bash
# Sets up the machine, builds everything (debug, sanitizers) and runs every test: C++ (CTest)
# and the page's (Vitest and the headless-browser tests), under private test services.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup/setup.sh
jobs=$(nproc)
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
status=0
tools/dev/with-services.sh ctest --preset debug -j "$jobs" || status=1
if [ -f ui/package.json ]; then
  (cd ui && npm test --silent) || status=1
fi
exit $status
