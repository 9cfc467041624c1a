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

// The first character of the comment field is the rule's switch: '1' means in force. Anything else
// suspends the rule, an empty comment included, whose first character is NUL.
bool inForce(const char *comment) { return comment[0] == '1'; }

// Only kNone leaves the rule to be rendered around the clock. kNoDay and kUnreadable keep it out
// of the ruleset, and kWindows promises at least one window.
enum class Schedule { kNone, kWindows, kNoDay, kUnreadable };

// The windows of every schedule of a rule. A rule with a schedule that
// cannot be read is left out, so that a broken schedule does not block
// around the clock.
template <class Matches>
Schedule windowsOf(const FirewallConfig &c, Matches matches, std::vector<LocalWindow> &windows) {
    // Tells a rule without any schedule from one whose schedules choose no day; windows is empty
    // in both cases.
    bool any = false;
    for (const ScheduleEntry &entry : c.schedules) {
        if (!matches(entry)) continue;
        any = true;
        LocalWindow window;
        // One unreadable entry decides for the whole rule, even after readable ones. windows may
        // then be partly filled and must not be used.
        if (!readLocalWindow(entry, window)) return Schedule::kUnreadable;
        // An entry without days adds nothing but does not cancel the others: one such entry beside
        // one with days still gives kWindows.
        if (!window.days.empty()) windows.push_back(window);
    }
    if (!any) return Schedule::kNone;
    return windows.empty() ? Schedule::kNoDay : Schedule::kWindows;
}

// Whether a rule has a schedule, and its windows when it is in force by it
// (none when its schedule keeps it out). False when the rule has no
// schedule and is for the caller to render.
template <class Matches>
bool scheduled(Ruleset &r, const FirewallConfig &c, const std::string &what, Matches matches,
               std::vector<LocalWindow> &windows) {
    switch (windowsOf(c, matches, windows)) {
    case Schedule::kNone:
        return false;
    case Schedule::kUnreadable:
        windows.clear();
        note(r.blocks, what + ": its schedule cannot be read, not in force");
        return true;
    case Schedule::kNoDay:
        note(r.blocks, what + ": its schedule chooses no day, not in force");
        return true;
    case Schedule::kWindows:
        break;
    }
    note(r.blocks, what + ", on its schedule");
    return true;
}

// Scheduled blocks are elements too, so that a window moved changes only
// elements: this kernel refuses `meta day` in a concatenation looked up in
// an interval set, so `meta day` picks a chain per kernel weekday and each
// chain looks the key and `meta hour` up in sets of that day. When the
// router's offset changes within a year the chains and sets come twice,
// the second ones (`_next`) for the offset after the change, each pair
// guarded by `meta time` before or from it.
class ScheduleSets {
public:
    enum Kind { kMac, kHostPorts, kTcpPorts, kUdpPorts };

    explicit ScheduleSets(Ruleset &r) : r_(r), periods_(schedulePeriods(r.options.time)) {
        for (size_t p = 0; p < periods_.size(); ++p) {
            std::string vmap = "iifname " + r.lan() + " ";
            if (!periods_[p].guard.empty()) append(vmap, {periods_[p].guard, " "});
            vmap += "meta day vmap { ";
            for (int day = 0; day < 7; ++day) {
                NamedChain chain{chainName(p, day), {}};
                for (const KindText &kind : kKinds) {
                    r.set(setName(kind, p, day), kind.type, false, true);
                    plainRule(chain.body, concat({kind.match, " @", setName(kind, p, day), " drop"}));
                }
                append(vmap, {day ? ", " : "", kDayNames[day], " : jump ", chain.name});
                r.chains.push_back(std::move(chain));
            }
            vmap += " }";
            vmaps_.push_back(vmap);
        }
    }

    // A block keyed by prefix ("00:11:22:33:44:55 . ", "192.168.1.20 . tcp . ",
    // "" for every host), for ports from-to where the key has them.
    void add(Kind kind, const std::string &prefix, unsigned from, unsigned to, const std::vector<LocalWindow> &windows,
             const std::string &id) {
        for (size_t p = 0; p < periods_.size(); ++p)
            for (const KernelWindow &w : kernelWindows(windows, periods_[p].utcOffsetSeconds, r_.options.time.kernelMinutesWest))
                for (int day : w.days)
                    pieces_.push_back({setName(kKinds[kind], p, day - 1), prefix, kind != kMac, std::min(from, to),
                                       std::max(from, to), w.fromMinute, w.toMinute, id});
    }

