// New connections to the router's WAN side: its DHCP client's answers,
// remote management, port forwards and the DMZ host, in that order of
// precedence. Forwards and the DMZ sit in a chain of their own, which LAN
// hosts reach too when NAT loopback is on.
#include "sysconf/interval_cover.h"
#include "sysconf/ruleset_parts.h"
#include "sysconf/text_format.h"

namespace sysconfig {
namespace {

// A shifted range is one map element per port. Longer ranges, and ranges
// once the ruleset holds this many such elements, are left out, so that no
// store can make the ruleset grow without bound.
constexpr unsigned kMaxShiftedPorts = 256;
constexpr unsigned kShiftedPortBudget = 4096;

void remoteManagement(Ruleset &r, const FirewallConfig &c) {
    const int port = c.remotePort;
    if (!c.remoteEnabled) return;
    if (port < 1 || port > 65535) {
        note(r.wanManagement, "remote management: port " + std::to_string(port) + " unusable, not in force");
        return;
    }
    const std::string tag = settingTag("remote_management");
    const std::string mgmt = std::to_string(r.ifs.mgmtPort);
    note(r.wanDnat, "remote management");
    note(r.wanManagement, "remote management");
    if (port == r.ifs.mgmtPort) {
        rule(r, r.wanDnat, "tcp dport " + mgmt, "accept", tag);
        rule(r, r.wanManagement, "tcp dport " + mgmt, "accept", tag);
    } else {
        rule(r, r.wanDnat, "tcp dport " + std::to_string(port), "redirect to :" + mgmt, tag);
        rule(r, r.wanManagement, "tcp dport " + mgmt + " ct original proto-dst " + std::to_string(port), "accept", tag);
    }
}

// WAN port p goes to lanPortFrom + (p - wanPortFrom); a lanPortFrom of 0
// keeps the ports. Ports that would map beyond 65535 are not forwarded. Of
// two forwards that claim the same port, the earlier one takes it.
void portForwards(Ruleset &r, const FirewallConfig &c) {
    if (!c.portForwardEnabled) return;
    const char *kProtocols[] = {"tcp", "udp"};
    IntervalCover claimed[2];
    unsigned shiftedPorts = 0;
    for (size_t i = 0; i < c.portForwards.size(); ++i) {
        const PortForwardEntry &entry = c.portForwards[i];
        const std::string what = "port forwarding rule " + std::to_string(i + 1);
        const unsigned wanFrom = entry.wanPortFrom;
        unsigned wanTo = entry.wanPortTo < wanFrom ? wanFrom : entry.wanPortTo;
        const unsigned lanFrom = entry.lanPortFrom ? entry.lanPortFrom : wanFrom;
        if (isZeroAddress(entry.ipAddress) || wanFrom == 0) {
            note(r.forwards, what + ": no LAN host or no WAN port, not in force");
            continue;
        }
        if (lanFrom > wanFrom) wanTo = std::min(wanTo, 65535 - (lanFrom - wanFrom));
        const long shift = static_cast<long>(lanFrom) - static_cast<long>(wanFrom);
        if (shift != 0 && wanTo - wanFrom + 1 > kMaxShiftedPorts) {
            note(r.forwards, what + ": a shifted range of " + std::to_string(wanTo - wanFrom + 1) + " ports, over " +
                                 std::to_string(kMaxShiftedPorts) + ", not in force");
            continue;
        }
        const unsigned elements = shift == 0 ? 0 : (wanTo - wanFrom + 1) * static_cast<unsigned>(protocolsOf(entry.protocol).size());
        if (shiftedPorts + elements > kShiftedPortBudget) {
            note(r.forwards, what + ": shifted ranges over " + std::to_string(kShiftedPortBudget) +
                                 " ports in all, not in force");
            continue;
        }
        shiftedPorts += elements;
        const std::string host = ipv4Text(entry.ipAddress);
        const std::string id = commented(identity(config::kPortForwardTable, entry));
        bool any = false;
        for (const char *protocol : protocolsOf(entry.protocol)) {
            const int index = protocol == std::string("tcp") ? 0 : 1;
            for (const Interval &piece : claimed[index].claim(wanFrom, wanTo)) {
                any = true;
                if (shift == 0) {
                    r.set(std::string("forward_") + protocol + "_host", "inet_service : ipv4_addr", true, true)
                        .elements.push_back(numberRange(piece.first, piece.second) + id + " : " + host);
                    continue;
                }
                NamedSet &ports =
                    r.set(std::string("forward_") + protocol + "_port", "inet_service : ipv4_addr . inet_service", true, true);
                for (uint64_t p = piece.first; p <= piece.second; ++p)
                    ports.elements.push_back(std::to_string(p) + id + " : " + host + " . " + std::to_string(p + shift));
            }
        }
        note(r.forwards, what + (any ? "" : ": its ports are taken by earlier rules"));
    }
    for (const NamedSet &set : r.sets)
        for (const char *protocol : kProtocols)
            for (const char *kind : {"_host", "_port"})
                if (set.name == std::string("forward_") + protocol + kind && !set.elements.empty())
                    plainRule(r.forwards, std::string("dnat ip to ") + protocol + " dport map @" + set.name);
}

void dmz(Ruleset &r, const FirewallConfig &c) {
    if (!c.dmzEnabled) return;
    if (isZeroAddress(c.dmzAddress)) {
        note(r.forwards, "DMZ: no host, not in force");
        return;
    }
    note(r.forwards, "DMZ host takes the rest");
    rule(r, r.forwards, "meta l4proto { tcp, udp }", "dnat ip to " + ipv4Text(c.dmzAddress), settingTag("dmz"));
}

}  // namespace

void renderNat(Ruleset &r, const FirewallConfig &c) {
    // The router's own services come first, so that neither a forward nor
    // the DMZ takes their traffic.
    rule(r, r.wanDnat, "meta nfproto ipv4 udp sport 67 udp dport 68", "accept");
    remoteManagement(r, c);
    portForwards(r, c);
    dmz(r, c);
}

}  // namespace sysconfig
