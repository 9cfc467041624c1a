#include "daemon/api/field_checks.h"

#include "config/field_text.h"
#include "config/model.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace webcfgd {
namespace {

// How a hook reads a field, and so what text it keeps as meant.
enum class Shape : uint8_t {
    Number,     // atoi: a whole number in the model's range
    Port,       // low 16 bits of atoi
    PortOrNone, // a port, or empty where the hook gives empty a meaning
    Address,    // inet_aton: four decimal parts (inet_aton reads 010 as octal)
    Mac,        // string_to_hex after the colons go: 12 hex digits of a device
    Text,       // copied into a field
    Url,        // a URL rule's text: it must block some name
    Keyword,    // a parental keyword and the device's "AA:BB:CC:DD:EE:FF"
    Rate,       // kbit/s, within the model's range and kMaxRate
    Clock,      // HHMM
    Week,       // day bits, Mon=1 .. Sun=64
    Priority,   // 1 high, 2 ultra
};

// The fastest link the firewall's policing is meant for: 10 Gbit/s.
constexpr int64_t kMaxRate = 10'000'000;

// The hooks, tables and gates the rules name, each once: a row holds their
// indexes, not pointers (in the device's position-independent program each
// pointer of a table is a relocation of 8 bytes besides its own 4).
enum class Hook : uint8_t {
    FirewallType, VpnPass, Remote, Dmz, IpPortFilter, MacFilter, PortForward, UrlFilter, Parental, IpQos, IpQosRules,
    MacQos, None
};
constexpr const char *kHooks[] = {"setFirewallType", "setVpnPassCfg",     "setRemoteCfg",      "setDMZCfg",
                                  "setIpPortFilterRules", "setMacFilterRules", "setPortForwardRules",
                                  "setUrlFilterRules",    "setParentalRules",  "setIpQos",
                                  "setIpQosRules",        "setMacQos"};
static_assert(sizeof kHooks / sizeof kHooks[0] == static_cast<size_t>(Hook::None));

// Setting: the value lands in a setting, not a table's field.
enum class Table : uint8_t { Setting, IpPortFilter, MacFilter, PortForward, UrlFilter, IpQos, MacQos, Schedule };
constexpr std::string_view kTables[] = {"",
                                        config::kIpPortFilterTable,
                                        config::kMacFilterTable,
                                        config::kPortForwardTable,
                                        config::kUrlFilterTable,
                                        config::kIpQosTable,
                                        config::kMacQosTable,
                                        config::kScheduleTable};

enum class Gate : uint8_t { None, Adding, RemoteEnabled, DmzEnabled, Enable };
constexpr const char *kGates[] = {nullptr, "addEffect", "remoteEnabled", "dmzEnabled", "enable"};

struct FieldRule {
    Hook hook;
    const char *field;
    Shape shape;
    // Where the value lands in the configuration model: a table's field, or
    // a setting; its range and size bound what is accepted.
    Table table;
    const char *modelField;
    // A tighter bound of the hook's own (the text it copies, the parental
    // keyword in its composed text); 0 for none.
    int32_t hookLimit;
    // The rule holds only while the number in `gate` is nonzero (gateOn) or
    // zero (!gateOn): the hooks read rule fields only when adding
    // ("addEffect" 0) and a switch's value only when it is on.
    Gate gate;
    bool gateOn;
    // Absent counts as empty: the hook's default would change the meaning.
    bool required;
    // For ranges: this field must not be below that one.
    const char *notBelow;
};

constexpr const char *kAdding = "addEffect";
constexpr int64_t kDeviceText = 17;  // "AA:BB:CC:DD:EE:FF"

const FieldRule kRules[] = {
    {Hook::FirewallType, "firewallType", Shape::Number, Table::Setting, "firewallType", 0, Gate::None, false, false, nullptr},
    {Hook::VpnPass, "wanPingFilter", Shape::Number, Table::Setting, "wanPingFilter", 0, Gate::None, false, false, nullptr},
    {Hook::VpnPass, "l2tpPassThru", Shape::Number, Table::Setting, "l2tpPassThru", 0, Gate::None, false, false, nullptr},
    {Hook::VpnPass, "pptpPassThru", Shape::Number, Table::Setting, "pptpPassThru", 0, Gate::None, false, false, nullptr},
    {Hook::VpnPass, "ipsecPassThru", Shape::Number, Table::Setting, "ipsecPassThru", 0, Gate::None, false, false, nullptr},
    {Hook::Remote, "remoteEnabled", Shape::Number, Table::Setting, "remoteEnabled", 0, Gate::None, false, false, nullptr},
    {Hook::Remote, "port", Shape::Port, Table::Setting, "remotePort", 0, Gate::RemoteEnabled, true, true, nullptr},
    {Hook::Dmz, "dmzEnabled", Shape::Number, Table::Setting, "dmzEnabled", 0, Gate::None, false, false, nullptr},
    {Hook::Dmz, "dmzAddress", Shape::Address, Table::Setting, "dmzAddress", 0, Gate::DmzEnabled, true, true, nullptr},

    {Hook::IpPortFilter, kAdding, Shape::Number, Table::Setting, nullptr, 0, Gate::None, false, false, nullptr},
    {Hook::IpPortFilter, "enable", Shape::Number, Table::Setting, "ipPortFilterEnabled", 0, Gate::Adding, true, false, nullptr},
    {Hook::IpPortFilter, "ipAddress", Shape::Address, Table::IpPortFilter, "ipAddress", 0, Gate::Adding, false, true, nullptr},
    {Hook::IpPortFilter, "dFromPort", Shape::Port, Table::IpPortFilter, "portFrom", 0, Gate::Adding, false, true, nullptr},
    {Hook::IpPortFilter, "dToPort", Shape::PortOrNone, Table::IpPortFilter, "portTo", 0, Gate::Adding, false, false, "dFromPort"},
    {Hook::IpPortFilter, "comment", Shape::Text, Table::IpPortFilter, "comment", 0, Gate::Adding, false, false, nullptr},

    {Hook::MacFilter, kAdding, Shape::Number, Table::Setting, nullptr, 0, Gate::None, false, false, nullptr},
    {Hook::MacFilter, "enable", Shape::Number, Table::Setting, "macFilterEnabled", 0, Gate::Adding, true, false, nullptr},
    {Hook::MacFilter, "macAddress", Shape::Mac, Table::MacFilter, "macAddress", 0, Gate::Adding, false, true, nullptr},
    {Hook::MacFilter, "comment", Shape::Text, Table::MacFilter, "comment", 0, Gate::Adding, false, false, nullptr},

    {Hook::PortForward, kAdding, Shape::Number, Table::Setting, nullptr, 0, Gate::None, false, false, nullptr},
    {Hook::PortForward, "enable", Shape::Number, Table::Setting, "portForwardEnabled", 0, Gate::Adding, true, false, nullptr},
    {Hook::PortForward, "ipAddress", Shape::Address, Table::PortForward, "ipAddress", 0, Gate::Adding, false, true, nullptr},
    {Hook::PortForward, "wanPortFrom", Shape::Port, Table::PortForward, "wanPortFrom", 0, Gate::Adding, false, true, nullptr},
    {Hook::PortForward, "wanPortTo", Shape::PortOrNone, Table::PortForward, "wanPortTo", 0, Gate::Adding, false, false, "wanPortFrom"},
    {Hook::PortForward, "lanPortFrom", Shape::Port, Table::PortForward, "lanPortFrom", 0, Gate::Adding, false, true, nullptr},
    {Hook::PortForward, "lanPortTo", Shape::PortOrNone, Table::PortForward, "lanPortTo", 0, Gate::Adding, false, false, "lanPortFrom"},
    {Hook::PortForward, "comment", Shape::Text, Table::PortForward, "comment", 0, Gate::Adding, false, false, nullptr},

    {Hook::UrlFilter, kAdding, Shape::Number, Table::Setting, nullptr, 0, Gate::None, false, false, nullptr},
    {Hook::UrlFilter, "enable", Shape::Number, Table::Setting, "urlFilterEnabled", 0, Gate::Adding, true, false, nullptr},
    {Hook::UrlFilter, "url", Shape::Url, Table::UrlFilter, "text", 0, Gate::Adding, false, true, nullptr},

    {Hook::Parental, kAdding, Shape::Number, Table::Setting, nullptr, 0, Gate::None, false, false, nullptr},
    {Hook::Parental, "enable", Shape::Number, Table::Setting, "urlFilterEnabled", 0, Gate::Adding, true, false, nullptr},
    // The keyword with the device's 17 characters; absent, the week is 0:
    // no day.
    {Hook::Parental, "urlKeyword", Shape::Keyword, Table::UrlFilter, "text", config::kParentalKeywordMax + kDeviceText, Gate::Adding, false, true, nullptr},
    {Hook::Parental, "week", Shape::Week, Table::Setting, nullptr, 0, Gate::Adding, false, true, nullptr},
    {Hook::Parental, "startTime", Shape::Clock, Table::Setting, nullptr, 0, Gate::Adding, false, false, nullptr},
    {Hook::Parental, "endTime", Shape::Clock, Table::Setting, nullptr, 0, Gate::Adding, false, false, nullptr},

    {Hook::IpQos, "enable", Shape::Number, Table::Setting, "ipQosEnabled", 0, Gate::None, false, false, nullptr},
    {Hook::IpQos, "manualUplinkSpeed", Shape::Rate, Table::Setting, "ipQosUplink", kMaxRate, Gate::Enable, true, false, nullptr},
    {Hook::IpQos, "manualDownlinkSpeed", Shape::Rate, Table::Setting, "ipQosDownlink", kMaxRate, Gate::Enable, true, false, nullptr},
    {Hook::IpQosRules, "ipStart", Shape::Address, Table::IpQos, "ipStart", 0, Gate::None, false, true, nullptr},
    {Hook::IpQosRules, "ipEnd", Shape::Address, Table::IpQos, "ipEnd", 0, Gate::None, false, true, "ipStart"},
    {Hook::IpQosRules, "upBandwidth", Shape::Rate, Table::IpQos, "upBandwidth", kMaxRate, Gate::None, false, true, nullptr},
    {Hook::IpQosRules, "dwBandwidth", Shape::Rate, Table::IpQos, "downBandwidth", kMaxRate, Gate::None, false, true, nullptr},
    {Hook::IpQosRules, "comment", Shape::Text, Table::IpQos, "comment", 0, Gate::None, false, false, nullptr},

    {Hook::MacQos, kAdding, Shape::Number, Table::Setting, nullptr, 0, Gate::None, false, false, nullptr},
    {Hook::MacQos, "enable", Shape::Number, Table::Setting, "macQosEnabled", 0, Gate::Adding, true, false, nullptr},
    {Hook::MacQos, "macAddress", Shape::Mac, Table::MacQos, nullptr, 0, Gate::Adding, false, true, nullptr},
    {Hook::MacQos, "priority", Shape::Priority, Table::MacQos, nullptr, 0, Gate::Adding, false, false, nullptr},
};

// The bounds a rule takes from the model: a number's range, a text's
// longest length.
struct Bounds {
    int64_t min = 0, max = 0;
};

Bounds boundsOf(const FieldRule &rule) {
    Bounds b;
    // A number of the request alone (addEffect) is an int, as atoi gives it.
    if (!rule.modelField) return rule.shape == Shape::Number ? Bounds{-2147483648LL, 2147483647LL} : b;
    if (rule.table == Table::Setting) {
        if (const config::SettingModel *s = config::findSetting(rule.modelField)) b = {s->min, s->max};
    } else if (const config::TableModel *t = config::findTable(kTables[static_cast<int>(rule.table)])) {
        if (const config::Field *f = config::findField(*t, rule.modelField)) {
            const bool isText = f->type == config::FieldType::Text || f->type == config::FieldType::TextAfterLong;
            b = isText ? Bounds{0, f->max ? f->max : static_cast<int64_t>(f->size) - 1} : Bounds{f->min, f->max};
        }
    }
    if (rule.hookLimit && (b.max == 0 || rule.hookLimit < b.max)) b.max = rule.hookLimit;
    return b;
}

const std::string *valueOf(const Fields &fields, std::string_view name) {
    for (const auto &[field, value] : fields)
        if (field == name) return &value;
    return nullptr;
}

bool isDigits(std::string_view text, size_t most) {
    if (text.empty() || text.size() > most) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool readUnsigned(std::string_view text, size_t mostDigits, unsigned long &out) {
    if (!isDigits(text, mostDigits)) return false;
    out = std::strtoul(std::string(text).c_str(), nullptr, 10);
    return true;
}

// A whole number as atoi reads it, without anything atoi would drop.
bool isNumber(std::string_view text, const Bounds &b) {
    const bool negative = !text.empty() && text[0] == '-';
    unsigned long value = 0;
    if (!readUnsigned(negative ? text.substr(1) : text, 10, value)) return false;
    const int64_t n = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return n >= b.min && n <= b.max;
}

bool readAddress(std::string_view text, uint32_t &out) {
    out = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return false;
        const std::string_view digits = text.substr(0, dot);
        unsigned long value = 0;
        if (!readUnsigned(digits, 3, value) || value > 255 || (digits.size() > 1 && digits[0] == '0'))
            return false;
        out = out << 8 | static_cast<uint32_t>(value);
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return text.empty();
}

bool isMac(std::string_view text) {
    size_t digits = 0;
    for (char c : text) {
        if (c == ':') continue;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
        ++digits;
    }
    return digits == 12;
}

// Why the MAC the hook would store is no device's, or nullptr.
const char *macFault(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ':') digits += c;
    uint8_t mac[8];
    return config::parseMac(digits, mac) ? config::notADeviceMac(mac) : nullptr;
}

// What the value means, once it fits: "" when it is what was meant.
std::string meaningFault(Shape shape, std::string_view text) {
    switch (shape) {
    case Shape::Mac: {
        const char *why = macFault(text);
        return why ? why : "";
    }
    case Shape::Url:
        if (config::isParentalText(text))
            return "A URL rule may not end in a MAC address and 11 digits: it would be read as a parental rule.";
        return config::blockedName(text).name.empty() ? config::kBlocksNothing : "";
    case Shape::Keyword:
        // As the hook composes it, with a day and times that are sound.
        if (text.size() <= kDeviceText || !config::isMacText(text.substr(text.size() - kDeviceText)))
            return "End the keyword with the device's MAC address, such as 00:11:22:AA:BB:CC.";
        return config::urlRuleFault(std::string(text) + "00100002359");
    default: return "";
    }
}

bool isClock(std::string_view text) {
    unsigned long value = 0;
    return text.size() == 4 && readUnsigned(text, 4, value) && value / 100 < 24 && value % 100 < 60;
}

bool isPort(std::string_view text, const Bounds &b) {
    unsigned long value = 0;
    return readUnsigned(text, 5, value) && static_cast<int64_t>(value) <= b.max;
}

bool fits(const FieldRule &rule, const Bounds &b, std::string_view text) {
    unsigned long value = 0;
    uint32_t address = 0;
    switch (rule.shape) {
    case Shape::Number: return isNumber(text, b);
    case Shape::Port: return isPort(text, b);
    case Shape::PortOrNone: return text.empty() || isPort(text, b);
    case Shape::Address: return readAddress(text, address);
    case Shape::Mac: return isMac(text);
    case Shape::Text:
    case Shape::Url:
    case Shape::Keyword: return static_cast<int64_t>(text.size()) <= b.max;
    case Shape::Rate: return readUnsigned(text, 10, value) && static_cast<int64_t>(value) <= b.max;
    case Shape::Clock: return isClock(text);
    case Shape::Week: return readUnsigned(text, 3, value) && value >= 1 && value <= 127;
    case Shape::Priority: return text == "1" || text == "2";
    }
    return false;
}

// A message with the bounds' numbers put into its %lld places.
std::string withNumbers(const char *format, long long first, long long second = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, first, second);
    return text;
}

