#!/usr/bin/env bash
# Starts webcfgd on loopback (default http://127.0.0.1:8080/) with its store
# in var/ of this checkout: installs only what building and running it need
# (scripts/packages/run.txt), builds only the daemon, the module, its
# libraries and sysconf (in build-run/, no tests or benchmarks), and ends
# with the address and, at first start, the admin password it made up (shown
# this once; only its hash is kept). Options go on to webcfgd (see
# build-run/daemon/webcfgd --help). Stop with Ctrl-C.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
scripts/install-deps.sh run
build="$repo/build-run"
# Optimised for size, as the device is: it also compiles in about two thirds
# of the time -O3 takes, which keeps a fresh start within half a minute.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=MinSizeRel -DWEBCFG_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target webcfgd sysconf >/dev/null

webcfgd="$build/daemon/webcfgd"
store="$(realpath -m "${APMIB_STORE:-$repo/var/config.db}")"
export APMIB_STORE="$store"
log="$(dirname "$store")/webcfgd.log"
mkdir -p "$(dirname "$store")"

password=""
if [ ! -s "$(dirname "$store")/admin.pwhash" ]; then
  password="$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
  printf '%s\n' "$password" | "$webcfgd" --set-password --store "$store"
fi

"$webcfgd" --store "$store" "$@" >"$log" 2>&1 &
daemon=$!
trap 'kill -TERM "$daemon" 2>/dev/null; wait "$daemon"; exit' INT TERM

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
  exit 1
fi
# The certificate's SHA-256 fingerprint: 32 hex pairs joined by ":".
fingerprint="$(sed -n 's|^webcfgd: serving https://.* fingerprint \([0-9A-Fa-f:]*\).*|\1|p' "$log" | tail -n 1)"

echo "Messages of webcfgd: $log"
echo "Set another password: $webcfgd --set-password --store $store"
echo "Show the fingerprint: $webcfgd --fingerprint --store $store"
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
unset password
wait "$daemon"
