#!/usr/bin/env bash
# Packet tests of the LAN resolver and the shaper: two LAN hosts, the router
# and a WAN host, each in a network namespace of this test. The WAN host runs
# a second dnsmasq as the authoritative server of the test's names; the
# router's resolver forwards to it. Rules are stored through the module's
# hooks (firewall_hook_driver); each reload runs sysconf in the router's
# namespace, which loads the ruleset and starts the resolver and the shaper.
#   tests/resolver/packets.sh <build dir>
set -uo pipefail

build=$(cd "${1:?usage: packets.sh <build dir>}" && pwd)
driver=$build/tests/firewall/firewall_hook_driver
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: packet tests need root"; exit 0; fi
for tool in nft ip tc dig iperf3 nc dnsmasq dnsdist timeout; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done
[ -x "$driver" ] || { echo "FAIL: $driver is not built"; exit 1; }
[ -x "$build/tests/resolver/incremental_check" ] || { echo "FAIL: incremental_check is not built"; exit 1; }

. "$(dirname "$0")/../router_lab.sh"
lab_begin rsv webcfg-resolver
chmod 755 "$work"
store=$work/config.db
# The daemons sysconf started, by the pid files it keeps beside the store.
lab_cleanup_extra() {
  for file in "$work"/resolver-*.pid "$work"/auth.pid; do
    [ -f "$file" ] && kill "$(cat "$file")" 2>/dev/null
  done
}

# ---- Topology ---------------------------------------------------------------
# LAN 192.168.78.0/24 and fd78::/64 on br-lan (router .1, hosts .10, .20);
# WAN 203.0.114.0/24 and 2001:db8:78::/64 on wan0 (router .1, WAN host .2 with
# the names' addresses .10 .. .15).
lab_build 192.168.78 fd78: 203.0.114 2001:db8:78:
for a in 10 11 12 13 14 15 16; do nsx "$WAN" ip addr add "203.0.114.$a/32" dev eth0; done
lan1_mac=$(nsx "$LAN1" cat /sys/class/net/eth0/address)

# The WAN's authoritative server of the test's names.
cat > "$work/auth.conf" <<CONF
listen-address=203.0.114.2
bind-interfaces
no-resolv
no-hosts
user=nobody
pid-file=$work/auth.pid
host-record=example.test,203.0.114.10
host-record=www.example.test,203.0.114.10
host-record=deep.sub.example.test,203.0.114.10
host-record=cdn.example.test,203.0.114.14
host-record=later.test,203.0.114.15
host-record=myfacebook.test,203.0.114.13
host-record=free.test,203.0.114.11
host-record=games.test,203.0.114.12
host-record=play.test,203.0.114.12
host-record=use-application-dns.net,203.0.114.16
CONF
nsx "$WAN" dnsmasq -C "$work/auth.conf" || { echo "FAIL: the WAN's dnsmasq did not start"; exit 1; }

cat > "$work/sysconf.conf" <<CONF
lan_if = br-lan
wan_if = wan0
apply = 1
dns_upstream = 203.0.114.2
resolver_user = nobody
resolver_dir = $work/dns
doh_list = $work/doh.txt
CONF
# 203.0.114.16 stands for a well-known DNS-over-HTTPS resolver.
printf '# the DoH resolver of the lab\n203.0.114.16\n' > "$work/doh.txt"
# What a resolver must never touch: the store's folder and what it holds.
echo secret > "$work/admin.pwhash"; chmod 600 "$work/admin.pwhash"

# Listeners on the WAN host: HTTPS (443) and DNS over TLS (853) stand-ins.
for port in 443 853; do nsx "$WAN" nc -lk -p "$port" >/dev/null 2>&1 & pids+=($!); done
sleep 0.3

