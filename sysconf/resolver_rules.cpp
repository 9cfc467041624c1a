#include "sysconf/resolver_rules.h"

#include "sysconf/resolver.h"
#include "sysconf/schedule_window.h"

#include <algorithm>
#include <cstdio>

namespace sysconfig {
namespace {

constexpr const char *kIndent = "\t\t";

void line(std::string &chain, const std::string &text) { chain += kIndent + text + "\n"; }

std::string clock(int minutes, bool endOfMinute) {
    char text[32];
    std::snprintf(text, sizeof text, endOfMinute ? "%02d:%02d:59" : "%02d:%02d", minutes / 60, minutes % 60);
    return text;
}

void declareSets(std::string &out, size_t group) {
    const std::string name = blockedSetName(group);
    out += "\tset " + name + "_v4 {\n\t\ttype ipv4_addr\n\t}\n";
    out += "\tset " + name + "_v6 {\n\t\ttype ipv6_addr\n\t}\n";
}

}  // namespace

std::vector<std::string> parentalWindowMatches(const ParentalGroup &group) {
    std::vector<int> days, nextDays;
    for (int bit = 0; bit < 7; ++bit)
        if (group.week & (1 << bit)) {
            days.push_back(bit + 1);
            nextDays.push_back((bit + 1) % 7 + 1);
        }
    std::vector<Window> windows;
    if (group.startMinute <= group.endMinute) {
        windows.push_back({days, clock(group.startMinute, false), clock(group.endMinute, true)});
    } else {  // wraps midnight: the part after it falls on the following days
        std::sort(nextDays.begin(), nextDays.end());
        windows.push_back({days, clock(group.startMinute, false), "23:59:59"});
        windows.push_back({nextDays, "00:00", clock(group.endMinute, true)});
    }
    std::vector<std::string> matches;
    for (const Window &window : windows) matches.push_back(windowMatch(window));
    return matches;
}

std::string renderResolverRules(const Blocklists &lists, size_t groups, const Interfaces &ifs) {
    const std::string lan = "\"" + ifs.lan + "\"", wan = "\"" + ifs.wan + "\"";
    std::string sets, nat, filter;
    const std::string dns = " meta l4proto { tcp, udp } th dport 53";
    if (!lists.domains.empty()) {
        declareSets(sets, 0);
        line(filter, "# addresses of the URL rules' names, for every LAN host");
        line(filter, "iifname " + lan + " ip daddr @url_v4 drop");
        line(filter, "iifname " + lan + " ip6 daddr @url_v6 drop");
    }
    for (size_t g = 0; g < groups; ++g) {
        const ParentalGroup &group = lists.groups[g];
        const std::string device = "iifname " + lan + " ether saddr " + group.device;
        const std::string set = blockedSetName(g + 1);
        line(nat, "# parental rules of " + group.device + ", inside their window: its group's resolver");
        if (!group.domains.empty()) {
            declareSets(sets, g + 1);
            line(filter, "# addresses of the parental names of " + group.device + ", inside their window");
        }
        for (const std::string &window : parentalWindowMatches(group)) {
            line(nat, device + " " + window + dns + " redirect to :" +
                          std::to_string(kParentalFirstPort + static_cast<int>(g)));
            if (group.domains.empty()) continue;
            line(filter, device + " " + window + " ip daddr @" + set + "_v4 drop");
            line(filter, device + " " + window + " ip6 daddr @" + set + "_v6 drop");
        }
    }
    line(nat, "# DNS of the LAN to any server: the router's resolver");
    line(nat, "iifname " + lan + dns + " redirect to :53");
    if (lists.any()) {
        line(filter, "# DNS over TLS would pass by the resolver while names are blocked");
        line(filter, "iifname " + lan + " oifname " + wan + " meta l4proto { tcp, udp } th dport 853 drop");
    }

    std::string text;
    text += "# The LAN resolver's part: DNS to the router, blocked names' addresses.\n";
    text += "table inet webcfg_dns {}\n";
    text += "delete table inet webcfg_dns\n";
    text += "table inet webcfg_dns {\n";
    text += sets;
    // Ahead of the firewall's own chains: its NAT must not take LAN DNS
    // first, and a drop here is final whatever the firewall accepts.
    text += "\tchain prerouting {\n\t\ttype nat hook prerouting priority dstnat - 10; policy accept;\n" + nat + "\t}\n";
    text += "\tchain forward {\n\t\ttype filter hook forward priority filter - 10; policy accept;\n" + filter + "\t}\n";
    text += "}\n";
    return text;
}

}  // namespace sysconfig