std::string wording(const FieldRule &rule, const Bounds &b) {
    switch (rule.shape) {
    case Shape::Number:
        if (b.min == 0 && b.max == 1) return "Give 1 for on or 0 for off.";
        return b.min <= -2147483648LL ? std::string("Give a whole number.")
                                      : withNumbers("Give a whole number from %lld to %lld.", b.min, b.max);
    case Shape::Port:
    case Shape::PortOrNone: return withNumbers("Give a port from 0 to %lld.", b.max);
    case Shape::Address: return "Give an IPv4 address such as 192.168.1.20.";
    case Shape::Mac: return "Give a MAC address of 12 hex digits, such as 00:11:22:AA:BB:CC.";
    case Shape::Text:
    case Shape::Url:
    case Shape::Keyword: return withNumbers("Use at most %lld characters.", b.max);
    case Shape::Rate: return withNumbers("Give a rate from 0 to %lld kbit/s (0 is no limit).", b.max);
    case Shape::Clock: return "Give a time as HHMM, from 0000 to 2359.";
    case Shape::Week: return "Choose at least one day.";
    case Shape::Priority: return "Choose priority 1 (high) or 2 (ultra).";
    }
    return "This value cannot be stored as given.";
}

bool below(const FieldRule &rule, std::string_view to, std::string_view from) {
    if (to.empty()) return false;
    if (rule.shape == Shape::Address) {
        uint32_t a = 0, b = 0;
        return readAddress(from, a) && readAddress(to, b) && b < a;
    }
    unsigned long a = 0, b = 0;
    return readUnsigned(from, 5, a) && readUnsigned(to, 5, b) && b < a;
}