# ---- Helpers ----------------------------------------------------------------
failures=0 passes=0
current=""
begin() { current=$1; echo "--- $current"; }
hook() {
  local out
  out=$(nsx "$RTR" env TZ=UTC APMIB_STORE="$store" "$driver" "$@" 2>&1) || {
    echo "FAIL: $current: hook $1: $out"; failures=$((failures + 1)); }
}
# Deferred reloads: wait (bounded) for the next "resolver and shaper applied".
applied() {
  local before=$1
  for _ in $(seq 100); do
    [ "$(grep -c 'resolver and shaper applied' "$work/sysconf.log" 2>/dev/null)" -gt "$before" ] && return 0
    sleep 0.1
  done
  echo "FAIL: $current: sysconf did not apply:"; tail -n 5 "$work/sysconf.log"; failures=$((failures + 1))
}
applies() { grep -c 'resolver and shaper applied' "$work/sysconf.log" 2>/dev/null || echo 0; }
check() {
  local what=$1; shift
  if "$@"; then passes=$((passes + 1)); else echo "FAIL: $current: $what"; failures=$((failures + 1)); fi
}
# The first address a LAN host is answered for a name ("" for none).
lookup() { nsx "$1" dig +short +time=2 +tries=1 @"${3:-192.168.78.1}" "$2" A 2>/dev/null | head -n 1; }
answered() { [ "$(lookup "$@")" != "" ]; }
refused() { [ "$(lookup "$@")" = "" ]; }
connects() { nsx "$1" timeout 4 nc -z -w 2 "$2" "$3" 2>/dev/null; }
cut_off() { ! connects "$@"; }
# Kbit/s over 5 s of TCP (the first second of slow start left out).
rate() {
  local ns=$1 target=$2 reverse=$3 port=${4:-5201}
  nsx "$WAN" timeout 20 iperf3 -s -1 -p "$port" >/dev/null 2>&1 & local server=$!
  sleep 0.5
  nsx "$ns" timeout 20 iperf3 -c "$target" -p "$port" -t 5 -O 1 $reverse -J 2>/dev/null |
    python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1000))' 2>/dev/null
  wait "$server" 2>/dev/null
}
within() {  # within 15 % of the expected kbit/s
  local got=${1:-0} want=$2
  echo "    measured $got kbit/s, expected $want kbit/s"
  [ "$got" -ge $((want * 85 / 100)) ] && [ "$got" -le $((want * 115 / 100)) ]
}

# The response code dig reports ("NXDOMAIN", "NOERROR", ...).
rcode() { nsx "$1" dig +time=2 +tries=1 @192.168.78.1 "$2" A 2>/dev/null | sed -n 's/.*status: \([A-Z]*\).*/\1/p'; }
# A resolver's credentials from /proc: "uid CapPrm CapEff CapBnd".
creds() {
  local pid; pid=$(cat "$work/resolver-$1.pid")
  awk '/^Uid:/{u=$2} /^CapPrm:/{p=$2} /^CapEff:/{e=$2} /^CapBnd:/{b=$2} END{print u, p, e, b}' "/proc/$pid/status"
}
# Writes with a resolver's uid, groups and capabilities, as it would try.
writes_as() {
  local pid status uid gid groups caps; pid=$(cat "$work/resolver-$1.pid"); status=/proc/$pid/status
  uid=$(awk '/^Uid:/{print $2}' "$status"); gid=$(awk '/^Gid:/{print $2}' "$status")
  groups=$(awk '/^Groups:/{$1=""; gsub(/^ | $/, ""); gsub(/ /, ","); print}' "$status")
  caps=$(capsh --decode="$(awk '/^CapEff:/{print $2}' "$status")" | sed 's/.*=//; s/cap_/+cap_/g; s/+cap_\([a-z_]*\)/+\1/g')
  setpriv --reuid="$uid" --regid="$gid" --groups="${groups:-$gid}" --inh-caps=-all${caps:+,$caps} \
    --ambient-caps=-all${caps:+,$caps} --bounding-set=-all${caps:+,$caps} sh -c "$2" 2>/dev/null
}
write_refused() { ! writes_as "$@"; }

# ---- Cases ------------------------------------------------------------------
begin "before any rule: the canary resolves and a DoH resolver is reached"
n=$(applies)
hook setUrlFilterRules addEffect=1 enable=1
applied "$n"; sleep 0.3
check "the canary is answered as its server says" [ "$(lookup "$LAN1" use-application-dns.net)" = 203.0.114.16 ]
check "a listed DoH resolver's port 443 is reached" connects "$LAN1" 203.0.114.16 443

