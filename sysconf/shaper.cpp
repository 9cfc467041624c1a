#include "sysconf/shaper.h"

#include "sysconf/files.h"
#include "sysconf/interval_cover.h"
#include "sysconf/nft_runner.h"
#include "sysconf/program.h"
#include "sysconf/text_format.h"

#include <unistd.h>

#include <algorithm>
#include <map>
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
    uint32_t first, last;  // the range's addresses, as numbers
    uint32_t up, down;
};

uint32_t addressNumber(const uint8_t a[4]) {
    return static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 | static_cast<uint32_t>(a[2]) << 8 | a[3];
}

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
        const uint32_t from = addressNumber(rule.ipStart), to = addressNumber(rule.ipEnd);
        if (up || down) limits.push_back({i + 1, std::min(from, to), std::max(from, to), up, down});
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

// Elements as the firewall's sets carry theirs: one a line inside the
// declaration, none for an empty map (nft refuses an empty list).
void declareMap(std::string &sets, const char *name, const char *type, bool learned, bool interval = false,
                const std::vector<std::string> &items = {}) {
    append(sets, {"\tmap ", name, " {\n\t\ttype ", type, " : classid\n"});
    if (interval) sets += "\t\tflags interval\n";
    if (learned) sets += "\t\tflags dynamic,timeout\n\t\ttimeout 1h\n";
    if (!items.empty()) {
        sets += "\t\telements = {";
        for (size_t i = 0; i < items.size(); ++i) append(sets, {i ? ",\n" : "\n", "\t\t\t", items[i]});
        sets += "\n\t\t}\n";
    }
    sets += "\t}\n";
}

// Of two overlapping IP QoS ranges the later rule's class wins, as it did
// when each rule set the class in turn; an interval map refuses overlaps.
std::vector<std::string> rangeElements(const std::vector<HostLimit> &limits) {
    IntervalCover cover;
    std::vector<std::pair<Interval, unsigned>> pieces;
    for (auto it = limits.rbegin(); it != limits.rend(); ++it)
        for (const Interval &free : cover.claim(it->first, it->last))
            pieces.push_back({free, kRuleClassBase + static_cast<unsigned>(it->rule)});
    std::sort(pieces.begin(), pieces.end());
    std::vector<std::string> out;
    for (const auto &[span, minor] : pieces) {
        uint8_t from[4], to[4];
        for (int i = 0; i < 4; ++i) {
            from[i] = static_cast<uint8_t>(span.first >> (24 - 8 * i));
            to[i] = static_cast<uint8_t>(span.second >> (24 - 8 * i));
        }
        out.push_back(addressRange(from, to) + " : " + priority(minor));
    }
    return out;
}

