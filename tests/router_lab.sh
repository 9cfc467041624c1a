# A home network in network namespaces, for the packet tests (sourced):
# two LAN hosts on the router's bridge br-lan, the router, and a WAN host on
# the router's wan0, joined by veth pairs.
#
#   lab_begin <tag> <work folder prefix>
#     LAN1 LAN2 RTR WAN: namespace names unique to this run (<tag>-lan1-PID...)
#     work: a fresh folder, removed at exit; pids: background jobs to end.
#     A test that leaves more behind defines lab_cleanup_extra.
#   lab_build <LAN /24> <LAN /64> <WAN /24> <WAN /64>, e.g.
#     lab_build 192.168.77 fd00:77: 203.0.113 2001:db8:113:
#     the router is .1 and ::1 on both sides, the LAN hosts .10 and .20 (::10,
#     ::20) routing through it, the WAN host .2 (::2) with a route to the LAN's
#     /64 only: the router forwards both families.
#   nsx <namespace> <command...>

nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

lab_cleanup() {
  # A function sent to the background is a subshell: what it runs is its child.
  for pid in "${pids[@]}"; do pkill -P "$pid" 2>/dev/null; kill "$pid" 2>/dev/null; done
  if declare -F lab_cleanup_extra >/dev/null; then lab_cleanup_extra; fi
  # Whatever else still runs in them (a daemon, a listener, a reload's
  # child): a namespace's processes outlive it.
  for ns in "$LAN1" "$LAN2" "$RTR" "$WAN"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$work"
}

lab_begin() {
  local tag=$1 prefix=$2 id=$$
  LAN1=$tag-lan1-$id LAN2=$tag-lan2-$id RTR=$tag-rtr-$id WAN=$tag-wan-$id
  work=$(mktemp -d "/tmp/$prefix-XXXXXX")
  pids=()
  trap lab_cleanup EXIT
}

lab_build() {
  local lan4=$1 lan6=$2 wan4=$3 wan6=$4 ns host=10
  for ns in "$LAN1" "$LAN2" "$RTR" "$WAN"; do
    ip netns add "$ns" || { echo "FAIL: ip netns add does not work here"; exit 1; }
    nsx "$ns" ip link set lo up
  done
  nsx "$RTR" ip link add br-lan type bridge
  nsx "$RTR" ip link set br-lan up
  nsx "$RTR" ip addr add "$lan4.1/24" dev br-lan
  nsx "$RTR" ip -6 addr add "$lan6:1/64" dev br-lan nodad
  for ns in "$LAN1" "$LAN2"; do
    ip link add eth0 netns "$ns" type veth peer name "p$host" netns "$RTR"
    nsx "$RTR" ip link set "p$host" master br-lan up
    nsx "$ns" ip addr add "$lan4.$host/24" dev eth0
    nsx "$ns" ip -6 addr add "$lan6:$host/64" dev eth0 nodad
    nsx "$ns" ip link set eth0 up
    nsx "$ns" ip route add default via "$lan4.1"
    nsx "$ns" ip -6 route add default via "$lan6:1"
    host=20
  done
  ip link add eth0 netns "$WAN" type veth peer name wan0 netns "$RTR"
  nsx "$WAN" ip addr add "$wan4.2/24" dev eth0
  nsx "$WAN" ip -6 addr add "$wan6:2/64" dev eth0 nodad
  nsx "$WAN" ip link set eth0 up
  nsx "$WAN" ip -6 route add "$lan6:/64" via "$wan6:1"
  nsx "$RTR" ip addr add "$wan4.1/24" dev wan0
  nsx "$RTR" ip -6 addr add "$wan6:1/64" dev wan0 nodad
  nsx "$RTR" ip link set wan0 up
  nsx "$RTR" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
}
