#!/usr/bin/env bash
# Runs services_bench inside network namespaces of its own (root): the
# router's, with br-lan and wan0, and a WAN host whose dnsmasq answers every
# name of the benchmark, so that the resolver's lookups come back at once.
# The goal rows (one rule added, in place beside the restart and rebuild
# path) go to $BENCH_GOALS when it is set; SERVICES_PAIRS pairs (default 7).
#   bench/services.sh <build dir> [benchmark flags]
set -uo pipefail
build=$(cd "${1:?usage: services.sh <build dir>}" && pwd); shift
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: the services benchmark needs root"; exit 0; fi
id=$$
RTR=rsvb-rtr-$id WAN=rsvb-wan-$id
work=$(mktemp -d "${WEBCFG_BENCH_DIR:-${TMPDIR:-/tmp}}/webcfg-services-XXXXXX")
chmod 755 "$work"
cleanup() {
  for file in "$work"/*/resolver-*.pid "$work"/auth.pid; do
    [ -f "$file" ] && kill "$(cat "$file")" 2>/dev/null
  done
  for ns in "$RTR" "$WAN"; do  # a namespace's processes outlive it
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$RTR" && ip netns add "$WAN" || exit 1
ip -n "$RTR" link set lo up; ip -n "$WAN" link set lo up
ip -n "$RTR" link add br-lan type bridge
ip -n "$RTR" addr add 192.168.79.254/24 dev br-lan
ip -n "$RTR" link set br-lan up
ip link add wan0 netns "$RTR" type veth peer name eth0 netns "$WAN"
ip -n "$RTR" addr add 203.0.115.1/24 dev wan0
ip -n "$WAN" addr add 203.0.115.2/24 dev eth0
ip -n "$RTR" link set wan0 up; ip -n "$WAN" link set eth0 up
cat > "$work/auth.conf" <<CONF
listen-address=203.0.115.2
bind-interfaces
no-resolv
no-hosts
user=nobody
pid-file=$work/auth.pid
address=/example/203.0.115.10
CONF
ip netns exec "$WAN" dnsmasq -C "$work/auth.conf" || exit 1
goals=()
[ -n "${BENCH_GOALS:-}" ] && goals=(--goals="$BENCH_GOALS")
ip netns exec "$RTR" env TZ=UTC "$build/bench/services_bench" "$work" "${goals[@]}" "$@"
status=$?
[ -n "${KEEP_SERVICES_LOGS:-}" ] && { tail -n 3 "$work"/*/sysconf.log; cat "$work"/*/services.state; }
exit $status
