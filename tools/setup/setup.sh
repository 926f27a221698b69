#!/usr/bin/env bash
# Installs everything Velquin needs on Debian 12 (idempotent, non-interactive): the Debian
# packages of tools/setup/packages.txt, Node.js when missing, and the page's npm packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# On a fresh desktop another package manager (its automatic updates, a software centre) often
# holds the package lock for minutes: apt-get waits for it, up to VQ_SETUP_LOCK_WAIT seconds
# (15 minutes), and says so once, instead of failing at once.
lock_wait=${VQ_SETUP_LOCK_WAIT:-900}
lock_poll=${VQ_SETUP_LOCK_POLL:-5}
apt_get() {
  local deadline=$((SECONDS + lock_wait)) told=0 rc err
  err=$(mktemp)
  while true; do
    rc=0
    "${sudo_cmd[@]}" apt-get "$@" 2>"$err" || rc=$?
    if [ "$rc" -eq 0 ]; then
      cat "$err" >&2
      rm -f "$err"
      return 0
    fi
    if ! grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock (the )?(directory|administration)' "$err"; then
      cat "$err" >&2
      rm -f "$err"
      return "$rc"
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      cat "$err" >&2
      rm -f "$err"
      echo "setup: another package manager still holds the package lock after waiting $lock_wait seconds. Let it finish (or close it), then run tools/setup/setup.sh again." >&2
      return "$rc"
    fi
    if [ "$told" -eq 0 ]; then
      echo "setup: another package manager is busy (for example the desktop's automatic updates); waiting for it to finish (at most $lock_wait seconds)..." >&2
      told=1
    fi
    sleep "$lock_poll"
  done
}

mapfile -t wanted < <(grep -v '^\s*#' "$root/tools/setup/packages.txt" | tr ' ' '\n' | sed '/^$/d')
missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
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
