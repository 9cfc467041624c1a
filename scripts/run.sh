#!/usr/bin/env bash
# Starts webcfgd on loopback (https://127.0.0.1:8443/, http://127.0.0.1:8080/)
# with its store in var/ of this checkout: installs only what building and
# running it need (scripts/packages/run.txt), builds only the daemon, the
# module, its libraries and sysconf (in build-run/, no tests or benchmarks),
# and ends with the address, the certificate's fingerprint and, at first
# start, the admin password it made up (shown this once; only its hash is
# kept). Options go on to webcfgd; one that does its job and exits (its help
# ends in ", exit": --help, --set-password, --fingerprint, --export, ...)
# runs webcfgd once instead, serving nothing and making no password.
# Stop with Ctrl-C.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
scripts/install-deps.sh run
build="$repo/build-run"
# Optimised for size, as the device is: it also compiles in about two thirds
# of the time -O3 takes, which keeps a fresh start within half a minute.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=MinSizeRel -DWEBCFG_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target webcfgd sysconf webcfg >/dev/null

webcfgd="$build/daemon/webcfgd"
store="$(realpath -m "${APMIB_STORE:-$repo/var/config.db}")"
export APMIB_STORE="$store"

usage() {
  cat <<TEXT
usage: scripts/run.sh [webcfgd options]

Installs what building and running webcfgd need (scripts/packages/run.txt,
with apt-get), builds webcfgd, the firewall module, its libraries, sysconf
and the command line webcfg in build-run/, and serves the management pages on loopback
(https://127.0.0.1:8443/ and http://127.0.0.1:8080/ unless --listen-tls and
--listen say otherwise) with the store $store
(\$APMIB_STORE chooses another) and its messages beside it. At first start
it makes an admin password and shows it once, with the URL and the
certificate's fingerprint. Ctrl-C stops the daemon.

The options go on to webcfgd. One whose text ends in ", exit" runs webcfgd
once with it instead: it serves nothing and makes no password.

TEXT
}

# The options that serve nothing, as webcfgd's own help marks them.
mapfile -t once < <("$webcfgd" --help | sed -n 's/^  \(--[a-z0-9-]*\) .*, exit$/\1/p')
for arg in "$@"; do
  for flag in "${once[@]}"; do
    [ "${arg%%=*}" = "$flag" ] || continue
    [ "$flag" != --help ] || usage
    exec "$webcfgd" --store "$store" "$@"
  done
done

log="$(dirname "$store")/webcfgd.log"
pwhash="$(dirname "$store")/admin.pwhash"
mkdir -p "$(dirname "$store")"

password=""
if [ ! -s "$pwhash" ]; then
  password="$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
  printf '%s\n' "$password" | "$webcfgd" --set-password --store "$store"
fi
# A password made for this start that was never shown is forgotten again,
# so that the next start makes one and shows it.
forget_unshown_password() {
  [ -z "$password" ] && return 0
  rm -f "$pwhash"
  echo "The admin password made for this start was never shown; it is forgotten again." >&2
}

"$webcfgd" --store "$store" "$@" >"$log" 2>&1 &
daemon=$!
trap 'kill -TERM "$daemon" 2>/dev/null; wait "$daemon"; status=$?; forget_unshown_password; exit "$status"' INT TERM

# Bounded wait for the daemon's "serving" lines (or its end): the HTTPS one
# follows the HTTP one at once unless HTTPS is off.
url=""
http_seen=0
for _ in $(seq 300); do
  url="$(sed -n 's|^webcfgd: serving \(https://[^ ]*\).*|\1|p' "$log" | tail -n 1)"
  [ -n "$url" ] && break
  if grep -q '^webcfgd: serving http://' "$log"; then
    http_seen=$((http_seen + 1))
    [ "$http_seen" -ge 10 ] && url="$(sed -n 's|^webcfgd: serving \(http://[^ ]*\).*|\1|p' "$log" | tail -n 1)" && break
  fi
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  cat "$log" >&2
  echo "webcfgd did not start; its messages are above and in $log" >&2
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  forget_unshown_password
  exit 1
fi
# The certificate's SHA-256 fingerprint: 32 hex pairs joined by ":".
fingerprint="$(sed -n 's|^webcfgd: serving https://.* fingerprint \([0-9A-Fa-f:]*\).*|\1|p' "$log" | tail -n 1)"

echo "Messages of webcfgd: $log"
echo "Set another password: $webcfgd --set-password --store $store"
echo "Show the fingerprint: $webcfgd --fingerprint --store $store"
echo "The command line:     $build/cli/webcfg login (the password on standard input) prints a token for --token; docs/cli.md"
echo "Stop: Ctrl-C"
echo
echo "=================================================================="
echo "  URL:          $url"
[ -z "$fingerprint" ] || echo "  Fingerprint:  $fingerprint"
if [ -n "$password" ]; then
  echo "  Password:     $password  (shown this once)"
else
  echo "  Password:     the one set before (kept as a hash only)"
fi
echo "=================================================================="
password=""
wait "$daemon"
