#!/usr/bin/env bash
# Packet tests of the firewall: a LAN with two hosts, the router and a WAN
# host, each in a network namespace of this test, joined by veth pairs. Rules
# are stored through the module's hooks: over HTTP through webcfgd running in
# the router's namespace when it is built, else (or with
# WEBCFG_PACKETS_VIA=driver) through firewall_hook_driver, which calls them
# the same way. Each hook's reload runs sysconf in the router's namespace,
# which loads the ruleset there. A case whose hook is not registered is
# skipped with a message.
#   tests/firewall/packets.sh <build dir>
set -uo pipefail

build=$(cd "${1:?usage: packets.sh <build dir>}" && pwd)
driver=$build/tests/firewall/firewall_hook_driver
daemon=$build/daemon/webcfgd
via=${WEBCFG_PACKETS_VIA:-daemon}
[ -x "$daemon" ] || via=driver
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: packet tests need root"; exit 0; fi
for tool in nft ip nc ping curl python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done
[ -x "$driver" ] || { echo "FAIL: $driver is not built"; exit 1; }

. "$(dirname "$0")/../router_lab.sh"
lab_begin fwt webcfg-packets
store=$work/config.db
# A switch behind one port of the router's bridge, with LAN host 3 on it.
SW=${RTR/-rtr-/-sw-} LAN3=${RTR/-rtr-/-lan3-}
lab_cleanup_extra() {
  exec 3>&- 2>/dev/null
  for ns in "$SW" "$LAN3"; do ip netns del "$ns" 2>/dev/null; done
}

# ---- Topology ---------------------------------------------------------------
# LAN 192.168.77.0/24 and fd00:77::/64 on bridge br-lan (router .1, hosts .10
# and .20); WAN 203.0.113.0/24 and 2001:db8:113::/64 on wan0 (router .1, WAN
# host .2 and .3, with no IPv4 route to the LAN).
lab_build 192.168.77 fd00:77: 203.0.113 2001:db8:113:
for ns in "$SW" "$LAN3"; do ip netns add "$ns" && nsx "$ns" ip link set lo up; done
nsx "$SW" ip link add sw0 type bridge
nsx "$SW" ip link set sw0 up
ip link add up0 netns "$SW" type veth peer name p30 netns "$RTR"
nsx "$RTR" ip link set p30 master br-lan up
nsx "$SW" ip link set up0 master sw0 up
ip link add eth0 netns "$LAN3" type veth peer name s3 netns "$SW"
nsx "$SW" ip link set s3 master sw0 up
nsx "$LAN3" ip addr add 192.168.77.30/24 dev eth0
nsx "$LAN3" ip link set eth0 up
nsx "$LAN3" ip route add default via 192.168.77.1
nsx "$WAN" ip addr add 203.0.113.3/24 dev eth0
lan2_mac=$(nsx "$LAN2" cat /sys/class/net/eth0/address)
# Fixed link-local addresses on the WAN link, as a DHCPv6 server answers from.
nsx "$RTR" ip -6 addr add fe80::1/64 dev wan0 nodad
nsx "$WAN" ip -6 addr add fe80::2/64 dev eth0 nodad
# Whether the kernel can pass bridged frames to the firewall here.
bridge_nf=0
nsx "$RTR" sysctl -qw net.bridge.bridge-nf-call-iptables=0 2>/dev/null && bridge_nf=1

cat > "$work/sysconf.conf" <<CONF
lan_if = br-lan
wan_if = wan0
mgmt_port = 8080
apply = 1
# the resolver and the shaper have packet tests of their own
services = 0
CONF

# Listeners: WAN services 5001..5009, the router's management server on
# 8080, LAN host 1 on 9082 (a forward's mapped port) and 7000 (as the DMZ
# host; LAN host 2 is cut off by its MAC rule by then).
listen() { local ns=$1 port=$2; nsx "$ns" nc -lk -p "$port" >/dev/null 2>&1 & pids+=($!); }
for port in 5001 5002 5003 5004 5005 5007; do listen "$WAN" $port; done
# With webcfgd, it is the management server itself (HTTPS on 8080).
[ "$via" = daemon ] || listen "$RTR" 8080
listen "$LAN1" 9082
listen "$LAN3" 9083
listen "$LAN3" 6003
listen "$LAN1" 7000
listen "$LAN1" 1723
listen "$LAN2" 6000
listen "$RTR" 22
listen6() { local ns=$1 port=$2; nsx "$ns" nc -6 -lk -p "$port" >/dev/null 2>&1 & pids+=($!); }
for port in 5001 5002 5003 5007; do listen6 "$WAN" $port; done
listen "$WAN" 1723
listen6 "$LAN2" 6000
listen6 "$LAN1" 7000
nsx "$WAN" nc -lk -p 5006 > "$work/flow.out" 2>/dev/null & pids+=($!)
sleep 0.5

