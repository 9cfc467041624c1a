// New connections to the router's WAN side: its DHCP client's answers,
// remote management, port forwards and the DMZ host, in that order of
// precedence. Forwards and the DMZ sit in a chain of their own, which LAN
// hosts reach too when NAT loopback is on.
#include "sysconf/interval_cover.h"
#include "sysconf/ruleset_parts.h"
#include "sysconf/text_format.h"

namespace sysconfig {

// nftables' dnat cannot add an offset to a port, so a shifted forward adds
// it to the first packet's destination port in place, before the dnat that
// takes the port from the packet: the connection's original tuple keeps the
// WAN port, its NAT tuple the LAN port, and conntrack translates every later
// packet and every answer. The offset is 16 bits in the ct mark, added one
// set bit at a time by chains shared by all forwards (the sum modulo 65536,
// so an offset below zero is 65536 minus its size): the text of a forward is
// one map element whatever its range.

// Adding 2^bit flips bit `bit` and the carry run above it: the lowest clear
// bit j >= bit and every bit between. One row per j, tried from the lowest;
// when bits bit..14 are all set the flip takes bit 15 with them whatever it
// holds (the carry out of bit 15 is dropped).
std::vector<PortAddStep> portAddSteps(unsigned bit) {
    std::vector<PortAddStep> steps;
    for (unsigned j = bit; j < 15; ++j) {
        const unsigned run = ((1u << (j + 1)) - 1) & ~((1u << bit) - 1);  // bits bit..j
        steps.push_back({run, run & ~(1u << j), run});
    }
    steps.push_back({0, 0, 0xffffu & ~((1u << bit) - 1)});
    return steps;
}

namespace {

std::string hex16(unsigned value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text = "0x0000";
    for (int i = 0; i < 4; ++i) text[5 - i] = kDigits[(value >> (4 * i)) & 0xf];
    return text;
}

// A UDP datagram over IPv4 may carry no checksum (0); nft would amend that
// 0 for the new port as if it were a sum, and the host would drop the
// datagram. Bit 16 of the ct mark, above the offset, remembers it.
constexpr const char *kNoChecksumMark = "0x00010000";

// The chains that add a ct mark's low 16 bits to the destination port of
// one protocol; the mark is cleared again, as nothing else keeps state in it.
void portShiftChains(Ruleset &r, const std::string &protocol) {
    const bool checksumMayBeAbsent = protocol == "udp";
    std::string dispatch;
    if (checksumMayBeAbsent)
        rule(r, dispatch, "udp checksum 0", std::string("ct mark set ct mark | ") + kNoChecksumMark);
    for (unsigned bit = 0; bit < 16; ++bit) {
        const std::string name = protocol + "_dport_add_bit_" + std::to_string(bit);
        const std::string port = protocol + " dport";
        std::string adder;
        for (const PortAddStep &step : portAddSteps(bit)) {
            const std::string flip = port + " set " + port + " ^ " + hex16(step.flip);
            if (step.mask == 0)
                rule(r, adder, "", flip);
            else
                rule(r, adder, port + " & " + hex16(step.mask) + " == " + hex16(step.match), flip + " return");
        }
        r.chains.push_back({name, adder});
        rule(r, dispatch, "ct mark & " + hex16(1u << bit) + " != 0", "jump " + name);
    }
    if (checksumMayBeAbsent)
        rule(r, dispatch, std::string("ct mark & ") + kNoChecksumMark + " != 0", "udp checksum set 0");
    rule(r, dispatch, "", "ct mark set 0");
    r.chains.push_back({protocol + "_port_shift", dispatch});
}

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
// two forwards that claim the same port, the earlier one takes it. Every
// forwarded range is an element of its protocol's host map, keyed by the
// WAN port; a shifted one is also an element of the shift map, which gives
// its offset.
void portForwards(Ruleset &r, const FirewallConfig &c) {
    const char *kProtocols[] = {"tcp", "udp"};
    for (const char *protocol : kProtocols)
        r.set(std::string("forward_") + protocol + "_host", "inet_service : ipv4_addr", true, true);
    IntervalCover claimed[2];
    const size_t forwards = c.portForwardEnabled ? c.portForwards.size() : 0;
    for (size_t i = 0; i < forwards; ++i) {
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
        const unsigned offset = (lanFrom - wanFrom) & 0xffffu;  // modulo 2^16
        const std::string host = ipv4Text(entry.ipAddress);
        const std::string id = commented(identity(config::kPortForwardTable, entry));
        bool any = false;
        for (const char *protocol : protocolsOf(entry.protocol)) {
            const int index = protocol == std::string("tcp") ? 0 : 1;
            for (const Interval &piece : claimed[index].claim(wanFrom, wanTo)) {
                any = true;
                const std::string ports = numberRange(piece.first, piece.second) + id;
                r.set(std::string("forward_") + protocol + "_host", "inet_service : ipv4_addr", true, true)
                    .elements.push_back(ports + " : " + host);
                if (offset == 0) continue;
                // The host map's counters count these packets already.
                NamedSet &shifts = r.set(std::string("forward_") + protocol + "_shift", "inet_service : mark", true, true);
                shifts.counted = false;
                shifts.elements.push_back(ports + " : " + hex16(offset));
            }
        }
        note(r.forwards, what + (any ? "" : ": its ports are taken by earlier rules"));
    }
    // The shift comes first: the dnat takes the port from the packet. IPv6
    // is never forwarded, so it is never shifted either.
    for (const char *protocol : kProtocols) {
        const std::string shift = std::string("forward_") + protocol + "_shift";
        if (!r.hasElements(shift)) continue;
        plainRule(r.forwards, std::string("meta nfproto ipv4 ct mark set ") + protocol + " dport map @" + shift +
                                  " jump " + protocol + "_port_shift");
        portShiftChains(r, protocol);
    }
    for (const char *protocol : kProtocols) {
        const std::string hosts = std::string("forward_") + protocol + "_host";
        plainRule(r.forwards, std::string("meta l4proto ") + protocol + " dnat ip to ct original proto-dst map @" +
                                      hosts + " : " + protocol + " dport");
    }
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
