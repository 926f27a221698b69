#!/usr/bin/env bash
# Starts, stops, restarts, freezes or thaws the private sound server of
# tools/dev/with-services.sh, with the virtual devices of pulse-ci.pa: the speakers virt_speaker
# (recorded through its monitor), the sink mic_feed and the microphone virt_mic that records it.
#   tools/dev/sound-server.sh start|stop|restart|freeze|thaw|pids
# VQ_SOUND=pulse (default) runs PulseAudio; VQ_SOUND=pipewire runs PipeWire, WirePlumber and
# pipewire-pulse, whose PulseAudio server loads the same modules. Needs XDG_RUNTIME_DIR (the
# server's sockets live there) and, for PipeWire, a D-Bus session bus.
# `stop` kills the server outright (as a crash or a `kill` would); `start` returns once the
# server answers with the virtual devices in place and made the defaults. `freeze` stops the
# server's processes where they stand (SIGSTOP: connections and streams stay open, nothing is
# answered or delivered, as with a server that hangs or swaps) and `thaw` lets them go on.
# `pids` prints the server's processes, for a test that must freeze it for an exact time (a
# script started on a busy machine can take long to run).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sound=${VQ_SOUND:-pulse}
: "${XDG_RUNTIME_DIR:?XDG_RUNTIME_DIR must be set}"
pids_file=$XDG_RUNTIME_DIR/vq-sound.pids

# Waits up to $1 tenths of a second for `$2...` to succeed (bounds that only guard a hang: a busy
# machine takes seconds).
wait_for() {
  local n=$1
  shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

devices_ready() {
  local info sinks sources
  info=$(pactl info 2>/dev/null) || return 1
  sinks=$(pactl list short sinks 2>/dev/null) || return 1
  sources=$(pactl list short sources 2>/dev/null) || return 1
  grep -q "^Default Sink: virt_speaker$" <<<"$info" && grep -q "^Default Source: virt_mic$" <<<"$info" &&
    grep -qw virt_speaker <<<"$sinks" && grep -qw mic_feed <<<"$sinks" && grep -qw virt_mic <<<"$sources"
}

start_pulse() {
  pulseaudio -D -n -F "$here/pulse-ci.pa" --exit-idle-time=-1 --log-target=file:"$XDG_RUNTIME_DIR/pulse.log" ||
    { echo "pulseaudio failed to start" >&2; return 1; }
  wait_for 300 pactl info || { echo "pulseaudio does not answer" >&2; return 1; }
}

stop_pulse() {
  local pid
  pid=$(cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null) || return 0
  kill -KILL "$pid" 2>/dev/null
  # The daemon is not our child: wait for it to be gone, then for its pid file to be stale.
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$XDG_RUNTIME_DIR/pulse/pid"
}

start_pipewire() {
  mkdir -p "$XDG_RUNTIME_DIR/pipewire-logs"
  local log=$XDG_RUNTIME_DIR/pipewire-logs
  : >"$pids_file"
  # Each in a session of its own, so that a stop reaches it and nothing of the caller's.
  setsid pipewire >>"$log/pipewire.log" 2>&1 </dev/null &
  echo $! >>"$pids_file"
  wait_for 300 test -S "$XDG_RUNTIME_DIR/pipewire-0" || { echo "pipewire did not start" >&2; return 1; }
  setsid wireplumber >>"$log/wireplumber.log" 2>&1 </dev/null &
  echo $! >>"$pids_file"
  setsid pipewire-pulse >>"$log/pipewire-pulse.log" 2>&1 </dev/null &
  echo $! >>"$pids_file"
  wait_for 600 pactl info || { echo "pipewire-pulse does not answer" >&2; return 1; }
  # The same devices as PulseAudio's script, loaded through pipewire-pulse.
  # A default is named once pipewire-pulse has seen the device's node, which on a busy machine
  # comes a moment after load-module returned ("No such entity" until then): those are retried.
  local line out
  while read -r line; do
    # shellcheck disable=SC2086 # the script's words are pactl's arguments
    if [[ $line == set-default-* ]]; then
      wait_for 300 pactl $line || out=$(pactl $line 2>&1)
    else
      out=$(pactl $line 2>&1)
    fi || { echo "pipewire-pulse refused: $line ($out)" >&2; return 1; }
  done < <(grep -E '^(load-module module-(null-sink|remap-source)|set-default-(sink|source)) ' "$here/pulse-ci.pa")
}

stop_pipewire() {
  [ -f "$pids_file" ] || return 0
  local pid
  while read -r pid; do kill -KILL "$pid" 2>/dev/null; done <"$pids_file"
  while read -r pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done <"$pids_file"
  rm -f "$pids_file" "$XDG_RUNTIME_DIR/pipewire-0" "$XDG_RUNTIME_DIR/pipewire-0.lock" \
    "$XDG_RUNTIME_DIR/pipewire-0-manager" "$XDG_RUNTIME_DIR/pipewire-0-manager.lock"
}

start() {
  case $sound in
    pulse) start_pulse ;;
    pipewire) start_pipewire ;;
    *) echo "VQ_SOUND must be pulse or pipewire, not '$sound'" >&2; return 2 ;;
  esac || return 1
  # Defaults and devices settle a moment after the server answers (PipeWire's graph).
  wait_for 600 devices_ready || { echo "the virtual devices did not appear" >&2; return 1; }
}

# The server's processes: PulseAudio's daemon, or PipeWire, WirePlumber and pipewire-pulse.
server_pids() {
  case $sound in
    pulse) cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null ;;
    pipewire) cat "$pids_file" 2>/dev/null ;;
  esac
}

# Sends signal $1 to every process of the server; fails when there is none.
signal_server() {
  local pid sent=0
  for pid in $(server_pids); do kill "-$1" "$pid" 2>/dev/null && sent=1; done
  [ $sent = 1 ] || { echo "no $sound server is running" >&2; return 1; }
}

stop() {
  case $sound in
    pulse) stop_pulse ;;
    pipewire) stop_pipewire ;;
    *) echo "VQ_SOUND must be pulse or pipewire, not '$sound'" >&2; return 2 ;;
  esac
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  restart) stop && start ;;
  freeze) signal_server STOP ;;
  thaw) signal_server CONT ;;
  pids) server_pids ;;
  *) echo "usage: $0 start|stop|restart|freeze|thaw|pids" >&2; exit 2 ;;
esac
