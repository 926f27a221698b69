#!/usr/bin/env bash
# setup.sh and a package lock held by another package manager: it waits and goes on once the
# lock is free, whatever language apt speaks, and gives up with a clear message once its waits
# of the whole run add up to its limit. Runs a copy of the script against stand-ins for apt-get
# and dpkg-query (every package missing); the apt-get stand-in takes the lock as dpkg's front end
# would and, while another process holds it, fails with the words of apt 2.6's own catalogues
# in the language gettext would pick from the environment.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
holder=""
cleanup() {
  touch "$work/release" "$work/release2" 2>/dev/null || true
  [ -n "$holder" ] && kill "$holder" 2>/dev/null || true
  [ -s "$work/holder2" ] && kill "$(cat "$work/holder2")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/project/tools/setup" "$work/bin"
cp "$here/setup.sh" "$here/packages.txt" "$work/project/tools/setup/"
export VQ_FAKE_LOCK="$work/lock-frontend" VQ_FAKE_LOG="$work/apt.log" VQ_FAKE_TRIED="$work/tried" VQ_FAKE_WORK="$work"
: > "$VQ_FAKE_LOCK"
cat > "$work/bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
if ! flock -n "$VQ_FAKE_LOCK" true; then
  touch "$VQ_FAKE_TRIED"
  echo "$1 ${EPOCHREALTIME//[!0-9]/}" >> "$VQ_FAKE_WORK/locked-attempts"
  # gettext: LC_ALL, else LC_MESSAGES, else LANG names the locale; LANGUAGE is followed unless
  # that locale is "C".
  locale=${LC_ALL:-${LC_MESSAGES:-${LANG:-}}}
  lang=en
  case $locale in '' | C | POSIX) ;; *) lang=${LANGUAGE:-$locale}; lang=${lang:0:2} ;; esac
  lock=$VQ_FAKE_LOCK
  if [ "$1" = update ]; then
    case $lang in
      fr) printf "E: Impossible d'obtenir le verrou %s\nE: Impossible de verrouiller le répertoire %s\n" "$lock" "${lock%/*}/" ;;
      de) printf "E: Sperre %s konnte nicht erlangt werden.\nE: Das Verzeichnis %s kann nicht gesperrt werden.\n" "$lock" "${lock%/*}/" ;;
      es) printf "E: No se pudo bloquear %s\nE: No se pudo bloquear el directorio %s\n" "$lock" "${lock%/*}/" ;;
      *) printf "E: Could not get lock %s\nE: Unable to lock directory %s\n" "$lock" "${lock%/*}/" ;;
    esac >&2
  else
    case $lang in
      de) printf "E: Sperre %s konnte nicht erlangt werden. Sie wird von Prozess 4242 (unattended-upgr) gehalten.\nE: Erlangen der Sperre für die Dpkg-Oberfläche (%s) nicht möglich; wird sie von einem anderen Prozess verwendet?\n" "$lock" "$lock" ;;
      *) printf "E: Could not get lock %s. It is held by process 4242 (unattended-upgr)\nE: Unable to acquire the dpkg frontend lock (%s), is another process using it?\n" "$lock" "$lock" ;;
    esac >&2
  fi
  exit 100
fi
echo "apt-get $*" >> "$VQ_FAKE_LOG"
# Another package manager may take the lock again as soon as this update is through.
if [ "$1" = update ] && [ -n "${VQ_FAKE_RETAKE:-}" ]; then
  (exec 9>>"$VQ_FAKE_LOCK"; flock 9; touch "$VQ_FAKE_WORK/taken"; while [ ! -e "$VQ_FAKE_WORK/release2" ]; do sleep 0.05; done) >/dev/null 2>&1 &
  echo $! > "$VQ_FAKE_WORK/holder2"
  until [ -e "$VQ_FAKE_WORK/taken" ]; do sleep 0.01; done
  echo "${EPOCHREALTIME//[!0-9]/}" > "$VQ_FAKE_WORK/update-done"
fi
FAKE
printf '#!/bin/sh\nexit 1\n' > "$work/bin/dpkg-query"
chmod +x "$work/bin/apt-get" "$work/bin/dpkg-query"
export PATH="$work/bin:$PATH" VQ_SETUP_LOCK_POLL=0.1
fail() { echo "FAIL: $*" >&2; exit 1; }
now_us() { echo "${EPOCHREALTIME//[!0-9]/}"; }
# Runs setup.sh in the background with the given environment (the locale's variables cleared
# first); its process id is left in $setup.
start_setup() {
  local out=$1
  shift
  env -u LANG -u LANGUAGE -u LC_ALL -u LC_MESSAGES "$@" bash "$work/project/tools/setup/setup.sh" > "$out" 2>&1 &
  setup=$!
}
hold_lock() {
  (exec 9>>"$VQ_FAKE_LOCK"; flock 9; while [ ! -e "$work/release" ]; do sleep 0.05; done) >/dev/null 2>&1 &
  holder=$!
  until ! flock -n "$VQ_FAKE_LOCK" true; do sleep 0.05; done
}
wait_until_tried() {
  until [ -e "$VQ_FAKE_TRIED" ]; do
    kill -0 "$setup" 2>/dev/null || { cat "$1"; fail "setup ended before it met the lock"; }
    sleep 0.05
  done
}

