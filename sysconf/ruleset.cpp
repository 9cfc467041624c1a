#include "sysconf/ruleset.h"

#include "schedule/rule_key.h"
#include "sysconf/schedule_window.h"
#include "sysconf/text_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace sysconfig {
namespace {

// Rules are collected per chain, each line already indented.
struct Chains {
    std::string prerouting, wanInput, forward;
    std::string wanManagement;  // lands in wanInput after the common services
};

constexpr const char *kIndent = "\t\t";

void line(std::string &chain, const std::string &text) { chain += kIndent + text + "\n"; }
void note(std::string &chain, const std::string &text) { line(chain, "# " + text); }

std::string quoted(const std::string &name) { return "\"" + name + "\""; }

// Protocol codes as the rule tables keep them: 1 TCP, 3 TCP and UDP, any
// other code UDP, as the lists show it.
struct ProtocolMatch {
    uint8_t code;
    const char *ports;   // followed by the ports
    const char *mapKey;  // what a port map is keyed by
};
constexpr ProtocolMatch kProtocolMatches[] = {
    {1, "tcp dport ", "tcp dport"},
    {3, "meta l4proto { tcp, udp } th dport ", "th dport"},
};
constexpr ProtocolMatch kUdpMatch{2, "udp dport ", "udp dport"};

const ProtocolMatch &protocolMatch(uint8_t code) {
    for (const ProtocolMatch &match : kProtocolMatches)
        if (match.code == code) return match;
    return kUdpMatch;
}

std::string portMatch(uint8_t protocol, const std::string &ports) { return protocolMatch(protocol).ports + ports; }

std::string portRange(unsigned from, unsigned to) {
    if (to < from) std::swap(from, to);
    return from == to ? std::to_string(from) : std::to_string(from) + "-" + std::to_string(to);
}

bool inForce(const char *comment) { return comment[0] == '1'; }

// A block rule: as it is, or once per window of each of its schedules. A
// rule with a schedule that cannot be read is left out, so that a broken
// schedule does not block around the clock.
template <class Matches>
void scheduled(std::string &chain, const FirewallConfig &config, const std::string &match,
               const std::string &what, Matches matches) {
    bool hasSchedule = false;
    std::vector<Window> windows;
    for (const ScheduleEntry &entry : config.schedules) {
        if (!matches(entry)) continue;
        hasSchedule = true;
        if (!scheduleWindows(entry, windows)) {
            note(chain, what + ": its schedule cannot be read, not in force");
            return;
        }
    }
    if (!hasSchedule) {
        note(chain, what);
        line(chain, match + " drop");
        return;
    }
    if (windows.empty()) {
        note(chain, what + ": its schedule chooses no day, not in force");
        return;
    }
    note(chain, what + ", on its schedule");
    for (const Window &window : windows) line(chain, match + " " + windowMatch(window) + " drop");
}

void macFilter(Chains &out, const FirewallConfig &c, const Interfaces &ifs) {
    if (!c.macFilterEnabled) return;
    for (size_t i = 0; i < c.macFilters.size(); ++i) {
        const MacFilterEntry &rule = c.macFilters[i];
        const std::string what = "MAC filter rule " + std::to_string(i + 1);
        if (!inForce(rule.comment)) {
            note(out.forward, what + ": suspended");
            continue;
        }
        const std::string match = "iifname " + quoted(ifs.lan) + " ether saddr " + macText(rule.macAddr);
        scheduled(out.forward, c, match, what,
                  [&](const ScheduleEntry &e) { return rule_key::macKeyMatches(e, rule); });
    }
}

void ipPortFilter(Chains &out, const FirewallConfig &c, const Interfaces &ifs) {
    if (!c.ipPortFilterEnabled) return;
    for (size_t i = 0; i < c.ipPortFilters.size(); ++i) {
        const IpPortFilterEntry &rule = c.ipPortFilters[i];
        const std::string what = "IP/port filter rule " + std::to_string(i + 1);
        if (!inForce(rule.comment)) {
            note(out.forward, what + ": suspended");
            continue;
        }
        std::string match = "iifname " + quoted(ifs.lan);
        if (!isZeroAddress(rule.ipAddr)) match += " ip saddr " + ipv4Text(rule.ipAddr);
        match += " " + portMatch(rule.protocol, portRange(rule.portFrom, rule.portTo));
        scheduled(out.forward, c, match, what,
                  [&](const ScheduleEntry &e) { return rule_key::ipPortKeyMatches(e, rule); });
    }
}

void vpnPassThrough(Chains &out, const FirewallConfig &c) {
    struct Protocol {
        const char *name;
        int FirewallConfig::*pass;
        const char *drops[2];
    };
    const Protocol kProtocols[] = {
        {"L2TP", &FirewallConfig::l2tpPassThru, {"udp dport 1701 drop", nullptr}},
        {"PPTP", &FirewallConfig::pptpPassThru, {"tcp dport 1723 drop", "meta l4proto gre drop"}},
        {"IPsec", &FirewallConfig::ipsecPassThru, {"udp dport { 500, 4500 } drop", "meta l4proto esp drop"}},
    };
    for (const Protocol &p : kProtocols) {
        if (c.*p.pass != 0) continue;
        note(out.forward, std::string(p.name) + " pass-through off");
        for (const char *drop : p.drops)
            if (drop) line(out.forward, drop);
    }
}

void remoteManagement(Chains &out, const FirewallConfig &c, const Interfaces &ifs) {
    const int port = c.remotePort;
    if (!c.remoteEnabled) return;
    if (port < 1 || port > 65535) {
        note(out.wanManagement, "remote management: port " + std::to_string(port) + " unusable, not in force");
        return;
    }
    const std::string wanLocal = "iifname " + quoted(ifs.wan) + " fib daddr type local";
    note(out.prerouting, "remote management");
    note(out.wanManagement, "remote management");
    if (port == ifs.mgmtPort) {
        line(out.prerouting, wanLocal + " tcp dport " + std::to_string(port) + " accept");
        line(out.wanManagement, "tcp dport " + std::to_string(port) + " accept");
    } else {
        line(out.prerouting, wanLocal + " tcp dport " + std::to_string(port) + " redirect to :" +
                                 std::to_string(ifs.mgmtPort));
        line(out.wanManagement, "tcp dport " + std::to_string(ifs.mgmtPort) + " ct original proto-dst " +
                               std::to_string(port) + " accept");
    }
}

// WAN port p goes to lanPortFrom + (p - wanPortFrom); a lanPortFrom of 0
// keeps the ports. Ports that would map beyond 65535 are not forwarded.
void portForwards(Chains &out, const FirewallConfig &c, const Interfaces &ifs) {
    if (!c.portForwardEnabled) return;
    const std::string wanLocal = "iifname " + quoted(ifs.wan) + " fib daddr type local ";
    for (size_t i = 0; i < c.portForwards.size(); ++i) {
        const PortForwardEntry &rule = c.portForwards[i];
        const std::string what = "port forwarding rule " + std::to_string(i + 1);
        const unsigned wanFrom = rule.wanPortFrom;
        unsigned wanTo = rule.wanPortTo < wanFrom ? wanFrom : rule.wanPortTo;
        const unsigned lanFrom = rule.lanPortFrom ? rule.lanPortFrom : wanFrom;
        if (isZeroAddress(rule.ipAddress) || wanFrom == 0) {
            note(out.prerouting, what + ": no LAN host or no WAN port, not in force");
            continue;
        }
        if (lanFrom > wanFrom) wanTo = std::min(wanTo, 65535 - (lanFrom - wanFrom));
        const std::string host = ipv4Text(rule.ipAddress);
        const std::string match = wanLocal + portMatch(rule.protocol, portRange(wanFrom, wanTo));
        note(out.prerouting, what);
        if (lanFrom == wanFrom) {
            line(out.prerouting, match + " dnat ip to " + host);
        } else if (wanFrom == wanTo) {
            line(out.prerouting, match + " dnat ip to " + host + ":" + std::to_string(lanFrom));
        } else {
            std::string map;
            for (unsigned p = wanFrom; p <= wanTo; ++p)
                map += (p == wanFrom ? "" : ", ") + std::to_string(p) + " : " + std::to_string(lanFrom + (p - wanFrom));
            line(out.prerouting, match + " dnat ip to " + host + " : " + protocolMatch(rule.protocol).mapKey + " map { " + map + " }");
        }
    }
}

void dmz(Chains &out, const FirewallConfig &c, const Interfaces &ifs) {
    if (!c.dmzEnabled) return;
    if (isZeroAddress(c.dmzAddress)) {
        note(out.prerouting, "DMZ: no host, not in force");
        return;
    }
    note(out.prerouting, "DMZ host takes the rest");
    line(out.prerouting, "iifname " + quoted(ifs.wan) + " fib daddr type local meta l4proto { tcp, udp } dnat ip to " +
                             ipv4Text(c.dmzAddress));
}

void wanPing(Chains &out, const FirewallConfig &c) {
    if (!c.wanPingFilter) return;
    note(out.wanInput, "WAN ping filter");
    line(out.wanInput, "icmp type echo-request drop");
    line(out.wanInput, "icmpv6 type echo-request drop");
}

}  // namespace

