/*
 * Turns the rule tables of the settings store into one flat list of StoredRule, each with its
 * position, an identity, JSON fields for display, and the address or MAC it applies to. A shared
 * template walks each binary table and hands every record to that table's converter, while the MAC
 * priority list, kept as one string, is split separately. Rules that are switched off are still
 * listed, with the reason in notInForce. Converters append to the same output in table order, and
 * the numbering of rules relies on that.
 */
#include "daemon/stored_rules.h"

#include "platform/apmib.h"
#include "platform/store_ids.h"
#include "qos/ip_qos.h"
#include "rules/ip_port_filter.h"
#include "rules/mac_filter.h"
#include "rules/port_forward.h"
#include "rules/url_filter.h"
#include "store/apmib_store.h"

#include <arpa/inet.h>

#include <cstring>

namespace webcfgd {

namespace {

constexpr const char *kSwitchedOff = "its table is switched off";
constexpr const char *kSuspended = "the rule is suspended";

uint32_t hostOrder(const uint8_t (&address)[4]) {
    return static_cast<uint32_t>(address[0]) << 24 | static_cast<uint32_t>(address[1]) << 16 |
           static_cast<uint32_t>(address[2]) << 8 | address[3];
}

// The result of apmib_get is not checked; value starts at 0, so a setting that is not filled in
// reads as off or as an empty table.
int intValue(int id) {
    int value = 0;
    apmib_get(id, &value);
    return value;
}

// Text that fills its whole field has no terminating zero, so the length is capped at the field
// size.
std::string boundedText(const char *text, size_t size) { return std::string(text, strnlen(text, size)); }

// Any code other than 1 and 3 is shown as UDP.
const char *protocolName(uint8_t code) { return code == 1 ? "TCP" : code == 3 ? "TCP+UDP" : "UDP"; }

// Call this before pushing the rule: the index comes from the last rule in the list, so it is 1
// when the table changes and one more than the last otherwise. The identity is computed from the
// raw record bytes, not from the JSON fields.
StoredRule startRule(std::string_view table, const void *record, size_t size, const StoredRules &sofar) {
    StoredRule rule;
    rule.table = table;
    // A table's rules are read one after the other.
    rule.index = !sofar.rules.empty() && sofar.rules.back().table == table ? sofar.rules.back().index + 1 : 1;
    char identity[config::kRuleIdentityLength + 1];
    config::ruleIdentity(table, record, size, identity);
    rule.identity = identity;
    rule.fields.reset(cJSON_CreateObject());
    return rule;
}

void addText(StoredRule &rule, const char *name, const std::string &value) {
    cJSON_AddStringToObject(rule.fields.get(), name, value.c_str());
}
void addNumber(StoredRule &rule, const char *name, double value) {
    cJSON_AddNumberToObject(rule.fields.get(), name, value);
}
void addIp(StoredRule &rule, const char *name, const uint8_t (&address)[4]) {
    addText(rule, name, ipv4Text(hostOrder(address)));
}

// A filter rule's comment begins with its state character.
void addFilterState(StoredRule &rule, const char *comment, size_t size, bool tableOn) {
    // For example "1printer" gives the comment "printer" and enabled true. An empty comment counts
    // as suspended, and a table that is off is reported ahead of a suspended rule.
    const std::string text = boundedText(comment, size);
    addText(rule, "comment", text.empty() ? "" : text.substr(1));
    const bool active = !text.empty() && text[0] == '1';
    cJSON_AddBoolToObject(rule.fields.get(), "enabled", active);
    rule.notInForce = !tableOn ? kSwitchedOff : !active ? kSuspended : nullptr;
}

void portForward(const PortForwardEntry &e, bool on, StoredRules &out) {
    StoredRule rule = startRule(config::kPortForwardTable, &e, sizeof e, out);
    addIp(rule, "ipAddress", e.ipAddress);
    addText(rule, "protocol", protocolName(e.protocol));
    addNumber(rule, "wanPortFrom", e.wanPortFrom);
    addNumber(rule, "wanPortTo", e.wanPortTo);
    addNumber(rule, "lanPortFrom", e.lanPortFrom);
    addNumber(rule, "lanPortTo", e.lanPortTo);
    addText(rule, "comment", boundedText(e.comment, sizeof e.comment));
    rule.ipFirst = rule.ipLast = hostOrder(e.ipAddress);
    rule.notInForce = on ? nullptr : kSwitchedOff;
    out.rules.push_back(std::move(rule));
}

void ipPortFilter(const IpPortFilterEntry &e, bool on, StoredRules &out) {
    StoredRule rule = startRule(config::kIpPortFilterTable, &e, sizeof e, out);
    addIp(rule, "ipAddress", e.ipAddr);
    addText(rule, "protocol", protocolName(e.protocol));
    addNumber(rule, "portFrom", e.portFrom);
    addNumber(rule, "portTo", e.portTo);
    addFilterState(rule, e.comment, sizeof e.comment, on);
    rule.ipFirst = rule.ipLast = hostOrder(e.ipAddr);
    out.rules.push_back(std::move(rule));
}

void macFilter(const MacFilterEntry &e, bool on, StoredRules &out) {
    StoredRule rule = startRule(config::kMacFilterTable, &e, sizeof e, out);
    // Six pairs of digits and five colons make 17 characters, plus the terminating zero. The
    // lower-case form matches what normalMac returns, so the two can be compared as text.
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", e.macAddr[0], e.macAddr[1], e.macAddr[2],
                  e.macAddr[3], e.macAddr[4], e.macAddr[5]);
    addText(rule, "macAddress", mac);
    addFilterState(rule, e.comment, sizeof e.comment, on);
    rule.mac = mac;
    out.rules.push_back(std::move(rule));
}

void urlRule(const UrlFilterEntry &e, bool on, StoredRules &out) {
    StoredRule rule = startRule(config::kUrlFilterTable, &e, sizeof e, out);
    const std::string text = boundedText(urlrule::ruleText(e), urlrule::kRuleTextSize);
    addText(rule, "text", text);
    // A parental rule's text ends in the device's MAC and 11 digits.
    if (text.size() >= urlrule::kParentalFixedPart) {
        const std::string mac =
            normalMac(std::string_view(text).substr(text.size() - urlrule::kParentalFixedPart, urlrule::kParentalTail));
        // normalMac returns an empty string unless the piece holds exactly 12 hex digits, so other
        // long rules keep their text and get no MAC.
        if (!mac.empty()) {
            rule.mac = mac;
            addText(rule, "macAddress", mac);
        }
    }
    rule.notInForce = on ? nullptr : kSwitchedOff;
    out.rules.push_back(std::move(rule));
}

void ipQos(const IpQosEntry &e, bool on, StoredRules &out) {
    StoredRule rule = startRule(config::kIpQosTable, &e, sizeof e, out);
    addIp(rule, "ipStart", e.ipStart);
    addIp(rule, "ipEnd", e.ipEnd);
    addNumber(rule, "upBandwidth", e.upBandwidth);
    addNumber(rule, "dwBandwidth", e.dwBandwidth);
    addText(rule, "comment", boundedText(e.comment, sizeof e.comment));
    rule.ipFirst = hostOrder(e.ipStart);
    rule.ipLast = hostOrder(e.ipEnd);
    // Only the range used for matching is put in ascending order; the JSON fields above keep the
    // ends as stored.
    if (rule.ipLast < rule.ipFirst) std::swap(rule.ipFirst, rule.ipLast);
    rule.notInForce = on ? nullptr : kSwitchedOff;
    out.rules.push_back(std::move(rule));
}

// Splits a list such as "aabbccddeeff#1;112233445566#2" into two rules, the first with MAC
// aa:bb:cc:dd:ee:ff and priority high, the second with priority ultra. The identity covers the
// item's text without its semicolon.
void macQosItems(const char *list, bool on, StoredRules &out) {
    const std::string_view all(list);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view item = all.substr(start, end - start);
        start = end + 1;
        // Doubled or trailing semicolons make no rule and use up no index.
        if (item.empty()) continue;
        StoredRule rule = startRule(config::kMacQosTable, item.data(), item.size(), out);
        // Without a '#', hash is npos: the whole item is then taken as the MAC and the priority is
        // empty.
        const size_t hash = item.find('#');
        const std::string mac = normalMac(item.substr(0, hash));
        // An unreadable MAC is shown as it was stored, while rule.mac stays empty so that it
        // matches no device.
        addText(rule, "macAddress", mac.empty() ? std::string(item.substr(0, hash)) : mac);
        const std::string_view priority = hash == std::string_view::npos ? "" : item.substr(hash + 1);
        addText(rule, "priority", priority == "1" ? "high" : priority == "2" ? "ultra" : std::string(priority));
        rule.mac = mac;
        rule.notInForce = on ? nullptr : kSwitchedOff;
        out.rules.push_back(std::move(rule));
    }
}

