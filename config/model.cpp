/*
 * Constant rows describe the settings, the record tables and the MAC QoS list; lookups find a row
 * by name or store ID, and two checks test a value given as text. A caller finds a row first and
 * then hands it to checkFieldText or checkSettingText, which decide from that row and the text
 * alone. The rows are compile-time constants, so the pointers handed out stay valid for the
 * program's life and nothing has to be set up first. Record layouts enter only as offsets and
 * sizes, and a compile-time test holds these within their records.
 */
#include "config/model.h"

#include "config/field_text.h"
#include "platform/store_ids.h"
#include "qos/ip_qos.h"
#include "rules/ip_port_filter.h"
#include "rules/mac_filter.h"
#include "rules/port_forward.h"
#include "rules/url_filter.h"
#include "schedule/schedule_entry.h"

#include <cstddef>

namespace config {
namespace {

// A setting's number is held as a signed 32-bit int, so the bandwidth settings stop here, while
// the bandwidths in the IP QoS records go up to 4294967295.
constexpr int64_t kInt32Max = 2147483647;

// Fills two places of a Field row, the offset and then the size of one member. Rows that cover
// only part of a member, such as the state character in front of a comment, write both values out
// instead.
#define AT(Record, member) static_cast<uint16_t>(offsetof(Record, member)), static_cast<uint16_t>(sizeof(Record::member))

// What min and max mean depends on the type: the accepted range for a Number or Switch, the
// longest text in max for a Text (31 characters for ruid), and nothing for an Ipv4, whose check
// reads neither.
constexpr SettingModel kSettings[] = {
    // The page and the device's profiles number the types 0 to 255.
    {"firewallType", store::kFirewallType, SettingType::Number, 0, 255, "Firewall type", ""},
    {"wanPingFilter", store::kWanPingFilter, SettingType::Switch, 0, 1, "WAN ping filter", ""},
    {"l2tpPassThru", store::kL2tpPassThru, SettingType::Switch, 0, 1, "L2TP pass-through", ""},
    {"pptpPassThru", store::kPptpPassThru, SettingType::Switch, 0, 1, "PPTP pass-through", ""},
    {"ipsecPassThru", store::kIpsecPassThru, SettingType::Switch, 0, 1, "IPsec pass-through", ""},
    {"remoteEnabled", store::kRemoteEnabled, SettingType::Switch, 0, 1, "Remote management", ""},
    {"remotePort", store::kRemotePort, SettingType::Number, 0, 65535, "Remote management port", ""},
    {"ruid", store::kRuid, SettingType::Text, 0, 31, "Remote management identification", ""},
    {"dmzEnabled", store::kDmzEnabled, SettingType::Switch, 0, 1, "DMZ", ""},
    {"dmzAddress", store::kDmzAddress, SettingType::Ipv4, 0, 0, "DMZ host", ""},
    {"portForwardEnabled", store::kPortForwardEnabled, SettingType::Switch, 0, 1, "Port forwarding", ""},
    {"ipPortFilterEnabled", store::kIpPortFilterEnabled, SettingType::Switch, 0, 1, "IP/port filter", ""},
    {"macFilterEnabled", store::kMacFilterEnabled, SettingType::Switch, 0, 1, "MAC filter", ""},
    {"urlFilterEnabled", store::kUrlFilterEnabled, SettingType::Switch, 0, 1, "URL filter", ""},
    {"ipQosEnabled", store::kIpQosEnabled, SettingType::Switch, 0, 1, "IP QoS", ""},
    {"ipQosUplink", store::kIpQosUplink, SettingType::Number, 0, kInt32Max, "IP QoS uplink", " kbit/s"},
    {"ipQosDownlink", store::kIpQosDownlink, SettingType::Number, 0, kInt32Max, "IP QoS downlink", " kbit/s"},
    {"macQosEnabled", store::kMacQosEnabled, SettingType::Switch, 0, 1, "MAC QoS", ""},
};

// The comment's max of 0 stands for the field's own room: its size less one byte for the NUL.
constexpr Field kPortForwardFields[] = {
    {"ipAddress", AT(PortForwardEntry, ipAddress), FieldType::Ipv4, 0, 0, Word::Plain},
    {"protocol", AT(PortForwardEntry, protocol), FieldType::Protocol, 0, 0, Word::Plain},
    {"wanPortFrom", AT(PortForwardEntry, wanPortFrom), FieldType::Number, 0, 65535, Word::RangeFrom},
    {"wanPortTo", AT(PortForwardEntry, wanPortTo), FieldType::Number, 0, 65535, Word::RangeTo},
    {"lanPortFrom", AT(PortForwardEntry, lanPortFrom), FieldType::Number, 0, 65535, Word::None},
    {"lanPortTo", AT(PortForwardEntry, lanPortTo), FieldType::Number, 0, 65535, Word::None},
    {"comment", AT(PortForwardEntry, comment), FieldType::Text, 0, 0, Word::None},
};

// The comment field holds the state character, then the user's comment.
constexpr Field kIpPortFilterFields[] = {
    {"ipAddress", AT(IpPortFilterEntry, ipAddr), FieldType::Ipv4, 0, 0, Word::Plain},
    {"protocol", AT(IpPortFilterEntry, protocol), FieldType::Protocol, 0, 0, Word::Plain},
    {"portFrom", AT(IpPortFilterEntry, portFrom), FieldType::Number, 0, 65535, Word::RangeFrom},
    {"portTo", AT(IpPortFilterEntry, portTo), FieldType::Number, 0, 65535, Word::RangeTo},
    {"enabled", offsetof(IpPortFilterEntry, comment), 1, FieldType::State, 0, 0, Word::None},
    // The module writes at most 62 characters of comment.
    {"comment", offsetof(IpPortFilterEntry, comment) + 1, sizeof(IpPortFilterEntry::comment) - 1, FieldType::Text,
     0, 62, Word::None},
};
// This byte lies outside the fields above, so no document item shows it. It is listed here because
// a record holds zero wherever neither a field nor a fixed byte says otherwise.
constexpr FixedByte kIpPortFilterFixed[] = {{offsetof(IpPortFilterEntry, tailCode), 4}};

// The comment member is split here too: byte 0 is the state and the text starts at byte 1. With a
// max of 0 the text may have two characters fewer than the member has bytes, one lost to the state
// and one to the NUL.
constexpr Field kMacFilterFields[] = {
    {"macAddress", AT(MacFilterEntry, macAddr), FieldType::Mac, 0, 0, Word::Plain, Check::Device},
    {"enabled", offsetof(MacFilterEntry, comment), 1, FieldType::State, 0, 0, Word::None},
    {"comment", offsetof(MacFilterEntry, comment) + 1, sizeof(MacFilterEntry::comment) - 1, FieldType::Text, 0, 0,
     Word::None},
};

// The creation time is written first and the rule text over it: a text of
// 34 characters or more runs on over the time, which keeps what is left.
constexpr Field kUrlFilterFields[] = {
    {"createTime", AT(UrlFilterEntry, createTime), FieldType::TextAfterLong, 0, 0, Word::None},
    {"text", 0, static_cast<uint16_t>(urlrule::kRuleTextSize), FieldType::Text, 0, 0, Word::Plain, Check::BlocksName},
};

// The quoted names are the document's and need not match the record's members: downBandwidth is
// held in dwBandwidth. findField matches the quoted name, so changing one changes the document's
// format.
constexpr Field kIpQosFields[] = {
    {"ipStart", AT(IpQosEntry, ipStart), FieldType::Ipv4, 0, 0, Word::RangeFrom},
    {"ipEnd", AT(IpQosEntry, ipEnd), FieldType::Ipv4, 0, 0, Word::RangeTo},
    {"upBandwidth", AT(IpQosEntry, upBandwidth), FieldType::Number, 0, 4294967295, Word::None},
    {"downBandwidth", AT(IpQosEntry, dwBandwidth), FieldType::Number, 0, 4294967295, Word::None},
    {"comment", AT(IpQosEntry, comment), FieldType::Text, 0, 0, Word::None},
};
// A FixedByte covers a single byte, the one at the member's offset. A value wider than that would
// need a row for each of its bytes.
constexpr FixedByte kIpQosFixed[] = {
    {offsetof(IpQosEntry, alwaysOne), 1}, {offsetof(IpQosEntry, alwaysFour), 4}, {offsetof(IpQosEntry, alwaysFF), 0xFF}};

// The MAC's check is KeyDevice because what it must satisfy depends on ipAddress in the same
// record.
constexpr Field kScheduleFields[] = {
    {"ipAddress", AT(ScheduleEntry, ipAddr), FieldType::Ipv4, 0, 0, Word::Plain},
    {"protocol", AT(ScheduleEntry, protocol), FieldType::Protocol, 0, 0, Word::Plain},
    {"portFrom", AT(ScheduleEntry, portFrom), FieldType::Number, 0, 65535, Word::RangeFrom},
    {"portTo", AT(ScheduleEntry, portTo), FieldType::Number, 0, 65535, Word::RangeTo},
    {"macAddress", AT(ScheduleEntry, macAddr), FieldType::Mac, 0, 0, Word::Plain, Check::KeyDevice},
    {"weekDays", AT(ScheduleEntry, weekDays), FieldType::Text, 0, 0, Word::Plain},
    {"startTime", AT(ScheduleEntry, startTime), FieldType::Text, 0, 0, Word::RangeFrom},
    {"endTime", AT(ScheduleEntry, endTime), FieldType::Text, 0, 0, Word::RangeTo},
};

#undef AT

// Gives a pointer and a count, 5 for kIpQosFields. It works on true arrays only: on a pointer the
// division would not give the number of rows. Tables without fixed bytes write nullptr and 0
// themselves.
#define FIELDS(array) array, sizeof array / sizeof array[0]
// The order here is the order in which tables() hands the rows out. Each switch name must be
// spelled as in kSettings, since it is plain text that the compiler does not compare.
constexpr TableModel kTables[] = {
    {kPortForwardTable, store::kPortForward.count, sizeof(PortForwardEntry), "Port forwarding", "rule",
     "portForwardEnabled", FIELDS(kPortForwardFields), nullptr, 0},
    {kIpPortFilterTable, store::kIpPortFilter.count, sizeof(IpPortFilterEntry), "IP/port filter", "rule",
     "ipPortFilterEnabled", FIELDS(kIpPortFilterFields), FIELDS(kIpPortFilterFixed)},
    {kMacFilterTable, store::kMacFilter.count, sizeof(MacFilterEntry), "MAC filter", "rule", "macFilterEnabled",
     FIELDS(kMacFilterFields), nullptr, 0},
    {kUrlFilterTable, store::kUrlFilter.count, sizeof(UrlFilterEntry), "URL filter", "rule", "urlFilterEnabled",
     FIELDS(kUrlFilterFields), nullptr, 0},
    {kIpQosTable, store::kIpQos.count, sizeof(IpQosEntry), "IP QoS", "rule", "ipQosEnabled", FIELDS(kIpQosFields),
     FIELDS(kIpQosFixed)},
    // Schedules have no switch of their own: each is in force with its rule.
    {kScheduleTable, store::kSchedule.count, sizeof(ScheduleEntry), "Schedule", "schedule", nullptr,
     FIELDS(kScheduleFields), nullptr, 0},
};
#undef FIELDS

// The hook grows the list to eight items at the most (qos/mac_qos.cpp).
constexpr ListModel kMacQos{kMacQosTable, store::kMacQosList, 256, 8, "MAC QoS", "device", "macQosEnabled", "macAddress",
                          "priority"};

constexpr size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];
constexpr size_t kTableCount = sizeof kTables / sizeof kTables[0];

// Every field lies inside its record.
constexpr bool fieldsFit() {
    // The two 16-bit values are added as int, so the sum does not wrap at 65536. A field may end
    // exactly where its record ends.
    for (const TableModel &t : kTables)
        for (size_t i = 0; i < t.fieldCount; ++i)
            if (t.fields[i].offset + t.fields[i].size > t.recordSize) return false;
    return true;
}
// A row that reaches past its record stops the build. Only the end is tested, so overlapping
// fields pass, which the URL filter's text and creation time need.
static_assert(fieldsFit());

}  // namespace