# The daemon serves the hooks on the router's loopback; its hooks' sysconf
# runs in the router's namespace.
api=http://127.0.0.1:18080/api
if [ "$via" = daemon ]; then
  echo "hooks through webcfgd over HTTP"
  echo packet-test-password | "$daemon" --set-password --store "$store" >/dev/null ||
    { echo "FAIL: webcfgd --set-password"; exit 1; }
  nsx "$RTR" "$daemon" --listen 127.0.0.1:18080 --listen-tls 0.0.0.0:8080 --store "$store" --module "$build/firewall.so" \
    --sysconf-dir "$build/sysconf" > "$work/webcfgd.out" 2>&1 & pids+=($!)
  token=""
  for _ in $(seq 50); do
    token=$(nsx "$RTR" curl -s -X POST -H 'Content-Type: application/json' \
      -d '{"password":"packet-test-password"}' "$api/login" 2>/dev/null | sed -n 's/.*"token": *"\([0-9a-f]*\)".*/\1/p')
    [ -n "$token" ] && break
    sleep 0.1
  done
  [ -n "$token" ] || { echo "FAIL: no session from webcfgd:"; cat "$work/webcfgd.out"; exit 1; }
else
  echo "hooks through firewall_hook_driver"
fi

# Runs one hook with name=value fields; 0 answered, 3 not registered.
call_hook() {
  local name=$1; shift
  if [ "$via" = driver ]; then
    nsx "$RTR" env APMIB_STORE="$store" "$driver" "$name" "$@" 2>&1
    return
  fi
  local fields=() field code
  for field in "$@"; do fields+=(--data-urlencode "$field"); done
  code=$(nsx "$RTR" curl -s -o "$work/reply" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    "${fields[@]}" "$api/$name")
  cat "$work/reply"
  case $code in 200) return 0 ;; 404) return 3 ;; *) echo " (HTTP $code)"; return 1 ;; esac
}

# ---- Helpers ----------------------------------------------------------------
failures=0 skips=0 passes=0
current=""
skipping=0

begin() { current=$1; skipping=0; echo "--- $current"; }

# Stores through a hook; a hook that is not registered skips the case.
hook() {
  [ "$skipping" -eq 1 ] && return 0
  local out status
  out=$(call_hook "$@"); status=$?
  if [ $status -eq 3 ]; then
    echo "SKIP: $current: hook $1 is not registered yet"
    skips=$((skips + 1)); skipping=1; return 0
  fi
  if [ $status -ne 0 ]; then
    echo "FAIL: $current: hook $1 returned $status: $out"; failures=$((failures + 1)); skipping=1; return 0
  fi
  if ! grep -q 'firewall: ruleset loaded' <(tail -n 1 "$work/sysconf.log" 2>/dev/null); then
    if [ "$1" != setScheduleRules ]; then
      echo "FAIL: $current: the ruleset did not load after $1:"; tail -n 20 "$work/sysconf.log"
      failures=$((failures + 1)); skipping=1
    fi
  fi
}

check() {  # check <intent> <command...>: the command must succeed
  [ "$skipping" -eq 1 ] && return 0
  local intent=$1; shift
  if "$@"; then passes=$((passes + 1)); echo "ok: $intent"
  else failures=$((failures + 1)); echo "FAIL: $current: $intent"; fi
}

connects() { nsx "$1" nc -z -w 2 "$2" "$3" 2>/dev/null; }
blocked() { ! connects "$@"; }
v6connects() { nsx "$1" nc -6 -z -w 2 "$2" "$3" 2>/dev/null; }
v6blocked() { ! v6connects "$@"; }
pings() { nsx "$1" ping -c 1 -W 1 "$2" >/dev/null 2>&1; }
no_ping() { ! pings "$@"; }

# udp_arrives <from> <to> <address> <port> [source port [source address]]:
# one datagram sent from namespace <from> reaches a listener in <to>. An
# address with a colon is IPv6 (fe80::1%eth0: link-local through eth0).
udp_seq=0
udp_arrives() {
  local from=$1 to=$2 address=$3 port=$4 sport=${5:-} saddr=${6:-} family=-4 pid
  [[ $address == *:* ]] && family=-6
  udp_seq=$((udp_seq + 1))
  local out=$work/udp.$udp_seq
  # Not through nsx: $! must be the listener itself (ip execs timeout, which
  # passes the kill on to nc), so the port is free again for the next case.
  ip netns exec "$to" timeout 5 nc "$family" -u -l -p "$port" > "$out" 2>/dev/null & pid=$!
  sleep 0.3
  echo probe | nsx "$from" nc "$family" -u -w 1 ${sport:+-p "$sport"} ${saddr:+-s "$saddr"} "$address" "$port" \
    >/dev/null 2>&1
  for _ in $(seq 10); do [ -s "$out" ] && break; sleep 0.1; done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  [ -s "$out" ]
}
udp_refused() { ! udp_arrives "$@"; }

# What GET /api/counters says of the IP/port filter rule whose first port is
# <port>: "<in_force>|<reason>|<whether it counted packets>".
counters_say() {
  sleep 1.1  # the daemon answers from a cache at most a second old
  nsx "$RTR" curl -s -H "Authorization: Bearer $token" "$api/counters" | python3 -c '
import json, sys
port = int(sys.argv[1])
for rule in json.load(sys.stdin)["rules"]:
    if rule["table"] == "ip_port_filter" and rule["rule"]["portFrom"] == port:
        print("%s|%s|%s" % (str(rule["in_force"]).lower(), rule.get("reason", ""), (rule["packets"] or 0) > 0))
        break' "$1"
}
judged() { [ "$(counters_say "$1")" = "$2" ]; }
# The counters are the daemon's: with the driver there is none to ask.
daemon_check() {
  if [ "$via" != daemon ]; then echo "note: $current: \"$1\" needs webcfgd, not checked with the driver"; return 0; fi
  check "$@"
}