// Reads one table and passes each record to add. Record must be trivially copyable and laid out
// like the start of the store's record, since its bytes are copied straight in. On failure, rules
// already added stay in out and why names the table.
template <class Record>
bool readTable(store::Table table, int switchId, void (*add)(const Record &, bool, StoredRules &),
               StoredRules &out, std::string &why) {
    int size = 0;
    if (apmib_kind(table.count, &size) != APMIB_TABLE || size <= 0) {
        why = "table " + std::to_string(table.count) + " unknown to the store";
        return false;
    }
    const bool on = intValue(switchId) != 0;
    const int count = intValue(table.count);
    // Entries are read into a buffer of the store's record length, which may
    // be longer than the fields we keep.
    std::vector<uint8_t> buffer(std::max(static_cast<size_t>(size), sizeof(Record)));
    // Entries count from 1. A stored count above kMaxIndex is cut off there, as the index has to
    // travel in a single byte.
    for (int i = 1; i <= count && i <= store::kMaxIndex; ++i) {
        // Clearing first keeps bytes of the previous entry out of this one; leftovers would also
        // change the identity computed from the record.
        std::fill(buffer.begin(), buffer.end(), 0);
        // The buffer works both ways: its first byte tells apmib_get which entry to fetch, and the
        // entry then comes back in the same memory.
        buffer[0] = static_cast<uint8_t>(i);
        if (!apmib_get(table.entry(), buffer.data())) {
            why = "entry " + std::to_string(i) + " of table " + std::to_string(table.count) + " cannot be read";
            return false;
        }
        Record record;
        std::memcpy(&record, buffer.data(), sizeof record);
        add(record, on, out);
    }
    return true;
}

}  // namespace

