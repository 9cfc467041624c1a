/*
 * Plans and installs traffic shaping on the WAN and LAN devices. planShaper reads the MAC
 * priorities and the per-address limits from the configuration and turns them into one HTB tree
 * per device and an nftables text that marks packets. The two halves meet in the class number:
 * renderMarks sets a packet's priority to the class id that link gave the tree, so both must
 * derive it alike. applyShaper then writes each tree as a tc batch and runs it, trying one leaf
 * qdisc after another, and reports the outcome as text.
 */
#include "sysconf/shaper.h"

#include "sysconf/files.h"
#include "sysconf/program.h"
#include "sysconf/text_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sysconfig {
namespace {

// Minor numbers of the HTB classes, which tc and nft both read as hex. Rule n gets 0x100 + n, and
// hostLimits stops after 255 rules, so these end at 0x1ff and cannot meet the three fixed classes.
constexpr unsigned kUltraClass = 0x10, kHighClass = 0x20, kDefaultClass = 0x30, kRuleClassBase = 0x100;
constexpr const char *kIndent = "\t\t";

// One rule of the marks chain, from its parts.
void line(std::string &chain, std::initializer_list<std::string_view> parts) {
    chain += kIndent;
    append(chain, parts);
    chain += '\n';
}

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::string priority(unsigned minor) { return "1:" + hex(minor); }

std::string addressRange(const uint8_t start[4], const uint8_t end[4]) {
    std::string from = ipv4Text(start), to = ipv4Text(end);
    // memcmp compares from the first octet, so it orders addresses by value; ends stored as .20
    // and .10 are swapped to give a rising range.
    if (std::memcmp(start, end, 4) > 0) std::swap(from, to);
    return from == to ? from : from + "-" + to;
}

struct MacQosItem {
    std::string mac;
    unsigned minor;
};

// "mac#priority" items joined by ';': priority 1 "high", 2 "ultra".
std::vector<MacQosItem> macQosItems(const FirewallConfig &c, std::vector<std::string> &notes) {
    std::vector<MacQosItem> items;
    if (!c.macQosEnabled || c.macQosList.empty()) return items;
    size_t start = 0;
    // The bound includes size(), so the text after a last ';' is an item too and, if empty, gets
    // the note. item also counts unreadable entries, so a note names the place in the stored list.
    for (int item = 1; start <= c.macQosList.size(); ++item) {
        size_t end = c.macQosList.find(';', start);
        if (end == std::string::npos) end = c.macQosList.size();
        const std::string text = c.macQosList.substr(start, end - start);
        start = end + 1;
        const auto hash = text.find('#');
        const std::string mac = hash == std::string::npos ? "" : macAddressText(text.substr(0, hash));
        const std::string level = hash == std::string::npos ? "" : text.substr(hash + 1);
        if (mac.empty() || (level != "1" && level != "2")) {
            notes.push_back("MAC QoS item " + std::to_string(item) + ": unreadable, not in force");
            continue;
        }
        items.push_back({mac, level == "2" ? kUltraClass : kHighClass});
    }
    return items;
}

struct HostLimit {
    size_t rule;  // 1-based
    std::string range;
    uint32_t up, down;
};

std::vector<HostLimit> hostLimits(const FirewallConfig &c, std::vector<std::string> &notes) {
    std::vector<HostLimit> limits;
    if (!c.ipQosEnabled) return limits;
    for (size_t i = 0; i < c.ipQosRules.size() && i < 255; ++i) {
        const IpQosEntry &rule = c.ipQosRules[i];
        if (isZeroAddress(rule.ipStart) || isZeroAddress(rule.ipEnd)) {
            notes.push_back("IP QoS rule " + std::to_string(i + 1) + ": no address range, not in force");
            continue;
        }
        const uint32_t up = rule.upBandwidth, down = rule.dwBandwidth;
        // A rule with both rates 0 limits nothing and is passed over without a note; one rate is
        // enough to keep it.
        if (up || down) limits.push_back({i + 1, addressRange(rule.ipStart, rule.ipEnd), up, down});
    }
    return limits;
}

ShaperLink link(const std::string &device, const char *direction, int speed, const std::vector<HostLimit> &limits,
                bool downlink) {
    ShaperLink out{device, direction, speed > 0 ? static_cast<uint64_t>(speed) : 0, {}};
    const uint64_t r = out.speedKbit ? out.speedKbit : kUnlimitedKbit;
    // At 10000 kbit/s the guaranteed shares are 5000, 3000 and 2000, and each class may borrow up
    // to r. The floor of 1 matters on tiny speeds: 3 kbit/s times 2 tenths would round down to a
    // rate of 0.
    auto share = [r](uint64_t tenths) { return std::max<uint64_t>(1, r * tenths / 10); };
    out.classes.push_back({kUltraClass, share(5), r, 0, "MAC QoS ultra"});
    out.classes.push_back({kHighClass, share(3), r, 1, "MAC QoS high"});
    out.classes.push_back({kDefaultClass, share(2), r, 2, "everything else"});
    for (const HostLimit &limit : limits) {
        const uint64_t kbit = std::min<uint64_t>(downlink ? limit.down : limit.up, r);
        // 0 means no limit in this direction, so no class is made. renderMarks still marks the
        // host's packets, and HTB puts a packet whose priority names no class into the default
        // one.
        if (kbit == 0) continue;
        // With rate and ceil equal the host cannot borrow what others leave unused, which is what
        // makes this a limit.
        out.classes.push_back({static_cast<unsigned>(kRuleClassBase + limit.rule), kbit, kbit, 2,
                               "IP QoS rule " + std::to_string(limit.rule)});
    }
    return out;
}

// Packets fill these sets through update statements, each of which restarts the hour, so an entry
// lapses an hour after the last packet that refreshed it.
void declareLearned(std::string &sets, const std::string &name, const char *type) {
    append(sets, {"\tset ", name, " {\n\t\ttype ", type, "\n\t\tflags dynamic,timeout\n\t\ttimeout 1h\n\t}\n"});
}

std::string renderMarks(const std::vector<MacQosItem> &items, const std::vector<HostLimit> &limits,
                        const Interfaces &ifs) {
    const std::string lan = "\"" + ifs.lan + "\"", wan = "\"" + ifs.wan + "\"";
    const std::string up = "iifname " + lan + " oifname " + wan, down = "iifname " + wan + " oifname " + lan;
    std::string sets, chain;
    // A device is known by its MAC on the LAN; its addresses, learned from
    // what it sends, find its downlink traffic.
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string set = "mac_qos_" + std::to_string(i + 1);
        // The priority is the class id itself, its major 1 being the root handle in tcBatch, so
        // HTB finds the class without a tc filter.
        const std::string mark = " meta priority set " + priority(items[i].minor);
        declareLearned(sets, set + "_v4", "ipv4_addr");
        declareLearned(sets, set + "_v6", "ipv6_addr");
        line(chain, {"# MAC QoS item ", std::to_string(i + 1), ": ", items[i].minor == kUltraClass ? "ultra" : "high"});
        line(chain, {up, " ether saddr ", items[i].mac, " meta nfproto ipv4 update @", set, "_v4 { ip saddr }", mark});
        line(chain, {up, " ether saddr ", items[i].mac, " meta nfproto ipv6 update @", set, "_v6 { ip6 saddr }", mark});
        line(chain, {down, " ip daddr @", set, "_v4", mark});
        line(chain, {down, " ip6 daddr @", set, "_v6", mark});
    }
    // A limited range holds its hosts' IPv6 traffic too: the MACs that send
    // from the range, and the IPv6 addresses those MACs send from.
    for (const HostLimit &limit : limits) {
        const std::string set = "ip_qos_" + std::to_string(limit.rule);
        const std::string mark = " meta priority set " + priority(kRuleClassBase + static_cast<unsigned>(limit.rule));
        declareLearned(sets, set + "_mac", "ether_addr");
        declareLearned(sets, set + "_v6", "ipv6_addr");
        line(chain, {"# IP QoS rule ", std::to_string(limit.rule), ": ", limit.range, ", up ", std::to_string(limit.up),
                     " kbit/s, down ", std::to_string(limit.down), " kbit/s"});
        // No outgoing interface is asked for, so any forwarded IPv4 packet from the range teaches
        // its sender's MAC, which the IPv6 uplink rule below looks up.
        line(chain, {"iifname ", lan, " ip saddr ", limit.range, " update @", set, "_mac { ether saddr }"});
        line(chain, {up, " ip saddr ", limit.range, mark});
        line(chain, {up, " ether saddr @", set, "_mac meta nfproto ipv6 update @", set, "_v6 { ip6 saddr }", mark});
        line(chain, {down, " ip daddr ", limit.range, mark});
        line(chain, {down, " ip6 daddr @", set, "_v6", mark});
    }
    std::string text = "# The shaper's part: each LAN host's class, by packet priority.\n";
    // Declaring the table first lets the delete succeed when none is loaded. With nothing to mark
    // the text ends here, and loading it just removes earlier marks.
    text += "table inet webcfg_qos {}\ndelete table inet webcfg_qos\n";
    if (chain.empty()) return text;
    append(text, {"table inet webcfg_qos {\n", sets});
    // After the firewall's forward chain: only what it lets through is
    // classified, and the last class set wins (a limited host stays limited).
    append(text, {"\tchain forward {\n\t\ttype filter hook forward priority filter + 10; policy accept;\n", chain, "\t}\n"});
    text += "}\n";
    return text;
}

