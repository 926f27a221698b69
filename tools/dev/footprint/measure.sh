#!/usr/bin/env bash
# Footprint of the idle application beside a bare GTK + WebKitGTK window with a tiny page, in
# the same run under the same X display: PSS summed over each one's processes (the program and
# the web and network processes it starts) and the CPU they use while idle on the start screen.
# Both run side by side, so the libraries they share are divided between them alike.
# Usage (under tools/dev/with-services.sh, or any X display):
#   tools/dev/footprint/measure.sh PATH/TO/velquin [settle-seconds] [sample-seconds] [-- APP-ARGS...]
# The threads of both that used CPU while sampled follow the totals.
set -euo pipefail
app=${1:?path to the velquin executable (a release build)}
settle=${2:-20}
sample=${3:-60}
shift $(($# < 3 ? $# : 3))
[ "${1:-}" = "--" ] && shift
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
pss_kb() { awk '/^Pss:/{print $2; exit}' /proc/"$1"/smaps_rollup 2>/dev/null || echo 0; }
# "pid tid name ticks" for every thread of a process tree; the name may hold blanks.
threads() {
  local p t
  for p in $(tree "$1"); do
    for t in /proc/"$p"/task/*; do
      awk -v p="$p" -v t="${t##*/}" '{ s = $0; i = index(s, "("); j = 0
          for (k = length(s); k > 0; k--) if (substr(s, k, 1) == ")") { j = k; break }
          name = substr(s, i + 1, j - i - 1); gsub(/ /, "_", name)
          split(substr(s, j + 2), f, " "); print p, t, name, f[12] + f[13] }' "$t/stat" 2>/dev/null || true
    done
  done
}

mkdir -p "$work/home" "$work/data" "$work/config"
env HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/home/.cache" \
  CVL_NO_TRAY=1 CVL_NO_AUTOSTART=1 CVL_ALLOW_MULTIPLE=1 "$app" "$@" >/dev/null 2>"$work/app.err" &
app_pid=$!
"$work/bare" >/dev/null 2>"$work/bare.err" &
bare_pid=$!
sleep "$settle"
kill -0 "$app_pid" 2>/dev/null || { echo "the application ended while settling:" >&2; cat "$work/app.err" >&2; exit 1; }
hz=$(getconf CLK_TCK)
threads "$app_pid" >"$work/app.t0"; threads "$bare_pid" >"$work/bare.t0"
sleep "$sample"
threads "$app_pid" >"$work/app.t1"; threads "$bare_pid" >"$work/bare.t1"

report() {
  local key=$1 label=$2 root=$3 t0=$4 t1=$5 total=0 p v line=""
  for p in $(tree "$root"); do
    v=$(pss_kb "$p"); total=$((total + v))
    line+="$(cat /proc/"$p"/comm) $((v / 1024)) MB, "
  done
  local ticks
  ticks=$(awk 'NR == FNR { a[$2] = $4; next } { d = $4 - ($2 in a ? a[$2] : 0); s += d } END { print s + 0 }' "$t0" "$t1")
  printf '%s PSS %4d MB, CPU %.2f%% of a core over %ss  [%s]\n' "$label" $((total / 1024)) \
    "$(echo "$ticks * 100 / ($hz * $sample)" | bc -l)" "$sample" "${line%, }"
  echo $total >"$work/$key.pss"
}
report app "application:" "$app_pid" "$work/app.t0" "$work/app.t1"
report bare "bare window:" "$bare_pid" "$work/bare.t0" "$work/bare.t1"
printf 'difference:   %d MB\n' $((($(cat "$work/app.pss") - $(cat "$work/bare.pss")) / 1024))
echo "busiest threads of the application (ticks of 1/$hz s while sampled):"
awk 'NR == FNR { a[$2] = $4; next } { d = $4 - ($2 in a ? a[$2] : 0); if (d > 0) printf "  %5d  %s (pid %s, tid %s)\n", d, $3, $1, $2 }' \
  "$work/app.t0" "$work/app.t1" | sort -rn | head -8
