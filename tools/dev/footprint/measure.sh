#!/usr/bin/env bash
# Footprint of the idle application beside a bare GTK + WebKitGTK window with a tiny page, in
# the same run under the same X display: PSS summed over each one's processes (the program and
# the web and network processes it starts) and the CPU they use while idle.
# Usage (under tools/dev/with-services.sh, or any X display):
#   tools/dev/footprint/measure.sh PATH/TO/velquin [settle-seconds] [sample-seconds]
set -euo pipefail
app=${1:?path to the velquin executable (a release build)}
settle=${2:-20}
sample=${3:-30}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/vq-footprint-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

cc -O2 -o "$work/bare" "$here/bare_webview.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)

# A process and all its descendants.
tree() {
  local pids=("$1") out=() p
  while ((${#pids[@]})); do
    p=${pids[0]}; pids=("${pids[@]:1}"); out+=("$p")
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do pids+=("$c"); done
  done
  echo "${out[@]}"
}
pss_kb() { local t=0 p v; for p in $(tree "$1"); do v=$(awk '/^Pss:/{print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0); t=$((t + ${v:-0})); done; echo $t; }
ticks() { local t=0 p; for p in $(tree "$1"); do t=$((t + $(awk '{print $14+$15}' /proc/"$p"/stat 2>/dev/null || echo 0))); done; echo $t; }
names() { local p; for p in $(tree "$1"); do printf '%s:%s ' "$(cat /proc/"$p"/comm)" "$(awk '/^Pss:/{print $2}' /proc/"$p"/smaps_rollup)"; done; }

mkdir -p "$work/home" "$work/data" "$work/config"
env HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/home/.cache" \
  CVL_NO_TRAY=1 CVL_NO_AUTOSTART=1 CVL_ALLOW_MULTIPLE=1 "$app" >/dev/null 2>"$work/app.err" &
app_pid=$!
"$work/bare" >/dev/null 2>"$work/bare.err" &
bare_pid=$!
sleep "$settle"
hz=$(getconf CLK_TCK)
a0=$(ticks $app_pid); b0=$(ticks $bare_pid)
sleep "$sample"
a1=$(ticks $app_pid); b1=$(ticks $bare_pid)
app_pss=$(pss_kb $app_pid); bare_pss=$(pss_kb $bare_pid)
printf 'application: PSS %d MB over [%s], CPU %.2f%% of a core\n' $((app_pss / 1024)) "$(names $app_pid)" "$(echo "($a1-$a0)*100/($hz*$sample)" | bc -l)"
printf 'bare window: PSS %d MB over [%s], CPU %.2f%% of a core\n' $((bare_pss / 1024)) "$(names $bare_pid)" "$(echo "($b1-$b0)*100/($hz*$sample)" | bc -l)"
printf 'difference:  %d MB\n' $(((app_pss - bare_pss) / 1024))
