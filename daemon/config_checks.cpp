/*
 * Looks through the stored configuration for rules and settings that cannot work, clash or repeat
 * each other, and words each finding for the user. readStoredConfig() copies the store into a
 * StoredConfig; problemsJson() then works on that copy alone, running one check per table or
 * setting group. The checks share a Lan, against which addresses are judged, and a Report, which
 * collects the findings and finally gives them as JSON. They only report: neither the store nor
 * the copy is changed by them.
 */
#include "daemon/config_checks.h"

#include "platform/apmib.h"
#include "platform/ruvo.h"
#include "platform/store_ids.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace webcfgd {
namespace {

// ---- Reading ----------------------------------------------------------------

template <class Record>
void readTable(store::Table table, std::vector<Record> &out) {
    // Appends to out and does not clear it. If the count cannot be read it stays 0 and no record
    // is added; if a record cannot be read, those before it are kept.
    int count = 0;
    apmib_get(table.count, &count);
    // The store's records may be longer than the fields we keep.
    unsigned char buffer[512];
    // Keeps the memcpy below from reading past the buffer should a record type grow.
    static_assert(sizeof(Record) <= sizeof buffer);
    for (int i = 1; i <= count && i <= store::kMaxIndex; ++i) {
        // Clearing on each turn keeps bytes of the previous record out of this one when the store
        // fills in less than a whole Record.
        std::memset(buffer, 0, sizeof buffer);
        // The buffer carries the request in and the record out: its first byte names the wanted
        // entry, counted from 1, and the call then puts the record over it.
        buffer[0] = static_cast<unsigned char>(i);
        if (!apmib_get(table.entry(), buffer)) break;
        Record record;
        std::memcpy(&record, buffer, sizeof record);
        out.push_back(record);
    }
}

uint32_t hostOrder(const char *dotted) {
    in_addr address{};
    return inet_pton(AF_INET, dotted, &address) == 1 ? ntohl(address.s_addr) : 0;
}

// The first byte is the highest, so {192, 168, 1, 1} gives the same 0xC0A80101 as the text form.
// The casts come before the shifts because a byte would otherwise be promoted to int, where 192 <<
// 24 does not fit.
uint32_t hostOrder(const uint8_t bytes[4]) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// ---- Wording ----------------------------------------------------------------

std::string dotted(uint32_t address) {
    // Shifts bind tighter than &, so each term moves its byte down first and then masks it.
    return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xff) + "." +
           std::to_string(address >> 8 & 0xff) + "." + std::to_string(address & 0xff);
}

std::string macText(const uint8_t mac[6]) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 6; ++i) {
        if (i) out += ':';
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 0xf];
    }
    return out;
}

// A stored text may fill its field with no closing NUL; strnlen stops at the field's end.
std::string boundedText(const char *text, size_t size) {
    return std::string(text, strnlen(text, size));
}

// Codes other than 1 and 3 read as UDP, as protocolsMeet() has it; the two must change together.
const char *protocolName(unsigned code) { return code == 1 ? "TCP" : code == 3 ? "TCP+UDP" : "UDP"; }

std::string portRange(unsigned from, unsigned to) {
    return from == to ? std::to_string(from) : std::to_string(from) + "–" + std::to_string(to);
}

// ---- The LAN ----------------------------------------------------------------

struct Lan {
    uint32_t ip, mask;
    uint32_t network() const { return ip & mask; }
    uint32_t broadcast() const { return network() | ~mask; }
    bool holds(uint32_t a) const { return (a & mask) == network(); }
    std::string text() const {
        int bits = 0;
        for (uint32_t m = mask; m & 0x80000000u; m <<= 1) ++bits;
        return dotted(network()) + "/" + std::to_string(bits);
    }
};

// Why a LAN host cannot be this address, or "".
std::string notALanHost(const Lan &lan, uint32_t a, const char *what) {
    // Gives the first reason that applies, so an address outside the LAN is not judged further.
    // Callers deal with address 0 themselves, where they can say that no host is set.
    const std::string name = std::string(what) + " " + dotted(a);
    if (!lan.holds(a)) return name + " is outside the LAN (" + lan.text() + ").";
    if (a == lan.ip) return name + " is the router itself.";
    // Masks of /31 and /32 leave no addresses over for network and broadcast, so those two tests
    // apply only to wider networks.
    if (lan.mask < 0xfffffffeu && a == lan.broadcast()) return name + " is the LAN's broadcast address.";
    if (lan.mask < 0xfffffffeu && a == lan.network()) return name + " is the LAN's network address.";
    return "";
}

