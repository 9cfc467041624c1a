/*
 * Looks through a configuration document for rules that cannot work, clash with an earlier rule or
 * repeat one, and returns the findings as JSON text. problemsJson builds one Lan and one Report
 * and passes them through a check per table and one for the settings. A table check turns its
 * table into a vector, judges each item by itself and in many cases against those before it
 * through earlier, and adds messages to the Report. The items are borrowed pointers into the
 * document, which is not changed and must outlive the call. Missing fields read as empty text or
 * 0, and the checks build on that.
 */
#include "daemon/api/config_checks.h"

#include "config/field_text.h"
#include "config/rule_identity.h"
#include "daemon/api/callable_ref.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace webcfgd {
namespace {

// ---- Reading items ----------------------------------------------------------

std::string text(const cJSON *item, const char *name) {
    // cJSON returns null for a missing name and for a null item alike, so callers may pass a table
    // or settings object that does not exist.
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(item, name);
    return cJSON_IsString(v) ? v->valuestring : "";
}

// A switch (true or false) counts as 1 or 0.
long number(const cJSON *item, const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(item, name);
    if (cJSON_IsBool(v)) return cJSON_IsTrue(v) ? 1 : 0;
    // A number stored as a JSON string counts as 0, the same as a missing one.
    return cJSON_IsNumber(v) ? static_cast<long>(v->valuedouble) : 0;
}

// Host order; 0 for no address or one that does not parse.
uint32_t address(const cJSON *item, const char *name) {
    uint8_t b[4] = {0, 0, 0, 0};
    if (!config::parseIpv4(text(item, name), b)) return 0;
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

// Twelve upper-case hex digits, or "" when the text is no MAC address.
std::string macDigits(std::string_view mac) {
    // Brings different spellings to one form for comparing: "aa-bb-cc-dd-ee-0f" and "AABBCCDDEE0F"
    // both give "AABBCCDDEE0F".
    std::string out;
    for (char c : mac) {
        if (c == ':' || c == '-' || c == '.') continue;
        // The cast is needed because isxdigit is undefined for a negative char.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out.size() == 12 ? out : "";
}

const cJSON *tableOf(const cJSON *document, std::string_view name) {
    const cJSON *tables = cJSON_GetObjectItemCaseSensitive(document, "tables");
    // Copied into a std::string because a string_view need not end in a NUL, and cJSON wants a C
    // string.
    const cJSON *items = cJSON_GetObjectItemCaseSensitive(tables, std::string(name).c_str());
    return cJSON_IsArray(items) ? items : nullptr;
}

// A cJSON array is a linked list; the vector gives the checks direct access by index. The order is
// kept, so an index here is the rule's place in its table. A missing table gives an empty vector.
std::vector<const cJSON *> itemsOf(const cJSON *document, std::string_view name) {
    std::vector<const cJSON *> out;
    const cJSON *items = tableOf(document, name);
    for (const cJSON *item = items ? items->child : nullptr; item; item = item->next) out.push_back(item);
    return out;
}

const cJSON *settingsOf(const cJSON *document) { return cJSON_GetObjectItemCaseSensitive(document, "settings"); }

// ---- Wording ----------------------------------------------------------------

std::string dotted(uint32_t a) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                              static_cast<uint8_t>(a)};
    return config::ipv4Text(bytes);
}

std::string portRange(long from, long to) {
    return from == to ? std::to_string(from) : std::to_string(from) + "–" + std::to_string(to);
}

struct Lan {
    uint32_t ip, mask;
    uint32_t network() const { return ip & mask; }
    uint32_t broadcast() const { return network() | ~mask; }
    bool holds(uint32_t a) const { return (a & mask) == network(); }
    // False for /31 and /32, which have no addresses set aside for network and broadcast, so both
    // ends can be hosts.
    bool hasEdges() const { return mask < 0xfffffffeu; }
    std::string text() const {
        int bits = 0;
        for (uint32_t m = mask; m & 0x80000000u; m <<= 1) ++bits;
        return dotted(network()) + "/" + std::to_string(bits);
    }
};

// Why a LAN host cannot be this address, or "".
std::string notALanHost(const Lan &lan, uint32_t a, const char *what) {
    // The tests below return at the first reason that fits, so an address gets one message at
    // most.
    const std::string name = std::string(what) + " " + dotted(a);
    if (!lan.holds(a)) return name + " is outside the LAN (" + lan.text() + ").";
    if (a == lan.ip) return name + " is the router itself.";
    if (lan.hasEdges() && a == lan.broadcast()) return name + " is the LAN's broadcast address.";
    if (lan.hasEdges() && a == lan.network()) return name + " is the LAN's network address.";
    return "";
}

// ---- The report -------------------------------------------------------------

class Report {
public:
    Report() : list_(cJSON_CreateArray()) {}
    ~Report() { cJSON_Delete(list_); }
    // The report owns list_; a copy would delete the same array twice.
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;

