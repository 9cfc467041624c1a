#include "sysconf/ruleset.h"

#include "sysconf/ruleset_parts.h"
#include "sysconf/text_format.h"

#include <algorithm>

namespace sysconfig {
namespace {

constexpr const char *kIndent = "\t\t";

// Marks a LAN host's connection to the router's WAN address, so that the
// forwarded host's answers come back through the router (masqueraded).
constexpr const char *kLoopbackMark = "0x00010000";

void line(std::string &chain, std::string_view text) { append(chain, {kIndent, text, "\n"}); }

void declare(std::string &out, const NamedSet &set, bool counters) {
    append(out, {"\t", set.map ? "map " : "set ", set.name, " {\n"});
    append(out, {kIndent, set.type.rfind("typeof ", 0) == 0 ? "" : "type ", set.type, "\n"});
    if (set.interval) append(out, {kIndent, "flags interval\n"});
    if (counters) append(out, {kIndent, "counter\n"});
    if (set.elements.empty()) {
        out += "\t}\n";
        return;
    }
    append(out, {kIndent, "elements = {"});
    for (size_t i = 0; i < set.elements.size(); ++i) append(out, {i ? ",\n" : "\n", kIndent, "\t", set.elements[i]});
    append(out, {"\n", kIndent, "}\n\t}\n"});
}

void chain(std::string &out, std::string_view name, const char *base, std::string_view body) {
    append(out, {"\tchain ", name, " {\n"});
    if (base) append(out, {kIndent, base, "\n"});
    append(out, {body, "\t}\n"});
}

}  // namespace

NamedSet &Ruleset::set(const std::string &name, const std::string &type, bool map, bool interval) {
    for (NamedSet &s : sets)
        if (s.name == name) return s;
    sets.push_back({name, type, map, interval, {}, true});
    return sets.back();
}

bool Ruleset::hasElements(const std::string &name) const {
    for (const NamedSet &s : sets)
        if (s.name == name) return !s.elements.empty();
    return false;
}

std::string commented(std::string_view comment) {
    return comment.empty() ? std::string() : concat({" comment \"", comment, "\""});
}

void rule(Ruleset &r, std::string &chain, std::string_view match, std::string_view action, std::string_view comment) {
    append(chain, {kIndent, match});
    if (r.options.counters) append(chain, {match.empty() ? "" : " ", "counter"});
    const bool first = match.empty() && !r.options.counters;
    append(chain, {first ? "" : " ", action});
    if (!comment.empty()) append(chain, {" comment \"", comment, "\""});
    chain += '\n';
}

void note(std::string &chain, std::string_view text) { append(chain, {kIndent, "# ", text, "\n"}); }
void plainRule(std::string &chain, std::string_view text) { line(chain, text); }

std::string identity(std::string_view table, const void *record, size_t size) {
    char hex[config::kRuleIdentityLength + 1];
    config::ruleIdentity(table, record, size, hex);
    return std::string("id:") + hex;
}

std::vector<const char *> protocolsOf(uint8_t code) {
    if (code == 1) return {"tcp"};
    if (code == 3) return {"tcp", "udp"};
    return {"udp"};
}

std::string numberRange(unsigned from, unsigned to) {
    if (to < from) std::swap(from, to);
    return from == to ? std::to_string(from) : std::to_string(from) + "-" + std::to_string(to);
}

std::string portMatch(uint8_t code, unsigned from, unsigned to) {
    const std::vector<const char *> protocols = protocolsOf(code);
    const std::string ports = numberRange(from, to);
    if (protocols.size() == 1) return std::string(protocols[0]) + " dport " + ports;
    return "meta l4proto { tcp, udp } th dport " + ports;
}

std::string renderRuleset(const FirewallConfig &c, const Interfaces &ifs, const RenderOptions &options) {
    Ruleset r{ifs, options, {}, {}, {}, {}, {}, {}, {}, {}};
    const std::string lan = r.lan(), wan = r.wan();
    renderNat(r, c);
    renderFilters(r, c);
    renderPassThrough(r, c);
    renderWanInput(r, c);

    std::string prerouting, wanInput, forward, postrouting, input;
    rule(r, prerouting, "iifname " + wan + " fib daddr type local", "jump wan_dnat");
    // LAN hosts reach the router's WAN address as WAN hosts do: the router's
    // services (remote management) first, then the forwards and the DMZ.
    if (options.natLoopback)
        rule(r, prerouting, "iifname " + lan + " fib daddr type local fib daddr . iif type != local",
             std::string("meta mark set meta mark | ") + kLoopbackMark + " jump wan_dnat", settingTag("nat_loopback"));

    rule(r, input, "iifname " + wan, "jump wan_input");
    rule(r, wanInput, "ct state established,related", "accept");
    rule(r, wanInput, "ct state invalid", "drop");
    wanInput += r.wanInputFilter;
    rule(r, wanInput, "meta l4proto { icmp, ipv6-icmp }", "accept");
    // The DHCP client's answers: DHCPv4 from server port 67, DHCPv6 from a
    // link-local server or relay.
    rule(r, wanInput, "meta nfproto ipv4 udp sport 67 udp dport 68", "accept");
    rule(r, wanInput, "ip6 saddr fe80::/10 udp sport 547 udp dport 546", "accept");
    wanInput += r.wanManagement;
    rule(r, wanInput, "", "drop");

    // Bridged frames reach this chain where the kernel passes them to the
    // firewall (br_netfilter): LAN neighbours always reach each other.
    // Bandwidth and priorities are the shaper's (its own table and tc).
    rule(r, forward, "iifname " + lan + " oifname " + lan, "accept");
    // Blocks see every packet, ahead of the accept of established flows, so
    // a rule that comes into force cuts an open flow.
    forward += r.blocks;
    rule(r, forward, "ct state invalid", "drop");
    // What a forward or the DMZ took was asked for explicitly: it wins over
    // the VPN pass-through drops.
    rule(r, forward, "ct status dnat", "accept");
    forward += r.passThrough;
    rule(r, forward, "ct state established,related", "accept");
    rule(r, forward, "iifname " + lan + " oifname " + wan, "accept");

    rule(r, postrouting, "oifname " + wan + " meta nfproto ipv4", "masquerade");
    if (options.natLoopback)
        rule(r, postrouting, std::string("meta mark & ") + kLoopbackMark + " == " + kLoopbackMark + " ct status dnat",
             "masquerade", settingTag("nat_loopback"));

    std::string text;
    text += "# Firewall of the router, rendered by sysconf from the committed configuration.\n";
    text += "# firewall type " + std::to_string(c.firewallType) + "\n";
    text += "# LAN " + lan + ", WAN " + wan + ", management port " + std::to_string(ifs.mgmtPort) + "\n";
    text += "# Clock texts are UTC: load with TZ=UTC.\n";
    text += "table inet webcfg {}\n";
    text += "delete table inet webcfg\n";
    text += "table inet webcfg {\n";
    for (const NamedSet &set : r.sets) declare(text, set, options.counters && set.counted);
    chain(text, "prerouting", "type nat hook prerouting priority dstnat; policy accept;", prerouting);
    chain(text, "wan_dnat", nullptr, concat({r.wanDnat, kIndent, "jump forwards\n"}));
    chain(text, "forwards", nullptr, r.forwards);
    for (const NamedChain &extra : r.chains) chain(text, extra.name, nullptr, extra.body);
    chain(text, "input", "type filter hook input priority filter; policy accept;", input);
    chain(text, "wan_input", nullptr, wanInput);
    chain(text, "forward", "type filter hook forward priority filter; policy drop;", forward);
    chain(text, "postrouting", "type nat hook postrouting priority srcnat; policy accept;", postrouting);
    text += "}\n";
    return text;
}

std::string renderBaseRuleset(const Interfaces &interfaces, const RenderOptions &options) {
    return renderRuleset(FirewallConfig{}, interfaces, options);
}

}  // namespace sysconfig
