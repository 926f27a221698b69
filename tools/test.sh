#!/usr/bin/env bash
# Sets up the machine, builds everything (debug, sanitizers) and runs every test: C++ (CTest)
# and the page's (Vitest and the headless-browser tests), under private test services.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup/setup.sh
# Cache hits across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
jobs=$(nproc)
# The real whisper.cpp server and its fixed-sentence model for the RealWhisper tests (built once
# per source archive; without the archive those tests skip).
whisper=$(bash tools/dev/build-whisper-server.sh)
if [ -n "$whisper" ]; then
  export VQ_WHISPER_SERVER=$(sed -n 1p <<<"$whisper") VQ_WHISPER_MODEL=$(sed -n 2p <<<"$whisper")
fi
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
# The fuzz targets (clang-16, a configuration of their own): the tests replay their seed
# corpora and fuzz each a few seconds.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
export VQ_TESTHOST="$root/build/debug/apps/desktop/velquin-testhost"
status=0
tools/dev/with-services.sh bash -c '
  status=0
  ctest --preset debug -j "$1" || status=1
  ctest --preset fuzz -j "$1" || status=1
  if [ -f ui/package.json ]; then
    (cd ui && npm test --silent) || status=1
  fi
  exit $status' bash "$jobs" || status=1

# --- The sound server, second pass: PipeWire ---
# The tests that play and record through the sound server (capture, the live pipeline with its
# device following and sound-server restart, meeting detection's probe, velquin-dev live) run
# once more on PipeWire with WirePlumber and pipewire-pulse, as most current desktops have it.
# The echo canceller's tests (EchoPulse) stay on PulseAudio: see docs/sound-servers.md.
sound_server_tests='^(LivePulse|Pulse|PulseDetect|VelquinDevLive)\.'
VQ_SOUND=pipewire tools/dev/with-services.sh ctest --preset debug -R "$sound_server_tests" || status=1
exit $status
