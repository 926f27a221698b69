#!/usr/bin/env bash
# Installs everything Velquin needs on Debian 12 (idempotent, non-interactive): the Debian
# packages of tools/setup/packages.txt, Node.js when missing, and the page's npm packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# On a fresh desktop another package manager (its automatic updates, a software centre) often
# holds the package lock for minutes: apt-get waits for it, up to VQ_SETUP_LOCK_WAIT seconds
# (15 minutes) over the whole run, and says so, instead of failing at once.
lock_wait=${VQ_SETUP_LOCK_WAIT:-900}
lock_poll=${VQ_SETUP_LOCK_POLL:-5}
case $lock_wait in
  '' | *[!0-9]*)
    echo "setup: VQ_SETUP_LOCK_WAIT must be a whole number of seconds (it is \"$lock_wait\")." >&2
    exit 2
    ;;
esac
lock_waited_us=0  # time spent waiting for the lock so far, over every apt-get call
now_us() { echo "${EPOCHREALTIME//[!0-9]/}"; }
apt_get() {
  local rc err attempt first_try="" left_us told=0 locked
  err=$(mktemp)
  while true; do
    rc=0
    attempt=$(now_us)
    # apt's messages are translated: they are asked for in English, the only words read here to
    # tell a held lock from any other failure.
    "${sudo_cmd[@]}" env LC_ALL=C LANGUAGE= apt-get "$@" 2>"$err" || rc=$?
    # The wait lasts from the first attempt that met the lock to the start of the last attempt.
    if [ -n "$first_try" ]; then
      left_us=$((lock_wait * 1000000 - lock_waited_us - (attempt - first_try)))
    else
      left_us=$((lock_wait * 1000000 - lock_waited_us))
    fi
    locked=0
    if [ "$rc" -ne 0 ] && grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock (the )?(directory|administration)' "$err"; then
      locked=1
      [ -n "$first_try" ] || first_try=$attempt
      if [ "$left_us" -gt 0 ]; then
        if [ "$told" -eq 0 ]; then
          echo "setup: another package manager is busy (for example the desktop's automatic updates); waiting for it to finish (at most $(((left_us + 999999) / 1000000)) seconds)..." >&2
          told=1
        fi
        sleep "$lock_poll"
        continue
      fi
    fi
    [ -z "$first_try" ] || lock_waited_us=$((lock_waited_us + attempt - first_try))
    cat "$err" >&2
    rm -f "$err"
    if [ "$locked" -eq 1 ]; then
      echo "setup: another package manager still holds the package lock after waiting $lock_wait seconds. Let it finish (or close it), then run tools/setup/setup.sh again." >&2
    fi
    return "$rc"
  done
}

mapfile -t wanted < <(grep -v '^\s*#' "$root/tools/setup/packages.txt" | tr ' ' '\n' | sed '/^$/d')
# One dpkg-query for the whole list: a call per package took seconds on a busy machine.
declare -A installed=()
while read -r name state; do
  [ "$state" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -q
  # One call: every apt-get call re-runs the package triggers.
  apt_get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -f "$root/ui/package.json" ]; then
  stamp="$root/ui/node_modules/.velquin-stamp"
  lock="$root/ui/package-lock.json"
  if [ ! -f "$stamp" ] || [ "$lock" -nt "$stamp" ] || [ "$root/ui/package.json" -nt "$stamp" ]; then
    echo "setup: installing the page's npm packages"
    (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
echo "setup: ready"