    // item (not taken over) and its 0-based index; null for a setting.
    void add(std::string_view table, const cJSON *item, size_t index, const std::string &message) {
        cJSON *problem = cJSON_CreateObject();
        cJSON_AddStringToObject(problem, "table", std::string(table).c_str());
        // The item belongs to the document, so a copy goes into the report, and the position is
        // added to the copy alone. It counts from 1, as ruleNumber does in the messages.
        cJSON *rule = item ? cJSON_Duplicate(item, 1) : cJSON_CreateNull();
        if (item) cJSON_AddNumberToObject(rule, "position", static_cast<double>(index + 1));
        cJSON_AddItemToObject(problem, "rule", rule);
        cJSON_AddStringToObject(problem, "message", message.c_str());
        cJSON_AddItemToArray(list_, problem);
    }

    std::string json() {
        cJSON *root = cJSON_CreateObject();
        cJSON_AddItemToObject(root, "problems", list_);
        // root owns the array from here on, and clearing the pointer keeps the destructor from
        // freeing it again. So json() ends the report's use: call it once, after the last add.
        list_ = nullptr;
        char *printed = cJSON_PrintUnformatted(root);
        std::string out = printed ? printed : "{\"problems\":[]}";
        std::free(printed);
        cJSON_Delete(root);
        return out;
    }

private:
    cJSON *list_;
};

using Items = std::vector<const cJSON *>;

// The first item before index for which same(earlier, this) holds, or -1.
int earlier(const Items &items, size_t index, CallableRef<bool(const cJSON *, const cJSON *)> same) {
    // Walks from the front, so the message names the first rule that matches. The item at index 0
    // has nothing before it and gives -1.
    for (size_t j = 0; j < index; ++j)
        if (same(items[j], items[index])) return static_cast<int>(j);
    return -1;
}

std::string ruleNumber(int index) { return "rule " + std::to_string(index + 1); }

// Protocol words as bits: TCP 1, UDP 2, TCP+UDP both.
unsigned protocolBits(const cJSON *item) {
    const std::string word = text(item, "protocol");
    // Anything but the two TCP words counts as UDP, a missing protocol included. Two rules share a
    // protocol when the & of their bits is not 0: TCP (1) and TCP+UDP (3) do, TCP (1) and UDP (2)
    // do not.
    return word == "TCP" ? 1 : word == "TCP+UDP" ? 3 : 2;
}

struct Range {
    long from, to;
    // Both ends belong to the range: 80–90 meets 90–95, while 80–89 does not.
    bool meets(const Range &o) const { return from <= o.to && o.from <= to; }
    bool operator==(const Range &) const = default;
};

// A last WAN port below the first means the one port.
Range wanRange(const cJSON *e) {
    const long from = number(e, "wanPortFrom"), to = number(e, "wanPortTo");
    // From 80 with a last port of 0 gives 80–80.
    return {from, to < from ? from : to};
}

Range filterRange(const cJSON *e) {
    const long a = number(e, "portFrom"), b = number(e, "portTo");
    // Unlike wanRange, a pair stored backwards is swapped here: 90 and 80 give 80–90.
    return {std::min(a, b), std::max(a, b)};
}

// ---- The checks, one per table ----------------------------------------------

void checkForwards(const cJSON *doc, const Lan &lan, Report &report) {
    const Items items = itemsOf(doc, config::kPortForwardTable);
    const cJSON *settings = settingsOf(doc);
    const long remotePort = number(settings, "remotePort");
    const bool remoteOn = number(settings, "remoteEnabled") != 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const cJSON *e = items[i];
        auto add = [&](const std::string &message) { report.add(config::kPortForwardTable, e, i, message); };
        const Range wan = wanRange(e);
        const uint32_t host = address(e, "ipAddress");
        if (host == 0) add("This forward has no LAN host, so nothing is forwarded.");
        else if (std::string why = notALanHost(lan, host, "The LAN host"); !why.empty()) add(why);

        // The last LAN port is left out of the comparison, because the LAN ports follow the WAN
        // ports from the first one and the last changes nothing.
        const int same = earlier(items, i, [](const cJSON *a, const cJSON *b) {
            return text(a, "ipAddress") == text(b, "ipAddress") && protocolBits(a) == protocolBits(b) &&
                   wanRange(a) == wanRange(b) && number(a, "lanPortFrom") == number(b, "lanPortFrom");
        });
        const int taken = earlier(items, i, [](const cJSON *a, const cJSON *b) {
            return (protocolBits(a) & protocolBits(b)) && wanRange(a).meets(wanRange(b));
        });
        // A rule that equals an earlier one also overlaps it, so this test comes first and the
        // pair is not reported twice.
        if (same >= 0) add("This rule is the same as " + ruleNumber(same) + ".");
        else if (taken >= 0)
            add("WAN port " + portRange(wan.from, wan.to) + " is already forwarded by " + ruleNumber(taken) + " (to " +
                text(items[taken], "ipAddress") + "); one WAN port can go to one host only.");

        // Only forwards that include TCP are held against the remote management port; a UDP
        // forward may have the same number.
        if (remoteOn && remotePort > 0 && (protocolBits(e) & 1) && wan.from <= remotePort && remotePort <= wan.to)
            add("WAN port " + std::to_string(remotePort) + " is the remote management port; a forward cannot take it.");
        // The distance between the ends, one less than the number of ports. WAN 8000–8010 has
        // width 10; LAN 80–85 has 5 and is reported. With LAN ports from 65530, the last would be
        // 65540, past the limit.
        const long width = wan.to - wan.from;
        const long lanFrom = number(e, "lanPortFrom"), lanTo = number(e, "lanPortTo");
        if (lanTo != 0 && lanFrom != 0 && lanTo - lanFrom != width)
            add("The LAN ports " + portRange(lanFrom, lanTo) + " are not as many as the WAN ports " +
                portRange(wan.from, wan.to) + "; the LAN ports follow the WAN ports from " + std::to_string(lanFrom) +
                ".");
        if (lanFrom != 0 && lanFrom + width > 65535)
            add("The LAN ports would run past 65535; the WAN ports beyond that are not forwarded.");
    }
}

