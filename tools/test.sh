#!/usr/bin/env bash
# Sets up the machine, builds everything (debug, sanitizers) and runs every test: C++ (CTest)
# and the page's (Vitest and the headless-browser and real-window tests), under private test
# services.
#
# The tests run in lanes side by side, each under services of its own (tools/dev/with-services.sh:
# its own D-Bus, keyring, sound server and X display), so that the tests that must have a sound
# server or a display to themselves wait only for each other, not for the whole suite:
#   units    every C++ test that needs neither alone (ctest -j)
#   sound    the tests that play and record (label "pulse"), one at a time, on PulseAudio
#   pipewire those that play and record through the sound server once more, on PipeWire (with
#            four cores or more; on fewer, the sound lane runs them after its own)
#   windows  the tests that start the real application on the display (label "x11"), one at a time
#   fuzz     the fuzz targets' tests (built after the debug build, before the lanes start)
#   page-N   Vitest (first lane; with fewer than four cores, alone before the other lanes), then
#            the page's browser and real-window test files, shared out over VQ_E2E_LANES lanes
#            (2 by default)
# Each lane writes build/test-logs/LANE.log, printed whole as soon as the lane ends; the summary at
# the end gives each lane's result and time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
started=$(date +%s)
bash tools/setup/setup.sh
# Cache hits across clones in other folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
jobs=$(nproc)
# A machine of fewer than four cores runs some lanes one after the other (see below).
small=$([ "$jobs" -lt 4 ] && echo 1 || echo 0)
# The real whisper.cpp server and its fixed-sentence model for the RealWhisper tests (built once
# per source archive; without the archive those tests skip).
whisper=$(bash tools/dev/build-whisper-server.sh)
if [ -n "$whisper" ]; then
  export VQ_WHISPER_SERVER=$(sed -n 1p <<<"$whisper") VQ_WHISPER_MODEL=$(sed -n 2p <<<"$whisper")
fi
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
# The fuzz targets (clang-16, a configuration of their own) are built before the tests start:
# built beside them, the compiler took the cores the tests that play, record and draw in real
# time need.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
built=$(date +%s)
echo "test: set-up and the debug and fuzz builds took $((built - started)) s"
export VQ_TESTHOST="$root/build/debug/apps/desktop/velquin-testhost"

# The test programs' lists of suites are made once here, before the lanes' CTest runs start side
# by side.
ctest --preset debug -N >/dev/null

logs="$root/build/test-logs"
rm -rf "$logs"
mkdir -p "$logs"

# --- The lanes ---
# The tests that play and record through the sound server (capture, the live pipeline with its
# device following and sound-server restart, meeting detection's probe, velquin-dev live) run
# once more on PipeWire with WirePlumber and pipewire-pulse, as most current desktops have it.
# The echo canceller's tests (EchoPulse) stay on PulseAudio: see docs/sound-servers.md.
sound_server_tests='^(LivePulse|Pulse|PulseDetect|VelquinDevLive)\.'
# The lanes that only compute (units, fuzz) yield the processor to those that play, record and
# draw in real time (sound, windows, the page's real-window tests): on a small machine they would
# otherwise starve them into their limits.
# Where the run may raise a priority (as root, in CI), the lanes that play and record come first
# and those that draw in the real window next: their tests keep time with real sound and real
# windows, which a small machine busy with every lane would otherwise hold up.
if [ "$(nice -n -10 nice 2>/dev/null)" = -10 ]; then
  first=(nice -n -10) next=(nice -n -5)
else
  first=() next=()