std::string rootKind(const std::string &tc, const std::string &device) {
    std::string output;
    if (runProgram({tc, "qdisc", "show", "dev", device, "root"}, output, 5000) != 0) return "";
    // Only a root HTB with handle 1:, as tcBatch creates it, yields the bare word "htb". Another
    // root keeps its prefix, as in "qdisc fq_codel", so applyShaper's comparison fails and that
    // qdisc stays.
    return output.rfind("qdisc htb 1: root", 0) == 0 ? "htb" : output.substr(0, output.find(' ', 6));
}

// Takes a device's root qdisc away; what tc answers is of no use here.
void deleteRoot(const std::string &tc, const std::string &device, std::string &output) {
    output.clear();
    runProgram({tc, "qdisc", "del", "dev", device, "root"}, output, 5000);
}

}  // namespace

// Takes twelve hex digits, with or without ':' or '-' between pairs, and returns them in lower
// case with colons: "AA-BB-CC-00-11-22" gives "aa:bb:cc:00:11:22". Anything else gives an empty
// text, which macQosItems treats as unreadable.
std::string macAddressText(const std::string &text) {
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            digits += c;
        } else if (!((c == ':' || c == '-') && digits.size() % 2 == 0 && !digits.empty() && digits.size() < 12)) {
            return "";
        }
    }
    if (digits.size() != 12) return "";
    std::string out;
    for (size_t i = 0; i < 12; i += 2) {
        if (i) out += ':';
        out.append(digits, i, 2);
    }
    return out;
}