# ---- Cases ------------------------------------------------------------------
begin "a first reload gives a working router"
hook setFirewallType firewallType=1
check "LAN host reaches a WAN service" connects "$LAN1" 203.0.113.2 5001
check "the WAN host pings the router" pings "$WAN" 203.0.113.1
check "the management port is closed to the WAN side" blocked "$WAN" 203.0.113.1 8080

begin "an IP/port rule blocks its host's port only"
hook setIpPortFilterRules addEffect=1 enable=1
hook setIpPortFilterRules addEffect=0 ipAddress=192.168.77.10 protocol=TCP dFromPort=5001 dToPort=5001 comment=block
check "the blocked port is blocked" blocked "$LAN1" 203.0.113.2 5001
check "another port stays open" connects "$LAN1" 203.0.113.2 5002
check "another host keeps the blocked port" connects "$LAN2" 203.0.113.2 5001
check "a rule for one host leaves the host's IPv6 alone (it matches the stored IPv4 address only)" \
  v6connects "$LAN1" 2001:db8:113::2 5001

begin "a MAC rule blocks only its MAC"
hook setMacFilterRules addEffect=1 enable=1
hook setMacFilterRules addEffect=0 macAddress="$lan2_mac" comment=tablet
check "the MAC's host is blocked" blocked "$LAN2" 203.0.113.2 5003
check "the other host is not" connects "$LAN1" 203.0.113.2 5003

begin "a forward reaches the LAN host on the mapped port"
hook setPortForwardRules addEffect=1 enable=1
hook setPortForwardRules addEffect=0 ipAddress=192.168.77.10 wanPortFrom=8081 wanPortTo=8082 \
  lanPortFrom=9081 lanPortTo=9082 protocol=TCP comment=web
check "WAN port 8082 reaches LAN host 1 on 9082" connects "$WAN" 203.0.113.1 8082
check "WAN port 8081 goes to 9081, where nothing listens" blocked "$WAN" 203.0.113.1 8081

begin "the management port follows remote management"
hook setRemoteCfg remoteEnabled=1 port=8443
check "remote port 8443 reaches the management server" connects "$WAN" 203.0.113.1 8443
check "the server's own port stays closed to the WAN side" blocked "$WAN" 203.0.113.1 8080
hook setRemoteCfg remoteEnabled=0
check "with remote management off 8443 is closed" blocked "$WAN" 203.0.113.1 8443

begin "the DMZ host gets the rest"
hook setDMZCfg dmzEnabled=1 dmzAddress=192.168.77.10
check "an unforwarded port reaches the DMZ host" connects "$WAN" 203.0.113.1 7000
check "NAT loopback: LAN host 2 reaches the DMZ host at the router's WAN address on a port no forward takes" \
  connects "$LAN2" 203.0.113.1 7000
check "the DHCP client's replies stay the router's (UDP 67 -> 68 is not sent to the DMZ host)" \
  udp_arrives "$WAN" "$RTR" 203.0.113.1 68 67 203.0.113.3
check "the DMZ host over IPv6 stays closed to the WAN side (the DMZ is IPv4 NAT)" v6blocked "$WAN" fd00:77::10 7000
check "the forward still wins over the DMZ (8082 goes to 9082)" connects "$WAN" 203.0.113.1 8082
hook setRemoteCfg remoteEnabled=1 port=8443
check "remote management wins over the DMZ" connects "$WAN" 203.0.113.1 8443
check "NAT loopback: LAN host 2 reaches remote management at the WAN address, as a WAN host does, not the DMZ host" \
  connects "$LAN2" 203.0.113.1 8443