    // The elements, each piece taking only the ports and minutes of its day
    // that no earlier one took: interval sets refuse overlapping elements.
    void write() {
        for (const std::string &vmap : vmaps_) plainRule(r_.blocks, vmap);
        std::map<std::pair<std::string, std::string>, std::vector<const Piece *>> groups;
        std::vector<std::pair<std::string, std::string>> order;
        for (const Piece &piece : pieces_) {
            auto &group = groups[{piece.set, piece.prefix}];
            if (group.empty()) order.push_back({piece.set, piece.prefix});
            group.push_back(&piece);
        }
        for (const auto &key : order) {
            const std::vector<const Piece *> &group = groups[key];
            NamedSet &set = r_.set(key.first, "", false, true);
            std::vector<unsigned> cuts;
            for (const Piece *piece : group) {
                cuts.push_back(piece->from);
                cuts.push_back(piece->to + 1);
            }
            std::sort(cuts.begin(), cuts.end());
            cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
            for (size_t i = 0; i + 1 < cuts.size(); ++i) {
                const unsigned low = cuts[i], high = cuts[i + 1] - 1;
                IntervalCover minutes;
                for (const Piece *piece : group) {
                    if (piece->from > low || piece->to < high) continue;
                    for (const Interval &free : minutes.claim(static_cast<uint64_t>(piece->fromMinute),
                                                              static_cast<uint64_t>(piece->toMinute))) {
                        std::string element = piece->prefix;
                        if (piece->ports) append(element, {numberRange(low, high), " . "});
                        const KernelWindow hours{{}, static_cast<int>(free.first), static_cast<int>(free.second)};
                        append(element, {hourRange(hours), commented(piece->id)});
                        set.elements.push_back(element);
                    }
                }
            }
        }
    }

private:
    struct KindText {
        const char *name;
        const char *type;
        const char *match;
    };
    static constexpr KindText kKinds[] = {
        {"mac_schedule", "typeof ether saddr . meta hour", "ether saddr . meta hour"},
        {"ip_port_schedule", "typeof ip saddr . ip protocol . th dport . meta hour",
         "ip saddr . ip protocol . th dport . meta hour"},
        {"port_schedule_tcp", "typeof udp dport . meta hour", "meta l4proto tcp th dport . meta hour"},
        {"port_schedule_udp", "typeof udp dport . meta hour", "meta l4proto udp th dport . meta hour"},
    };
    static constexpr const char *kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                "Friday", "Saturday", "Sunday"};
    static constexpr const char *kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

    struct Piece {
        std::string set;
        std::string prefix;
        bool ports;
        unsigned from, to;
        int fromMinute, toMinute;
        std::string id;
    };

    static const char *periodSuffix(size_t period) { return period ? "_next" : ""; }
    static std::string setName(const KindText &kind, size_t period, int day) {
        return concat({kind.name, "_", kDays[day], periodSuffix(period)});
    }
    static std::string chainName(size_t period, int day) {
        return concat({"schedule_", kDays[day], periodSuffix(period)});
    }

    Ruleset &r_;
    std::vector<SchedulePeriod> periods_;
    std::vector<std::string> vmaps_;
    std::vector<Piece> pieces_;
};

void macFilter(Ruleset &r, const FirewallConfig &c, ScheduleSets &schedules) {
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
        std::vector<LocalWindow> windows;
        if (scheduled(r, c, what, [&](const ScheduleEntry &e) { return rule_key::macKeyMatches(e, entry); }, windows)) {
            if (!windows.empty()) schedules.add(ScheduleSets::kMac, mac + " . ", 0, 0, windows, id);
            continue;
        }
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
void ipPortFilter(Ruleset &r, const FirewallConfig &c, ScheduleSets &schedules) {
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
        const std::string id = identity(config::kIpPortFilterTable, entry);
        std::vector<LocalWindow> windows;
        if (scheduled(r, c, what, [&](const ScheduleEntry &e) { return rule_key::ipPortKeyMatches(e, entry); },
                      windows)) {
            const bool everyHost = isZeroAddress(entry.ipAddr);
            for (const char *protocol : windows.empty() ? std::vector<const char *>{} : protocolsOf(entry.protocol)) {
                const bool udp = std::string_view(protocol) == "udp";
                const std::string prefix = everyHost ? "" : concat({ipv4Text(entry.ipAddr), " . ", protocol, " . "});
                schedules.add(everyHost ? (udp ? ScheduleSets::kUdpPorts : ScheduleSets::kTcpPorts) : ScheduleSets::kHostPorts,
                              prefix, entry.portFrom, entry.portTo, windows, id);
            }
            continue;
        }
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
    ScheduleSets schedules(r);
    macFilter(r, c, schedules);
    ipPortFilter(r, c, schedules);
    schedules.write();
}

void renderPassThrough(Ruleset &r, const FirewallConfig &c) {
    struct Protocol {
        const char *name;
        const char *tag;
        int FirewallConfig::*pass;
        const char *drops[2];
    };
    // The pointer to member ties each row to its switch in FirewallConfig, so another protocol
    // needs only a new row. A row with a single match fills the second place with nullptr, which
    // the loop below skips.
    const Protocol kProtocols[] = {
        {"L2TP", "l2tp_pass_through", &FirewallConfig::l2tpPassThru, {"udp dport 1701", nullptr}},
        {"PPTP", "pptp_pass_through", &FirewallConfig::pptpPassThru, {"tcp dport 1723", "meta l4proto gre"}},
        {"IPsec", "ipsec_pass_through", &FirewallConfig::ipsecPassThru, {"udp dport { 500, 4500 }", "meta l4proto esp"}},
    };
    for (const Protocol &p : kProtocols) {
        // Any value but 0 lets the protocol pass, and no rule is written for it. With IPsec at 0,
        // two drops follow, one for UDP 500 and 4500 and one for ESP, under the same tag.
        if (c.*p.pass != 0) continue;
        note(r.passThrough, std::string(p.name) + " pass-through off");
        for (const char *drop : p.drops)
            if (drop) rule(r, r.passThrough, drop, "drop", settingTag(p.tag));
    }
}

void renderWanInput(Ruleset &r, const FirewallConfig &c) {
    if (!c.wanPingFilter) return;
    note(r.wanInputFilter, "WAN ping filter");
    // Echo requests have separate matches in ICMP and ICMPv6, so blocking pings over both IPv4 and
    // IPv6 takes two rules; they share one tag because one setting controls them.
    rule(r, r.wanInputFilter, "icmp type echo-request", "drop", settingTag("wan_ping_filter"));
    rule(r, r.wanInputFilter, "icmpv6 type echo-request", "drop", settingTag("wan_ping_filter"));
}

}  // namespace sysconfig