// Both links are planned as soon as anything needs shaping; a side without a speed gets a tree at
// kUnlimitedKbit. marks is filled even when shaping is off, because its text also clears the old
// table. applyShaper does not load it, so that is left to the caller.
ShaperPlan planShaper(const FirewallConfig &c, const Interfaces &ifs) {
    ShaperPlan plan;
    const std::vector<MacQosItem> items = macQosItems(c, plan.notes);
    const std::vector<HostLimit> limits = hostLimits(c, plan.notes);
    const int upSpeed = c.ipQosEnabled ? c.ipQosUplink : 0, downSpeed = c.ipQosEnabled ? c.ipQosDownlink : 0;
    const bool shaping = upSpeed > 0 || downSpeed > 0 || !limits.empty() || !items.empty();
    if (shaping) {
        plan.links.push_back(link(ifs.wan, "uplink", upSpeed, limits, false));
        plan.links.push_back(link(ifs.lan, "downlink", downSpeed, limits, true));
        if (!items.empty() && (upSpeed <= 0 || downSpeed <= 0))
            plan.notes.push_back("MAC QoS priorities order traffic only on a side whose link speed is set");
    }
    plan.marks = renderMarks(items, limits, ifs);
    return plan;
}

// What a class may send in one round: a rate's tenth of a second, within
// one full frame and what HTB accepts without complaint.
std::string quantum(uint64_t rateKbit) {
    // 1 kbit/s is 125 bytes a second, so 1000 kbit/s gives 12500 bytes; 64 gives 800, raised to
    // 1514, and 10000 gives 125000, cut to 60000.
    return " quantum " + std::to_string(std::clamp<uint64_t>(rateKbit * 125 / 10, 1514, 60000));
}