# The server's Host check sees its LAN address and the Host names the WAN
# address: 421 Misdirected unless it knows where the connection was aimed.
management_page_at() { [ "$(nsx "$1" curl -sk -o /dev/null -w '%{http_code}' "https://$2/")" = 200 ]; }
daemon_check "NAT loopback: https://203.0.113.1:8443/ from LAN host 2 answers the page, not 421" \
  management_page_at "$LAN2" 203.0.113.1:8443
daemon_check "and from the WAN host" management_page_at "$WAN" 203.0.113.1:8443
hook setDMZCfg dmzEnabled=0
check "with the DMZ off the port is closed" blocked "$WAN" 203.0.113.1 7000
check "and LAN host 2 no longer reaches it at the WAN address" blocked "$LAN2" 203.0.113.1 7000

begin "ping from the WAN side follows its filter"
hook setVpnPassCfg wanPingFilter=1 l2tpPassThru=1 pptpPassThru=1 ipsecPassThru=1
check "with the filter on the router does not answer" no_ping "$WAN" 203.0.113.1
check "LAN hosts still ping the router" pings "$LAN1" 192.168.77.1
hook setVpnPassCfg wanPingFilter=0 l2tpPassThru=1 pptpPassThru=1 ipsecPassThru=1
check "with the filter off it answers" pings "$WAN" 203.0.113.1

begin "a schedule whose window holds this minute blocks; one that does not lets through"
now=$(nsx "$RTR" date +%s)
window() { date -d "@$(( now + $1 * 60 ))" +%H:%M; }
# Day mask 254: every day, so a window across midnight needs no day arithmetic.
hook setScheduleRules actionType=add \
  scheduleRulesList="1,0,254,$(window -3)-$(window 3),x,192.168.77.10,TCP,5004-5004;1,0,254,$(window 60)-$(window 120),x,192.168.77.10,TCP,5005-5005"
hook setIpPortFilterRules addEffect=0 ipAddress=192.168.77.10 protocol=TCP dFromPort=5004 dToPort=5004 comment=now
hook setIpPortFilterRules addEffect=0 ipAddress=192.168.77.10 protocol=TCP dFromPort=5005 dToPort=5005 comment=later
check "the rule in its window blocks" blocked "$LAN1" 203.0.113.2 5004
check "the rule outside its window lets through" connects "$LAN1" 203.0.113.2 5005
daemon_check "GET /api/counters: the rule in its window is in force and counted the dropped packets" judged 5004 'true||True'
daemon_check "GET /api/counters: the rule outside its window is out of force, outside its schedule" \
  judged 5005 'false|outside its schedule|False'

begin "a rule coming into force cuts an open flow"
mkfifo "$work/flow.in"
nsx "$LAN1" nc 203.0.113.2 5006 < "$work/flow.in" >/dev/null 2>&1 & pids+=($!)
exec 3> "$work/flow.in"
echo before >&3
sleep 1
check "the flow is open" grep -q before "$work/flow.out"
hook setIpPortFilterRules addEffect=0 ipAddress=192.168.77.10 protocol=TCP dFromPort=5006 dToPort=5006 comment=cut
echo after >&3
sleep 2
check "data sent after the rule came into force does not arrive" bash -c "! grep -q after '$work/flow.out'"
exec 3>&-

# ---- Rows of the page promises added with the ruleset's sets and maps ------

begin "LAN hosts reach each other, also where the kernel passes bridged frames to the firewall"
check "LAN host 1 reaches LAN host 2 (whose MAC is filtered)" connects "$LAN1" 192.168.77.20 6000
check "LAN host 1 reaches LAN host 2 over IPv6" v6connects "$LAN1" fd00:77::20 6000
if [ "$bridge_nf" -eq 1 ]; then
  nsx "$RTR" sysctl -qw net.bridge.bridge-nf-call-iptables=1 net.bridge.bridge-nf-call-ip6tables=1
  check "with br_netfilter: LAN host 1 reaches LAN host 2" connects "$LAN1" 192.168.77.20 6000
  check "with br_netfilter: and over IPv6" v6connects "$LAN1" fd00:77::20 6000
  check "with br_netfilter: the filtered MAC still cannot reach the WAN" blocked "$LAN2" 203.0.113.2 5003
  check "with br_netfilter: LAN host 1 still reaches the WAN" connects "$LAN1" 203.0.113.2 5002
  nsx "$RTR" sysctl -qw net.bridge.bridge-nf-call-iptables=0 net.bridge.bridge-nf-call-ip6tables=0
else
  echo "note: this kernel has no bridge netfilter sysctls; the LAN-to-LAN accept is checked in the golden rulesets"
fi

begin "IPv6: rules for every host and MAC rules cover it, the ping filter too"
check "LAN host 1 reaches a WAN service over IPv6" v6connects "$LAN1" 2001:db8:113::2 5002
check "the filtered MAC is blocked over IPv6 too" v6blocked "$LAN2" 2001:db8:113::2 5003
hook setIpPortFilterRules addEffect=0 ipAddress=0.0.0.0 protocol=TCP dFromPort=5007 dToPort=5007 comment=all
check "a rule for every host blocks IPv4" blocked "$LAN1" 203.0.113.2 5007
check "a rule for every host blocks IPv6" v6blocked "$LAN1" 2001:db8:113::2 5007
check "the WAN side cannot open a connection to a LAN host over IPv6" v6blocked "$WAN" fd00:77::10 7000
hook setVpnPassCfg wanPingFilter=1 l2tpPassThru=1 pptpPassThru=1 ipsecPassThru=1
check "the ping filter drops ICMPv6 echo from the WAN side" bash -c "! ip netns exec '$WAN' ping -6 -c 1 -W 1 2001:db8:113::1 >/dev/null 2>&1"
hook setVpnPassCfg wanPingFilter=0 l2tpPassThru=1 pptpPassThru=1 ipsecPassThru=1

begin "VPN pass-through drops what it says, and a forward wins over the drops"
check "with PPTP pass-through on, LAN host 1 opens PPTP (TCP 1723) to the WAN" connects "$LAN1" 203.0.113.2 1723
hook setVpnPassCfg wanPingFilter=0 l2tpPassThru=0 pptpPassThru=0 ipsecPassThru=0
check "with PPTP pass-through off it cannot" blocked "$LAN1" 203.0.113.2 1723
hook setPortForwardRules addEffect=0 ipAddress=192.168.77.10 wanPortFrom=1723 wanPortTo=1723 \
  lanPortFrom=1723 lanPortTo=1723 protocol=TCP comment=pptp
check "a forward of TCP 1723 reaches LAN host 1 although PPTP pass-through is off" connects "$WAN" 203.0.113.1 1723
hook setPortForwardRules addEffect=0 ipAddress=192.168.77.10 wanPortFrom=500 wanPortTo=500 \
  lanPortFrom=500 lanPortTo=500 protocol=UDP comment=ike
check "a forward of UDP 500 reaches LAN host 1 although IPsec pass-through is off" \
  udp_arrives "$WAN" "$LAN1" 203.0.113.1 500
check "IPsec pass-through off still drops UDP 500 the forward does not take (LAN host 1 to the WAN)" \
  udp_refused "$LAN1" "$WAN" 203.0.113.2 500
check "and over IPv6" udp_refused "$LAN1" "$WAN" 2001:db8:113::2 500
hook setVpnPassCfg wanPingFilter=0 l2tpPassThru=1 pptpPassThru=1 ipsecPassThru=1
check "with IPsec pass-through on, UDP 500 from LAN host 1 reaches the WAN" udp_arrives "$LAN1" "$WAN" 203.0.113.2 500
check "and over IPv6" udp_arrives "$LAN1" "$WAN" 2001:db8:113::2 500

begin "NAT loopback: LAN hosts reach forwards at the router's WAN address, also their own"
# A frame sent to the bridge on the port it came in on: back to its sender?
cat > "$work/flood_back.py" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x88b5))
s.bind(("eth0", 0))
me = bytes.fromhex(open("/sys/class/net/eth0/address").read().strip().replace(":", ""))
s.send(b"\xff" * 6 + me + b"\x88\xb5" + b"probe".ljust(46, b"\0"))
s.settimeout(0.2)
end = time.time() + 1
while time.time() < end:
    try:
        data, peer = s.recvfrom(2048)
    except socket.timeout:
        continue
    if peer[2] != socket.PACKET_OUTGOING and data[6:12] == me:
        sys.exit(0)