// The chain is the same whatever the number of items: the items are map
// elements, so that a QoS rule added or removed changes elements only.
std::string renderMarks(const std::vector<MacQosItem> &items, const std::vector<HostLimit> &limits,
                        const Interfaces &ifs) {
    std::string text = "# The shaper's part: each LAN host's class, by packet priority.\n";
    text += "table inet webcfg_qos {}\ndelete table inet webcfg_qos\n";
    const std::string lan = "\"" + ifs.lan + "\"", wan = "\"" + ifs.wan + "\"";
    const std::string up = "iifname " + lan + " oifname " + wan, down = "iifname " + wan + " oifname " + lan;
    // A MAC listed twice takes its last item's class, as it did when each
    // item set the class in turn.
    std::vector<std::string> macs;
    for (size_t i = 0; i < items.size(); ++i) {
        bool later = false;
        for (size_t j = i + 1; j < items.size(); ++j) later |= items[j].mac == items[i].mac;
        if (!later) macs.push_back(items[i].mac + " : " + priority(items[i].minor));
    }
    std::string sets, chain;
    declareMap(sets, "mac_class", "ether_addr", false, false, macs);
    declareMap(sets, "mac_learned_v4", "ipv4_addr", true);
    declareMap(sets, "mac_learned_v6", "ipv6_addr", true);
    declareMap(sets, "ip_class", "ipv4_addr", false, true, rangeElements(limits));
    declareMap(sets, "ip_learned_mac", "ether_addr", true);
    declareMap(sets, "ip_learned_v6", "ipv6_addr", true);
    // A device is known by its MAC on the LAN; its addresses, learned from
    // what it sends, find its downlink traffic.
    line(chain, {"# MAC QoS: a device's class by its MAC, downstream by the addresses it sent from"});
    line(chain, {up, " meta nfproto ipv4 meta priority set ether saddr map @mac_class update @mac_learned_v4 { ip saddr : meta priority }"});
    line(chain, {up, " meta nfproto ipv6 meta priority set ether saddr map @mac_class update @mac_learned_v6 { ip6 saddr : meta priority }"});
    line(chain, {down, " meta priority set ip daddr map @mac_learned_v4"});
    line(chain, {down, " meta priority set ip6 daddr map @mac_learned_v6"});
    // A limited range holds its hosts' IPv6 traffic too: the MACs that send
    // from the range, and the IPv6 addresses those MACs send from.
    line(chain, {"# IP QoS: a range's class, and for IPv6 that of the MACs seen sending from it"});
    line(chain, {up, " meta priority set ip saddr map @ip_class update @ip_learned_mac { ether saddr : meta priority }"});
    line(chain, {up, " meta nfproto ipv6 meta priority set ether saddr map @ip_learned_mac update @ip_learned_v6 { ip6 saddr : meta priority }"});
    line(chain, {down, " meta priority set ip daddr map @ip_class"});
    line(chain, {down, " meta priority set ip6 daddr map @ip_learned_v6"});
    // Declared with QoS off too: the first rule then adds elements only.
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

namespace {

// What one line of a tree's batch makes: "root", "class 1:x" or "leaf 1:x";
// empty for a line of another kind.
std::string madeBy(std::string_view line) {
    if (line.find(" root handle ") != std::string_view::npos) return "root";
    const bool cls = line.rfind("class add ", 0) == 0;
    const std::string_view key = cls ? " classid " : " parent ";
    const size_t at = line.find(key);
    if (at == std::string_view::npos) return "";
    const size_t from = at + key.size(), to = line.find(' ', from);
    return concat({cls ? "class " : "leaf ", line.substr(from, to == std::string_view::npos ? to : to - from)});
}

std::map<std::string, std::string> linesOf(const std::string &batch) {
    std::map<std::string, std::string> lines;
    for (size_t start = 0; start < batch.size();) {
        const size_t end = std::min(batch.find('\n', start), batch.size());
        const std::string line = batch.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line[0] != '#') lines[madeBy(line)] = line;
    }
    return lines;
}

// The tc commands that turn the tree of `from` into that of `to`: classes
// deleted (their leaves with them), changed in place, added with their
// leaves. False when the root differs or a line is not understood: the
// tree is then built anew.
bool treeChanges(const std::string &from, const std::string &to, const std::string &device, std::string &commands) {
    const auto before = linesOf(from), after = linesOf(to);
    if (before.count("") || after.count("") || before.count("root") == 0 || after.count("root") == 0 ||
        before.at("root") != after.at("root"))
        return false;
    std::string removed, changed, added, leaves;
    for (const auto &[key, line] : before) {
        const auto now = after.find(key);
        if (now == after.end()) {
            if (key.rfind("class ", 0) == 0) append(removed, {"class del dev ", device, " classid ", key.substr(6), "\n"});
        } else if (now->second != line) {
            if (key.rfind("class ", 0) != 0) return false;  // a leaf of another kind
            append(changed, {"class change", std::string_view(now->second).substr(9), "\n"});
        }
    }
    for (const auto &[key, line] : after)
        if (before.count(key) == 0) append(key.rfind("class ", 0) == 0 ? added : leaves, {line, "\n"});
    commands = removed + changed + added + leaves;
    return true;
}

// The record of a side's tree in force: "# leaves <kind>" and its batch.
std::string treeRecord(const std::string &batch, const char *leaf) { return concat({"# leaves ", leaf, "\n", batch}); }

const char *recordedLeaf(const std::string &record) {
    for (const char *leaf : kLeafKinds)
        if (record.rfind(treeRecord("", leaf), 0) == 0) return leaf;
    return nullptr;
}

// Brings the recorded tree to the planned one with the few commands that
// differ. Null when there is no usable record or tc refused a command (the
// tree is then built anew); commands receives how many were run.
const char *changeInPlace(const ShaperLink &link, const config::Settings &s, const std::string &recordPath,
                          size_t &commands) {
    const std::string record = readWholeFile(recordPath);
    const char *leaf = recordedLeaf(record);
    if (!leaf || rootKind(s.tc, link.device) != "htb") return nullptr;
    std::string batch;
    if (!treeChanges(record.substr(treeRecord("", leaf).size()), tcBatch(link, leaf), link.device, batch))
        return nullptr;
    commands = static_cast<size_t>(std::count(batch.begin(), batch.end(), '\n'));
    if (commands == 0) return leaf;
    const std::string path = config::besideStore(s, ("shaper-" + link.direction + ".change.tc").c_str());
    std::string ignored, output;
    if (!writeFileAtomically(path, batch, ignored)) return nullptr;
    return runProgram({s.tc, "-batch", path}, output, 10000) == 0 ? leaf : nullptr;
}

std::string recordPathOf(const config::Settings &s, const std::string &direction) {
    return config::besideStore(s, ("shaper-" + direction + ".inforce").c_str());
}

// What a host learned belongs to the classes it was learned under: when the
// maps of classes change, the learned maps start again (a table loaded anew
// starts them empty anyway). A failure leaves them to their timeout.
void forgetLearned(const ShaperPlan &plan, const config::Settings &s, std::string &state) {
    const std::string recordPath = config::besideStore(s, "shaper-marks.inforce");
    if (readWholeFile(recordPath) == plan.marks) return;
    std::string text, ignored;
    for (const char *map : {"mac_learned_v4", "mac_learned_v6", "ip_learned_mac", "ip_learned_v6"})
        append(text, {"flush map inet webcfg_qos ", map, "\n"});
    const std::string path = config::besideStore(s, "shaper-forget.nft");
    const bool inProcess = s.loader == "libnftables" || (s.loader == "auto" && s.nft == config::Settings{}.nft);
    const NftResult flushed = writeFileAtomically(path, text, ignored) ? NftLoader(inProcess ? kInProcessNft : s.nft).load(path)
                                                                        : NftResult{};
    if (!flushed.ok) state += "shaper: the learned hosts stay until their timeout (nft refused the flush)\n";
    writeFileAtomically(recordPath, plan.marks, ignored);
}

}  // namespace