begin "the router resolves for the LAN and blocks URL rules' names and keywords"
n=$(applies)
hook setUrlFilterRules addEffect=0 url="http://user@WWW.Example.TEST:8080/some/path?q=1"
hook setUrlFilterRules addEffect=0 url=facebook
applied "$n"; sleep 0.5
check "an unlisted name resolves" answered "$LAN1" free.test
check "the listed name is answered with nothing" refused "$LAN1" example.test
check "a name below it too" refused "$LAN1" deep.sub.example.test
check "and www. below it" refused "$LAN1" www.example.test
check "a name containing the keyword" refused "$LAN1" myfacebook.test

begin "each resolver runs as its user with only its capability, and cannot write the state"
nobody_uid=$(id -u nobody)
# CAP_NET_BIND_SERVICE is bit 10, CAP_NET_ADMIN bit 12.
for row in "lan 0000000000000400" "upstream 0000000000001000" "filter 0000000000000000"; do
  set -- $row
  got=$(creds "$1")
  echo "    $1: uid CapPrm CapEff CapBnd = $got"
  check "$1 runs as the resolvers' user" [ "${got%% *}" = "$nobody_uid" ]
  check "$1 holds only its capability" [ "${got#* }" = "$2 $2 $2" ]
  check "$1 cannot write the state folder" write_refused "$1" "echo x > $work/planted"
  check "$1 cannot change the password's hash" write_refused "$1" "echo x >> $work/admin.pwhash"
  check "$1 cannot change its own files" write_refused "$1" "echo x >> $work/dns/resolver-lan.conf"
done
check "nothing was planted" [ ! -e "$work/planted" ] && [ "$(cat "$work/admin.pwhash")" = secret ]
check "and it reads them" writes_as lan "cat $work/dns/resolver-lan.conf >/dev/null"

begin "DNS over HTTPS is closed while names are blocked"
check "the canary is answered NXDOMAIN" [ "$(rcode "$LAN1" use-application-dns.net)" = NXDOMAIN ]
check "a listed DoH resolver's port 443 is cut off" cut_off "$LAN1" 203.0.114.16 443
# doh_block = 0 turns the drop off: the same names blocked, the resolver reached.
doh_apply() { nsx "$RTR" env TZ=UTC APMIB_STORE="$store" "$@" "$build/sysconf/sysconf" firewall >/dev/null 2>&1; }
doh_apply WEBCFG_DOH_BLOCK=0
check "with doh_block = 0 the listed DoH resolver's port 443 is reached" connects "$LAN1" 203.0.114.16 443
check "while the listed name is still answered with nothing" refused "$LAN1" example.test
doh_apply WEBCFG_DOH_BLOCK=1
check "with doh_block = 1 again it is cut off" cut_off "$LAN1" 203.0.114.16 443

begin "the addresses of a listed name are cut off for LAN hosts"
check "HTTPS to the listed name's address is cut off" cut_off "$LAN1" 203.0.114.10 443
check "HTTPS to an unlisted name's address passes" connects "$LAN1" 203.0.114.11 443
check "DNS over TLS to the WAN is dropped while names are blocked" cut_off "$LAN1" 203.0.114.11 853
check "a name below the listed one has an address of its own" connects "$LAN1" 203.0.114.14 443
refused "$LAN1" cdn.example.test   # asked, answered with nothing, resolved upstream all the same
sleep 0.3
check "once asked for, its address is cut off too" cut_off "$LAN1" 203.0.114.14 443

begin "a name listed after a LAN host resolved it"
check "it resolves before" answered "$LAN1" later.test
n=$(applies)
hook setUrlFilterRules addEffect=0 url=later.test
applied "$n"; sleep 0.3
check "and gets nothing once listed (the LAN cache was cleared)" refused "$LAN1" later.test

begin "an outside resolver is redirected to the router's"
check "a listed name asked of the WAN's server gets nothing" refused "$LAN1" example.test 203.0.114.2
check "an unlisted one is answered" answered "$LAN1" free.test 203.0.114.2
check "over TCP too" [ "$(nsx "$LAN1" dig +tcp +short +time=2 +tries=1 @203.0.114.2 example.test A 2>/dev/null)" = "" ]
check "and over IPv6" [ "$(nsx "$LAN1" dig +short +time=2 +tries=1 @2001:db8:78::2 example.test A 2>/dev/null)" = "" ]
check "where an unlisted name is answered" [ -n "$(nsx "$LAN1" dig +short +time=2 +tries=1 @2001:db8:78::2 free.test A 2>/dev/null)" ]