sys.exit(1)
PY
broadcast_returns() { nsx "$1" python3 "$work/flood_back.py"; }
broadcast_stays_away() { ! broadcast_returns "$@"; }
# Without the nonce of enhanced DAD (which not every host sends) a host that
# hears its own probe gives the address up.
dad_succeeds() {
  local ns=$1 address=$2 flags
  nsx "$ns" sysctl -qw net.ipv6.conf.all.enhanced_dad=0 net.ipv6.conf.eth0.enhanced_dad=0
  nsx "$ns" ip -6 addr add "$address/64" dev eth0
  for _ in $(seq 40); do
    flags=$(nsx "$ns" ip -6 addr show dev eth0 to "$address/128")
    [[ $flags == *tentative* ]] || break
    sleep 0.1
  done
  nsx "$ns" ip -6 addr del "$address/64" dev eth0
  [[ $flags == *"$address"* && $flags != *dadfailed* && $flags != *tentative* ]]
}
hairpin_is() { [ "$(nsx "$RTR" cat /sys/class/net/p{10,20,30}/brport/hairpin_mode | tr -d '\n')" = "$1$1$1" ]; }
hook setPortForwardRules addEffect=0 ipAddress=192.168.77.30 wanPortFrom=8083 wanPortTo=8083 \
  lanPortFrom=9083 lanPortTo=9083 protocol=TCP comment=switched
check "LAN host 2 reaches the forward 8082 at 203.0.113.1 (LAN host 1 on 9082)" connects "$LAN2" 203.0.113.1 8082
check "LAN host 1 reaches its own forward 8082 at 203.0.113.1" connects "$LAN1" 203.0.113.1 8082
check "LAN host 3, behind a switch, reaches its own forward 8083 at 203.0.113.1" connects "$LAN3" 203.0.113.1 8083
check "and the switch still has LAN host 3 on its own port (LAN host 1 reaches it)" connects "$LAN1" 192.168.77.30 6003
check "the LAN bridge's ports are in hairpin mode" hairpin_is 1
check "a LAN host's broadcast does not come back to it" broadcast_stays_away "$LAN1"
check "a fresh IPv6 address on a LAN host passes duplicate address detection" dad_succeeds "$LAN1" fd00:77::aa
if [ "$bridge_nf" -eq 1 ]; then
  nsx "$RTR" sysctl -qw net.bridge.bridge-nf-call-iptables=1 net.bridge.bridge-nf-call-ip6tables=1
  check "with br_netfilter: LAN host 1 reaches its own forward at 203.0.113.1 (bridged back out of its port)" \
    connects "$LAN1" 203.0.113.1 8082
  check "with br_netfilter: LAN host 2 reaches the forward at 203.0.113.1" connects "$LAN2" 203.0.113.1 8082
  check "with br_netfilter: a LAN host's broadcast does not come back to it" broadcast_stays_away "$LAN1"
  check "with br_netfilter: a fresh IPv6 address passes duplicate address detection" dad_succeeds "$LAN1" fd00:77::ab
  check "with br_netfilter: LAN host 3, behind a switch, reaches its own forward 8083 at 203.0.113.1" \
    connects "$LAN3" 203.0.113.1 8083
  check "with br_netfilter: and the switch still has LAN host 3 on its own port (LAN host 1 reaches it)" \
    connects "$LAN1" 192.168.77.30 6003
  check "with br_netfilter: LAN host 1 reaches LAN host 2" connects "$LAN1" 192.168.77.20 6000
  check "with br_netfilter: and over IPv6" v6connects "$LAN1" fd00:77::20 6000
  nsx "$RTR" sysctl -qw net.bridge.bridge-nf-call-iptables=0 net.bridge.bridge-nf-call-ip6tables=0
