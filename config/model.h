// The configuration in the administrator's terms: every setting and table
// the store holds, described once. The configuration document (export and
// import), the history's summaries, sysconf's reading of the store and the
// daemon's checks of request values all work from these rows.
//
// The model knows the store's IDs and record layouts and nothing of HTTP or
// nft.
#pragma once

#include "config/rule_identity.h"
#include "platform/store_ids.h"
#include "store/versions.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace config {

// The document's schema; documents of every schema from the oldest on
// still restore (config/document.h).
inline constexpr int kSchemaVersion = 2;
inline constexpr int kOldestSchema = 1;

// The most entries a table holds: the module addresses an entry by a
// one-byte index and reads no further.
inline constexpr size_t kMostTableItems = store::kMaxIndex;

// How a value is held in the store and shown in the document.
enum class FieldType : uint8_t {
    Ipv4,      // 4 bytes, network order; "192.168.1.23"
    Mac,       // 6 bytes; "00:11:22:aa:bb:cc"
    Number,    // unsigned, 1, 2 or 4 bytes low byte first (a setting: a 32-bit int)
    Protocol,  // 1 byte: 1 "TCP", 2 "UDP", 3 "TCP+UDP", 0 ""
    State,     // the state character: '1' true (in force), '0' false (suspended)
    Text,      // NUL-terminated within size bytes: at most size-1 characters
    TextAfterLong,  // a text that the text at the record's start runs over once
                    // that one reaches this field: then it is what remains
                    // of it past that text's end
};

// What a value must mean besides fitting its bytes.
enum class Check : uint8_t {
    None,
    Device,      // a Mac that a device can have (config/field_text.h)
    KeyDevice,   // the same where the record's address is 0.0.0.0 (a MAC rule's key)
    BlocksName,  // a URL table text that blocks some name
};

// How a field takes part in an item's summary.
enum class Word : uint8_t { None, Plain, RangeFrom, RangeTo };

struct Field {
    const char *name;  // in the document
    uint16_t offset;
    uint16_t size;
    FieldType type;
    int64_t min;  // Number: the accepted range
    int64_t max;  // Text: the longest text when below the field's room (0: the room)
    Word word;
    Check check = Check::None;
};

// The keyword of a parental rule: the hook composes keyword, device (17),
// week (3) and two times (4 + 4) in 64 bytes.
inline constexpr size_t kParentalKeywordMax = 63 - 28;

// Bytes every record of a table holds outside its fields (the rest is zero).
struct FixedByte {
    uint16_t offset;
    uint8_t value;
};

struct TableModel {
    std::string_view name;  // config/rule_identity.h
    int storeId;            // the table's count ID
    uint16_t recordSize;
    const char *label;      // "IP/port filter"
    const char *itemWord;   // "rule"
    // The setting that switches the table's rules on ("macFilterEnabled");
    // nullptr for a table without one, whose rules are always in force.
    const char *switchSetting;
    const Field *fields;
    size_t fieldCount;
    const FixedByte *fixed;
    size_t fixedCount;
};

enum class SettingType : uint8_t { Switch, Number, Ipv4, Text };

struct SettingModel {
    const char *name;  // in the document
    int storeId;
    SettingType type;
    int64_t min;
    int64_t max;       // Text: the longest text
    const char *label; // "WAN ping filter"
    const char *unit;  // after a number in a summary, or ""
};

// The MAC QoS list: one stored text of items "<mac>#<priority>" joined by ";".
struct ListModel {
    std::string_view name;
    int storeId;
    size_t textSize;  // the store's buffer, NUL included
    size_t mostItems; // the hook's add grows the list no further
    const char *label;
    const char *itemWord;
    const char *switchSetting;  // "macQosEnabled"
    const char *keyField;   // "macAddress"
    const char *valueField; // "priority"
};

const SettingModel *settings(size_t &count);
const TableModel *tables(size_t &count);
const ListModel &macQosList();

const SettingModel *findSetting(std::string_view name);
const SettingModel *findSettingById(int storeId);
const TableModel *findTable(std::string_view name);
const TableModel *findTableById(int storeId);
const Field *findField(const TableModel &table, std::string_view name);

// Checks a value given as text the way the document's checks do: does it
// parse, is it in range, does it fit. False, with why in the administrator's
// words ("not an IPv4 address"), when not.
bool checkFieldText(const Field &field, std::string_view text, std::string &why);
bool checkSettingText(const SettingModel &setting, std::string_view text, std::string &why);

}  // namespace config
