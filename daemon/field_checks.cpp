#include "daemon/field_checks.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace webcfgd {
namespace {

// How a hook reads a field, and so what text it keeps as meant.
enum class Shape {
    Number,     // atoi: a whole number, at most `limit` when limit > 0
    Port,       // low 16 bits of atoi: 0 to 65535
    PortOrNone, // a port, or empty where the hook gives empty a meaning
    Address,    // inet_aton: four decimal parts (inet_aton reads 010 as octal)
    Mac,        // string_to_hex after the colons go: 12 hex digits
    Text,       // copied into a field of `limit` bytes
    Rate,       // kbit/s, 0 to kMaxRate
    Clock,      // HHMM
    Week,       // day bits, Mon=1 .. Sun=64
    Priority,   // 1 high, 2 ultra
};

// The fastest link the firewall's policing is meant for: 10 Gbit/s.
constexpr unsigned long kMaxRate = 10'000'000;

struct FieldRule {
    const char *hook;
    const char *field;
    Shape shape;
    unsigned long limit;
    // The rule holds only while the number in `gate` is nonzero (gateOn) or
    // zero (!gateOn): the hooks read rule fields only when adding
    // ("addEffect" 0) and a switch's value only when it is on.
    const char *gate;
    bool gateOn;
    // Absent counts as empty: the hook's default would change the meaning.
    bool required;
    // For ranges: this field must not be below that one.
    const char *notBelow;
};

constexpr const char *kAdding = "addEffect";

const FieldRule kRules[] = {
    {"setFirewallType", "firewallType", Shape::Number, 0, nullptr, false, false, nullptr},
    {"setVpnPassCfg", "wanPingFilter", Shape::Number, 0, nullptr, false, false, nullptr},
    {"setVpnPassCfg", "l2tpPassThru", Shape::Number, 0, nullptr, false, false, nullptr},
    {"setVpnPassCfg", "pptpPassThru", Shape::Number, 0, nullptr, false, false, nullptr},
    {"setVpnPassCfg", "ipsecPassThru", Shape::Number, 0, nullptr, false, false, nullptr},
    {"setRemoteCfg", "remoteEnabled", Shape::Number, 0, nullptr, false, false, nullptr},
    {"setRemoteCfg", "port", Shape::Port, 0, "remoteEnabled", true, true, nullptr},
    {"setDMZCfg", "dmzEnabled", Shape::Number, 0, nullptr, false, false, nullptr},
    {"setDMZCfg", "dmzAddress", Shape::Address, 0, "dmzEnabled", true, true, nullptr},

    {"setIpPortFilterRules", kAdding, Shape::Number, 0, nullptr, false, false, nullptr},
    {"setIpPortFilterRules", "enable", Shape::Number, 0, kAdding, true, false, nullptr},
    {"setIpPortFilterRules", "ipAddress", Shape::Address, 0, kAdding, false, true, nullptr},
    {"setIpPortFilterRules", "dFromPort", Shape::Port, 0, kAdding, false, false, nullptr},
    {"setIpPortFilterRules", "dToPort", Shape::PortOrNone, 0, kAdding, false, false, "dFromPort"},
    {"setIpPortFilterRules", "comment", Shape::Text, 62, kAdding, false, false, nullptr},

    {"setMacFilterRules", kAdding, Shape::Number, 0, nullptr, false, false, nullptr},
    {"setMacFilterRules", "enable", Shape::Number, 0, kAdding, true, false, nullptr},
    {"setMacFilterRules", "macAddress", Shape::Mac, 0, kAdding, false, true, nullptr},
    {"setMacFilterRules", "comment", Shape::Text, 51, kAdding, false, false, nullptr},

    {"setPortForwardRules", kAdding, Shape::Number, 0, nullptr, false, false, nullptr},
    {"setPortForwardRules", "enable", Shape::Number, 0, kAdding, true, false, nullptr},
    {"setPortForwardRules", "ipAddress", Shape::Address, 0, kAdding, false, true, nullptr},
    {"setPortForwardRules", "wanPortFrom", Shape::Port, 0, kAdding, false, true, nullptr},
    {"setPortForwardRules", "wanPortTo", Shape::PortOrNone, 0, kAdding, false, false, "wanPortFrom"},
    {"setPortForwardRules", "lanPortFrom", Shape::Port, 0, kAdding, false, true, nullptr},
    {"setPortForwardRules", "lanPortTo", Shape::PortOrNone, 0, kAdding, false, false, "lanPortFrom"},
    {"setPortForwardRules", "comment", Shape::Text, 29, kAdding, false, false, nullptr},

    {"setUrlFilterRules", kAdding, Shape::Number, 0, nullptr, false, false, nullptr},
    {"setUrlFilterRules", "enable", Shape::Number, 0, kAdding, true, false, nullptr},
    {"setUrlFilterRules", "url", Shape::Text, 86, kAdding, false, false, nullptr},

    {"setParentalRules", kAdding, Shape::Number, 0, nullptr, false, false, nullptr},
    {"setParentalRules", "enable", Shape::Number, 0, kAdding, true, false, nullptr},
    // The keyword with the device's 17 characters; the composed text (with
    // three week digits and two times) holds at most 63.
    {"setParentalRules", "urlKeyword", Shape::Text, 52, kAdding, false, false, nullptr},
    {"setParentalRules", "week", Shape::Week, 0, kAdding, false, false, nullptr},
    {"setParentalRules", "startTime", Shape::Clock, 0, kAdding, false, false, nullptr},
    {"setParentalRules", "endTime", Shape::Clock, 0, kAdding, false, false, nullptr},

    {"setIpQos", "enable", Shape::Number, 0, nullptr, false, false, nullptr},
    {"setIpQos", "manualUplinkSpeed", Shape::Rate, 0, "enable", true, false, nullptr},
    {"setIpQos", "manualDownlinkSpeed", Shape::Rate, 0, "enable", true, false, nullptr},
    {"setIpQosRules", "ipStart", Shape::Address, 0, nullptr, false, true, nullptr},
    {"setIpQosRules", "ipEnd", Shape::Address, 0, nullptr, false, true, "ipStart"},
    {"setIpQosRules", "upBandwidth", Shape::Rate, 0, nullptr, false, true, nullptr},
    {"setIpQosRules", "dwBandwidth", Shape::Rate, 0, nullptr, false, true, nullptr},
    {"setIpQosRules", "comment", Shape::Text, 15, nullptr, false, false, nullptr},

    {"setMacQos", kAdding, Shape::Number, 0, nullptr, false, false, nullptr},
    {"setMacQos", "enable", Shape::Number, 0, kAdding, true, false, nullptr},
    {"setMacQos", "macAddress", Shape::Mac, 0, kAdding, false, true, nullptr},
    {"setMacQos", "priority", Shape::Priority, 0, kAdding, false, false, nullptr},
};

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
bool isNumber(std::string_view text, unsigned long most) {
    unsigned long value = 0;
    if (most) return readUnsigned(text, 10, value) && value <= most;
    if (!text.empty() && text[0] == '-') text.remove_prefix(1);
    return readUnsigned(text, 9, value);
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

bool isClock(std::string_view text) {
    unsigned long value = 0;
    return text.size() == 4 && readUnsigned(text, 4, value) && value / 100 < 24 && value % 100 < 60;
}

bool fits(Shape shape, unsigned long limit, std::string_view text) {
    unsigned long value = 0;
    uint32_t address = 0;
    switch (shape) {
    case Shape::Number: return isNumber(text, limit);
    case Shape::Port: return readUnsigned(text, 5, value) && value <= 65535;
    case Shape::PortOrNone: return text.empty() || (readUnsigned(text, 5, value) && value <= 65535);
    case Shape::Address: return readAddress(text, address);
    case Shape::Mac: return isMac(text);
    case Shape::Text: return text.size() <= limit;
    case Shape::Rate: return readUnsigned(text, 8, value) && value <= kMaxRate;
    case Shape::Clock: return isClock(text);
    case Shape::Week: return readUnsigned(text, 3, value) && value >= 1 && value <= 127;
    case Shape::Priority: return text == "1" || text == "2";
    }
    return false;
}

std::string wording(const FieldRule &rule) {
    switch (rule.shape) {
    case Shape::Number:
        return rule.limit ? "Give a whole number from 0 to " + std::to_string(rule.limit) + "."
                          : std::string("Give a whole number.");
    case Shape::Port:
    case Shape::PortOrNone: return "Give a port from 0 to 65535.";
    case Shape::Address: return "Give an IPv4 address such as 192.168.1.20.";
    case Shape::Mac: return "Give a MAC address of 12 hex digits, such as 00:11:22:AA:BB:CC.";
    case Shape::Text: return "Use at most " + std::to_string(rule.limit) + " characters.";
    case Shape::Rate: return "Give a rate from 0 to " + std::to_string(kMaxRate) + " kbit/s (0 is no limit).";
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
    if (!rule.gate) return true;
    const std::string *gate = valueOf(fields, rule.gate);
    const bool on = gate && std::atoi(gate->c_str()) != 0;
    return on == rule.gateOn;
}

}  // namespace

bool refuseField(const std::string &hook, const Fields &fields, FieldRefusal &refusal) {
    for (const FieldRule &rule : kRules) {
        if (hook != rule.hook || !applies(rule, fields)) continue;
        const std::string *value = valueOf(fields, rule.field);
        if (!value && !rule.required) continue;
        const std::string_view text = value ? std::string_view(*value) : std::string_view();
        if (!fits(rule.shape, rule.limit, text)) {
            refusal = {rule.field, wording(rule)};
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
    return false;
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
