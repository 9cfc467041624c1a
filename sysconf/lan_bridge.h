// The LAN bridge's share of NAT loopback: a LAN host that reaches its own
// forward at the WAN address.
#pragma once

#include <string>

namespace sysconfig {

// Where the kernel passes bridged frames to the firewall (br_netfilter), a
// loopback connection whose forward leads back to the host that opened it
// is bridged after the dnat, not routed, and the bridge sends a frame out
// of the port it came in on only in hairpin mode. Hairpin mode would also
// send each broadcast and multicast back to its sender, which then sees its
// own IPv6 duplicate address probe and gives the address up. The table this
// renders drops exactly those reflected floods: each port the bridge floods
// from is kept as the pair (port, port), and a flood leaving on the pair of
// its ingress port is dropped. Unicast frames (the loopback's) pass.
std::string renderLanBridge();

// Sets each port of the bridge `lan` to hairpin mode (on) or back to the
// kernel's default (off), writing only the ports that differ. Returns ""
// when every port is as asked, else what could not be done; a LAN that is
// not a bridge has no ports and nothing to do.
std::string setLanHairpin(const std::string &lan, bool on);

}  // namespace sysconfig