fi
nsx "$RTR" env APMIB_STORE="$store" WEBCFG_NAT_LOOPBACK=0 "$build/sysconf/sysconf" firewall >/dev/null 2>&1
check "with nat_loopback = 0 it does not" blocked "$LAN2" 203.0.113.1 8082
check "and the ports leave hairpin mode" hairpin_is 0
nsx "$RTR" env APMIB_STORE="$store" "$build/sysconf/sysconf" firewall >/dev/null 2>&1

begin "the WAN side reaches the router's DHCP client with its replies only: DHCPv4 67 -> 68, DHCPv6 547 -> 546 from link-local"
check "DHCPv4: UDP from port 67 to 68 reaches the router" udp_arrives "$WAN" "$RTR" 203.0.113.1 68 67
check "DHCPv4: from another port (1067) to 68 it does not" udp_refused "$WAN" "$RTR" 203.0.113.1 68 1067
check "DHCPv4: from port 67 to another port (69) it does not" udp_refused "$WAN" "$RTR" 203.0.113.1 69 67
check "DHCPv6's ports over IPv4 (547 -> 546) do not reach the router" udp_refused "$WAN" "$RTR" 203.0.113.1 546 547
check "DHCPv6: UDP from port 547 to 546 from a link-local server reaches the router" \
  udp_arrives "$WAN" "$RTR" fe80::1%eth0 546 547
check "DHCPv6: the same from a global address does not" udp_refused "$WAN" "$RTR" 2001:db8:113::1 546 547
check "DHCPv4's ports over IPv6 (67 -> 68, link-local) do not" udp_refused "$WAN" "$RTR" fe80::1%eth0 68 67
check "the router's other ports stay closed to the WAN side" blocked "$WAN" 203.0.113.1 22

begin "schedules hold in the router's zone whatever the kernel's (Asia/Tokyo, America/New_York, UTC)"
port=5009
for zone in Asia/Tokyo America/New_York UTC; do
  port=$((port + 1))
  now=$(TZ=$zone date +%s)
  zwindow() { TZ=$zone date -d "@$(( now + $1 * 60 ))" +%H:%M; }
  hook setScheduleRules actionType=add \
    scheduleRulesList="1,0,254,$(zwindow -3)-$(zwindow 3),x,192.168.77.10,TCP,$port-$port"
  hook setIpPortFilterRules addEffect=0 ipAddress=192.168.77.10 protocol=TCP dFromPort=$port dToPort=$port comment=zone
  listen "$WAN" $port
  sleep 0.3
  nsx "$RTR" env TZ=$zone APMIB_STORE="$store" "$build/sysconf/sysconf" firewall >/dev/null 2>&1
  check "$zone: the rule in its window (local time) blocks" blocked "$LAN1" 203.0.113.2 $port
  daemon_check "$zone: GET /api/counters agrees: in force" judged $port 'true||True'
  other=UTC; [ "$zone" = UTC ] && other=Asia/Tokyo
  nsx "$RTR" env TZ=$other APMIB_STORE="$store" "$build/sysconf/sysconf" firewall >/dev/null 2>&1
  check "$zone: the same window read in $other (hours away) lets through" connects "$LAN1" 203.0.113.2 $port
  # What it dropped in its window stays counted: counts are carried across applies.
  daemon_check "$zone: GET /api/counters agrees: outside its schedule" judged $port 'false|outside its schedule|True'
done
nsx "$RTR" env APMIB_STORE="$store" "$build/sysconf/sysconf" firewall >/dev/null 2>&1

begin "an IP QoS rule classes its range's IPv4, and a host's IPv6 once the host has sent IPv4 through the router"
hook setIpQos enable=1 manualUplinkSpeed=8000 manualDownlinkSpeed=8000
hook setIpQosRules upBandwidth=1000 dwBandwidth=2000 ipStart=192.168.77.10 ipEnd=192.168.77.10 comment=probe
# The class the shaper's HTB tree reads from the packet's priority: the
# range's element of the shaper's ip_class map.
qos_mark=$(sed -n 's/^[[:space:]]*192\.168\.77\.10[-0-9.]* : \(1:[0-9a-f]*\),\{0,1\}$/\1/p' \
  "$work/firewall.nft" | head -n 1)