bool applies(const FieldRule &rule, const Fields &fields) {
    if (rule.gate == Gate::None) return true;
    const std::string *gate = valueOf(fields, kGates[static_cast<int>(rule.gate)]);
    const bool on = gate && std::atoi(gate->c_str()) != 0;
    return on == rule.gateOn;
}

// ---- Lists -------------------------------------------------------------------
// The schedule list and the switching signal carry rule keys, days and times
// inside one text: ";" between items, "," between an item's fields.

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        const size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) return parts;
        at = end + 1;
    }
}

// The ports of a rule key as the hooks read them: "first-last", or one
// number for a range of one port.
std::string portRangeFault(std::string_view text, bool oneAllowed) {
    // The bound of a schedule's key: a key names a rule as it is stored.
    const FieldRule portRule{Hook::None, "", Shape::Port, Table::Schedule, "portFrom", 0, Gate::None, false, false, nullptr};
    const Bounds b = boundsOf(portRule);
    const std::vector<std::string_view> ends = split(text, '-');
    if (ends.size() > 2 || (ends.size() == 1 && !oneAllowed)) return "Give the ports as first-last, such as 80-80.";
    for (std::string_view end : ends)
        if (!isPort(end, b)) return withNumbers("Give ports from 0 to %lld.", b.max);
    unsigned long from = 0, to = 0;
    readUnsigned(ends.front(), 5, from);
    readUnsigned(ends.back(), 5, to);
    return to < from ? "The last port must not be below the first." : std::string();
}

