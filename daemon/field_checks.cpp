/*
 * Checks the text fields of a hook's request against a table of rules and words the refusal for
 * the first that fails. refuseField walks the rows of the named hook in order: a row's gate
 * decides whether it applies, the configuration model gives its bounds, its shape decides how the
 * text is read, and a range's end is then compared with its start. refusalJson turns the result
 * into the reply's text. The rules are constant and nothing is kept between calls, so the outcome
 * depends on the request and the model alone.
 */
#include "daemon/field_checks.h"

#include "config/model.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace webcfgd {
namespace {

// How a hook reads a field, and so what text it keeps as meant.
enum class Shape {
    Number,     // atoi: a whole number in the model's range
    Port,       // low 16 bits of atoi
    PortOrNone, // a port, or empty where the hook gives empty a meaning
    Address,    // inet_aton: four decimal parts (inet_aton reads 010 as octal)
    Mac,        // string_to_hex after the colons go: 12 hex digits
    Text,       // copied into a field
    Rate,       // kbit/s, within the model's range and kMaxRate
    Clock,      // HHMM
    Week,       // day bits, Mon=1 .. Sun=64
    Priority,   // 1 high, 2 ultra
};

// The fastest link the firewall's policing is meant for: 10 Gbit/s.
constexpr int64_t kMaxRate = 10'000'000;

// One check of one field. A field has a row for each hook that takes it, as its limits and gate
// differ from hook to hook.
struct FieldRule {
    const char *hook;
    const char *field;
    Shape shape;
    // Where the value lands in the configuration model: a table's field, or
    // (table empty) a setting; its range and size bound what is accepted.
    std::string_view table;
    // Null when the value has no field of its own in the model. boundsOf then has no range to look
    // up, so the shape must carry its own limits, as Mac, Week, Clock and Priority do in fits.
    const char *modelField;
    // A tighter bound of the hook's own (the text it copies, the parental
    // keyword in its composed text); 0 for none.
    int64_t hookLimit;
    // The rule holds only while the number in `gate` is nonzero (gateOn) or
    // zero (!gateOn): the hooks read rule fields only when adding
    // ("addEffect" 0) and a switch's value only when it is on.
    const char *gate;
    // With a null gate this is not looked at.
    bool gateOn;
    // Absent counts as empty: the hook's default would change the meaning.
    bool required;
    // For ranges: this field must not be below that one.
    const char *notBelow;
};

// An absent "addEffect" reads as 0 and so means adding; the rows gated on it with gateOn false
// then apply.
constexpr const char *kAdding = "addEffect";
// boundsOf takes an empty table name as the sign to look among the settings instead of the tables.
constexpr std::string_view kSetting = "";
using config::kIpPortFilterTable, config::kMacFilterTable, config::kPortForwardTable, config::kUrlFilterTable,
    config::kIpQosTable, config::kMacQosTable;

// Order matters within a hook. The row of a gate field stands before the rows it gates, so a
// malformed gate such as "1x" is refused itself before atoi's reading of it can switch other rows
// on or off. A range's start stands before its end, so the start has passed its own check when the
// two are compared. The first failing row is the one reported.
const FieldRule kRules[] = {
    {"setFirewallType", "firewallType", Shape::Number, kSetting, "firewallType", 0, nullptr, false, false, nullptr},
    {"setVpnPassCfg", "wanPingFilter", Shape::Number, kSetting, "wanPingFilter", 0, nullptr, false, false, nullptr},
    {"setVpnPassCfg", "l2tpPassThru", Shape::Number, kSetting, "l2tpPassThru", 0, nullptr, false, false, nullptr},
    {"setVpnPassCfg", "pptpPassThru", Shape::Number, kSetting, "pptpPassThru", 0, nullptr, false, false, nullptr},
    {"setVpnPassCfg", "ipsecPassThru", Shape::Number, kSetting, "ipsecPassThru", 0, nullptr, false, false, nullptr},
    {"setRemoteCfg", "remoteEnabled", Shape::Number, kSetting, "remoteEnabled", 0, nullptr, false, false, nullptr},
    {"setRemoteCfg", "port", Shape::Port, kSetting, "remotePort", 0, "remoteEnabled", true, true, nullptr},
    {"setDMZCfg", "dmzEnabled", Shape::Number, kSetting, "dmzEnabled", 0, nullptr, false, false, nullptr},
    {"setDMZCfg", "dmzAddress", Shape::Address, kSetting, "dmzAddress", 0, "dmzEnabled", true, true, nullptr},

    {"setIpPortFilterRules", kAdding, Shape::Number, kSetting, nullptr, 0, nullptr, false, false, nullptr},
    {"setIpPortFilterRules", "enable", Shape::Number, kSetting, "ipPortFilterEnabled", 0, kAdding, true, false, nullptr},
    {"setIpPortFilterRules", "ipAddress", Shape::Address, kIpPortFilterTable, "ipAddr", 0, kAdding, false, true, nullptr},
    {"setIpPortFilterRules", "dFromPort", Shape::Port, kIpPortFilterTable, "portFrom", 0, kAdding, false, false, nullptr},
    {"setIpPortFilterRules", "dToPort", Shape::PortOrNone, kIpPortFilterTable, "portTo", 0, kAdding, false, false, "dFromPort"},
    {"setIpPortFilterRules", "comment", Shape::Text, kIpPortFilterTable, "comment", 62, kAdding, false, false, nullptr},

    {"setMacFilterRules", kAdding, Shape::Number, kSetting, nullptr, 0, nullptr, false, false, nullptr},
    {"setMacFilterRules", "enable", Shape::Number, kSetting, "macFilterEnabled", 0, kAdding, true, false, nullptr},
    {"setMacFilterRules", "macAddress", Shape::Mac, kMacFilterTable, "macAddr", 0, kAdding, false, true, nullptr},
    {"setMacFilterRules", "comment", Shape::Text, kMacFilterTable, "comment", 0, kAdding, false, false, nullptr},

    {"setPortForwardRules", kAdding, Shape::Number, kSetting, nullptr, 0, nullptr, false, false, nullptr},
    {"setPortForwardRules", "enable", Shape::Number, kSetting, "portForwardEnabled", 0, kAdding, true, false, nullptr},
    {"setPortForwardRules", "ipAddress", Shape::Address, kPortForwardTable, "ipAddress", 0, kAdding, false, true, nullptr},
    {"setPortForwardRules", "wanPortFrom", Shape::Port, kPortForwardTable, "wanPortFrom", 0, kAdding, false, true, nullptr},
    {"setPortForwardRules", "wanPortTo", Shape::PortOrNone, kPortForwardTable, "wanPortTo", 0, kAdding, false, false, "wanPortFrom"},
    {"setPortForwardRules", "lanPortFrom", Shape::Port, kPortForwardTable, "lanPortFrom", 0, kAdding, false, true, nullptr},
    {"setPortForwardRules", "lanPortTo", Shape::PortOrNone, kPortForwardTable, "lanPortTo", 0, kAdding, false, false, "lanPortFrom"},
    {"setPortForwardRules", "comment", Shape::Text, kPortForwardTable, "comment", 0, kAdding, false, false, nullptr},

    {"setUrlFilterRules", kAdding, Shape::Number, kSetting, nullptr, 0, nullptr, false, false, nullptr},
    {"setUrlFilterRules", "enable", Shape::Number, kSetting, "urlFilterEnabled", 0, kAdding, true, false, nullptr},
    {"setUrlFilterRules", "url", Shape::Text, kUrlFilterTable, "text", 0, kAdding, false, false, nullptr},

    {"setParentalRules", kAdding, Shape::Number, kSetting, nullptr, 0, nullptr, false, false, nullptr},
    {"setParentalRules", "enable", Shape::Number, kSetting, "urlFilterEnabled", 0, kAdding, true, false, nullptr},
    // The keyword with the device's 17 characters; the composed text (with
    // three week digits and two times) holds at most 63.
    {"setParentalRules", "urlKeyword", Shape::Text, kUrlFilterTable, "text", 52, kAdding, false, false, nullptr},
    {"setParentalRules", "week", Shape::Week, kSetting, nullptr, 0, kAdding, false, false, nullptr},
    {"setParentalRules", "startTime", Shape::Clock, kSetting, nullptr, 0, kAdding, false, false, nullptr},
    {"setParentalRules", "endTime", Shape::Clock, kSetting, nullptr, 0, kAdding, false, false, nullptr},

    {"setIpQos", "enable", Shape::Number, kSetting, "ipQosEnabled", 0, nullptr, false, false, nullptr},
    {"setIpQos", "manualUplinkSpeed", Shape::Rate, kSetting, "ipQosUplink", kMaxRate, "enable", true, false, nullptr},
    {"setIpQos", "manualDownlinkSpeed", Shape::Rate, kSetting, "ipQosDownlink", kMaxRate, "enable", true, false, nullptr},
    {"setIpQosRules", "ipStart", Shape::Address, kIpQosTable, "ipStart", 0, nullptr, false, true, nullptr},
    {"setIpQosRules", "ipEnd", Shape::Address, kIpQosTable, "ipEnd", 0, nullptr, false, true, "ipStart"},
    {"setIpQosRules", "upBandwidth", Shape::Rate, kIpQosTable, "upBandwidth", kMaxRate, nullptr, false, true, nullptr},
    {"setIpQosRules", "dwBandwidth", Shape::Rate, kIpQosTable, "dwBandwidth", kMaxRate, nullptr, false, true, nullptr},
    {"setIpQosRules", "comment", Shape::Text, kIpQosTable, "comment", 0, nullptr, false, false, nullptr},

    {"setMacQos", kAdding, Shape::Number, kSetting, nullptr, 0, nullptr, false, false, nullptr},
    {"setMacQos", "enable", Shape::Number, kSetting, "macQosEnabled", 0, kAdding, true, false, nullptr},
    {"setMacQos", "macAddress", Shape::Mac, kMacQosTable, nullptr, 0, kAdding, false, true, nullptr},
    {"setMacQos", "priority", Shape::Priority, kMacQosTable, nullptr, 0, kAdding, false, false, nullptr},
};

// The bounds a rule takes from the model: a number's range, a text's
// longest length.
struct Bounds {
    // Zeros are also what remains when the model does not know the name: without a hookLimit, a
    // number or port must then be 0 and a text empty, so a misspelt modelField refuses values
    // rather than letting them through.
    int64_t min = 0, max = 0;
};

// Looks the range up at each call, so that a change in the model needs no second change here. A
// text's size counts the terminating NUL, hence the minus one: a size of 64 allows 63 characters.
Bounds boundsOf(const FieldRule &rule) {
    Bounds b;
    // A number of the request alone (addEffect) is an int, as atoi gives it.
    if (!rule.modelField) return rule.shape == Shape::Number ? Bounds{-2147483648LL, 2147483647LL} : b;
    if (rule.table.empty()) {
        if (const config::SettingModel *s = config::findSetting(rule.modelField)) b = {s->min, s->max};
    } else if (const config::TableModel *t = config::findTable(rule.table)) {
        if (const config::Field *f = config::findField(*t, rule.modelField)) {
            const bool isText = f->type == config::FieldType::Text || f->type == config::FieldType::TextAfterLong;
            b = isText ? Bounds{0, static_cast<int64_t>(f->size) - 1} : Bounds{f->min, f->max};
        }
    }
    // The limit can only tighten a range the model gives: 52 replaces a maximum of 63, but leaves
    // one of 40 alone. A maximum of 0 counts as no range, and the limit is then taken as it is.
    if (rule.hookLimit && (b.max == 0 || rule.hookLimit < b.max)) b.max = rule.hookLimit;
    return b;
}

// Returns null for an absent field, which callers must tell apart from an empty one. When a name
// is given twice the first value is the one checked. The pointer leads into fields and lives no
// longer than they do.
const std::string *valueOf(const Fields &fields, std::string_view name) {
    for (const auto &[field, value] : fields)
        if (field == name) return &value;
    return nullptr;
}

// An empty text is not a number here. The cap on length keeps long input from reaching strtoul.
bool isDigits(std::string_view text, size_t most) {
    if (text.empty() || text.size() > most) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool readUnsigned(std::string_view text, size_t mostDigits, unsigned long &out) {
    if (!isDigits(text, mostDigits)) return false;
    // The copy supplies the terminating NUL that a string_view lacks. Base 10 is fixed, so "010"
    // is ten. Where unsigned long has 32 bits, ten digits can overflow; strtoul then gives
    // 4294967295, which is still beyond an int's range and kMaxRate and so is refused.
    out = std::strtoul(std::string(text).c_str(), nullptr, 10);
    return true;
}

// A whole number as atoi reads it, without anything atoi would drop.
bool isNumber(std::string_view text, const Bounds &b) {
    // Only a minus sign is taken off: "-5" is read as 5 and negated, a lone "-" leaves no digits
    // and fails, and "+5", " 5" and "5x" fail on the odd character.
    const bool negative = !text.empty() && text[0] == '-';
    unsigned long value = 0;
    if (!readUnsigned(negative ? text.substr(1) : text, 10, value)) return false;
    const int64_t n = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return n >= b.min && n <= b.max;
}

bool readAddress(std::string_view text, uint32_t &out) {
    out = 0;
    for (int part = 0; part < 4; ++part) {
        // The first three parts end at a dot and the fourth takes all that is left, so "1.2.3"
        // fails for want of a dot and "1.2.3.4.5" fails because "4.5" is not all digits.
        const size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return false;
        const std::string_view digits = text.substr(0, dot);
        unsigned long value = 0;
        // A lone "0" is fine, but "010" is refused, since inet_aton would make it 8 where the user
        // most likely meant 10.
        if (!readUnsigned(digits, 3, value) || value > 255 || (digits.size() > 1 && digits[0] == '0'))
            return false;
        out = out << 8 | static_cast<uint32_t>(value);
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return text.empty();
}

// Counts hex digits and passes over colons wherever they stand, so "001122AABBCC" is accepted as
// well as "00:11:22:AA:BB:CC". Dashes are refused.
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
    // The length is tested on its own because readUnsigned only caps it: "930" must be given as
    // "0930". The number is then split by 100, so "2359" gives 23 and 59 and passes, while "2400"
    // and "1260" fail on the hour and the minute.
    return text.size() == 4 && readUnsigned(text, 4, value) && value / 100 < 24 && value % 100 < 60;
}

// Text in, verdict out: nothing is converted for the caller, and the hook reads the same text
// again later by its own means. Each shape must therefore refuse whatever that reading would
// silently change.
bool fits(const FieldRule &rule, const Bounds &b, std::string_view text) {
    unsigned long value = 0;
    uint32_t address = 0;
    switch (rule.shape) {
    case Shape::Number: return isNumber(text, b);
    // Five digits still allow 99999, so the maximum from the model makes the real cut. This
    // matters because the hook keeps only the low 16 bits, which would turn 65537 into port 1.
    case Shape::Port: return readUnsigned(text, 5, value) && static_cast<int64_t>(value) <= b.max;
    case Shape::PortOrNone: return text.empty() || (readUnsigned(text, 5, value) && static_cast<int64_t>(value) <= b.max);
    case Shape::Address: return readAddress(text, address);
    case Shape::Mac: return isMac(text);
    // The length is in bytes, as the hook's buffers are, so a character outside ASCII uses up more
    // than one of them.
    case Shape::Text: return static_cast<int64_t>(text.size()) <= b.max;
    case Shape::Rate: return readUnsigned(text, 10, value) && static_cast<int64_t>(value) <= b.max;
    case Shape::Clock: return isClock(text);
    // The days add up: Monday and Wednesday are 1 + 4 = 5, and all seven are 127. 0 would be a
    // rule for no day at all.
    case Shape::Week: return readUnsigned(text, 3, value) && value >= 1 && value <= 127;
    case Shape::Priority: return text == "1" || text == "2";
    }
    return false;
}

// Takes the same bounds that fits has just used, so the limits named to the user are those
// applied. A new shape needs a case both there and here.
std::string wording(const FieldRule &rule, const Bounds &b) {
    switch (rule.shape) {
    case Shape::Number:
        if (b.min == 0 && b.max == 1) return "Give 1 for on or 0 for off.";
        // A minimum this low is the plain int range that boundsOf gives to numbers without a model
        // field; its limits would tell the user nothing.
        return b.min <= -2147483648LL ? std::string("Give a whole number.")
                                      : "Give a whole number from " + std::to_string(b.min) + " to " + std::to_string(b.max) + ".";
    case Shape::Port:
    case Shape::PortOrNone: return "Give a port from 0 to " + std::to_string(b.max) + ".";
    case Shape::Address: return "Give an IPv4 address such as 192.168.1.20.";
    case Shape::Mac: return "Give a MAC address of 12 hex digits, such as 00:11:22:AA:BB:CC.";
    case Shape::Text: return "Use at most " + std::to_string(b.max) + " characters.";
    case Shape::Rate: return "Give a rate from 0 to " + std::to_string(b.max) + " kbit/s (0 is no limit).";
    case Shape::Clock: return "Give a time as HHMM, from 0000 to 2359.";
    case Shape::Week: return "Choose at least one day.";
    case Shape::Priority: return "Choose priority 1 (high) or 2 (ultra).";
    }
    return "This value cannot be stored as given.";
}

bool below(const FieldRule &rule, std::string_view to, std::string_view from) {
    // Only a PortOrNone field gets here empty. The hook gives empty a meaning of its own, so there
    // is nothing to compare.
    if (to.empty()) return false;
    if (rule.shape == Shape::Address) {
        uint32_t a = 0, b = 0;
        return readAddress(from, a) && readAddress(to, b) && b < a;
    }
    unsigned long a = 0, b = 0;
    // Equal ports are a range of one and pass. A start that cannot be read counts as not above the
    // end, since its own row is the place to refuse it.
    return readUnsigned(from, 5, a) && readUnsigned(to, 5, b) && b < a;
}

bool applies(const FieldRule &rule, const Fields &fields) {
    if (!rule.gate) return true;
    const std::string *gate = valueOf(fields, rule.gate);
    // An absent gate is off, and so is one that atoi reads as 0, an empty text included.
    const bool on = gate && std::atoi(gate->c_str()) != 0;
    return on == rule.gateOn;
}

}  // namespace

// Returns true when the request must be refused, and only then fills in refusal. A hook without
// rows in the table passes unchecked, as do fields that no row names.
bool refuseField(const std::string &hook, const Fields &fields, FieldRefusal &refusal) {
    for (const FieldRule &rule : kRules) {
        if (hook != rule.hook || !applies(rule, fields)) continue;
        const std::string *value = valueOf(fields, rule.field);
        // An optional field left out is the hook's to default. A required one goes on as empty
        // text, which the shapes used in required rows (Port, Address, Mac and Rate) refuse, so it
        // gets the usual wording for its shape.
        if (!value && !rule.required) continue;
        const std::string_view text = value ? std::string_view(*value) : std::string_view();
        const Bounds bounds = boundsOf(rule);
        if (!fits(rule, bounds, text)) {
            refusal = {rule.field, wording(rule, bounds)};
            return true;
        }
        if (!rule.notBelow) continue;
        // An absent start skips the comparison. With lanPortFrom 8000 and lanPortTo 7999 the
        // refusal names lanPortTo, the field that holds this row.
        const std::string *from = valueOf(fields, rule.notBelow);
        if (from && below(rule, text, *from)) {
            refusal = {rule.field, rule.shape == Shape::Address ? "The last address must not be below the first."
                                                                : "The last port must not be below the first."};
            return true;
        }
    }
    return false;
}

// Built with cJSON so that quotes and the like in the message are escaped. If printing fails the
// caller still gets valid JSON, an empty object.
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
