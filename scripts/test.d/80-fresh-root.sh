# A new user's machine: a fresh Debian 12 root (scripts/freshroot.sh) with a
# git clone of the committed HEAD, so that nothing installed or left
# untracked here can hide a gap in the package lists. First the cheap check
# that names a missing package (scripts/check-packages.py), then two roots
# side by side:
#   run  scripts/run.sh as the README's first command: it serves the pages
#        over HTTPS and shows the URL, fingerprint and password block; the
#        page is fetched, the certificate matched, the password logs in, and
#        a Ctrl-C (SIGINT) stops it cleanly. Then run.sh's options that
#        serve nothing (scripts/check-run-options.sh).
#   deb  the Debian package built with only what Build-Depends names
#        (apt-get build-dep), every test of it run and none skipped, then
#        installed and checked by tests/package/install.sh (no systemd
#        runs in a root: the unit is not started).
# Each root's log is in build-freshroot/<root>.log; the roots are removed
# when all passed and kept for a look otherwise. About 2 minutes with the
# bootstrap's tarball cached, half a minute more without, on 15 cores.
set -euo pipefail
set -m  # each part its own process group, which the exit trap ends whole
repo="$(pwd)"
roots="${FRESHROOT_CACHE:-$repo/build-freshroot}"
jobs="${JOBS:-$(nproc)}"
python3 scripts/check-packages.py
command -v mmdebstrap >/dev/null || scripts/install-deps.sh freshroot

parts=()
cleanup() {
  local pid
  for pid in "${parts[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

since() { echo "$(($(date +%s) - $1)) s"; }
start=$(date +%s)
for root in run deb; do
  scripts/freshroot.sh unpack "$roots/$root"
  git clone -q "$repo" "$roots/$root/root/webcfg"
done
echo "fresh roots unpacked and cloned: $(since "$start")"

run_part() {
  local root="$roots/run" out="$roots/run.out" t0 pid block url fingerprint password
  t0=$(date +%s)
  # Ports the kernel picks: the root shares this machine's network. SIGINT
  # as a terminal leaves it (a background job of a script ignores it).
  env --default-signal=INT scripts/freshroot.sh run "$root" /root/webcfg/scripts/run.sh \
    --listen 127.0.0.1:0 --listen-tls 127.0.0.1:0 >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    grep -q '^  Password:' "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  if ! grep -q '^  Password:' "$out"; then
    tail -n 40 "$out"; echo "FAIL: run.sh showed no URL and password block"; return 1
  fi
  echo "run.sh served and showed its block: $(since "$t0") from a fresh root"
  block="$(sed -n '/^=====/,/^=====/p' "$out")"
  echo "$block"
  url="$(sed -n 's/^  URL: *//p' <<<"$block")"
  fingerprint="$(sed -n 's/^  Fingerprint: *//p' <<<"$block")"
  password="$(sed -n 's/^  Password: *\([^ ]*\)  (shown this once)$/\1/p' <<<"$block")"
  local failures=0
  check() { if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi; }
  check "the URL is HTTPS on loopback" grep -Eq '^https://127\.0\.0\.1:[0-9]+/$' <<<"$url"
  check "a password made and shown once" test -n "$password"
  check "the page is served over HTTPS" sh -c 'curl -sS --fail -k --max-time 10 "$1" | grep -qi "<html"' page "$url"
  local served address="${url#https://}"
  served="$(openssl s_client -connect "${address%/}" </dev/null 2>/dev/null |
    openssl x509 -noout -fingerprint -sha256 | sed 's/.*=//')" || true
  check "the certificate served is the one whose fingerprint is shown" test "$served" = "$fingerprint"
  check "the password shown logs in" sh -c 'curl -sS -k --max-time 10 -X POST -H "Content-Type: application/json" \
    -d "{\"password\":\"$2\"}" "$1api/login" | grep -q token' login "$url" "$password"
  # Ctrl-C: SIGINT to run.sh and to the daemon, as a terminal sends it
  # (run.sh is the first process in the root, below unshare).
  local runsh
  runsh="$(pgrep -P "$pid" | head -n 1)" || true
  [ -z "$runsh" ] || kill -INT "$runsh" $(pgrep -P "$runsh") 2>/dev/null || true
  local stopped=0 rc=0
  for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || { stopped=1; break; }; sleep 1; done
  if [ "$stopped" -eq 1 ]; then wait "$pid" || rc=$?; fi
  check "Ctrl-C stops run.sh within 30 s" test "$stopped" -eq 1
  check "run.sh ends with status 0 (it was $rc)" test "$rc" -eq 0
  check "the daemon stopped with its store closed" grep -q '^webcfgd: stopped, store closed' "$root/root/webcfg/var/webcfgd.log"
  echo "--- run.sh's options that serve nothing"
  scripts/freshroot.sh run "$root" /root/webcfg/scripts/check-run-options.sh || failures=$((failures + 1))
  echo "run root: $(since "$t0")"
  [ "$failures" -eq 0 ]
}

deb_part() {
  local root="$roots/deb" log="$roots/deb-build.log" t0 skipped
  t0=$(date +%s)
  if ! scripts/freshroot.sh run "$root" bash -c '
      set -euo pipefail
      export DEBIAN_FRONTEND=noninteractive
      cd /root/webcfg
      cp -r packaging/debian debian
      apt-get update -qq
      apt-get build-dep -y -qq --no-install-recommends ./ >/dev/null
      dpkg-buildpackage -b --no-sign -j"$1"
      tests/package/install.sh ../webcfg_*.deb' deb "$jobs" >"$log" 2>&1; then
    tail -n 80 "$log"; echo "FAIL: the package build or install in a fresh root (all of it: $log)"
    return 1
  fi
  grep -E '^dpkg-deb: building|tests passed|^ok:|^FAIL|^install test' "$log"
  # A test that skips for want of a program passes unseen: none may skip.
  skipped="$(grep -E '^\[  SKIPPED \]|\.\.\. skipped |^SKIP' "$root"/root/webcfg/obj-*/Testing/Temporary/LastTest.log || true)"
  if [ -n "$skipped" ]; then
    echo "$skipped"; echo "FAIL: tests of the package build skipped (a package missing from Build-Depends?)"
    return 1
  fi
  echo "ok: the package built with its Build-Depends only, every test run, installed"
  echo "deb root: $(since "$t0")"
}

run_part >"$roots/run.log" 2>&1 &
parts+=($!)
deb_part >"$roots/deb.log" 2>&1 &
parts+=($!)
status=0
wait "${parts[0]}" || status=1
echo "=== fresh root: scripts/run.sh"; cat "$roots/run.log"
wait "${parts[1]}" || status=1
echo "=== fresh root: the Debian package"; cat "$roots/deb.log"
parts=()
echo "fresh roots: $(since "$start") in all"
[ "$status" -eq 0 ] || { echo "the roots are kept in $roots for a look"; exit 1; }
scripts/freshroot.sh remove "$roots/run"
scripts/freshroot.sh remove "$roots/deb"