// ---- Problems ---------------------------------------------------------------

class Report {
public:
    // Owns the list of problems until json() hands it on. Copying is off because two copies would
    // both delete the same list.
    Report() : list_(cJSON_CreateArray()) {}
    ~Report() { cJSON_Delete(list_); }
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;

    // rule is taken over (null for a setting).
    void add(const char *table, cJSON *rule, const std::string &message) {
        // The item takes rule over and the list takes the item, so the caller must not delete or
        // reuse rule after the call.
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "table", table);
        cJSON_AddItemToObject(item, "rule", rule ? rule : cJSON_CreateNull());
        cJSON_AddStringToObject(item, "message", message.c_str());
        cJSON_AddItemToArray(list_, item);
    }

    // Call it once, after the last add(): the list moves into root and is deleted with it. list_
    // is set to null so that the destructor does not delete it a second time.
    std::string json() {
        cJSON *root = cJSON_CreateObject();
        cJSON_AddItemToObject(root, "problems", list_);
        list_ = nullptr;
        char *text = cJSON_PrintUnformatted(root);
        std::string out = text ? text : "{\"problems\":[]}";
        std::free(text);
        cJSON_Delete(root);
        return out;
    }

private:
    cJSON *list_;
};

// Positions count from 1, so index 0 is rule 1, in step with the "rule N" of the messages, which
// add 1 to the index too.
cJSON *ruleObject(size_t index) {
    cJSON *rule = cJSON_CreateObject();
    cJSON_AddNumberToObject(rule, "position", static_cast<double>(index + 1));
    return rule;
}

// The first earlier rule for which same(earlier, this) holds, or -1.
template <class Record>
int earlier(const std::vector<Record> &rules, size_t index,
            const std::function<bool(const Record &, const Record &)> &same) {
    // The earlier rule is the first argument of same, the current one the second. Only earlier
    // rules are compared, so of two equal rules just the later is reported. Callers name Record
    // explicitly because a lambda cannot be deduced as a std::function.
    for (size_t j = 0; j < index; ++j)
        if (same(rules[j], rules[index])) return static_cast<int>(j);
    return -1;
}

// Maps the codes to bits, 1 for TCP, 2 for UDP and 3 for both, so that a shared bit means a shared
// protocol. TCP with TCP+UDP gives 1 & 3 = 1 and meets; TCP with UDP gives 1 & 2 = 0 and does not.
bool protocolsMeet(unsigned a, unsigned b) {
    // Codes other than 1 and 3 are UDP.
    const unsigned ma = a == 1 ? 1 : a == 3 ? 3 : 2;
    const unsigned mb = b == 1 ? 1 : b == 3 ? 3 : 2;
    return (ma & mb) != 0;
}

// Both ends belong to the range: 80–90 and 90–100 meet, as 80 <= 100 and 90 <= 90.
struct Range {
    unsigned from, to;
    bool meets(const Range &o) const { return from <= o.to && o.from <= to; }
};

// A forward from 8080 with last port 0 becomes 8080–8080. As to is never below from, the unsigned
// width in checkForwards() cannot wrap.
Range wanRange(const PortForwardEntry &e) {
    const unsigned from = e.wanPortFrom, to = e.wanPortTo;
    return {from, to < from ? from : to};  // a last port below the first means the one port
}

// Shows the ports as stored and not as wanRange() reads them, so that the user finds the rule as
// it was entered.
cJSON *forwardObject(const PortForwardEntry &e, size_t index) {
    cJSON *rule = ruleObject(index);
    cJSON_AddStringToObject(rule, "ipAddress", dotted(hostOrder(e.ipAddress)).c_str());
    cJSON_AddStringToObject(rule, "protocol", protocolName(e.protocol));
    cJSON_AddNumberToObject(rule, "wanPortFrom", e.wanPortFrom);
    cJSON_AddNumberToObject(rule, "wanPortTo", e.wanPortTo);
    cJSON_AddNumberToObject(rule, "lanPortFrom", e.lanPortFrom);
    cJSON_AddNumberToObject(rule, "lanPortTo", e.lanPortTo);
    cJSON_AddStringToObject(rule, "comment", boundedText(e.comment, sizeof e.comment).c_str());
    return rule;
}