std::string tcBatch(const ShaperLink &link, const char *leaf) {
    const std::string dev = concat({" dev ", link.device});
    const uint64_t r = link.speedKbit ? link.speedKbit : kUnlimitedKbit;
    std::string text = concat({"qdisc add", dev, " root handle 1: htb default ", hex(kDefaultClass), "\n"});
    const std::string rate = std::to_string(r);
    // HTB classes borrow through their parent, so 1:1 holds the link's rate and the other classes
    // hang below it.
    append(text, {"class add", dev, " parent 1: classid 1:1 htb rate ", rate, "kbit ceil ", rate, "kbit", quantum(r), "\n"});
    for (const ShaperClass &cls : link.classes)
        append(text, {"class add", dev, " parent 1:1 classid 1:", hex(cls.minor), " htb rate ",
                      std::to_string(cls.rateKbit), "kbit ceil ", std::to_string(cls.ceilKbit), "kbit prio ",
                      std::to_string(cls.prio), quantum(cls.rateKbit), "\n"});
    // The batch runs in order, so a leaf can be attached only after its class exists. Repeating
    // the minor as the handle keeps the leaf handles distinct on the device.
    for (const ShaperClass &cls : link.classes)
        append(text, {"qdisc add", dev, " parent 1:", hex(cls.minor), " handle ", hex(cls.minor), ": ", leaf,
                      std::strcmp(leaf, "pfifo") == 0 ? " limit 1000" : "", "\n"});
    return text;
}

bool applyShaper(const ShaperPlan &plan, const config::Settings &s, const Interfaces &ifs, std::string &state,
                 std::string &why) {
    bool ok = true;
    std::string output;
    for (const std::string &device : {ifs.wan, ifs.lan}) {
        bool planned = false;
        for (const ShaperLink &link : plan.links) planned |= link.device == device;
        if (!planned && rootKind(s.tc, device) == "htb") deleteRoot(s.tc, device, output);
    }
    if (plan.links.empty()) state += "shaper: off\n";
    for (const ShaperLink &link : plan.links) {
        const std::string batchPath = config::besideStore(s, ("shaper-" + link.direction + ".tc").c_str());
        const char *used = nullptr;
        std::string problem;
        for (const char *leaf : kLeafKinds) {
            // A refused batch can leave the root and some classes behind, which would make the
            // next try fail on its first line, so each try starts by removing the root.
            deleteRoot(s.tc, link.device, output);
            output.clear();
            std::string ignored;
            if (!writeFileAtomically(batchPath, tcBatch(link, leaf), ignored)) continue;
            const int status = runProgram({s.tc, "-batch", batchPath}, output, 10000);
            if (status == 0) {
                used = leaf;
                break;
            }
            problem = output;
        }
        const std::string speed = link.speedKbit ? std::to_string(link.speedKbit) + " kbit/s" : "not limited";
        if (!used) {
            // Removes what the last refused try left, so the device is not stuck with half a tree.
            // The loop goes on, as the other link may still work.
            deleteRoot(s.tc, link.device, output);
            append(state, {"shaper ", link.direction, " ", link.device, ": not shaping, tc refused the tree\n"});
            append(why, {why.empty() ? "" : "; ", "tc refused the ", link.direction, " tree on ", link.device, ": ", problem});
            ok = false;
            continue;
        }
        append(state, {"shaper ", link.direction, " ", link.device, ": htb, link ", speed, ", ",
                       std::to_string(link.classes.size()), " classes, leaves ", used, "\n"});
    }
    for (const std::string &note : plan.notes) append(state, {"shaper: ", note, "\n"});
    return ok;
}

}  // namespace sysconfig
