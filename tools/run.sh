#!/usr/bin/env bash
# Sets up the machine, builds the optimised application and starts it (under a virtual X
# display when there is none).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup/setup.sh
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target velquin velquin-dev
app=build/release/apps/desktop/velquin
if [ ! -x "$app" ]; then
  exec build/release/tools/velquin-dev/velquin-dev settings show
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "run: no display; starting the overlay under a virtual X display"
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$app" "$@"
fi
exec "$app" "$@"