std::string ipv4Text(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                  address & 0xff);
    return text;
}

uint32_t parseIpv4(const char *text) {
    in_addr address{};
    if (!text || inet_pton(AF_INET, text, &address) != 1) return 0;
    return ntohl(address.s_addr);
}

// Accepts 12 hex digits in either case, with colons or dashes anywhere or none:
// "AA-BB-CC-DD-EE-FF" and "aabbccddeeff" both give "aa:bb:cc:dd:ee:ff". Any other character or
// digit count gives an empty string.
std::string normalMac(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        else if (c != ':' && c != '-')
            return "";
    }
    if (digits.size() != 12) return "";
    std::string mac;
    for (size_t i = 0; i < 12; i += 2) {
        if (i) mac.push_back(':');
        mac.append(digits, i, 2);
    }
    return mac;
}

// Appends to out without clearing it. The first table that fails stops the reading, so on false
// out may hold the rules of earlier tables.
bool readStoredRules(StoredRules &out, std::string &why) {
    if (!readTable<PortForwardEntry>(store::kPortForward, store::kPortForwardEnabled, portForward, out, why) ||
        !readTable<IpPortFilterEntry>(store::kIpPortFilter, store::kIpPortFilterEnabled, ipPortFilter, out, why) ||
        !readTable<MacFilterEntry>(store::kMacFilter, store::kMacFilterEnabled, macFilter, out, why) ||
        !readTable<UrlFilterEntry>(store::kUrlFilter, store::kUrlFilterEnabled, urlRule, out, why) ||
        !readTable<IpQosEntry>(store::kIpQos, store::kIpQosEnabled, ipQos, out, why))
        return false;
    char list[256] = {};
    apmib_get(store::kMacQosList, list);
    // macQosItems reads up to the first zero, so one is forced at the end of the buffer.
    list[sizeof list - 1] = '\0';
    macQosItems(list, intValue(store::kMacQosEnabled) != 0, out);
    // dmzHost is set only while the DMZ is on; otherwise it keeps the value the caller passed in.
    if (intValue(store::kDmzEnabled)) {
        uint8_t address[4] = {};
        apmib_get(store::kDmzAddress, address);
        out.dmzHost = hostOrder(address);
    }
    return true;
}

}  // namespace webcfgd
