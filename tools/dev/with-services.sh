#!/usr/bin/env bash
# Runs a command with the services the tests need, all private to this run:
# a D-Bus session bus with an unlocked Secret Service (gnome-keyring), a headless sound server
# (virtual speaker virt_speaker, virtual microphone virt_mic fed by sink mic_feed), and a
# virtual X display (Xvfb) with the metacity window manager. Everything stops afterwards.
#   tools/dev/with-services.sh COMMAND [ARGS...]
# VQ_SERVICES=keyring,pulse,x picks a subset (default: all; "pulse" is the sound server).
# VQ_SOUND=pulse (default) or pipewire picks the sound server: PulseAudio, or PipeWire with
# WirePlumber and pipewire-pulse (tools/dev/sound-server.sh, which also restarts it).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }

if [ -z "${VQ_SERVICES_INNER:-}" ]; then
  tmp=$(mktemp -d /tmp/vq-services.XXXXXX)
  export VQ_SERVICES_TMP=$tmp
  export XDG_RUNTIME_DIR=$tmp/run
  export VQ_REAL_HOME=${HOME:-/root}
  export HOME=$tmp/home XDG_CACHE_HOME=$tmp/home/.cache XDG_CONFIG_HOME=$tmp/home/.config XDG_DATA_HOME=$tmp/home/.local/share
  mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$HOME"
  export VQ_SERVICES_INNER=1
  export NO_AT_BRIDGE=1
  dbus-run-session -- "$0" "$@" 2> >(grep -v --line-buffered "Failed to set fd limit" >&2)
  rc=$?
  rm -rf "$tmp"
  exit $rc
fi

want=${VQ_SERVICES:-keyring,pulse,x}
pids=()
cleanup() {
  "$here/sound-server.sh" stop 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
}
trap cleanup EXIT

if [[ $want == *keyring* ]]; then
  # --unlock reads the password from stdin and creates the login keyring non-interactively.
  eval "$(printf %s vq-test-keyring | gnome-keyring-daemon --unlock --components=secrets)" || { echo "gnome-keyring failed" >&2; exit 1; }
  export GNOME_KEYRING_CONTROL
fi

if [[ $want == *pulse* ]]; then
  export VQ_SOUND=${VQ_SOUND:-pulse}
  "$here/sound-server.sh" start || { echo "the sound server ($VQ_SOUND) failed to start" >&2; exit 1; }
fi

if [[ $want == *x* ]]; then
  f=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$f" >/dev/null 2>&1 &
  pids+=($!)
  # Seconds on a busy machine: waited for while the server runs (the minute guards a hang).
  for _ in $(seq 1200); do [ -s "$f" ] && break; kill -0 "${pids[-1]}" 2>/dev/null || break; sleep 0.05; done
  [ -s "$f" ] || { echo "the virtual X display (Xvfb) did not start" >&2; exit 1; }
  export DISPLAY=":$(head -1 "$f")"; rm -f "$f"
  for _ in $(seq 600); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  metacity --sm-disable --replace >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.3
fi

"$@"
