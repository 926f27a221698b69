#!/usr/bin/env bash
# run.sh replay|fuzz TARGET CORPUS WORK [SECONDS] [extra libFuzzer flags]
#   replay: runs every input of the seed corpus once.
#   fuzz:   fuzzes for SECONDS from the seed corpus; new inputs go to WORK/new, never into the
#           repository; a crash leaves its input in WORK/ (add it to CORPUS once fixed).
set -euo pipefail
mode=$1 target=$2 corpus=$3 work=$4
shift 4
mkdir -p "$work/new"
# -timeout only guards against a hang: an input the store writes waits for the disk, which a busy
# machine can keep for many seconds.
common=(-timeout=120 -rss_limit_mb=2560 -malloc_limit_mb=2560 -print_final_stats=1 "-artifact_prefix=$work/")
case "$mode" in
  replay) exec "$target" "${common[@]}" -runs=0 "$corpus" ;;
  fuzz)
    seconds=${1:-4}
    shift || true
    exec "$target" "${common[@]}" -max_total_time="$seconds" "$@" "$work/new" "$corpus" ;;
  *) echo "run.sh: unknown mode $mode" >&2; exit 2 ;;
esac