// A MAC rule's key: a device's MAC address.
std::string deviceKeyFault(std::string_view mac) {
    if (!isMac(mac)) return "Give each rule's MAC address of 12 hex digits.";
    const char *why = macFault(mac);
    return why ? why : "";
}

// Any other word is read as UDP.
bool isProtocol(std::string_view word) { return word == "TCP" || word == "UDP" || word == "TCP+UDP"; }

// An IP/port rule key: address, protocol, ports.
std::string ipPortKeyFault(std::string_view address, std::string_view protocol, std::string_view ports, bool oneAllowed) {
    uint32_t value = 0;
    if (!readAddress(address, value)) return "Give each rule's IPv4 address such as 192.168.1.20.";
    if (!isProtocol(protocol)) return "Give each rule's protocol as TCP, UDP or TCP+UDP.";
    return portRangeFault(ports, oneAllowed);
}

// "HH:MM", as the schedule pages show it.
bool isColonClock(std::string_view text) {
    return text.size() == 5 && text[2] == ':' && isClock(std::string(text.substr(0, 2)) + std::string(text.substr(3)));
}

// Day bits Mon=2 .. Sun=128; bit 0 and the bits above are dropped.
constexpr unsigned long kDayBits = 0xFE;

// An add item: kind, name, day mask, "start-end", -, then the rule key
// (kind 1: address, protocol, ports; kind 2: MAC address).
std::string scheduleItemFault(std::string_view item) {
    const std::vector<std::string_view> f = split(item, ',');
    if (f.size() < 6 || (f[0] != "1" && f[0] != "2")) return "Give each schedule as kind,name,days,start-end,0,rule.";
    unsigned long days = 0;
    if (!readUnsigned(f[2], 3, days) || (days & ~kDayBits) || !(days & kDayBits))
        return "Choose at least one day, as Monday=2 to Sunday=128 added up.";
    const std::vector<std::string_view> window = split(f[3], '-');
    if (window.size() != 2 || !isColonClock(window[0]) || !isColonClock(window[1]))
        return "Give the times as HH:MM-HH:MM, from 00:00 to 23:59.";
    if (f[0] == "2") return deviceKeyFault(f[5]);
    if (f.size() < 8) return "Give each rule's address, protocol and ports.";
    return ipPortKeyFault(f[5], f[6], f[7], true);
}