const SettingModel *settings(size_t &count) {
    count = kSettingCount;
    return kSettings;
}

// The MAC QoS list is not among these rows, because it is one text and not an array of records. A
// caller that walks everything has to add macQosList() itself.
const TableModel *tables(size_t &count) {
    count = kTableCount;
    return kTables;
}

const ListModel &macQosList() { return kMacQos; }

// The match is exact, case included, and an unknown name gives nullptr.
const SettingModel *findSetting(std::string_view name) {
    for (const SettingModel &s : kSettings)
        if (name == s.name) return &s;
    return nullptr;
}

// The first match wins, so two rows must not share a store ID.
const SettingModel *findSettingById(int storeId) {
    for (const SettingModel &s : kSettings)
        if (s.storeId == storeId) return &s;
    return nullptr;
}

// Gives nullptr for the MAC QoS list as well, so callers compare its name separately before they
// call a table unknown.
const TableModel *findTable(std::string_view name) {
    for (const TableModel &t : kTables)
        if (t.name == name) return &t;
    return nullptr;
}

const TableModel *findTableById(int storeId) {
    for (const TableModel &t : kTables)
        if (t.storeId == storeId) return &t;
    return nullptr;
}

// The result points into the static field array and not into the table argument, so it stays valid
// after that argument is gone.
const Field *findField(const TableModel &table, std::string_view name) {
    for (size_t i = 0; i < table.fieldCount; ++i)
        if (name == table.fields[i].name) return &table.fields[i];
    return nullptr;
}