// The tests are independent, so one rule can yield several problems, each with its own copy of the
// rule.
void checkForwards(const StoredConfig &c, const Lan &lan, Report &report) {
    const auto &rules = c.portForwards;
    for (size_t i = 0; i < rules.size(); ++i) {
        const PortForwardEntry &e = rules[i];
        const Range wan = wanRange(e);
        const uint32_t host = hostOrder(e.ipAddress);
        auto add = [&](const std::string &message) { report.add("port_forward", forwardObject(e, i), message); };
        if (host == 0) add("This forward has no LAN host, so nothing is forwarded.");
        else if (std::string why = notALanHost(lan, host, "The LAN host"); !why.empty()) add(why);

        // The comment and the last LAN port are left out of the comparison, so rules that differ
        // only there count as the same.
        const int same = earlier<PortForwardEntry>(rules, i, [](const PortForwardEntry &a, const PortForwardEntry &b) {
            return std::memcmp(a.ipAddress, b.ipAddress, 4) == 0 && a.protocol == b.protocol &&
                   wanRange(a).from == wanRange(b).from && wanRange(a).to == wanRange(b).to &&
                   a.lanPortFrom == b.lanPortFrom;
        });
        // Rule 1 with TCP 80–90 and rule 2 with TCP+UDP 85 clash here: they share TCP, and 85 lies
        // in the range.
        const int taken = earlier<PortForwardEntry>(rules, i, [](const PortForwardEntry &a, const PortForwardEntry &b) {
            return protocolsMeet(a.protocol, b.protocol) && wanRange(a).meets(wanRange(b));
        });
        // A repeated rule always clashes with its twin as well, so the sameness is tested first
        // and only that message is given.
        if (same >= 0) add("This rule is the same as rule " + std::to_string(same + 1) + ".");
        else if (taken >= 0)
            add("WAN port " + portRange(wan.from, wan.to) + " is already forwarded by rule " +
                std::to_string(taken + 1) + " (to " + dotted(hostOrder(rules[taken].ipAddress)) +
                "); one WAN port can go to one host only.");

        const unsigned port = static_cast<unsigned>(c.remotePort);
        // Code 1 is TCP, so a forward of UDP alone may use the management port number. A port of 0
        // or less is left to checkSettings().
        if (c.remoteEnabled && c.remotePort > 0 && protocolsMeet(e.protocol, 1) && wan.from <= port && port <= wan.to)
            add("WAN port " + std::to_string(port) + " is the remote management port; a forward cannot take it.");
        const unsigned width = wan.to - wan.from;
        // WAN 8000–8010 has width 10 and LAN 80–85 has 5, which is reported. A LAN port stored as
        // 0 skips the comparison.
        if (e.lanPortTo != 0 && e.lanPortFrom != 0 && e.lanPortTo - e.lanPortFrom != static_cast<int>(width))
            add("The LAN ports " + portRange(e.lanPortFrom, e.lanPortTo) + " are not as many as the WAN ports " +
                portRange(wan.from, wan.to) + "; the LAN ports follow the WAN ports from " +
                std::to_string(e.lanPortFrom) + ".");
        // From LAN port 65530 a width of 10 would end at 65540 and is reported; a width of 5 ends
        // exactly at 65535 and is not.
        if (e.lanPortFrom != 0 && e.lanPortFrom + width > 65535)
            add("The LAN ports would run past 65535; the WAN ports beyond that are not forwarded.");
    }
}

// The first character of the stored comment is a switch and not text: "1Printer" gives the comment
// "Printer" and paused false, while another first character means paused. An empty comment has no
// switch and counts as paused; it is tested before the + 1, which would otherwise step past the
// closing NUL.
cJSON *filterObject(const IpPortFilterEntry &e, size_t index) {
    cJSON *rule = ruleObject(index);
    const uint32_t a = hostOrder(e.ipAddr);
    cJSON_AddStringToObject(rule, "ipAddress", a ? dotted(a).c_str() : "any");
    cJSON_AddStringToObject(rule, "protocol", protocolName(e.protocol));
    cJSON_AddNumberToObject(rule, "portFrom", e.portFrom);
    cJSON_AddNumberToObject(rule, "portTo", e.portTo);
    const std::string comment = boundedText(e.comment, sizeof e.comment);
    cJSON_AddStringToObject(rule, "comment", comment.empty() ? "" : comment.c_str() + 1);
    cJSON_AddBoolToObject(rule, "paused", comment.empty() || comment[0] != '1');
    return rule;
}

