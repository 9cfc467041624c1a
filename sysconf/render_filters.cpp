// The LAN's block rules (MAC and IP/port filters with their schedules), VPN
// pass-through and the WAN ping filter.
#include "schedule/rule_key.h"
#include "sysconf/interval_cover.h"
#include "sysconf/ruleset_parts.h"
#include "sysconf/text_format.h"

#include <algorithm>
#include <map>
#include <set>

namespace sysconfig {
namespace {

bool inForce(const char *comment) { return comment[0] == '1'; }

enum class Schedule { kNone, kWindows, kNoDay, kUnreadable };

// The windows of every schedule of a rule. A rule with a schedule that
// cannot be read is left out, so that a broken schedule does not block
// around the clock.
template <class Matches>
Schedule windowsOf(const FirewallConfig &c, Matches matches, std::vector<LocalWindow> &windows) {
    bool any = false;
    for (const ScheduleEntry &entry : c.schedules) {
        if (!matches(entry)) continue;
        any = true;
        LocalWindow window;
        if (!readLocalWindow(entry, window)) return Schedule::kUnreadable;
        if (!window.days.empty()) windows.push_back(window);
    }
    if (!any) return Schedule::kNone;
    return windows.empty() ? Schedule::kNoDay : Schedule::kWindows;
}

// A scheduled block: one rule per piece of its windows. False when the rule
// has no schedule and is for the caller to render.
template <class Matches>
bool scheduled(Ruleset &r, const FirewallConfig &c, const std::string &what, const std::string &match,
               const std::string &id, Matches matches) {
    std::vector<LocalWindow> windows;
    switch (windowsOf(c, matches, windows)) {
    case Schedule::kNone:
        return false;
    case Schedule::kUnreadable:
        note(r.blocks, what + ": its schedule cannot be read, not in force");
        return true;
    case Schedule::kNoDay:
        note(r.blocks, what + ": its schedule chooses no day, not in force");
        return true;
    case Schedule::kWindows:
        break;
    }
    note(r.blocks, what + ", on its schedule");
    for (const std::string &window : scheduleMatches(windows, r.options.time))
        rule(r, r.blocks, match + " " + window, "drop", id);
    return true;
}

void macFilter(Ruleset &r, const FirewallConfig &c) {
    NamedSet &blocked = r.set("mac_block", "ether_addr", false, false);
    plainRule(r.blocks, "iifname " + r.lan() + " ether saddr @mac_block drop");
    if (!c.macFilterEnabled) return;
    std::set<std::string> seen;
    for (size_t i = 0; i < c.macFilters.size(); ++i) {
        const MacFilterEntry &entry = c.macFilters[i];
        const std::string what = "MAC filter rule " + std::to_string(i + 1);
        if (!inForce(entry.comment)) {
            note(r.blocks, what + ": suspended");
            continue;
        }
        const std::string mac = macText(entry.macAddr);
        const std::string id = identity(config::kMacFilterTable, entry);
        if (scheduled(r, c, what, "iifname " + r.lan() + " ether saddr " + mac, id,
                      [&](const ScheduleEntry &e) { return rule_key::macKeyMatches(e, entry); }))
            continue;
        if (!seen.insert(mac).second) {
            note(r.blocks, what + ": the same MAC as an earlier rule");
            continue;
        }
        blocked.elements.push_back(mac + commented(id));
    }
}

// Every unscheduled rule is elements of interval sets: keyed by host,
// protocol and port range, or for every host by port range in a set per
// protocol. (This kernel refuses `meta l4proto` in a concatenation looked
// up in an interval set, and `ip protocol` would leave IPv6 out; for a
// host's IPv4 address the two are the same.) Such a set refuses
// overlapping elements, so each host and protocol gives out its ports
// first come first served: single ports first, then ranges in their order,
// as when the single ports were a set looked up ahead of a rule per range.
// Of two overlapping rules the earlier one keeps the shared ports, and its
// counts count their packets.
void ipPortFilter(Ruleset &r, const FirewallConfig &c) {
    NamedSet &hostPorts = r.set("ip_port_block", "ipv4_addr . inet_proto . inet_service", false, true);
    NamedSet *anyHostPorts[] = {&r.set("port_block_tcp", "inet_service", false, true),
                                &r.set("port_block_udp", "inet_service", false, true)};
    plainRule(r.blocks, "iifname " + r.lan() + " ip saddr . ip protocol . th dport @ip_port_block drop");
    plainRule(r.blocks, "iifname " + r.lan() + " meta l4proto tcp th dport @port_block_tcp drop");
    plainRule(r.blocks, "iifname " + r.lan() + " meta l4proto udp th dport @port_block_udp drop");
    if (!c.ipPortFilterEnabled) return;
    struct Unscheduled {
        const IpPortFilterEntry *entry;
        std::string id;
    };
    std::vector<Unscheduled> singles, ranges;
    for (size_t i = 0; i < c.ipPortFilters.size(); ++i) {
        const IpPortFilterEntry &entry = c.ipPortFilters[i];
        const std::string what = "IP/port filter rule " + std::to_string(i + 1);
        if (!inForce(entry.comment)) {
            note(r.blocks, what + ": suspended");
            continue;
        }
        const std::string host = isZeroAddress(entry.ipAddr) ? "" : " ip saddr " + ipv4Text(entry.ipAddr);
        const std::string id = identity(config::kIpPortFilterTable, entry);
        const std::string match = "iifname " + r.lan() + host + " " + portMatch(entry.protocol, entry.portFrom, entry.portTo);
        if (scheduled(r, c, what, match, id,
                      [&](const ScheduleEntry &e) { return rule_key::ipPortKeyMatches(e, entry); }))
            continue;
        (entry.portFrom == entry.portTo ? singles : ranges).push_back({&entry, id});
    }
    std::map<std::string, IntervalCover> claimed;  // by host and protocol
    for (const std::vector<Unscheduled> *pass : {&singles, &ranges})
        for (const Unscheduled &rule : *pass) {
            const IpPortFilterEntry &entry = *rule.entry;
            const bool everyHost = isZeroAddress(entry.ipAddr);
            const unsigned from = std::min(entry.portFrom, entry.portTo), to = std::max(entry.portFrom, entry.portTo);
            for (const char *protocol : protocolsOf(entry.protocol)) {
                const std::string key = (everyHost ? "" : ipv4Text(entry.ipAddr) + " . ") + protocol + " . ";
                NamedSet &set = everyHost ? *anyHostPorts[std::string_view(protocol) == "udp"] : hostPorts;
                for (const Interval &ports : claimed[key].claim(from, to)) {
                    std::string element = everyHost ? "" : key;
                    append(element, {numberRange(static_cast<unsigned>(ports.first), static_cast<unsigned>(ports.second)),
                                     commented(rule.id)});
                    set.elements.push_back(element);
                }
            }
        }
}

}  // namespace

void renderFilters(Ruleset &r, const FirewallConfig &c) {
    macFilter(r, c);
    ipPortFilter(r, c);
}

void renderPassThrough(Ruleset &r, const FirewallConfig &c) {
    struct Protocol {
        const char *name;
        const char *tag;
        int FirewallConfig::*pass;
        const char *drops[2];
    };
    const Protocol kProtocols[] = {
        {"L2TP", "l2tp_pass_through", &FirewallConfig::l2tpPassThru, {"udp dport 1701", nullptr}},
        {"PPTP", "pptp_pass_through", &FirewallConfig::pptpPassThru, {"tcp dport 1723", "meta l4proto gre"}},
        {"IPsec", "ipsec_pass_through", &FirewallConfig::ipsecPassThru, {"udp dport { 500, 4500 }", "meta l4proto esp"}},
    };
    for (const Protocol &p : kProtocols) {
        if (c.*p.pass != 0) continue;
        note(r.passThrough, std::string(p.name) + " pass-through off");
        for (const char *drop : p.drops)
            if (drop) rule(r, r.passThrough, drop, "drop", settingTag(p.tag));
    }
}

void renderWanInput(Ruleset &r, const FirewallConfig &c) {
    if (!c.wanPingFilter) return;
    note(r.wanInputFilter, "WAN ping filter");
    rule(r, r.wanInputFilter, "icmp type echo-request", "drop", settingTag("wan_ping_filter"));
    rule(r, r.wanInputFilter, "icmpv6 type echo-request", "drop", settingTag("wan_ping_filter"));
}

}  // namespace sysconfig
