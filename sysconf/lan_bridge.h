// The LAN bridge's share of NAT loopback: a LAN host that reaches its own
// forward at the WAN address.
#pragma once

#include <string>

namespace sysconfig {

// Where the kernel passes bridged frames to the firewall (br_netfilter), a
// loopback connection whose forward leads back to the port it came from is
// bridged after the dnat, not routed, and the bridge sends a frame out of
// the port it came in on only in hairpin mode. Hairpin mode would also send
// each broadcast and multicast back to its sender, which then sees its own
// IPv6 duplicate address probe and gives the address up, and a switch
// behind the port learns its hosts' addresses on its uplink. The table this
// renders lets only the loopback's frames leave on their ingress port:
// those the router's own address took in (packet type host). It gives them
// the bridge's address `bridgeMac` as their source, as routing would, so a
// switch behind the port keeps its hosts where they are; "" leaves that out.
std::string renderLanBridge(const std::string &bridgeMac);

// The LAN bridge's own MAC address, "" when `lan` is not there.
std::string lanBridgeMac(const std::string &lan);

// Sets each port of the bridge `lan` to hairpin mode (on) or back to the
// kernel's default (off), writing only the ports that differ. Returns ""
// when every port is as asked, else what could not be done; a LAN that is
// not a bridge has no ports and nothing to do.
std::string setLanHairpin(const std::string &lan, bool on);

}  // namespace sysconfig