bool checkFieldText(const Field &field, std::string_view text, std::string &why) {
    // Scratch room for a parsed address, 4 bytes for IPv4 or 6 for a MAC. The bytes are dropped
    // afterwards: this function only judges the text.
    uint8_t bytes[8];
    switch (field.type) {
    case FieldType::Ipv4:
        if (parseIpv4(text, bytes)) return true;
        why = "not an IPv4 address";
        return false;
    case FieldType::Mac:
        // The format comes first, because notADeviceMac reads the bytes that a successful parse
        // has filled in.
        if (!parseMac(text, bytes)) {
            why = "not a MAC address";
            return false;
        }
        // Only Check::Device is applied here. KeyDevice depends on the record's address, which a
        // check of a single field does not see, so such a MAC is tested for its format alone.
        if (const char *fault = field.check == Check::Device ? notADeviceMac(bytes) : nullptr) {
            why = fault;
            return false;
        }
        return true;
    case FieldType::Protocol:
        // Code 0 is the empty protocol and a valid one, so only a negative code means unknown
        // text.
        if (protocolCode(text) >= 0) return true;
        why = "not one of TCP, UDP, TCP+UDP";
        return false;
    case FieldType::State:
        if (text == "true" || text == "false") return true;
        why = "not true or false";
        return false;
    case FieldType::Number:
        return checkNumberText(text, field.min, field.max, why);
    case FieldType::Text:
    case FieldType::TextAfterLong:
        // A max of 62 is used as it stands; a max of 0 falls back to the size less the NUL, so a
        // 16-byte field would take 15 characters.
        if (!checkTextLength(text, field.max ? static_cast<size_t>(field.max) : field.size - 1u, why)) return false;
        // Assigns and tests in one step: an empty text from urlRuleFault means no fault. On this
        // path why is therefore overwritten even when the text is accepted.
        if (field.check == Check::BlocksName && !(why = urlRuleFault(text)).empty()) return false;
        return true;
    }
    // Each type above returns, so only a value outside the enum gets here, and it is refused.
    return false;
}

// A Switch shares the number check with its row's range of 0 to 1, unlike a State field, which
// takes the words true and false.
bool checkSettingText(const SettingModel &setting, std::string_view text, std::string &why) {
    uint8_t bytes[4];
    switch (setting.type) {
    case SettingType::Ipv4:
        if (parseIpv4(text, bytes)) return true;
        why = "not an IPv4 address";
        return false;
    case SettingType::Text:
        // Here max is the limit as it stands. There is no fallback for 0 as with fields, so a new
        // Text row must give its length.
        return checkTextLength(text, static_cast<size_t>(setting.max), why);
    case SettingType::Switch:
    case SettingType::Number:
        return checkNumberText(text, setting.min, setting.max, why);
    }
    return false;
}

}  // namespace config