std::string renderRuleset(const FirewallConfig &c, const Interfaces &ifs) {
    Chains chains;
    const std::string lan = quoted(ifs.lan), wan = quoted(ifs.wan);

    // Router services come first, so that neither a forward nor the DMZ
    // takes their traffic.
    line(chains.prerouting, "iifname " + wan + " udp sport 67 udp dport 68 accept");
    remoteManagement(chains, c, ifs);
    portForwards(chains, c, ifs);
    dmz(chains, c, ifs);

    line(chains.wanInput, "ct state established,related accept");
    line(chains.wanInput, "ct state invalid drop");
    wanPing(chains, c);
    line(chains.wanInput, "meta l4proto { icmp, ipv6-icmp } accept");
    line(chains.wanInput, "udp sport 67 udp dport 68 accept");
    line(chains.wanInput, "udp sport 547 udp dport 546 accept");
    chains.wanInput += chains.wanManagement;
    line(chains.wanInput, "drop");

    // Blocks see every packet, ahead of the accept of established flows, so
    // a rule that comes into force cuts an open flow. Bandwidth and
    // priorities are the shaper's (table inet webcfg_qos and tc).
    macFilter(chains, c, ifs);
    ipPortFilter(chains, c, ifs);
    vpnPassThrough(chains, c);
    line(chains.forward, "ct state established,related accept");
    line(chains.forward, "ct state invalid drop");
    line(chains.forward, "iifname " + lan + " oifname " + wan + " accept");
    line(chains.forward, "iifname " + wan + " oifname " + lan + " ct status dnat accept");

    std::string text;
    text += "# Firewall of the router, rendered by sysconf from the committed configuration.\n";
    text += "# firewall type " + std::to_string(c.firewallType) + "\n";
    text += "# LAN " + lan + ", WAN " + wan + ", management port " + std::to_string(ifs.mgmtPort) + "\n";
    text += "table inet webcfg {}\n";
    text += "delete table inet webcfg\n";
    text += "table inet webcfg {\n";
    auto chain = [&](const char *name, const char *base, const std::string &body) {
        text += std::string("\tchain ") + name + " {\n";
        if (base) text += std::string(kIndent) + base + "\n";
        text += body;
        text += "\t}\n";
    };
    chain("prerouting", "type nat hook prerouting priority dstnat; policy accept;", chains.prerouting);
    chain("input", "type filter hook input priority filter; policy accept;",
          std::string(kIndent) + "iifname " + wan + " jump wan_input\n");
    chain("wan_input", nullptr, chains.wanInput);
    chain("forward", "type filter hook forward priority filter; policy drop;", chains.forward);
    chain("postrouting", "type nat hook postrouting priority srcnat; policy accept;",
          std::string(kIndent) + "oifname " + wan + " meta nfproto ipv4 masquerade\n");
    text += "}\n";
    return text;
}

}  // namespace sysconfig