// Ports stored the wrong way round are swapped: 90 to 80 reads as 80–90. wanRange() differs,
// taking such a pair as the first port alone.
Range filterRange(const IpPortFilterEntry &e) {
    const unsigned a = e.portFrom, b = e.portTo;
    return {std::min(a, b), std::max(a, b)};
}

// Address 0 means any host here, so it is no problem, unlike in a forward. Paused rules are
// checked like the others.
void checkFilters(const StoredConfig &c, const Lan &lan, Report &report) {
    const auto &rules = c.ipPortFilters;
    for (size_t i = 0; i < rules.size(); ++i) {
        const IpPortFilterEntry &e = rules[i];
        auto add = [&](const std::string &message) { report.add("ip_port_filter", filterObject(e, i), message); };
        const uint32_t a = hostOrder(e.ipAddr);
        if (a != 0) {
            if (!lan.holds(a)) add("The address " + dotted(a) + " is outside the LAN (" + lan.text() + "), so this rule never blocks anything.");
            else if (a == lan.ip) add("The address " + dotted(a) + " is the router itself; the filter acts on LAN hosts.");
        }
        if (e.portTo < e.portFrom)
            add("The ports are stored last first (" + std::to_string(e.portFrom) + "–" + std::to_string(e.portTo) +
                "); they are read as " + portRange(filterRange(e).from, filterRange(e).to) + ".");
        // Compares the ports after filterRange(), so 90–80 repeats 80–90. The comment, and with it
        // the paused switch, is ignored. Filters that merely overlap are not reported.
        const int same = earlier<IpPortFilterEntry>(rules, i, [](const IpPortFilterEntry &x, const IpPortFilterEntry &y) {
            const Range rx = filterRange(x), ry = filterRange(y);
            return std::memcmp(x.ipAddr, y.ipAddr, 4) == 0 && x.protocol == y.protocol && rx.from == ry.from &&
                   rx.to == ry.to;
        });
        if (same >= 0) add("This rule is the same as rule " + std::to_string(same + 1) + ".");
    }
}

