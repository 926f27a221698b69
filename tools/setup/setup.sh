#!/usr/bin/env bash
# Installs everything Velquin needs on Debian 12 (idempotent, non-interactive): the Debian
# packages of tools/setup/packages.txt, Node.js when missing, and the page's npm packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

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
  "${sudo_cmd[@]}" apt-get update -q
  # One call: every apt-get call re-runs the package triggers.
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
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