// The switching signal: an action word, then "ip,address,protocol,first-last"
// and "mac,address" items.
std::string signalItemFault(std::string_view item) {
    const std::vector<std::string_view> f = split(item, ',');
    if (item.substr(0, 2) == "ip") {
        if (f.size() < 4) return "Give each rule as ip,address,protocol,first-last.";
        return ipPortKeyFault(f[1], f[2], f[3], false);
    }
    // A switch names a rule already stored, which may predate the device
    // check: only the key's form is checked, so every stored rule can still
    // be paused and resumed.
    if (item.substr(0, 3) == "mac")
        return f.size() >= 2 && isMac(f[1]) ? std::string() : "Give each rule's MAC address of 12 hex digits.";
    return {};
}

struct ListRule {
    const char *hook;
    const char *gate;       // the field that says whether the list is read
    const char *gateValue;  // nullptr: always read
    const char *field;
    bool firstIsWord;       // the first item is the action word
    std::string (*itemFault)(std::string_view item);
};

const ListRule kLists[] = {
    {"setScheduleRules", "actionType", "add", "scheduleRulesList", false, scheduleItemFault},
    {"delIpportMacRules", nullptr, nullptr, "rulesModifySignal", true, signalItemFault},
};

bool refuseList(const std::string &hook, const Fields &fields, FieldRefusal &refusal) {
    for (const ListRule &rule : kLists) {
        if (std::strcmp(hook.c_str(), rule.hook) != 0) continue;
        if (rule.gate) {
            const std::string *gate = valueOf(fields, rule.gate);
            if (!gate || *gate != rule.gateValue) continue;
        }
        const std::string *list = valueOf(fields, rule.field);
        if (!list || list->empty()) continue;
        const std::vector<std::string_view> items = split(*list, ';');
        for (size_t k = rule.firstIsWord ? 1 : 0; k < items.size(); ++k) {
            if (items[k].empty()) continue;
            if (std::string fault = rule.itemFault(items[k]); !fault.empty()) {
                refusal = {rule.field, fault};
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool refuseField(const std::string &hook, const Fields &fields, FieldRefusal &refusal) {
    // A hook reads every field as a C string: a NUL would cut it short.
    for (const auto &[name, value] : fields)
        if (value.find('\0') != std::string::npos) {
            refusal = {name, "Remove the NUL character (%00): no setting can hold it."};
            return true;
        }
    Hook which = Hook::None;
    for (size_t i = 0; i < sizeof kHooks / sizeof kHooks[0]; ++i)
        if (hook == kHooks[i]) which = static_cast<Hook>(i);
    for (const FieldRule &rule : kRules) {
        if (rule.hook != which || !applies(rule, fields)) continue;
        const std::string *value = valueOf(fields, rule.field);
        if (!value && !rule.required) continue;
        const std::string_view text = value ? std::string_view(*value) : std::string_view();
        const Bounds bounds = boundsOf(rule);
        if (!fits(rule, bounds, text)) {
            refusal = {rule.field, wording(rule, bounds)};
            return true;
        }
        if (std::string why = meaningFault(rule.shape, text); !why.empty()) {
            refusal = {rule.field, std::move(why)};
            return true;
        }
        if (!rule.notBelow) continue;
        const std::string *from = valueOf(fields, rule.notBelow);
        if (from && below(rule, text, *from)) {
            refusal = {rule.field, rule.shape == Shape::Address ? "The last address must not be below the first."
                                                                : "The last port must not be below the first."};
            return true;
        }
    }
    return refuseList(hook, fields, refusal);
}

std::string refusalJson(const FieldRefusal &refusal) {
    cJSON *root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "error", refusal.message.c_str());
    cJSON_AddStringToObject(root, "field", refusal.field.c_str());
    char *text = cJSON_PrintUnformatted(root);
    std::string out = text ? text : "{}";
    std::free(text);
    cJSON_Delete(root);
    return out;
}

}  // namespace webcfgd