bool applyShaper(const ShaperPlan &plan, const config::Settings &s, const Interfaces &ifs, std::string &state,
                 std::string &why) {
    bool ok = true;
    std::string output;
    for (const std::string &device : {ifs.wan, ifs.lan}) {
        bool planned = false;
        for (const ShaperLink &link : plan.links) planned |= link.device == device;
        if (!planned && rootKind(s.tc, device) == "htb") deleteRoot(s.tc, device, output);
    }
    for (const char *direction : {"uplink", "downlink"}) {
        bool planned = false;
        for (const ShaperLink &link : plan.links) planned |= link.direction == direction;
        if (!planned) ::unlink(recordPathOf(s, direction).c_str());
    }
    if (plan.links.empty()) state += "shaper: off\n";
    for (const ShaperLink &link : plan.links) {
        const std::string batchPath = config::besideStore(s, ("shaper-" + link.direction + ".tc").c_str());
        const std::string recordPath = recordPathOf(s, link.direction);
        size_t commands = 0;
        const char *used = changeInPlace(link, s, recordPath, commands);
        const bool inPlace = used != nullptr;
        std::string problem;
        std::string ignored;
        if (inPlace) writeFileAtomically(batchPath, tcBatch(link, used), ignored);
        else ::unlink(recordPath.c_str());
        for (size_t kind = 0; !inPlace && kind < std::size(kLeafKinds); ++kind) {
            const char *leaf = kLeafKinds[kind];
            deleteRoot(s.tc, link.device, output);
            output.clear();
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
            deleteRoot(s.tc, link.device, output);
            append(state, {"shaper ", link.direction, " ", link.device, ": not shaping, tc refused the tree\n"});
            append(why, {why.empty() ? "" : "; ", "tc refused the ", link.direction, " tree on ", link.device, ": ", problem});
            ok = false;
            continue;
        }
        writeFileAtomically(recordPath, treeRecord(tcBatch(link, used), used), ignored);
        append(state, {"shaper ", link.direction, " ", link.device, ": htb, link ", speed, ", ",
                       std::to_string(link.classes.size()), " classes, leaves ", used,
                       !inPlace ? "\n"
                       : commands ? concat({", changed in place (", std::to_string(commands), " tc commands)\n"})
                                  : ", as it was\n"});
    }
    forgetLearned(plan, s, state);
    for (const std::string &note : plan.notes) append(state, {"shaper: ", note, "\n"});
    return ok;
}

}  // namespace sysconfig