check "the rule's class is in the ruleset" test -n "$qos_mark"
# Counts, after the shaper's marks, what LAN host 1 sends and gets in that class.
probe_qos() {
  nsx "$RTR" nft -f - <<NFT
table inet fwt_probe {}
delete table inet fwt_probe
table inet fwt_probe {
	chain forward {
		type filter hook forward priority filter + 20; policy accept;
		ip6 saddr fd00:77::10 counter comment "v6-up"
		ip6 saddr fd00:77::10 meta priority $qos_mark counter comment "v6-up-classed"
		ip6 daddr fd00:77::10 meta priority $qos_mark counter comment "v6-down-classed"
		ip saddr 192.168.77.10 meta priority $qos_mark counter comment "v4-up-classed"
	}
}
NFT
}
probed() { nsx "$RTR" nft list chain inet fwt_probe forward | sed -n "s/.*counter packets \([0-9]*\) .*comment \"$1\".*/\1/p"; }
probed_some() { [ "$(probed "$1")" -gt 0 ] 2>/dev/null; }
probed_none() { [ "$(probed "$1")" = 0 ]; }
if [ -n "$qos_mark" ] && [ "$skipping" -eq 0 ]; then
  probe_qos
  v6connects "$LAN1" 2001:db8:113::2 5002
  check "before any IPv4 since the ruleset loaded, the host's IPv6 passes" probed_some v6-up
  check "and is not in the rule's class" probed_none v6-up-classed
  connects "$LAN1" 203.0.113.2 5002
  check "the host's IPv4 is in the rule's class" probed_some v4-up-classed
  probe_qos
  v6connects "$LAN1" 2001:db8:113::2 5002
  check "once it has sent IPv4, its IPv6 is in the class on the way up" probed_some v6-up-classed
  check "and on the way down" probed_some v6-down-classed
  nsx "$RTR" nft delete table inet fwt_probe
fi

begin "a shifted range of any length: WAN port p reaches LAN port p + offset, and the answers come back"
# Services that answer what they get with "echo " before it: UDP each
# datagram, TCP each connection's first read (data after the handshake, so
# the established flow's packets are translated too). nc's UDP client takes
# answers from the address and port it sent to only.
cat > "$work/echo.py" <<'PY'
import socket, sys
kind, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", port))
if kind == "tcp":
    s.listen(8)
while True:
    if kind == "udp":
        data, peer = s.recvfrom(512)
        s.sendto(b"echo " + data, peer)
        continue
    conn, _ = s.accept()
    conn.settimeout(2)
    try:
        conn.sendall(b"echo " + conn.recv(512))
    except OSError:
        pass
    conn.close()
PY
echo_service() { nsx "$1" python3 "$work/echo.py" "$2" "$3" >/dev/null 2>&1 & pids+=($!); }
udp_answered() { [ "$(echo ping | nsx "$1" nc -u -w 2 "$2" "$3" 2>/dev/null)" = "echo ping" ]; }
udp_unanswered() { ! udp_answered "$@"; }
# A datagram sent without a checksum (0, allowed over IPv4), answered?
cat > "$work/nocheck.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, 11, 1)  # SO_NO_CHECK
s.settimeout(2)
s.connect((sys.argv[1], int(sys.argv[2])))
s.send(b"ping\n")
sys.exit(0 if s.recv(512) == b"echo ping\n" else 1)
PY
udp_answered_without_checksum() { nsx "$1" python3 "$work/nocheck.py" "$2" "$3" >/dev/null 2>&1; }
tcp_answered() { [ "$(echo ping | nsx "$1" nc -N -w 2 "$2" "$3" 2>/dev/null)" = "echo ping" ]; }
echo_service "$LAN1" tcp 30005
echo_service "$LAN1" udp 30005
echo_service "$LAN1" udp 30006
listen "$LAN1" 1005
sleep 0.3
hook setPortForwardRules addEffect=0 ipAddress=192.168.77.10 wanPortFrom=20000 wanPortTo=29999 \
  lanPortFrom=30000 lanPortTo=39999 protocol='TCP&UDP' comment=long
hook setPortForwardRules addEffect=0 ipAddress=192.168.77.10 wanPortFrom=40000 wanPortTo=40099 \
  lanPortFrom=1000 lanPortTo=1099 protocol=TCP comment=down
check "TCP to WAN 20005 reaches LAN host 1 on 30005, data goes both ways" tcp_answered "$WAN" 203.0.113.1 20005
check "UDP to WAN 20005 reaches LAN host 1 on 30005 and its answer comes back from 20005" \
  udp_answered "$WAN" 203.0.113.1 20005
check "UDP without a checksum to WAN 20006 reaches LAN host 1 on 30006 and is answered" \
  udp_answered_without_checksum "$WAN" 203.0.113.1 20006
check "WAN 20004 goes to 30004, where nothing listens" blocked "$WAN" 203.0.113.1 20004
check "a port outside the range (WAN 30005) is not forwarded" blocked "$WAN" 203.0.113.1 30005
check "UDP outside the range (WAN 30005) gets no answer" udp_unanswered "$WAN" 203.0.113.1 30005
check "a shift down (WAN 40005 to LAN 1005) wraps around correctly" connects "$WAN" 203.0.113.1 40005
check "LAN host 2 reaches the shifted forward at the WAN address (NAT loopback)" connects "$LAN2" 203.0.113.1 20005