void checkFilters(const cJSON *doc, const Lan &lan, Report &report) {
    const Items items = itemsOf(doc, config::kIpPortFilterTable);
    for (size_t i = 0; i < items.size(); ++i) {
        const cJSON *e = items[i];
        auto add = [&](const std::string &message) { report.add(config::kIpPortFilterTable, e, i, message); };
        const uint32_t a = address(e, "ipAddress");
        // An address of 0 stands for none and raises no problem in this table, unlike in the
        // forwards.
        if (a != 0 && !lan.holds(a))
            add("The address " + dotted(a) + " is outside the LAN (" + lan.text() + "), so this rule never blocks anything.");
        else if (a != 0 && a == lan.ip)
            add("The address " + dotted(a) + " is the router itself; the filter acts on LAN hosts.");
        // Shows the raw numbers as stored, then the range that filterRange makes of them.
        if (number(e, "portTo") < number(e, "portFrom"))
            add("The ports are stored last first (" + std::to_string(number(e, "portFrom")) + "–" +
                std::to_string(number(e, "portTo")) + "); they are read as " +
                portRange(filterRange(e).from, filterRange(e).to) + ".");
        // Comparing through filterRange makes a rule stored as 90–80 equal to one stored as 80–90.
        const int same = earlier(items, i, [](const cJSON *x, const cJSON *y) {
            return address(x, "ipAddress") == address(y, "ipAddress") && protocolBits(x) == protocolBits(y) &&
                   filterRange(x) == filterRange(y);
        });
        if (same >= 0) add("This rule is the same as " + ruleNumber(same) + ".");
    }
}