// Why this MAC is no device's, or "".
std::string notADevice(const uint8_t mac[6]) {
    static const uint8_t kZero[6] = {0, 0, 0, 0, 0, 0};
    static const uint8_t kAll[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The broadcast address has the group bit set too, so it is tested before that bit to get its
    // own message.
    if (std::memcmp(mac, kZero, 6) == 0) return "00:00:00:00:00:00 is no device's address.";
    if (std::memcmp(mac, kAll, 6) == 0) return "FF:FF:FF:FF:FF:FF is the broadcast address, not a device's.";
    // The lowest bit of the first byte marks a group address: 01:00:5E:00:00:01 has it,
    // 00:11:22:33:44:55 does not.
    if (mac[0] & 1) return macText(mac) + " is a group (multicast) address, not a device's.";
    return "";
}

void checkMacFilters(const StoredConfig &c, Report &report) {
    const auto &rules = c.macFilters;
    for (size_t i = 0; i < rules.size(); ++i) {
        const MacFilterEntry &e = rules[i];
        auto add = [&](const std::string &message) {
            cJSON *rule = ruleObject(i);
            cJSON_AddStringToObject(rule, "macAddress", macText(e.macAddr).c_str());
            const std::string comment = boundedText(e.comment, sizeof e.comment);
            // Drops the leading switch character, as filterObject() does.
            cJSON_AddStringToObject(rule, "comment", comment.empty() ? "" : comment.c_str() + 1);
            report.add("mac_filter", rule, message);
        };
        if (std::string why = notADevice(e.macAddr); !why.empty()) add(why);
        const int same = earlier<MacFilterEntry>(rules, i, [](const MacFilterEntry &x, const MacFilterEntry &y) {
            return std::memcmp(x.macAddr, y.macAddr, 6) == 0;
        });
        if (same >= 0) add("This device is already in rule " + std::to_string(same + 1) + ".");
    }
}

void checkUrlRules(const StoredConfig &c, Report &report) {
    const auto &rules = c.urlRules;
    for (size_t i = 0; i < rules.size(); ++i) {
        // Used for the emptiness test and the reply; the comparison below reads the stored fields
        // directly and is bounded by the same size.
        const std::string text = boundedText(urlrule::ruleText(rules[i]), urlrule::kRuleTextSize);
        const int same = earlier<UrlFilterEntry>(rules, i, [](const UrlFilterEntry &x, const UrlFilterEntry &y) {
            return std::strncmp(urlrule::ruleText(x), urlrule::ruleText(y), urlrule::kRuleTextSize) == 0;
        });
        // Past this line the rule is empty or a repeat. Emptiness is worded first, so two empty
        // rules are both called empty, and same is used in a message only when it is 0 or more.
        if (same < 0 && !text.empty()) continue;
        cJSON *rule = ruleObject(i);
        cJSON_AddStringToObject(rule, "text", text.c_str());
        report.add("url_filter", rule,
                   text.empty() ? std::string("This rule is empty.")
                                : "This rule is the same as rule " + std::to_string(same + 1) + ".");
    }
}

void checkIpQos(const StoredConfig &c, const Lan &lan, Report &report) {
    const auto &rules = c.ipQosRules;
    for (size_t i = 0; i < rules.size(); ++i) {
        const IpQosEntry &e = rules[i];
        const uint32_t a = hostOrder(e.ipStart), b = hostOrder(e.ipEnd);
        auto add = [&](const std::string &message) {
            cJSON *rule = ruleObject(i);
            cJSON_AddStringToObject(rule, "ipStart", dotted(a).c_str());
            cJSON_AddStringToObject(rule, "ipEnd", dotted(b).c_str());
            cJSON_AddNumberToObject(rule, "upBandwidth", e.upBandwidth);
            cJSON_AddNumberToObject(rule, "dwBandwidth", e.dwBandwidth);
            cJSON_AddStringToObject(rule, "comment", boundedText(e.comment, sizeof e.comment).c_str());
            report.add("ip_qos", rule, message);
        };
        // The tests below need both ends, so a rule lacking one is reported once and left.
        if (a == 0 || b == 0) {
            add("This rule lacks an address, so it limits nothing.");
            continue;
        }
        if (b < a) add("The last address is below the first.");
        // The two ends suffice when they are in order, because a LAN with an unbroken mask is one
        // run of addresses.
        if (!lan.holds(a) || !lan.holds(b)) add("The range " + dotted(a) + "–" + dotted(b) + " reaches outside the LAN (" + lan.text() + ").");
        const int overlap = earlier<IpQosEntry>(rules, i, [](const IpQosEntry &x, const IpQosEntry &y) {
            const uint32_t xa = hostOrder(x.ipStart), xb = hostOrder(x.ipEnd);
            const uint32_t ya = hostOrder(y.ipStart), yb = hostOrder(y.ipEnd);
            return xa && xb && xa <= yb && ya <= xb;
        });
        if (overlap >= 0) add("This range overlaps rule " + std::to_string(overlap + 1) + "; a host in both is limited by both.");
    }
}

// The list is one string of "mac#priority" items parted by ';'. MACs are compared in upper case
// without colons, so "aa:bb:cc:dd:ee:ff#1;AABBCCDDEEFF#2" names one device twice.
void checkMacQos(const StoredConfig &c, Report &report) {
    std::vector<std::string> seen;
    size_t start = 0;
    // An empty list is kept out, as it would otherwise pass for one empty item. After the last
    // item start is size + 1, which ends the loop.
    for (size_t position = 0; !c.macQosList.empty() && start <= c.macQosList.size(); ++position) {
        size_t end = c.macQosList.find(';', start);
        if (end == std::string::npos) end = c.macQosList.size();
        const std::string item = c.macQosList.substr(start, end - start);
        start = end + 1;
        const size_t hash = item.find('#');
        std::string mac = item.substr(0, hash);
        // The parameter is unsigned char because toupper() is undefined for negative values, which
        // a plain char may hold.
        std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char ch) { return std::toupper(ch); });
        mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
        auto add = [&](const std::string &message) {
            cJSON *rule = ruleObject(position);
            cJSON_AddStringToObject(rule, "item", item.c_str());
            report.add("mac_qos", rule, message);
        };
        // Without '#' the position is npos, and npos + 1 wraps to 0: the whole item would be taken
        // for the priority. The text must be exactly "1" or "2".
        const std::string priority = hash == std::string::npos ? "" : item.substr(hash + 1);
        if (priority != "1" && priority != "2") add("This device has no priority that can be read, so it gets none.");
        if (std::find(seen.begin(), seen.end(), mac) != seen.end()) add("This device is listed twice.");
        seen.push_back(mac);
    }
}