# 1. The lock is held when setup starts and let go once setup has tried: setup waits, says so
#    once, and installs, in English and in the languages apt translates its lock messages into.
for locale in "" "LANG=fr_FR.UTF-8" "LANGUAGE=de:en LANG=de_DE.UTF-8" "LC_ALL=es_ES.UTF-8"; do
  rm -f "$VQ_FAKE_TRIED" "$VQ_FAKE_LOG" "$work/release"
  hold_lock
  # shellcheck disable=SC2086
  start_setup "$work/out1" VQ_SETUP_LOCK_WAIT=600 $locale
  wait_until_tried "$work/out1"
  touch "$work/release"
  wait "$holder"; holder=""
  wait "$setup" || { cat "$work/out1"; fail "setup failed although the lock was let go (${locale:-English})"; }
  [ "$(grep -c 'waiting for it to finish (at most 600 seconds)' "$work/out1")" = 1 ] \
    || { cat "$work/out1"; fail "the wait was not said once (${locale:-English})"; }
  grep -q '^apt-get update' "$VQ_FAKE_LOG" || fail "apt-get update did not run (${locale:-English})"
  grep -q '^apt-get install -y -q --no-install-recommends' "$VQ_FAKE_LOG" || fail "apt-get install did not run (${locale:-English})"
  grep -q 'setup: ready' "$work/out1" || fail "setup did not finish (${locale:-English})"
done

# 2. The lock is never let go: setup gives up after its limit, saying what to do.
rm -f "$VQ_FAKE_TRIED" "$VQ_FAKE_LOG" "$work/release"
hold_lock
start_setup "$work/out2" VQ_SETUP_LOCK_WAIT=1 LANG=de_DE.UTF-8
if wait "$setup"; then
  cat "$work/out2"; fail "setup succeeded while the lock was held"
fi
grep -q 'still holds the package lock after waiting 1 seconds. Let it finish (or close it), then run tools/setup/setup.sh again.' "$work/out2" \
  || { cat "$work/out2"; fail "no message after the limit"; }
[ ! -e "$VQ_FAKE_LOG" ] || fail "apt-get ran while the lock was held"
touch "$work/release"
wait "$holder"; holder=""

# 3. One limit for the whole run: the lock is held for `held` seconds before the update, then
#    taken again before the install and never let go. The install's wait is what is left of the
#    limit, not a limit of its own (which would say the whole limit and keep it waiting at least
#    limit - 1 seconds, as a shell counts whole seconds). On a busy machine setup may find the
#    lock free seconds after it is let go (a starved two-core machine, past 20 s), so the
#    update's wait is `held` seconds or more: the limit leaves room for that, and the checks
#    tell what is left from a limit of its own. The install's wait is measured from its first
#    attempt that met the lock to its last, on the clock setup itself counts by: the time a starved
#    machine takes between the update and the install, or to end, is no part of it.
limit=60 held=10
rm -f "$VQ_FAKE_TRIED" "$VQ_FAKE_LOG" "$work/release" "$work/release2" "$work/taken" "$work/update-done" "$work/locked-attempts"
hold_lock
start_setup "$work/out3" VQ_SETUP_LOCK_WAIT=$limit VQ_FAKE_RETAKE=1
wait_until_tried "$work/out3"
tried_at=$(now_us)
while [ $(($(now_us) - tried_at)) -lt $((held * 1000000)) ]; do sleep 0.1; done
touch "$work/release"
wait "$holder"; holder=""
if wait "$setup"; then
  cat "$work/out3"; fail "setup succeeded while the lock was held for the install"
fi
[ -s "$work/update-done" ] || { cat "$work/out3"; fail "the update did not run once the lock was let go"; }
first_install=$(awk '$1 == "install" { print $2; exit }' "$work/locked-attempts")
last_install=$(awk '$1 == "install" { t = $2 } END { print t }' "$work/locked-attempts")
[ -n "$first_install" ] || { cat "$work/out3"; fail "the install never met the lock"; }
install_wait=$((last_install - first_install))
grep -q '^apt-get install' "$VQ_FAKE_LOG" && fail "apt-get install ran while the lock was held"
grep -q "still holds the package lock after waiting $limit seconds" "$work/out3" || { cat "$work/out3"; fail "no message after the limit"; }
# A limit of its own would wait the whole 60 s; what is left after the update's 10 s or more is 50
# at most (and a last attempt a starved machine starts late).
[ $install_wait -lt $(((limit - held / 2) * 1000000)) ] \
  || { cat "$work/out3"; fail "the install waited $((install_wait / 1000)) ms after the update had waited ${held} s or more: the limit of $limit s is not one for the whole run"; }
told=$(grep -o 'at most [0-9]* seconds' "$work/out3" | sed -n 2p | tr -dc 0-9)
[ -n "$told" ] && [ "$told" -le $((limit - 2)) ] || { cat "$work/out3"; fail "the install's wait did not say what is left of the limit"; }
echo "PASS"