// Why this MAC is no device's, or "": the words the writes refuse it with
// (a store written before they did may hold one).
std::string notADevice(const std::string &digits) {
    uint8_t mac[8];
    // Digits that parseMac refuses also give "", so the caller learns of no problem from them.
    const char *why = config::parseMac(digits, mac) ? config::notADeviceMac(mac) : nullptr;
    return why ? why : "";
}

void checkMacFilters(const cJSON *doc, Report &report) {
    const Items items = itemsOf(doc, config::kMacFilterTable);
    for (size_t i = 0; i < items.size(); ++i) {
        const cJSON *e = items[i];
        auto add = [&](const std::string &message) { report.add(config::kMacFilterTable, e, i, message); };
        // The document leaves an all-zero MAC empty.
        std::string digits = macDigits(text(e, "macAddress"));
        // Filled in so that notADevice judges the all-zero address itself. Text that macDigits
        // cannot read is also empty and takes the same path.
        if (digits.empty()) digits = "000000000000";
        if (std::string why = notADevice(digits); !why.empty()) add(why);
        const int same = earlier(items, i, [](const cJSON *x, const cJSON *y) {
            return macDigits(text(x, "macAddress")) == macDigits(text(y, "macAddress"));
        });
        if (same >= 0) add("This device is already in " + ruleNumber(same) + ".");
    }
}

void checkUrlRules(const cJSON *doc, Report &report) {
    const Items items = itemsOf(doc, config::kUrlFilterTable);
    for (size_t i = 0; i < items.size(); ++i) {
        // The texts are compared exactly, so rules that differ in case count as different.
        const int same = earlier(items, i, [](const cJSON *x, const cJSON *y) { return text(x, "text") == text(y, "text"); });
        // The fault goes first: a faulty rule that is also a repeat is reported for its fault
        // alone.
        if (std::string why = config::urlRuleFault(text(items[i], "text")); !why.empty())
            report.add(config::kUrlFilterTable, items[i], i, why);
        else if (same >= 0) report.add(config::kUrlFilterTable, items[i], i, "This rule is the same as " + ruleNumber(same) + ".");
    }
}

void checkIpQos(const cJSON *doc, const Lan &lan, Report &report) {
    const Items items = itemsOf(doc, config::kIpQosTable);
    for (size_t i = 0; i < items.size(); ++i) {
        const cJSON *e = items[i];
        auto add = [&](const std::string &message) { report.add(config::kIpQosTable, e, i, message); };
        const uint32_t a = address(e, "ipStart"), b = address(e, "ipEnd");
        if (a == 0 || b == 0) {
            add("This rule lacks an address, so it limits nothing.");
            // The comparisons below need both ends, and 0 would count as an address below the
            // others.
            continue;
        }
        if (b < a) add("The last address is below the first.");
        if (!lan.holds(a) || !lan.holds(b))
            add("The range " + dotted(a) + "–" + dotted(b) + " reaches outside the LAN (" + lan.text() + ").");
        // Earlier rules that lack an address are passed over through xa && xb; they limit nothing.
        // The ends are included, so .10–.20 and .20–.30 overlap in one host.
        const int overlap = earlier(items, i, [](const cJSON *x, const cJSON *y) {
            const uint32_t xa = address(x, "ipStart"), xb = address(x, "ipEnd");
            return xa && xb && xa <= address(y, "ipEnd") && address(y, "ipStart") <= xb;
        });
        if (overlap >= 0) add("This range overlaps " + ruleNumber(overlap) + "; a host in both is limited by both.");
    }
}