void checkSchedules(const StoredConfig &c, Report &report) {
    for (size_t i = 0; i < c.schedules.size(); ++i) {
        const ScheduleEntry &s = c.schedules[i];
        // A schedule with no IP address is tied to a MAC filter, one with an address to an IP and
        // port filter.
        const bool isMac = hostOrder(s.ipAddr) == 0;
        bool found = false;
        if (isMac) {
            for (const MacFilterEntry &m : c.macFilters) found = found || std::memcmp(m.macAddr, s.macAddr, 6) == 0;
        } else {
            // The ports are compared as stored, not through filterRange(), so the schedule must
            // repeat the filter's ports in the same order.
            for (const IpPortFilterEntry &f : c.ipPortFilters)
                found = found || (std::memcmp(f.ipAddr, s.ipAddr, 4) == 0 && f.protocol == s.protocol &&
                                  f.portFrom == s.portFrom && f.portTo == s.portTo);
        }
        const std::string days = boundedText(s.weekDays, sizeof s.weekDays);
        if (found && !days.empty()) continue;
        cJSON *rule = ruleObject(i);
        if (isMac) {
            cJSON_AddStringToObject(rule, "macAddress", macText(s.macAddr).c_str());
        } else {
            cJSON_AddStringToObject(rule, "ipAddress", dotted(hostOrder(s.ipAddr)).c_str());
            cJSON_AddStringToObject(rule, "protocol", protocolName(s.protocol));
            cJSON_AddNumberToObject(rule, "portFrom", s.portFrom);
            cJSON_AddNumberToObject(rule, "portTo", s.portTo);
        }
        // A schedule lacking both its rule and its days is reported only for the missing rule.
        report.add("schedule", rule, !found ? "This schedule belongs to no rule." : "This schedule has no day, so its rule is never in force.");
    }
}

// Settings have no row in a table, so they pass a null rule, which the reply shows as JSON null.
// The DMZ address is looked at only while the DMZ is on.
void checkSettings(const StoredConfig &c, const Lan &lan, Report &report) {
    if (c.remoteEnabled && (c.remotePort <= 0 || c.remotePort > 65535))
        report.add("remote_management", nullptr, "Remote management is on but has no port, so it cannot be reached.");
    if (c.dmzEnabled) {
        const uint32_t host = hostOrder(c.dmzAddress);
        if (host == 0) report.add("dmz", nullptr, "The DMZ is on but has no host.");
        else if (std::string why = notALanHost(lan, host, "The DMZ host"); !why.empty()) report.add("dmz", nullptr, why);
    }
}

}  // namespace

// Expects a fresh StoredConfig: the tables are appended, so a second read into the same object
// would double them. Results of the single reads are not tested; a value that could not be read
// keeps what c held.
void readStoredConfig(StoredConfig &c) {
    char text[32] = {};
    getLanIp(text);
    text[sizeof text - 1] = '\0';
    c.lanIp = hostOrder(text);
    // Cleared again so that no part of the LAN address can remain and be read as the netmask.
    std::memset(text, 0, sizeof text);
    getLanNetmask(text);
    text[sizeof text - 1] = '\0';
    c.lanMask = hostOrder(text);
    apmib_get(store::kRemoteEnabled, &c.remoteEnabled);
    apmib_get(store::kRemotePort, &c.remotePort);
    apmib_get(store::kDmzEnabled, &c.dmzEnabled);
    apmib_get(store::kDmzAddress, c.dmzAddress);
    char list[256] = {};
    apmib_get(store::kMacQosList, list);
    list[sizeof list - 1] = '\0';
    c.macQosList = list;
    readTable(store::kPortForward, c.portForwards);
    readTable(store::kIpPortFilter, c.ipPortFilters);
    readTable(store::kMacFilter, c.macFilters);
    readTable(store::kUrlFilter, c.urlRules);
    readTable(store::kIpQos, c.ipQosRules);
    readTable(store::kSchedule, c.schedules);
}

// Problems appear in the reply in the order of these calls, and within a table in the order of its
// rules. json() must come last, as it gives the list away.
std::string problemsJson(const StoredConfig &c) {
    const Lan lan{c.lanIp, c.lanMask};
    Report report;
    checkSettings(c, lan, report);
    checkForwards(c, lan, report);
    checkFilters(c, lan, report);
    checkMacFilters(c, report);
    checkUrlRules(c, report);
    checkIpQos(c, lan, report);
    checkMacQos(c, report);
    checkSchedules(c, report);
    return report.json();
}

}  // namespace webcfgd