fi
lane_units() { nice -n 10 tools/dev/with-services.sh ctest --preset debug -LE '^(pulse|x11)$' -j "$jobs"; }
lane_pulse() { "${first[@]}" tools/dev/with-services.sh ctest --preset debug -L '^pulse$'; }
lane_pipewire() {
  local status=0
  VQ_SOUND=pipewire "${first[@]}" tools/dev/with-services.sh ctest --preset debug -R "$sound_server_tests" || status=1
  # Meeting detection in the real window, with a recorder that talks to PipeWire itself.
  VQ_SOUND=pipewire "${first[@]}" tools/dev/with-services.sh bash -c 'cd ui && node --test e2e/meeting-window.e2e.mjs' || status=1
  return $status
}
# Each sound server is private to its lane: with four cores or more the two run side by side
# (the longest lane otherwise); on fewer, one after the other, so that their real-time tests do
# not starve each other.
lane_sound() {
  local status=0
  lane_pulse || status=1
  echo "--- the sound server's tests once more, on PipeWire ---"
  lane_pipewire || status=1
  return $status
}
lane_windows() { "${next[@]}" tools/dev/with-services.sh ctest --preset debug -L '^x11$'; }
# The fuzz tests replay their seed corpora and fuzz each a few seconds.
lane_fuzz() { nice -n 15 ctest --preset fuzz -j "$jobs"; }
e2e_lanes=${VQ_E2E_LANES:-2}
case $e2e_lanes in '' | *[!0-9]* | 0) echo "test: VQ_E2E_LANES must be a whole number of 1 or more" >&2; exit 2 ;; esac
mapfile -t e2e_files < <(cd ui && node -e '
  const s = require("./package.json").scripts["test:e2e"];
  for (const w of s.split(/\s+/)) if (w.startsWith("e2e/")) console.log(w);')
# Vitest's workers must answer within a minute of their start: on a machine with fewer than four
# cores, busy with every lane, its lowly priority left one waiting longer. There it runs first,
# alone; with more, in the first page lane.
lane_vitest() { (cd ui && nice -n 10 npx vitest run); }
lane_page() {
  local n=$1 status=0 files=() i
  if [ "$n" -eq 0 ] && [ "$small" = 0 ]; then
    lane_vitest || status=1
  fi
  for ((i = n; i < ${#e2e_files[@]}; i += e2e_lanes)); do files+=("${e2e_files[i]}"); done
  if [ ${#files[@]} -gt 0 ]; then
    (cd ui && "${next[@]}" ../tools/dev/with-services.sh node --test --test-concurrency=1 "${files[@]}") || status=1
  fi
  return $status
}

declare -A lane_of=() lane_start=()
run_lane() {
  local name=$1
  shift
  # Each lane also notes the processor time its processes took (what a smaller machine pays).
  ( rc=0; "$@" || rc=$?; times >"$logs/$name.cpu"; exit $rc ) >"$logs/$name.log" 2>&1 &
  lane_of[$!]=$name
  lane_start[$name]=$(date +%s)
}
status=0
summary=()
failures=()
# Waits for one lane to end, prints its log and notes its result.
collect_lane() {
  local rc=0 ended name took cpu failed said
  wait -n -p ended "${!lane_of[@]}" || rc=$?
  name=${lane_of[$ended]}
  unset "lane_of[$ended]"
  took=$(($(date +%s) - lane_start[$name]))
  echo "=================== lane $name: $([ $rc -eq 0 ] && echo passed || echo FAILED) in $took s ==================="
  cat "$logs/$name.log"
  cpu=$(awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } printf "%d", t; exit }' <(sed -n 2p "$logs/$name.cpu" 2>/dev/null) 2>/dev/null || true)
  summary+=("$(printf '%-9s %-6s %5d s  (processor %s s)' "$name" "$([ $rc -eq 0 ] && echo passed || echo FAILED)" "$took" "${cpu:-?}")")
  [ $rc -eq 0 ] || status=1
  # The failures again, at the end, where a log cut to its tail still shows them.
  if [ $rc -ne 0 ]; then
    failed=$(grep -E '^[[:space:]]+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run)\)|^not ok |^ +not ok | FAIL |^test: ' "$logs/$name.log" || true)
    [ -n "$failed" ] || failed="no test named: see the lane's log above"
    failures+=("$(sed "s/^/  $name: /" <<<"$failed")")
    # What each failed check said (GoogleTest's "Failure" blocks, node's "not ok" blocks), so
    # that a run whose log is kept only in part still tells why.
    said=$( (grep -E -A14 ': Failure$|^ *not ok ' "$logs/$name.log" || true) | head -n 120)
    [ -z "$said" ] || failures+=("$(sed "s/^/    $name| /" <<<"$said")")
  fi
}
if [ "$small" = 1 ]; then
  run_lane vitest lane_vitest
  collect_lane
fi
run_lane units lane_units
if [ "$small" = 0 ]; then
  run_lane sound lane_pulse
  run_lane pipewire lane_pipewire
else
  run_lane sound lane_sound
fi
run_lane windows lane_windows
run_lane fuzz lane_fuzz
for ((i = 0; i < e2e_lanes; i++)); do run_lane "page-$((i + 1))" lane_page "$i"; done

while [ ${#lane_of[@]} -gt 0 ]; do collect_lane; done
echo "=================== summary ==================="
printf '%s\n' "${summary[@]}"
[ ${#failures[@]} -eq 0 ] || { echo "failed:"; printf '%s\n' "${failures[@]}"; }
echo "set-up and build $((built - started)) s, tests $(($(date +%s) - built)) s, in all $(($(date +%s) - started)) s"
exit $status