begin "a parental rule holds for its device inside its window only"
today=$(date -u +%u)   # 1 Monday .. 7 Sunday; the windows are in UTC here
others=$(( 127 & ~(1 << (today - 1)) ))
n=$(applies)
hook setParentalRules addEffect=0 urlKeyword="games.test$lan1_mac" week="$(printf %03d $others)" startTime=0000 endTime=2359
hook setParentalRules addEffect=0 urlKeyword="play.test$lan1_mac" week=127 startTime=0000 endTime=2359
applied "$n"; applied $((n + 1)) 2>/dev/null; sleep 0.5
check "inside the window its device gets nothing" refused "$LAN1" play.test
check "even from an outside resolver" refused "$LAN1" play.test 203.0.114.2
check "another device is answered" answered "$LAN2" play.test
check "the name's address is cut off for its device" cut_off "$LAN1" 203.0.114.12 443
check "and not for another device" connects "$LAN2" 203.0.114.12 443
check "outside its window the device is answered" answered "$LAN1" games.test

begin "a shaped link holds its rate over 5 s of TCP"
n=$(applies)
hook setIpQos enable=1 manualUplinkSpeed=0 manualDownlinkSpeed=8000
applied "$n"
check "the downlink gets 8000 kbit/s" within "$(rate "$LAN1" 203.0.114.11 -R)" 8000
check "the state says which leaves" grep -q 'shaper downlink br-lan: htb, link 8000 kbit/s, 3 classes, leaves ' "$work/services.state"
check "and so does the apply status" grep -q '"services":.*shaper downlink br-lan: htb, link 8000 kbit/s' "$work/apply-status.json"
grep 'shaper' "$work/services.state" | sed 's/^/    /'

begin "a MAC QoS ultra device takes the shaped link's room first"
n=$(applies)
hook setMacQos addEffect=1 enable=1
hook setMacQos addEffect=0 macAddress="$lan1_mac" priority=2
applied "$n"
nsx "$LAN1" ping -c 1 -W 1 203.0.114.11 >/dev/null  # its address is learned from what it sends
rate "$LAN1" 203.0.114.11 -R 5201 > "$work/ultra.rate" & ultra=$!
rate "$LAN2" 203.0.114.11 -R 5202 > "$work/other.rate" & other=$!
wait "$ultra" "$other"
u=$(cat "$work/ultra.rate"); o=$(cat "$work/other.rate")
echo "    ultra device ${u:-0} kbit/s, other device ${o:-0} kbit/s at once"
check "the ultra device gets more than twice the other's share" [ "${u:-0}" -gt $(( ${o:-0} * 2 )) ]
check "together they fill the link" within $(( ${u:-0} + ${o:-0} )) 8000

begin "a per-host limit holds over IPv4 and IPv6"
n=$(applies)
hook setIpQosRules upBandwidth=3000 dwBandwidth=2000 ipStart=192.168.78.20 ipEnd=192.168.78.20 comment=tv
applied "$n"
nsx "$LAN2" ping -c 1 -W 1 203.0.114.11 >/dev/null  # the host's MAC is known by what it sends
check "IPv4 downlink 2000 kbit/s" within "$(rate "$LAN2" 203.0.114.11 -R)" 2000
check "IPv6 uplink 3000 kbit/s" within "$(rate "$LAN2" 2001:db8:78::2 "")" 3000
check "IPv6 downlink 2000 kbit/s" within "$(rate "$LAN2" 2001:db8:78::2 -R)" 2000

begin "a change applied in place leaves what a full apply leaves"
nsx "$RTR" env TZ=UTC "$build/tests/resolver/incremental_check" "$store" > "$work/incremental.out" 2>&1
check "every in-place change (see below)" [ $? -eq 0 ]
sed 's/^/    /' "$work/incremental.out"

echo "resolver packet tests: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
