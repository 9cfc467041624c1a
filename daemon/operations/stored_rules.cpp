/*
 * Turns one snapshot of the committed store into a flat list of rules, each with its identity, its
 * LAN host and the reason it is out of force. The configuration document is built from that same
 * snapshot, and the nth item of a document table is paired with the nth binary record of the
 * stored table, so both views must come from one image. The record supplies the identity and the
 * addresses, the document the named fields and the enabled flag. MAC QoS items have no record and
 * take everything from the document.
 */
#include "daemon/operations/stored_rules.h"

#include "config/document.h"
#include "config/field_text.h"
#include "config/model.h"
#include "store/versions.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace webcfgd {

namespace {

// StoredRule keeps these as bare pointers, so they must be constants that outlive every list of
// rules.
constexpr const char *kSwitchedOff = "its table is switched off";
constexpr const char *kSuspended = "the rule is suspended";

// The setting that switches each table of rules on (the schedules are no
// rules of their own).
struct TableSwitch {
    std::string_view table;
    const char *setting;
};
// The order of the rows is the order in which the tables' rules appear in the result.
constexpr TableSwitch kSwitches[] = {
    {config::kPortForwardTable, "portForwardEnabled"}, {config::kIpPortFilterTable, "ipPortFilterEnabled"},
    {config::kMacFilterTable, "macFilterEnabled"},     {config::kUrlFilterTable, "urlFilterEnabled"},
    {config::kIpQosTable, "ipQosEnabled"},             {config::kMacQosTable, "macQosEnabled"},
};

uint32_t hostOrder(const uint8_t *address) {
    return static_cast<uint32_t>(address[0]) << 24 | static_cast<uint32_t>(address[1]) << 16 |
           static_cast<uint32_t>(address[2]) << 8 | address[3];
}

bool switchedOn(const cJSON *settings, const char *name) {
    // A missing setting counts as off, as does one that is neither true nor a number.
    const cJSON *value = cJSON_GetObjectItemCaseSensitive(settings, name);
    return cJSON_IsTrue(value) || (cJSON_IsNumber(value) && value->valuedouble != 0);
}

const char *text(const cJSON *object, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The LAN host a record names, from the model's address fields: one
// address, a range (a From and a To field) or a MAC. A parental rule's
// device is the MAC its text ends in.
void hostsOf(const config::TableModel &table, const uint8_t *record, const cJSON *item, StoredRule &rule) {
    for (size_t f = 0; f < table.fieldCount; ++f) {
        const config::Field &field = table.fields[f];
        if (field.type == config::FieldType::Ipv4) {
            const uint32_t address = hostOrder(record + field.offset);
            // A plain address field passes both tests and sets both ends, making a range of one; a
            // From or To field sets its own end.
            if (field.word != config::Word::RangeTo) rule.ipFirst = address;
            if (field.word != config::Word::RangeFrom) rule.ipLast = address;
        } else if (field.type == config::FieldType::Mac) {
            rule.mac = config::macText(record + field.offset);
        }
    }
    if (rule.ipLast < rule.ipFirst) std::swap(rule.ipFirst, rule.ipLast);
    // Relies on the swap above: if either end is 0 it is now in ipFirst, and the rule names no
    // address.
    if (!rule.ipFirst) rule.ipLast = 0;
    if (table.name == config::kUrlFilterTable) {
        const std::string words = text(item, "text") ? text(item, "text") : "";
        // keyword, the 17 characters of the MAC, 3 week digits, 2 HHMM times
        constexpr size_t kTail = 28, kMac = 17;
        // Counting from the end makes the keyword's length irrelevant: in a text of 35 characters
        // the MAC starts at 35 - 28 = 7. For an ordinary keyword this long, normalMac gives ""
        // unless those 17 characters happen to read as a MAC.
        if (words.size() >= kTail) rule.mac = normalMac(std::string_view(words).substr(words.size() - kTail, kMac));
    }
}

StoredRule startRule(std::string_view table, int index, const void *record, size_t size, const cJSON *item) {
    StoredRule rule;
    rule.table = table;
    rule.index = index;
    char identity[config::kRuleIdentityLength + 1];
    config::ruleIdentity(table, record, size, identity);
    rule.identity = identity;
    // A deep copy, because the document it comes from is deleted when readStoredRules returns.
    rule.fields.reset(cJSON_Duplicate(item, 1));
    return rule;
}

const char *whyOut(bool on, const cJSON *item) {
    if (!on) return kSwitchedOff;
    const cJSON *enabled = cJSON_GetObjectItemCaseSensitive(item, "enabled");
    // Only an explicit false suspends a rule; an item without the field counts as enabled.
    return cJSON_IsFalse(enabled) ? kSuspended : nullptr;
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

std::string normalMac(std::string_view text) {
    std::string digits;
    for (char c : text) {
        // Separators are dropped wherever they stand and only the digit count decides:
        // "AA-BB-CC-DD-EE-FF" and "aabbccddeeff" both give "aa:bb:cc:dd:ee:ff". The casts matter
        // because isxdigit is undefined for negative char values.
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

bool readStoredRules(StoredRules &out, std::string &why) {
    apmib::StoreImage image;
    unsigned version = 0;
    // A failure here leaves out untouched; later rules are appended to whatever it already holds.
    if (!apmib::snapshot(image, version, why)) return false;
    // The rules' fields as the configuration document names them.
    std::unique_ptr<cJSON, void (*)(cJSON *)> doc(config::documentOf(image), cJSON_Delete);
    const cJSON *settings = cJSON_GetObjectItemCaseSensitive(doc.get(), "settings");
    const cJSON *tables = cJSON_GetObjectItemCaseSensitive(doc.get(), "tables");
    for (const TableSwitch &row : kSwitches) {
        const bool on = switchedOn(settings, row.setting);
        const cJSON *items = cJSON_GetObjectItemCaseSensitive(tables, std::string(row.table).c_str());
        const config::TableModel *table = config::findTable(row.table);
        const auto stored = table ? image.tables.find(table->storeId) : image.tables.end();
        int index = 0;
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, items) {
            ++index;
            StoredRule rule;
            if (table) {
                // Item 3 belongs to record 2 of the vector. Once the records run out no later item
                // can have one, so this table ends here and the next is still read.
                if (stored == image.tables.end() || static_cast<size_t>(index) > stored->second.size()) break;
                const apmib::Bytes &record = stored->second[static_cast<size_t>(index - 1)];
                // The model's field offsets assume a full record; reading a shorter one would run
                // past its bytes.
                if (record.size() < table->recordSize) break;
                rule = startRule(row.table, index, record.data(), table->recordSize, item);
                hostsOf(*table, record.data(), item, rule);
            } else {
                // A MAC QoS item has no record of its own: the document
                // gives its identity (over its text in the stored list).
                const char *mac = text(item, config::macQosList().keyField);
                const char *id = text(item, "id");
                rule = startRule(row.table, index, nullptr, 0, item);
                rule.identity = id ? id : "";
                rule.mac = normalMac(mac ? mac : "");
            }
            rule.notInForce = whyOut(on, item);
            out.rules.push_back(std::move(rule));
        }
    }
    if (switchedOn(settings, "dmzEnabled")) out.dmzHost = parseIpv4(text(settings, "dmzAddress"));
    return true;
}

}  // namespace webcfgd
