#!/usr/bin/env bash
# setup.sh and a package lock held by another package manager: it waits and goes on once the
# lock is free, and gives up with a clear message after its limit. Runs a copy of the script
# against stand-ins for apt-get and dpkg-query (every package missing), which take the lock as
# dpkg's front end would and fail with apt's own words while another process holds it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/project/tools/setup" "$work/bin"
cp "$here/setup.sh" "$here/packages.txt" "$work/project/tools/setup/"
export VQ_FAKE_LOCK="$work/lock-frontend" VQ_FAKE_LOG="$work/apt.log" VQ_FAKE_TRIED="$work/tried"
: > "$VQ_FAKE_LOCK"
cat > "$work/bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
if ! flock -n "$VQ_FAKE_LOCK" true; then
  touch "$VQ_FAKE_TRIED"
  echo "E: Could not get lock $VQ_FAKE_LOCK. It is held by process 4242 (unattended-upgr)" >&2
  echo "E: Unable to acquire the dpkg frontend lock ($VQ_FAKE_LOCK), is another process using it?" >&2
  exit 100
fi
echo "apt-get $*" >> "$VQ_FAKE_LOG"
FAKE
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg-query"
chmod +x "$work/bin/apt-get" "$work/bin/dpkg-query"
export PATH="$work/bin:$PATH" VQ_SETUP_LOCK_POLL=0.1
fail() { echo "FAIL: $*" >&2; exit 1; }

# 1. The lock is held when setup starts and let go once setup has tried: setup waits, says so
#    once, and installs.
(exec 9>>"$VQ_FAKE_LOCK"; flock 9; while [ ! -e "$work/release" ]; do sleep 0.05; done) >/dev/null 2>&1 &
holder=$!
until ! flock -n "$VQ_FAKE_LOCK" true; do sleep 0.05; done
VQ_SETUP_LOCK_WAIT=600 bash "$work/project/tools/setup/setup.sh" > "$work/out1" 2>&1 &
setup=$!
until [ -e "$VQ_FAKE_TRIED" ]; do
  kill -0 "$setup" 2>/dev/null || { cat "$work/out1"; fail "setup ended before it met the lock"; }
  sleep 0.05
done
touch "$work/release"
wait "$holder"; holder=""
wait "$setup" || { cat "$work/out1"; fail "setup failed although the lock was let go"; }
[ "$(grep -c 'waiting for it to finish' "$work/out1")" = 1 ] || { cat "$work/out1"; fail "the wait was not said once"; }
grep -q '^apt-get update' "$VQ_FAKE_LOG" || fail "apt-get update did not run"
grep -q '^apt-get install -y -q --no-install-recommends' "$VQ_FAKE_LOG" || fail "apt-get install did not run"
grep -q 'setup: ready' "$work/out1" || fail "setup did not finish"

# 2. The lock is never let go: setup gives up after its limit, saying what to do.
rm -f "$VQ_FAKE_TRIED" "$VQ_FAKE_LOG"
(exec 9>>"$VQ_FAKE_LOCK"; flock 9; exec sleep 600) >/dev/null 2>&1 &
holder=$!
until ! flock -n "$VQ_FAKE_LOCK" true; do sleep 0.05; done
if VQ_SETUP_LOCK_WAIT=1 bash "$work/project/tools/setup/setup.sh" > "$work/out2" 2>&1; then
  cat "$work/out2"; fail "setup succeeded while the lock was held"
fi
grep -q 'still holds the package lock after waiting 1 seconds. Let it finish (or close it), then run tools/setup/setup.sh again.' "$work/out2" \
  || { cat "$work/out2"; fail "no message after the limit"; }
[ ! -e "$VQ_FAKE_LOG" ] || fail "apt-get ran while the lock was held"
echo "PASS"