begin "port ranges are elements of interval sets: a host's, every host's (IPv6 too), overlapping ones"
hook setMacFilterRules addEffect=1 enable=0  # LAN host 2 is the other host here
for port in 5013 5014 5015 5016; do listen "$WAN" $port; done
listen6 "$WAN" 5014
hook setIpPortFilterRules addEffect=0 ipAddress=192.168.77.10 protocol=TCP dFromPort=5013 dToPort=5014 comment=range
check "the host's range is blocked at its start" blocked "$LAN1" 203.0.113.2 5013
check "and at its end" blocked "$LAN1" 203.0.113.2 5014
check "another host keeps the range" connects "$LAN2" 203.0.113.2 5013
hook setIpPortFilterRules addEffect=0 ipAddress=0.0.0.0 protocol=TCP dFromPort=5014 dToPort=5015 comment=allrange
check "a range for every host blocks another host" blocked "$LAN2" 203.0.113.2 5014
check "and its IPv6" v6blocked "$LAN2" 2001:db8:113::2 5014
check "below the range it passes" connects "$LAN2" 203.0.113.2 5013
hook setIpPortFilterRules addEffect=0 ipAddress=192.168.77.10 protocol=TCP dFromPort=5013 dToPort=5016 comment=overlap
check "a range overlapping the host's earlier one blocks what it adds" blocked "$LAN1" 203.0.113.2 5016
check "and the earlier range still blocks its ports" blocked "$LAN1" 203.0.113.2 5013
check "the overlap leaves other hosts alone" connects "$LAN2" 203.0.113.2 5016
hook setMacFilterRules addEffect=1 enable=1

begin "the two mistyped values of a store leave a ruleset that still turns remote management off"
nsx "$RTR" env APMIB_STORE="$store" "$driver" setIpQos enable=1 manualUplinkSpeed=1000000000 manualDownlinkSpeed=-1 >/dev/null 2>&1
nsx "$RTR" env APMIB_STORE="$store" "$driver" setPortForwardRules addEffect=0 ipAddress=192.168.77.10 \
  wanPortFrom=1 wanPortTo=65535 lanPortFrom=2 lanPortTo=65535 protocol='TCP&UDP' comment=shifted >/dev/null 2>&1
hook setRemoteCfg remoteEnabled=1 port=8443
check "remote management is on" connects "$WAN" 203.0.113.1 8443
hook setRemoteCfg remoteEnabled=0
check "and it goes off when asked" blocked "$WAN" 203.0.113.1 8443
check "the full shifted range is in force where earlier forwards left ports (WAN 9081 to LAN host 1 on 9082)" \
  connects "$WAN" 203.0.113.1 9081

begin "a boot with no usable store loads the base ruleset"
nsx "$RTR" nft delete table inet webcfg
check "with nothing loaded the WAN host reaches the router's port 22" connects "$WAN" 203.0.113.1 22
check "sysconf fails on a missing store" \
  bash -c "! ip netns exec '$RTR' env APMIB_STORE='$work/missing.db' '$build/sysconf/sysconf' firewall 2>/dev/null"
check "the base ruleset is in force: port 22 is closed to the WAN side" blocked "$WAN" 203.0.113.1 22
check "the WAN host has no IPv4 route to the LAN (so only masquerading answers it)" \
  bash -c "! ip netns exec '$WAN' ip route get 192.168.77.10 >/dev/null 2>&1"
check "LAN host 1 reaches a WAN service, masqueraded" connects "$LAN1" 203.0.113.2 5002
check "the WAN side cannot open a connection to a LAN host over IPv6 (forward drop)" v6blocked "$WAN" fd00:77::10 7000
check "the log says so" grep -q 'the base ruleset (forward drop, NAT, router services) is loaded' "$work/sysconf.log"
nsx "$RTR" env APMIB_STORE="$store" "$build/sysconf/sysconf" firewall >/dev/null 2>&1

begin "a refused ruleset leaves the loaded one in force"
loaded=$(nsx "$RTR" nft list table inet webcfg)
check "sysconf fails on an unusable WAN name and reports it" \
  bash -c "! ip netns exec '$RTR' env APMIB_STORE='$store' WEBCFG_WAN_IF='bad name' '$build/sysconf/sysconf' firewall 2>/dev/null"
# An nft that finds a line it cannot read in the ruleset it is given.
cat > "$work/spoiling-nft" <<'NFT'
#!/bin/sh
if [ "$1" = -f ]; then echo 'this is no rule' >> "$2"; fi
exec /usr/sbin/nft "$@"
NFT
chmod +x "$work/spoiling-nft"
check "sysconf fails when nft refuses the ruleset" \
  bash -c "! ip netns exec '$RTR' env APMIB_STORE='$store' WEBCFG_NFT_LOADER=nft WEBCFG_NFT='$work/spoiling-nft' '$build/sysconf/sysconf' firewall 2>/dev/null"
check "nft's message is in the log" grep -q 'Error: syntax error' "$work/sysconf.log"
check "the loaded ruleset is unchanged" bash -c "[ \"\$(ip netns exec '$RTR' nft list table inet webcfg)\" = '$loaded' ]"
check "the block rule still holds" blocked "$LAN1" 203.0.113.2 5001

echo "packet tests: $passes passed, $failures failed, $skips cases skipped"
[ "$failures" -eq 0 ]
