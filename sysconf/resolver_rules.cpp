/*
 * Renders the text of an nft table that steers LAN DNS to the local resolver instances and drops
 * forwarded LAN traffic to blocked addresses. Sets, NAT rules and filter rules grow in three
 * separate strings while the parental groups are walked, and are joined at the end with the sets
 * ahead of the chains that refer to them. The sets for blocked names are declared empty, to be
 * filled by the upstream dnsmasq, while the DNS-over-HTTPS sets carry their elements in the text.
 * Loading the text replaces the whole table, so addresses gathered earlier are gone until the
 * names are resolved again.
 */
#include "sysconf/resolver_rules.h"

#include "sysconf/resolver.h"
#include "sysconf/schedule_window.h"


namespace sysconfig {
namespace {

constexpr const char *kIndent = "\t\t";

void line(std::string &chain, const std::string &text) { chain += kIndent + text + "\n"; }

// With no elements the clause is left out but the set is still declared, so rules naming it load.
void declareWithElements(std::string &out, const std::string &name, const char *type,
                         const std::vector<std::string> &elements) {
    out += "\tset " + name + " {\n\t\ttype " + type + "\n";
    if (!elements.empty()) {
        out += "\t\telements = {";
        for (size_t i = 0; i < elements.size(); ++i) out += (i ? ",\n\t\t\t" : "\n\t\t\t") + elements[i];
        out += "\n\t\t}\n";
    }
    out += "\t}\n";
}

// Two sets per group, because an nft set declared this way holds one address type.
void declareSets(std::string &out, size_t group) {
    const std::string name = blockedSetName(group);
    out += "\tset " + name + "_v4 {\n\t\ttype ipv4_addr\n\t}\n";
    out += "\tset " + name + "_v6 {\n\t\ttype ipv6_addr\n\t}\n";
}

}  // namespace

std::vector<std::string> parentalWindowMatches(const ParentalGroup &group, const TimeBasis &time) {
    LocalWindow window{{}, group.startMinute, group.endMinute};
    // Bit 0 of the week mask becomes day 1: a mask of 5 (bits 0 and 2) gives days 1 and 3.
    for (int bit = 0; bit < 7; ++bit)
        if (group.week & (1 << bit)) window.days.push_back(bit + 1);
    // No day chosen means no match at all, and so no rule for the group in renderResolverRules.
    if (window.days.empty()) return {};
    return scheduleMatches({window}, time);
}

// The caller keeps groups at or below lists.groups.size(), as the loop indexes without a check.
std::string renderResolverRules(const Blocklists &lists, size_t groups, const Interfaces &ifs,
                                const TimeBasis &time, const DohAddresses &doh) {
    const std::string lan = "\"" + ifs.lan + "\"", wan = "\"" + ifs.wan + "\"";
    std::string sets, nat, filter;
    const std::string dns = " meta l4proto { tcp, udp } th dport 53";
    // Declared with no URL rule too: the first one then changes no rule,
    // and the resolver's marker has its set.
    declareSets(sets, 0);
    line(filter, "# addresses of the URL rules' names, for every LAN host");
    // The set names written out here must stay equal to what blockedSetName(0) gives, or the table
    // does not load.
    line(filter, "iifname " + lan + " ip daddr @url_v4 drop");
    line(filter, "iifname " + lan + " ip6 daddr @url_v6 drop");
    for (size_t g = 0; g < groups; ++g) {
        const ParentalGroup &group = lists.groups[g];
        const std::string device = "iifname " + lan + " ether saddr " + group.device;
        // Groups count from 0 here but from 1 in set names: g = 2 uses the sets of parental group
        // 3 and port 5403.
        const std::string set = blockedSetName(g + 1);
        line(nat, "# parental rules of " + group.device + ", inside their window: its group's resolver");
        if (!group.domains.empty()) {
            declareSets(sets, g + 1);
            line(filter, "# addresses of the parental names of " + group.device + ", inside their window");
        }
        for (const std::string &window : parentalWindowMatches(group, time)) {
            line(nat, device + " " + window + dns + " redirect to :" +
                          std::to_string(kParentalFirstPort + static_cast<int>(g)));
            // Such a group keeps its redirect, but its sets were not declared above, so a rule
            // naming them would make the load fail.
            if (group.domains.empty()) continue;
            line(filter, device + " " + window + " ip daddr @" + set + "_v4 drop");
            line(filter, device + " " + window + " ip6 daddr @" + set + "_v6 drop");
        }
    }
    // Must follow the parental redirects: the first redirect that matches decides, so placed
    // earlier this one would take the parental devices' questions too.
    line(nat, "# DNS of the LAN to any server: the router's resolver");
    line(nat, "iifname " + lan + dns + " redirect to :53");
    if (lists.any()) {
        line(filter, "# DNS over TLS would pass by the resolver while names are blocked");
        line(filter, "iifname " + lan + " oifname " + wan + " meta l4proto { tcp, udp } th dport 853 drop");
    }
    // The well-known DNS-over-HTTPS resolvers: their sets and rules are
    // there whatever is blocked, so that rules coming and going, or the
    // list changing, change elements only.
    const bool dohInForce = lists.any();
    declareWithElements(sets, "doh_v4", "ipv4_addr", dohInForce ? doh.v4 : std::vector<std::string>{});
    declareWithElements(sets, "doh_v6", "ipv6_addr", dohInForce ? doh.v6 : std::vector<std::string>{});
    line(filter, "# DNS over HTTPS to the well-known resolvers, while names are blocked");
    line(filter, "iifname " + lan + " ip daddr @doh_v4 meta l4proto { tcp, udp } th dport 443 drop");
    line(filter, "iifname " + lan + " ip6 daddr @doh_v6 meta l4proto { tcp, udp } th dport 443 drop");

    std::string text;
    text += "# The LAN resolver's part: DNS to the router, blocked names' addresses.\n";
    // Deleting a table that does not exist is an error, so it is first declared empty; this works
    // on the first load and on later ones.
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