void checkMacQos(const cJSON *doc, Report &report) {
    const Items items = itemsOf(doc, config::kMacQosTable);
    for (size_t i = 0; i < items.size(); ++i) {
        const cJSON *e = items[i];
        auto add = [&](const std::string &message) { report.add(config::kMacQosTable, e, i, message); };
        const std::string digits = macDigits(text(e, "macAddress"));
        const std::string priority = text(e, "priority");
        // Without a readable address the priority does not matter, so one message is enough.
        if (digits.empty()) add("This device's MAC address cannot be read, so it gets no priority.");
        else if (priority != "1" && priority != "2") add("This device has no priority that can be read, so it gets none.");
        const int same = earlier(items, i, [](const cJSON *x, const cJSON *y) {
            return macDigits(text(x, "macAddress")) == macDigits(text(y, "macAddress"));
        });
        // Two addresses that cannot be read are both "" and would look like the same device, hence
        // the test for empty digits.
        if (!digits.empty() && same >= 0) add("This device is listed twice.");
    }
}

void checkSchedules(const cJSON *doc, Report &report) {
    const Items items = itemsOf(doc, config::kScheduleTable);
    const Items filters = itemsOf(doc, config::kIpPortFilterTable), macs = itemsOf(doc, config::kMacFilterTable);
    for (size_t i = 0; i < items.size(); ++i) {
        const cJSON *s = items[i];
        // A schedule without an address belongs to a MAC rule.
        const bool isMac = address(s, "ipAddress") == 0;
        const bool found = isMac
            ? std::any_of(macs.begin(), macs.end(), [s](const cJSON *m) { return macDigits(text(m, "macAddress")) == macDigits(text(s, "macAddress")); })
            : std::any_of(filters.begin(), filters.end(), [s](const cJSON *f) {
                  // The protocol words and ports are compared as stored, not through protocolBits
                  // or filterRange: a schedule for 80–90 does not match a filter stored as 90–80,
                  // even though both mean the same ports.
                  return address(f, "ipAddress") == address(s, "ipAddress") && text(f, "protocol") == text(s, "protocol") &&
                         number(f, "portFrom") == number(s, "portFrom") && number(f, "portTo") == number(s, "portTo");
              });
        if (!found) report.add(config::kScheduleTable, s, i, "This schedule belongs to no rule.");
        else if (text(s, "weekDays").empty())
            report.add(config::kScheduleTable, s, i, "This schedule has no day, so its rule is never in force.");
    }
}

void checkSettings(const cJSON *doc, const Lan &lan, Report &report) {
    const cJSON *settings = settingsOf(doc);
    const long port = number(settings, "remotePort");
    // A missing port reads as 0 and so counts as none. Problems of settings pass a null item,
    // which makes "rule" null in the report.
    if (number(settings, "remoteEnabled") && (port <= 0 || port > 65535))
        report.add("remote_management", nullptr, 0, "Remote management is on but has no port, so it cannot be reached.");
    if (number(settings, "dmzEnabled")) {
        // The DMZ host is judged only while the DMZ is on, so an address left over from earlier
        // use raises nothing. It must pass the same tests as the host of a forward.
        const uint32_t host = address(settings, "dmzAddress");
        if (host == 0) report.add("dmz", nullptr, 0, "The DMZ is on but has no host.");
        else if (std::string why = notALanHost(lan, host, "The DMZ host"); !why.empty()) report.add("dmz", nullptr, 0, why);
    }
}

}  // namespace

// lanIp and lanMask are in host order, like the addresses that address() returns. The calls below
// set the order of the problems in the result: settings first, schedules last.
std::string problemsJson(const cJSON *document, uint32_t lanIp, uint32_t lanMask) {
    const Lan lan{lanIp, lanMask};
    Report report;
    checkSettings(document, lan, report);
    checkForwards(document, lan, report);
    checkFilters(document, lan, report);
    checkMacFilters(document, report);
    checkUrlRules(document, report);
    checkIpQos(document, lan, report);
    checkMacQos(document, report);
    checkSchedules(document, report);
    return report.json();
}

}  // namespace webcfgd
