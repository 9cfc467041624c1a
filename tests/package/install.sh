#!/usr/bin/env bash
# Installs the package built by scripts/package.sh on this machine (as root),
# checks where its files went and how its unit is sandboxed, runs the
# installed daemon as its own user against a fresh state directory (login,
# a rule, SIGTERM), and removes the package again, which must leave the
# state directory.
#
#   tests/package/install.sh build-deb/webcfg_<version>_<arch>.deb
set -euo pipefail
deb="$(realpath "${1:?usage: install.sh PACKAGE.deb}")"
here="$(cd "$(dirname "$0")" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "install.sh: installing a package needs root" >&2; exit 1; }

state=/var/lib/webcfgd
units=(/lib/systemd/system/webcfgd.service /lib/systemd/system/webcfg-firewall.service)
triplet="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
failures=0
check() {  # description command...
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}

# The state directory is this test's own only when it did not exist before;
# a machine's real one is never touched, and a scratch one is used instead.
own_state=0
[ -e "$state" ] || own_state=1

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
cleanup() {
  dpkg -s webcfg >/dev/null 2>&1 && apt-get remove -y -qq webcfg >/dev/null || true
  if [ "$own_state" -eq 1 ]; then rm -rf "$state"; fi
}
trap cleanup EXIT

echo "--- installed files"
for file in /usr/sbin/webcfgd /usr/sbin/sysconf /usr/bin/webcfg /usr/share/bash-completion/completions/webcfg /usr/lib/"$triplet"/webcfg/firewall.so \
            /usr/lib/"$triplet"/webcfg/libruvolib.so /usr/lib/"$triplet"/webcfg/libapmib.so \
            /usr/share/webcfg/web/index.html /etc/webcfgd/webcfgd.conf "${units[@]}"; do
  check "$file" test -f "$file"
done
for page in webcfgd sysconf; do
  check "manual page $page(8)" test -f /usr/share/man/man8/"$page".8.gz
done
check "manual page webcfg(1)" test -f /usr/share/man/man1/webcfg.1.gz
check "webcfg runs" sh -c 'webcfg --help | grep -q "^usage: webcfg"'
check "user webcfgd" id -u webcfgd
check "$state belongs to webcfgd, mode 0700" \
  test "$(stat -c '%U %a' "$state")" = "webcfgd 700"
check "user webcfg-dns, in no group of webcfgd's" sh -c '[ "$(id -Gn webcfg-dns)" = webcfg-dns ]'
check "/run/webcfgd-dns is webcfgd's, the resolvers' group reads it" \
  test "$(stat -c '%U %G %a' /run/webcfgd-dns)" = "webcfgd webcfg-dns 2750"
check "the shipped DoH resolvers' list" test -s /usr/share/webcfg/doh-resolvers.txt
check "nothing installed below /usr/local" test -z "$(dpkg -L webcfg | grep '^/usr/local')"

echo "--- the units"
check "systemd reads both units without a complaint" \
  sh -c '[ -z "$(systemd-analyze verify "$@" 2>&1)" ]' verify "${units[@]}"
for unit in "${units[@]}"; do
  name="${unit##*/}"
  exposure="$(systemd-analyze security --offline=true "$unit" 2>&1 |
    sed -n "s/.*Overall exposure level for $name: \([0-9.]*\).*/\1/p")"
  echo "$name: exposure level ${exposure:-unknown} (at most 2.5)"
  check "$name sandbox rated at most 2.5" awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.5) }'
  check "$name enabled at boot" test -L /etc/systemd/system/multi-user.target.wants/"$name"
done

# The factory settings the service starts a new store from.
factory="$(sed -n 's/^Environment=WEBCFG_FACTORY=//p' /lib/systemd/system/webcfgd.service)"
check "webcfgd.service names installed factory settings ($factory)" test -n "$factory" -a -f "$factory"

echo "--- the installed daemon, as its own user, with its built-in paths"
if [ "$own_state" -eq 1 ]; then run_state="$state"; else run_state="$(mktemp -d /var/tmp/webcfgd-state.XXXXXX)"; fi
chown webcfgd:webcfgd "$run_state"
check "factory settings once, login, a rule, SIGTERM, store closed" \
  env WEBCFGD=/usr/sbin/webcfgd WEBCFGD_USER=webcfgd STATE_DIR="$run_state" FACTORY="$factory" \
  python3 "$here/service_check.py"

# Under a running systemd the service itself is started and stopped too (the
# password it waits for is in the package's own state directory only then).
if [ -d /run/systemd/system ] && [ "$own_state" -eq 1 ]; then
  echo "--- the service under systemd"
  # This machine has no router address: the test's drop-in serves loopback.
  mkdir -p /run/systemd/system/webcfgd.service.d
  printf '[Service]\nExecStart=\nExecStart=/usr/sbin/webcfgd --listen 127.0.0.1:18080 --listen-tls 127.0.0.1:18443\n' \
    > /run/systemd/system/webcfgd.service.d/test-loopback.conf
  systemctl daemon-reload
  check "webcfg-firewall.service applies" systemctl start webcfg-firewall
  check "webcfgd.service starts" systemctl start webcfgd
  check "webcfgd.service is active" systemctl is-active --quiet webcfgd
  check "a login to the service" sh -c "curl -s -X POST -H 'Content-Type: application/json' \
    -d '{\"password\":\"service-check-password\"}' http://127.0.0.1:18080/api/login | grep -q token"
  check "webcfgd.service stops" systemctl stop webcfgd webcfg-firewall
  check "it stopped cleanly" test "$(systemctl show -p ExecMainStatus --value webcfgd)" = 0
  check "its journal says the store was closed" sh -c "journalctl -u webcfgd -n 20 | grep -q 'store closed'"
  rm -rf /run/systemd/system/webcfgd.service.d
  systemctl daemon-reload
else
  echo "(no systemd running here: the unit itself is not started)"
fi

echo "--- removing the package"
apt-get remove -y -qq webcfg >/dev/null
check "webcfgd is gone" test ! -e /usr/sbin/webcfgd
check "the state directory is left" test -d "$state"
if [ "$own_state" -eq 1 ]; then
  check "the store and the password's hash are left" test -f "$state/config.db" -a -f "$state/admin.pwhash"
else
  rm -rf "$run_state"
fi

if [ "$failures" -gt 0 ]; then
  echo "install test: $failures checks failed"
  exit 1
fi
echo "install test passed"
