/*
 * Converts a store image, which holds setting values and table records as raw bytes by store id,
 * to a JSON document and back, writes an image into the store, and words the differences between
 * two images. documentOf decodes each record field by field and encodes it again; if the bytes do
 * not come back the same, the item also carries them as "raw", which imageOf takes as the base to
 * write on. imageOf gathers the faults it finds, each with a JSON pointer, and gives an image only
 * when there are none. The MAC QoS list appears among the document's tables but is stored as one
 * text value, so it takes a path of its own throughout.
 */
#include "config/document.h"

#include "config/document_items.h"
#include "config/field_text.h"
#include "platform/apmib.h"
#include "platform/store_ids.h"
#include "store/apmib_store.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace config {
namespace {

using apmib::Bytes;
using apmib::StoreImage;
using items::ListItem;

// ---- Numbers and texts inside records -------------------------------------

uint64_t readNumber(const uint8_t *at, size_t size) {
    // Numbers lie lowest byte first. The loop starts at the highest byte and shifts it up, so the
    // bytes 34 12 give 0x12, then 0x1234. A size above 8 would push the upper bytes out of the
    // result.
    uint64_t value = 0;
    for (size_t i = size; i-- > 0;) value = value << 8 | at[i];
    return value;
}

// The counterpart of readNumber, lowest byte first. Bits that do not fit in size bytes are dropped
// without notice, so callers check the range before. A negative number arrives as two's
// complement: -1 in four bytes is FF FF FF FF.
void writeNumber(uint8_t *at, size_t size, uint64_t value) {
    for (size_t i = 0; i < size; ++i, value >>= 8) at[i] = static_cast<uint8_t>(value);
}

// strnlen stops at the field's end, so a text that fills its field without a NUL is still read
// within bounds. The view points into the record and must not outlive it.
std::string_view textAt(const uint8_t *at, size_t size) {
    const auto *chars = reinterpret_cast<const char *>(at);
    return std::string_view(chars, strnlen(chars, size));
}

// A stored text as the document can carry it: bytes that are not UTF-8 read
// as '?' (the item then keeps its record in "raw").
std::string shownText(std::string_view text) {
    if (validUtf8(text)) return std::string(text);
    std::string out(text);
    for (char &c : out)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return out;
}

// Adds one escaped step to a JSON pointer: "/settings" and the name "a/b" give "/settings/a~1b".
std::string prefixed(const std::string &pointer, const char *name) { return pointer + pointerStep(name); }
// Adds a list index, counted from 0, to a JSON pointer: "/tables/x" and 2 give "/tables/x/2".
// Digits need no escaping, so pointerStep is not used.
std::string indexed(const std::string &pointer, size_t i) {
    std::string out = pointer;
    out += '/';
    out += std::to_string(i);
    return out;
}

// Fields whose name schema 1 spelled otherwise.
struct Schema1Name {
    std::string_view table;
    const char *name;
    const char *schema1;
};
// A field that is not listed here has the same name in both schemas. The table is part of the key
// because the same field name may be spelled differently in schema 1 for one table and not for
// another.
constexpr Schema1Name kSchema1Names[] = {
    {kIpPortFilterTable, "ipAddress", "ipAddr"}, {kMacFilterTable, "macAddress", "macAddr"},
    {kIpQosTable, "downBandwidth", "dwBandwidth"}, {kScheduleTable, "ipAddress", "ipAddr"},
    {kScheduleTable, "macAddress", "macAddr"},
};

// The field's name in a document of that schema.
const char *nameIn(const TableModel &t, const Field &f, int schema) {
    // The old spelling matters only for reading: itemOf writes the current names and encodes with
    // kSchemaVersion, which skips this search unless that version is 1.
    if (schema == 1)
        for (const Schema1Name &n : kSchema1Names)
            if (n.table == t.name && std::strcmp(n.name, f.name) == 0) return n.schema1;
    return f.name;
}

// Only the spelling of the document's own schema counts. A schema 1 item of the MAC filter table
// that says "macAddress" gets two errors, one for the unknown field and one for the missing
// "macAddr".
bool namesField(const TableModel &t, const char *name, int schema) {
    for (size_t i = 0; i < t.fieldCount; ++i)
        if (std::strcmp(nameIn(t, t.fields[i], schema), name) == 0) return true;
    return false;
}

// Null when the item lacks the field. cJSON's type tests answer false for null, so callers can
// test the type straight away.
const cJSON *fieldValue(const TableModel &t, const cJSON *item, const Field &f, int schema) {
    return cJSON_GetObjectItemCaseSensitive(item, nameIn(t, f, schema));
}

// ---- Record fields ---------------------------------------------------------

bool wholeNumberIn(const cJSON *value, int64_t min, int64_t max, std::string &why) {
    // 2.0 passes and 2.5 does not; a NaN fails as well, being unequal to itself. The range is
    // compared as double before anyone casts the value, because casting a double outside the
    // integer's range is undefined.
    if (!cJSON_IsNumber(value) || std::floor(value->valuedouble) != value->valuedouble) {
        why = "not a whole number";
        return false;
    }
    if (value->valuedouble < static_cast<double>(min) || value->valuedouble > static_cast<double>(max)) {
        why = "not in " + std::to_string(min) + ".." + std::to_string(max);
        return false;
    }
    return true;
}

// Where a text that the record's leading text may run over begins: at its
// field, or just past the leading text's end once that reaches the field.
size_t shadowedStart(const Field &f, const uint8_t *record, size_t recordSize) {
    // With the field at offset 20, a leading text of 5 bytes leaves the start at 20. One of 20
    // bytes puts its NUL at offset 20, so the start moves to 21, and one of 25 bytes moves it to
    // 26. The result may lie past the field's end; callers compare it with the end before they use
    // it.
    const size_t lead = textAt(record, recordSize).size();
    return lead >= f.offset ? lead + 1 : f.offset;
}

// Returns a new node that the caller owns. Stored bytes that have no exact form in the document
// still get one: an unknown protocol code reads as "UDP", and any state byte other than '1' as
// false. That loses nothing, because itemOf encodes the result again and keeps the record in "raw"
// when the bytes differ.
cJSON *decodeField(const Field &f, const uint8_t *record, size_t recordSize) {
    const uint8_t *at = record + f.offset;
    switch (f.type) {
    case FieldType::Ipv4:
        return cJSON_CreateString(ipv4Text(at).c_str());
    case FieldType::Mac:
        return cJSON_CreateString(macText(at).c_str());
    case FieldType::Number:
        return cJSON_CreateNumber(static_cast<double>(readNumber(at, f.size)));
    case FieldType::Protocol: {
        const char *word = protocolWord(*at);
        return cJSON_CreateString(word ? word : "UDP");
    }
    case FieldType::State:
        return cJSON_CreateBool(*at == '1');
    case FieldType::Text:
        return cJSON_CreateString(shownText(textAt(at, f.size)).c_str());
    case FieldType::TextAfterLong: {
        const size_t start = shadowedStart(f, record, recordSize), end = f.offset + f.size;
        // The leading text has taken the whole field, so nothing of this text is left.
        if (start >= end) return cJSON_CreateString("");
        return cJSON_CreateString(shownText(textAt(record + start, end - start)).c_str());
    }
    }
    return cJSON_CreateNull();
}

// Writes a text that the leading text may run over where the decoding reads
// it: what is left of the field past the leading text's end.
bool encodeShadowed(const Field &f, const cJSON *value, uint8_t *record, size_t recordSize, std::string &why) {
    if (!cJSON_IsString(value)) {
        why = "not a text";
        return false;
    }
    if (!checkFieldText(f, value->valuestring, why)) return false;
    const size_t start = shadowedStart(f, record, recordSize), end = f.offset + f.size;
    // For a field of 16 bytes at offset 20 and a leading text of 25 bytes, start is 26 and end 36.
    // That leaves 10 bytes of room, so 9 characters and a NUL.
    const size_t room = start < end ? end - start : 0;
    const size_t length = std::strlen(value->valuestring);
    // An empty text passes even with no room at all, since then nothing is written: the memset is
    // skipped and the copy has length 0. This matches the decoding, which reads "" from a field
    // that is used up.
    if (length && length + 1 > room) {
        why = "longer than the " + std::to_string(room ? room - 1 : 0) + " bytes the text leaves";
        return false;
    }
    // Only the part past the leading text's NUL is cleared; clearing from the field's offset would
    // cut off the leading text that runs into it.
    if (room) std::memset(record + start, 0, room);
    std::memcpy(record + start, value->valuestring, length);
    return true;
}

// Checks value against the field and writes it into the record.
bool encodeField(const Field &f, const cJSON *value, uint8_t *record, std::string &why) {
    uint8_t *at = record + f.offset;
    const bool text = cJSON_IsString(value);
    const char *s = text ? value->valuestring : "";
    // Numbers and states are settled first because their JSON values are not texts. The types left
    // over share the text test and checkFieldText below, and then the second switch writes them.
    switch (f.type) {
    case FieldType::Number: {
        if (!wholeNumberIn(value, f.min, f.max, why)) return false;
        writeNumber(at, f.size, static_cast<uint64_t>(value->valuedouble));
        return true;
    }
    case FieldType::State:
        if (!cJSON_IsBool(value)) {
            why = "not true or false";
            return false;
        }
        *at = cJSON_IsTrue(value) ? '1' : '0';
        return true;
    default:
        break;
    }
    if (!text) {
        why = "not a text";
        return false;
    }
    if (!checkFieldText(f, s, why)) return false;
    // Eight bytes because the parsers share this buffer and parseMac works on one of that size;
    // only the 4 or 6 bytes of the address go into the record. The parsers' results are not looked
    // at, which relies on checkFieldText having refused what they cannot read.
    uint8_t bytes[8] = {};
    switch (f.type) {
    case FieldType::Ipv4:
        parseIpv4(s, bytes);
        std::memcpy(at, bytes, 4);
        return true;
    case FieldType::Mac:
        parseMac(s, bytes);
        std::memcpy(at, bytes, 6);
        return true;
    case FieldType::Protocol:
        *at = static_cast<uint8_t>(protocolCode(s));
        return true;
    default:
        // Clearing the field first matters over a raw base, where the end of a longer former text
        // would stay behind the new one. The copy has no bound of its own and relies on
        // checkFieldText to have held the text to the field's size.
        std::memset(at, 0, f.size);
        std::memcpy(at, s, std::strlen(s));
        return true;
    }
}

// The record an item without "raw" starts from: zeros, with the table's fixed bytes set. itemOf
// compares against a record built on the same base, so both directions agree on which bytes need
// no mention in the document.
void canonicalBase(const TableModel &t, Bytes &record) {
    record.assign(t.recordSize, 0);
    for (size_t i = 0; i < t.fixedCount; ++i) record[t.fixed[i].offset] = t.fixed[i].value;
}

// A MAC that is a rule's key (the record's address is 0.0.0.0) is a device's.
bool keysAreDevices(const TableModel &t, const cJSON *item, int schema, const std::string &path,
                    std::vector<ItemError> &errors) {
    // encodeItem calls this only after all fields have been accepted, so an address or MAC that
    // cannot be parsed has been reported already and adds no second error here.
    for (size_t i = 0; i < t.fieldCount; ++i) {
        const Field &f = t.fields[i];
        if (f.check != Check::KeyDevice) continue;
        // The address starts as non-zero, so a table without an address field does not count as
        // having 0.0.0.0. Only an address that was read as all zeros makes the MAC the key.
        uint8_t address[4] = {1}, mac[8] = {};
        for (size_t k = 0; k < t.fieldCount; ++k) {
            const cJSON *v = fieldValue(t, item, t.fields[k], schema);
            if (t.fields[k].type == FieldType::Ipv4 && cJSON_IsString(v)) parseIpv4(v->valuestring, address);
        }
        const cJSON *v = fieldValue(t, item, f, schema);
        if ((address[0] | address[1] | address[2] | address[3]) || !cJSON_IsString(v) || !parseMac(v->valuestring, mac))
            continue;
        if (const char *why = notADeviceMac(mac)) {
            errors.push_back({prefixed(path, nameIn(t, f, schema)), why});
            return false;
        }
    }
    return true;
}

// Writes an item's fields into record. Over a raw base only the fields whose
// value differs from what the base holds are written, so a raw record comes
// back exactly.
bool encodeItem(const TableModel &t, const cJSON *item, int schema, Bytes &record, bool overRaw,
                const std::string &path, std::vector<ItemError> &errors) {
    // A fault does not end the loop: the remaining fields are still checked, so one pass reports
    // the faults of all of them.
    bool ok = true;
    // A text the leading text may run over goes last, once that one is in.
    for (size_t k = 0; k < 2 * t.fieldCount; ++k) {
        // Goes over the fields twice. With 3 fields, k from 0 to 2 handles all but the
        // TextAfterLong ones, and k from 3 to 5 handles only those. shadowedStart measures the
        // leading text in the record, so that text must be final by then.
        const Field &f = t.fields[k % t.fieldCount];
        if ((f.type == FieldType::TextAfterLong) != (k >= t.fieldCount)) continue;
        const char *name = nameIn(t, f, schema);
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(item, name);
        if (!value) {
            errors.push_back({prefixed(path, name), "missing"});
            ok = false;
            continue;
        }
        std::string why;
        // The comparison is made on decoded values. If the raw record holds an unknown protocol
        // code, it decodes as "UDP"; an item that still says "UDP" leaves the byte alone, while
        // another protocol word overwrites it.
        if (overRaw) {
            cJSON *held = decodeField(f, record.data(), record.size());
            const bool same = cJSON_Compare(held, value, true);
            cJSON_Delete(held);
            // A raw record keeps its bytes, but not a value that means nothing.
            if (same && (f.check == Check::None || checkFieldText(f, value->valuestring, why))) continue;
        }
        // A reason already in why comes from the check of an unchanged value just above. Such a
        // value is refused like a new one, although it is what the record holds.
        const bool written = !why.empty() ? false
                             : f.type == FieldType::TextAfterLong
                                 ? encodeShadowed(f, value, record.data(), record.size(), why)
                                 : encodeField(f, value, record.data(), why);
        if (!written) {
            errors.push_back({prefixed(path, name), why});
            ok = false;
        }
    }
    return ok && keysAreDevices(t, item, schema, path, errors);
}

// The identity goes first: a reader listing items sees it before the fields.
cJSON *itemOf(const TableModel &t, const Bytes &record) {
    cJSON *item = cJSON_CreateObject();
    char identity[kRuleIdentityLength + 1];
    ruleIdentity(t.name, record.data(), record.size(), identity);
    cJSON_AddStringToObject(item, "id", identity);
    for (size_t i = 0; i < t.fieldCount; ++i)
        cJSON_AddItemToObject(item, t.fields[i].name, decodeField(t.fields[i], record.data(), record.size()));
    Bytes canonical;
    canonicalBase(t, canonical);
    std::vector<ItemError> ignored;
    // The test for "raw" is to encode the item just built onto a clean base. A field the encoder
    // refuses, or a byte that differs, for example leftovers behind a text's NUL, shows that the
    // fields alone do not describe the record. The errors serve only as that sign and are dropped.
    encodeItem(t, item, kSchemaVersion, canonical, false, "", ignored);
    if (!ignored.empty() || canonical != record)
        cJSON_AddStringToObject(item, "raw", hexText(record.data(), record.size()).c_str());
    return item;
}

// Turns an item back into a record, starting from "raw" if the item has it and from the canonical
// base if not. "id" is accepted so that an item can be sent back as it was shown, but its value is
// not read.
bool recordOf(const TableModel &t, const cJSON *item, int schema, Bytes &record, const std::string &path,
              std::vector<ItemError> &errors) {
    if (!cJSON_IsObject(item)) {
        errors.push_back({path, "not an object"});
        return false;
    }
    bool ok = true;
    for (const cJSON *member = item->child; member; member = member->next)
        if (std::strcmp(member->string, "raw") != 0 && std::strcmp(member->string, "id") != 0 &&
            !namesField(t, member->string, schema)) {
            errors.push_back({prefixed(path, member->string), "unknown field"});
            ok = false;
        }
    const cJSON *raw = cJSON_GetObjectItemCaseSensitive(item, "raw");
    // This also gives the record its size, which parseHex needs as room to write to and as the
    // number of bytes to expect.
    canonicalBase(t, record);
    // Without its base the fields cannot be compared with anything, so a bad "raw" ends the item
    // here, while an unknown field does not.
    if (raw && (!cJSON_IsString(raw) || !parseHex(raw->valuestring, record.data(), record.size()))) {
        errors.push_back({prefixed(path, "raw"), "not " + std::to_string(t.recordSize) + " bytes in hex"});
        return false;
    }
    // encodeItem stands before ok so that it runs even after an unknown field, and the errors of
    // the fields are reported along with it.
    return encodeItem(t, item, schema, record, raw != nullptr, path, errors) && ok;
}

// ---- Settings --------------------------------------------------------------

// What a read of the setting gives: four bytes, or the text.
Bytes normalized(const SettingModel &s, const Bytes *stored) {
    // Brings stored values to one form, so that differences in storage do not count as changes. A
    // value that is not stored reads as zero or as the empty text; a text ends at its first NUL or
    // at s.max bytes, whichever comes first; other types are padded with zeros or cut to four
    // bytes.
    Bytes out = stored ? *stored : Bytes{};
    if (s.type == SettingType::Text) {
        const size_t length = out.empty() ? 0 : strnlen(reinterpret_cast<const char *>(out.data()), out.size());
        out.resize(std::min(length, static_cast<size_t>(s.max)));
    } else {
        out.resize(4, 0);
    }
    return out;
}

const Bytes *findValue(const std::map<int, Bytes> &values, int id) {
    auto it = values.find(id);
    return it == values.end() ? nullptr : &it->second;
}

// Goes through int32_t so that FF FF FF FF reads as -1 and not as 4294967295. It reads four bytes
// whatever the vector's size, so the data must have been through normalized or settingBytes.
int32_t intOf(const Bytes &four) { return static_cast<int32_t>(readNumber(four.data(), 4)); }

// Expects data as normalized gives it: four bytes, or a text without its NUL whose length is the
// vector's size.
cJSON *settingValue(const SettingModel &s, const Bytes &data) {
    switch (s.type) {
    case SettingType::Ipv4:
        return cJSON_CreateString(ipv4Text(data.data()).c_str());
    case SettingType::Text:
        return cJSON_CreateString(
            shownText(std::string_view(reinterpret_cast<const char *>(data.data()), data.size())).c_str());
    case SettingType::Switch:
        return cJSON_CreateBool(intOf(data) != 0);
    case SettingType::Number:
        break;
    }
    return cJSON_CreateNumber(intOf(data));
}

// A switch is true or false; schema 1 wrote it 0 or 1.
bool settingBytes(const SettingModel &s, const cJSON *value, int schema, Bytes &out, std::string &why) {
    // From schema 2 on, a switch that is not a boolean is refused here. In schema 1 a boolean is
    // taken as well, and anything else falls through to the number check at the end, where s.min
    // and s.max limit it.
    if (s.type == SettingType::Switch && (schema > 1 || cJSON_IsBool(value))) {
        if (!cJSON_IsBool(value)) {
            why = "not true or false";
            return false;
        }
        out.assign(4, 0);
        out[0] = cJSON_IsTrue(value) ? 1 : 0;
        return true;
    }
    if (s.type == SettingType::Ipv4 || s.type == SettingType::Text) {
        if (!cJSON_IsString(value)) {
            why = "not a text";
            return false;
        }
        if (!checkSettingText(s, value->valuestring, why)) return false;
        if (s.type == SettingType::Text) {
            // The text is kept without a NUL. writeDifferences supplies one from its zeroed
            // buffer, and normalized does not need one.
            out.assign(value->valuestring, value->valuestring + std::strlen(value->valuestring));
        } else {
            uint8_t bytes[4];
            // The result of the parse is not tested; this relies on checkSettingText above to let
            // through only addresses that parseIpv4 can read.
            parseIpv4(value->valuestring, bytes);
            out.assign(bytes, bytes + 4);
        }
        return true;
    }
    if (!wholeNumberIn(value, s.min, s.max, why)) return false;
    out.assign(4, 0);
    // The cast to int64_t comes first because converting a negative double straight to an unsigned
    // type is undefined. The detour gives -1 as all ones, of which writeNumber keeps the low four
    // bytes.
    writeNumber(out.data(), 4, static_cast<uint64_t>(static_cast<int64_t>(value->valuedouble)));
    return true;
}

// The setting's value as the change history words it. Texts stand in quotes so that an empty one
// is still visible as "", and a number is followed directly by the setting's unit. Like
// settingValue, it expects normalized data.
std::string settingWords(const SettingModel &s, const Bytes &data) {
    switch (s.type) {
    case SettingType::Switch:
        return intOf(data) == 0 ? "off" : "on";
    case SettingType::Ipv4:
        return ipv4Text(data.data());
    case SettingType::Text:
        return "\"" + shownText(std::string_view(reinterpret_cast<const char *>(data.data()), data.size())) + "\"";
    case SettingType::Number:
        break;
    }
    return std::to_string(intOf(data)) + s.unit;
}

// ---- The MAC QoS list ------------------------------------------------------

// The MAC QoS key as the hook reads it: 12 hex digits, colons anywhere.
const char *listKeyFault(std::string_view key) {
    // The colons are dropped before parsing, so "aa:bb:cc:dd:ee:ff" and "aabbccddeeff" are the
    // same key. Returns null when the key is fine, else the reason as a static text.
    std::string digits;
    for (char c : key)
        if (c != ':') digits += c;
    uint8_t mac[8];
    if (!parseMac(digits, mac)) return "not a MAC address";
    return notADeviceMac(mac);
}

std::string listItemWords(const ListItem &item) {
    const ListModel &list = macQosList();
    std::string words = list.itemWord;
    words += ' ';
    words += shownText(item.key);
    if (!item.hasValue) return words;
    // The stored value is a text and is compared as one: "01" is not "1" and is worded as
    // "priority 01". An item without a value is described by its key alone.
    if (item.value == "1") {
        words += " high";
    } else if (item.value == "2") {
        words += " ultra";
    } else {
        words += " priority ";
        words += shownText(item.value);
    }
    return words;
}

// ---- Summaries of tables ---------------------------------------------------

// A schedule's days as stored ("1,2,7", Monday 1) in names ("Mon Tue Sun"):
// what the history shows, never the numbers.
std::string dayNames(const std::string &days) {
    static constexpr const char *kNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    std::string out;
    for (size_t at = 0; at < days.size(); ++at) {
        const char c = days[at];
        if (c == ',') continue;
        // The whole text is returned, and the names gathered so far are dropped: "1,x" stays "1,x"
        // rather than becoming half a list.
        if (c < '1' || c > '7') return days;  // not a list of days: as it is
        if (!out.empty()) out += ' ';
        out += kNames[c - '1'];
    }
    // Reached with nothing gathered for an empty text, and also for one made of commas only.
    return out.empty() ? "no day" : out;
}

// An address of all zeros gives an empty word, which itemWords leaves out and tableChanges shows
// as "". The other types word their value as the document does, except that a state is "on" or
// "off".
std::string fieldWord(const Field &f, const uint8_t *record, size_t recordSize) {
    const uint8_t *at = record + f.offset;
    switch (f.type) {
    case FieldType::Ipv4:
        return (at[0] | at[1] | at[2] | at[3]) ? ipv4Text(at) : "";
    case FieldType::Mac:
        return (at[0] | at[1] | at[2] | at[3] | at[4] | at[5]) ? macText(at) : "";
    case FieldType::Number:
        return std::to_string(readNumber(at, f.size));
    case FieldType::Protocol: {
        const char *word = protocolWord(*at);
        return word ? word : "UDP";
    }
    case FieldType::State:
        return *at == '1' ? "on" : "off";
    case FieldType::Text:
    case FieldType::TextAfterLong: {
        // Going through decodeField gives the same text as the document: the part hidden by a long
        // leading text is skipped, and bytes that are not UTF-8 are replaced. Both text types
        // decode to a string node, so valuestring is set.
        cJSON *value = decodeField(f, record, recordSize);
        std::string out = value->valuestring;
        cJSON_Delete(value);
        return std::strcmp(f.name, "weekDays") == 0 ? dayNames(out) : out;
    }
    }
    return "";
}

// "<head><the item's words><change><details>"
std::string itemLine(const std::string &head, const TableModel &t, const Bytes &item, std::string_view change,
                     std::string_view details) {
    std::string line = head;
    line += itemWords(t, item.data());
    line += change;
    line += details;
    return line;
}

void tableChanges(const TableModel &t, const std::vector<Bytes> &before, const std::vector<Bytes> &after,
                  std::vector<ChangeWords> &out) {
    // Entries equal at the start and at the end of both lists are set aside, and only the middle
    // is described. From A B C to A C, prefix and suffix are 1 each, which leaves one removed and
    // none added: B was removed. From A B C to A X C one is left on either side, so B was changed.
    const auto [prefix, suffix] = apmib::commonEnds(before, after);
    const size_t removed = before.size() - prefix - suffix, added = after.size() - prefix - suffix;
    const std::string head = std::string(t.label) + ": " + t.itemWord + " ";
    // The same number of entries changed in place: each one was modified.
    if (removed == added) {
        for (size_t i = prefix; i < prefix + removed; ++i) {
            const Bytes &old = before[i], &now = after[i];
            // The changed fields, as they were and as they are.
            std::string what, wasWords, nowWords;
            // The field's name goes before its value, except for a state, where "on" or "off"
            // stands alone. An empty value is written as "" so that the name is not left without
            // one.
            const auto add = [](std::string &words, const Field &f, const std::string &value) {
                if (!words.empty()) words += ", ";
                if (f.type != FieldType::State) {
                    words += f.name;
                    words += ' ';
                }
                words += value.empty() ? std::string_view("\"\"") : std::string_view(value);
            };
            for (size_t k = 0; k < t.fieldCount; ++k) {
                const Field &f = t.fields[k];
                const std::string was = fieldWord(f, old.data(), old.size()), is = fieldWord(f, now.data(), now.size());
                // The fields are compared by their words, not their bytes. If two records differ
                // only where no word shows it, such as behind a text's NUL, what stays empty and
                // the line ends with "changed".
                if (was == is) continue;
                add(wasWords, f, was);
                add(nowWords, f, is);
                if (!what.empty()) what += ", ";
                if (f.type == FieldType::State) {
                    what += "switched ";
                    what += is;
                } else {
                    what += f.name;
                    what += ' ';
                    what += is.empty() ? std::string_view("\"\"") : std::string_view(is);
                }
            }
            if (!what.empty()) what.insert(0, ": ");
            // The entry is named by its old words, so the line points to what stood there before;
            // the new values follow in what.
            out.push_back({itemLine(head, t, old, " changed", what), std::move(wasWords), std::move(nowWords)});
        }
        return;
    }
    // The counts differ, so entries cannot be paired up. The whole old middle is reported as
    // removed and the whole new middle as added, even if one of the entries was in fact edited.
    for (size_t i = prefix; i < prefix + removed; ++i)
        out.push_back({itemLine(head, t, before[i], " removed", ""), itemWords(t, before[i].data()), ""});
    for (size_t i = prefix; i < prefix + added; ++i)
        out.push_back({itemLine(head, t, after[i], " added", ""), "", itemWords(t, after[i].data())});
}

const std::vector<Bytes> &tableOf(const StoreImage &image, int id) {
    // A table that the image does not hold reads as empty. The empty list is static because the
    // function returns a reference, which must stay valid after the call.
    static const std::vector<Bytes> kEmpty;
    auto it = image.tables.find(id);
    return it == image.tables.end() ? kEmpty : it->second;
}

// ---- Pointers into JSON text ------------------------------------------------

void appendUtf8(std::string &out, uint32_t code) {
    // The branches follow the UTF-8 lengths of one to four bytes. 0xE9 takes two, C3 A9; 0x20AC
    // takes three, E2 82 AC; 0x1F600 takes four, F0 9F 98 80.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

uint32_t hexCode(std::string_view four) {
    uint32_t code = 0;
    for (char c : four) code = code << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return code;
}

// The text inside a JSON string that has parsed. A \u0000 stays written
// so, since nothing downstream carries a NUL; nul tells that it was there.
std::string decodedString(std::string_view raw, bool &nul) {
    std::string out;
    nul = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            out += raw[i];
            continue;
        }
        const char e = raw[++i];
        if (e != 'u' || i + 4 >= raw.size()) {
            const char *from = "bfnrt", *to = "\b\f\n\r\t";
            // The two strings run in parallel: 'n' is at position 2 of from, and to[2] is a
            // newline. A quote, a backslash or a slash is not found and stands for itself. strchr
            // also finds the closing NUL when e is 0, hence the test of e.
            const char *at = std::strchr(from, e);
            out += at && e ? to[at - from] : e;
            continue;
        }
        uint32_t code = hexCode(raw.substr(i + 1, 4));
        i += 4;
        if (code == 0) {
            nul = true;
            out += "\\u0000";
            continue;
        }
        if (code >= 0xD800 && code < 0xDC00 && raw.compare(i + 1, 2, "\\u") == 0 && i + 6 < raw.size()) {
            const uint32_t low = hexCode(raw.substr(i + 3, 4));
            if (low >= 0xDC00 && low < 0xE000) {
                code = 0x10000 + ((code - 0xD800) << 10 | (low - 0xDC00));
                i += 6;
            }
        }
        appendUtf8(out, code);
    }
    return out;
}

// An object or list the walk is inside.
struct OpenValue {
    size_t start;  // the pointer's length at its start
    long index;    // the item's in a list; -1 in an object
    // The keys met so far in this object. The walk itself leaves the set empty; the visit of
    // duplicateKeyPointer fills it.
    std::set<std::string> keys;
};

// Walks JSON text that has parsed, string by string (keys and values);
// visit(pointer, isKey, text, heldNul, open) tells when to stop, and the
// pointer there is the answer ("" when the walk ends). A key's pointer is
// its member's.
template <class Visit>
std::string walkStrings(std::string_view json, Visit visit) {
    // For {"a":[1,{"b":"x"}]} the pointer grows to "/a" at the key and "/a/0" at the bracket. The
    // comma makes it "/a/1", and the inner key "/a/1/b", which is also the pointer at the value
    // "x". Each closing bracket cuts it back to the length it had when that bracket opened.
    std::string pointer;
    std::vector<OpenValue> open;
    bool atKey = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '{' || c == '[') {
            atKey = c == '{';
            open.push_back({pointer.size(), atKey ? -1 : 0, {}});
            if (!atKey) pointer += "/0";
        } else if ((c == '}' || c == ']' || c == ',') && !open.empty()) {
            OpenValue &inside = open.back();
            // Drops the step of the member or item that just ended. After a comma an object waits
            // for its next key, while a list adds its next index at once.
            pointer.resize(inside.start);
            atKey = c == ',' && inside.index < 0;
            if (c != ',') {
                open.pop_back();
            } else if (!atKey) {
                pointer += '/';
                pointer += std::to_string(++inside.index);
            }
        } else if (c == '"') {
            const size_t first = ++i;
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. Since whole strings are consumed here, brackets and commas inside them never
            // reach the branches above.
            for (; i < json.size() && json[i] != '"'; ++i)
                if (json[i] == '\\') ++i;
            bool nul = false;
            const std::string text = decodedString(json.substr(first, i - first), nul);
            if (atKey) pointer += pointerStep(text);
            if (visit(pointer, atKey, text, nul, open)) return pointer;
            // The next string in an object is the key's value. Only a comma or an opening brace
            // makes the walk expect a key again.
            atKey = false;
        }
    }
    return "";
}

}  // namespace

// Escapes a name as one step of a JSON pointer, so that a '/' in it does not look like two steps:
// "a/b" gives "/a~1b". Each character is looked at once, so the '~' that an escape adds is not
// escaped again.
std::string pointerStep(std::string_view name) {
    std::string out = "/";
    for (char c : name) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

namespace items {

cJSON *tableItem(const TableModel &table, const Bytes &record) { return itemOf(table, record); }

bool tableRecord(const TableModel &table, const cJSON *item, int schema, const std::string &pointer, Bytes &record,
                 std::vector<ItemError> &errors) {
    return recordOf(table, item, schema, record, pointer, errors);
}

// "A#1;B" gives A with value "1" and B without a value. An empty text gives no items, but "A;"
// gives two, the second with an empty key: no piece is dropped, so joinList can restore the text
// exactly.
std::vector<ListItem> splitList(std::string_view text) {
    std::vector<ListItem> items;
    if (text.empty()) return items;
    size_t start = 0;
    while (true) {
        const size_t end = std::min(text.find(';', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        ListItem item;
        // Only the first '#' separates, so later ones belong to the value. hasValue tells "A#"
        // from "A"; both have an empty value.
        const size_t hash = piece.find('#');
        item.key = std::string(piece.substr(0, hash));
        if (hash != std::string_view::npos) {
            item.hasValue = true;
            item.value = std::string(piece.substr(hash + 1));
        }
        items.push_back(std::move(item));
        if (end == text.size()) break;
        start = end + 1;
    }
    return items;
}

// The inverse of splitList. It escapes nothing: a ';' in any part or a '#' in a key would split
// differently when read again, which is why listItemOf refuses them.
std::string joinList(const std::vector<ListItem> &items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ';';
        out += items[i].key;
        if (items[i].hasValue) {
            out += '#';
            out += items[i].value;
        }
    }
    return out;
}

std::string listText(const std::map<int, Bytes> &values) {
    const Bytes *stored = findValue(values, macQosList().storeId);
    if (!stored || stored->empty()) return "";
    const auto *chars = reinterpret_cast<const char *>(stored->data());
    // The text ends at its first NUL, at the end of the stored bytes, or at one byte less than
    // textSize, whichever comes first.
    return std::string(chars, strnlen(chars, std::min(stored->size(), macQosList().textSize - 1)));
}

// The item's record is its text in the stored list (config/rule_identity.h).
cJSON *listItemNode(const ListItem &item) {
    const ListModel &list = macQosList();
    // The identity is taken from the stored bytes and not from the shown text, so two keys that
    // both show as "?" still get different ids.
    const std::string text = joinList({item});
    char identity[kRuleIdentityLength + 1];
    ruleIdentity(list.name, text.data(), text.size(), identity);
    cJSON *node = cJSON_CreateObject();
    cJSON_AddStringToObject(node, "id", identity);
    cJSON_AddStringToObject(node, list.keyField, shownText(item.key).c_str());
    if (item.hasValue) cJSON_AddStringToObject(node, list.valueField, shownText(item.value).c_str());
    return node;
}

bool listKeyBytes(std::string_view key, uint8_t (&mac)[8]) {
    // The same reading of a key as in listKeyFault, with colons dropped anywhere, but without the
    // test whether the MAC can be a device's. The false result means that the key is not a MAC at
    // all.
    std::string digits;
    for (char c : key)
        if (c != ':') digits += c;
    return parseMac(digits, mac);
}

bool listItemOf(const cJSON *node, const std::string &pointer, ListItem &item, std::vector<ItemError> &errors) {
    const ListModel &list = macQosList();
    if (!cJSON_IsObject(node)) {
        errors.push_back({pointer, "not an object"});
        return false;
    }
    bool ok = true;
    // strcmp gives 0 for equal, so the condition holds when the name is none of the three. An "id"
    // is let through and not read, as in recordOf.
    for (const cJSON *m = node->child; m; m = m->next)
        if (std::strcmp(m->string, list.keyField) && std::strcmp(m->string, list.valueField) &&
            std::strcmp(m->string, "id")) {
            errors.push_back({prefixed(pointer, m->string), "unknown field"});
            ok = false;
        }
    const cJSON *key = cJSON_GetObjectItemCaseSensitive(node, list.keyField);
    const cJSON *value = cJSON_GetObjectItemCaseSensitive(node, list.valueField);
    if (ok && !cJSON_IsString(key)) {
        errors.push_back({prefixed(pointer, list.keyField), "missing or not a text"});
        ok = false;
    }
    if (ok && value && !cJSON_IsString(value)) {
        errors.push_back({prefixed(pointer, list.valueField), "not a text"});
        ok = false;
    }
    // A ';' would end the item early when the list is split again, and a '#' in the key would move
    // the start of the value. A '#' in the value is not refused here, but it fails the test for
    // "1" or "2" that follows.
    for (const cJSON *part : {key, value})
        if (ok && part && (std::strchr(part->valuestring, ';') || (part == key && std::strchr(part->valuestring, '#')))) {
            errors.push_back({prefixed(pointer, part->string), "holds ';' or '#'"});
            ok = false;
        }
    if (ok) {
        const char *field = list.keyField, *why = listKeyFault(key->valuestring);
        if (!why && value && std::strcmp(value->valuestring, "1") && std::strcmp(value->valuestring, "2")) {
            field = list.valueField;
            why = "not 1 (high) or 2 (ultra)";
        }
        if (why) {
            errors.push_back({prefixed(pointer, field), why});
            ok = false;
        }
    }
    // The caller's item is filled in only after all the checks, so a refused node leaves it as it
    // was.
    if (!ok) return false;
    item.key = key->valuestring;
    item.hasValue = value != nullptr;
    item.value = value ? value->valuestring : "";
    return true;
}

// A setting that is not stored still gets a node, as normalized turns it into zero or the empty
// text. The caller owns the node.
cJSON *settingNode(const SettingModel &setting, const std::map<int, Bytes> &values) {
    return settingValue(setting, normalized(setting, findValue(values, setting.storeId)));
}

bool settingBytes(const SettingModel &setting, const cJSON *value, int schema, Bytes &out, std::string &why) {
    // The qualified name reaches the function of the same name further up. Without it, the lookup
    // would find this function first.
    return config::settingBytes(setting, value, schema, out, why);
}

// Without a setting name, or with one that is not in the model, the answer is true: nothing
// switches the thing off. A known setting that is not stored reads as 0, so it counts as off.
bool switchedOn(const char *setting, const std::map<int, Bytes> &values) {
    const SettingModel *s = setting ? findSetting(setting) : nullptr;
    return !s || intOf(normalized(*s, findValue(values, s->storeId))) != 0;
}

}  // namespace items

// Describes a record by those of its fields that the table marks for it, in the table's order and
// separated by spaces. The record must have the table's recordSize bytes.
std::string itemWords(const TableModel &t, const uint8_t *record) {
    std::string out;
    for (size_t i = 0; i < t.fieldCount; ++i) {
        const Field &f = t.fields[i];
        if (f.word == Word::None || f.word == Word::RangeTo) continue;
        std::string word = fieldWord(f, record, t.recordSize);
        // A range is joined only if its end is the very next field in the table. 80 and 90 give
        // "80-90", while 80 and 80 give just "80". The end field itself is skipped above, so it is
        // not written a second time.
        if (f.word == Word::RangeFrom && i + 1 < t.fieldCount && t.fields[i + 1].word == Word::RangeTo) {
            const std::string to = fieldWord(t.fields[i + 1], record, t.recordSize);
            if (to != word) {
                word += '-';
                word += to;
            }
        }
        if (word.empty()) continue;
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out.empty() ? "(empty)" : out;
}

// Every setting and table of the model appears, stored or not, because imageOf refuses a document
// that lacks one. The caller owns the result and frees it with cJSON_Delete.
cJSON *documentOf(const StoreImage &image) {
    cJSON *doc = cJSON_CreateObject();
    cJSON_AddNumberToObject(doc, "schema", kSchemaVersion);
    cJSON *settingsNode = cJSON_AddObjectToObject(doc, "settings");
    size_t count = 0;
    const SettingModel *rows = settings(count);
    for (size_t i = 0; i < count; ++i)
        cJSON_AddItemToObject(settingsNode, rows[i].name, items::settingNode(rows[i], image.values));
    cJSON *tablesNode = cJSON_AddObjectToObject(doc, "tables");
    const TableModel *tableRows = tables(count);
    for (size_t i = 0; i < count; ++i) {
        // The table's name is a string_view, which need not end in a NUL, so a std::string is made
        // for cJSON.
        cJSON *list = cJSON_AddArrayToObject(tablesNode, std::string(tableRows[i].name).c_str());
        for (const Bytes &record : tableOf(image, tableRows[i].storeId))
            cJSON_AddItemToArray(list, itemOf(tableRows[i], record));
    }
    cJSON *list = cJSON_AddArrayToObject(tablesNode, std::string(macQosList().name).c_str());
    // The text from listText is a temporary that is gone before the loop body runs. This works
    // because splitList copies each key and value instead of keeping views into it.
    for (const ListItem &item : items::splitList(items::listText(image.values)))
        cJSON_AddItemToArray(list, items::listItemNode(item));
    return doc;
}

// Reads a whole document into image, or leaves image empty and returns false. Settings, tables and
// the list are examined even after an earlier fault, so that one call can report them together.
bool imageOf(const cJSON *doc, StoreImage &image, std::vector<ItemError> &errors) {
    image = {};
    // The caller may pass a list that already holds errors; only those added here decide the
    // result.
    const size_t errorsBefore = errors.size();
    if (!cJSON_IsObject(doc)) {
        errors.push_back({"", "not a JSON object"});
        return false;
    }
    const cJSON *schemaNode = cJSON_GetObjectItemCaseSensitive(doc, "schema");
    // A bad or missing schema is an error, but the reading goes on with the current one, so the
    // rest of the document is still checked.
    int schema = kSchemaVersion;
    if (cJSON_IsNumber(schemaNode) && schemaNode->valuedouble >= kOldestSchema &&
        schemaNode->valuedouble <= kSchemaVersion && std::floor(schemaNode->valuedouble) == schemaNode->valuedouble)
        schema = static_cast<int>(schemaNode->valuedouble);
    else
        errors.push_back({"/schema", "not schema " + std::to_string(kOldestSchema) + ".." + std::to_string(kSchemaVersion)});

    size_t count = 0;
    const SettingModel *rows = settings(count);
    const cJSON *settingsNode = cJSON_GetObjectItemCaseSensitive(doc, "settings");
    if (!cJSON_IsObject(settingsNode)) {
        errors.push_back({"/settings", "missing or not an object"});
    } else {
        // Two passes are needed: this one finds names the model does not know, and the next finds
        // settings the document does not give.
        for (const cJSON *member = settingsNode->child; member; member = member->next)
            if (!findSetting(member->string)) errors.push_back({prefixed("/settings", member->string), "unknown setting"});
        for (size_t i = 0; i < count; ++i) {
            const std::string path = prefixed("/settings", rows[i].name);
            const cJSON *value = cJSON_GetObjectItemCaseSensitive(settingsNode, rows[i].name);
            Bytes bytes;
            std::string why;
            if (!value)
                errors.push_back({path, "missing"});
            else if (!settingBytes(rows[i], value, schema, bytes, why))
                errors.push_back({path, why});
            else
                image.values[rows[i].storeId] = std::move(bytes);
        }
    }

    const cJSON *tablesNode = cJSON_GetObjectItemCaseSensitive(doc, "tables");
    const ListModel &list = macQosList();
    if (!cJSON_IsObject(tablesNode)) {
        errors.push_back({"/tables", "missing or not an object"});
    } else {
        for (const cJSON *member = tablesNode->child; member; member = member->next)
            if (!findTable(member->string) && list.name != member->string)
                errors.push_back({prefixed("/tables", member->string), "unknown table"});
        const TableModel *tableRows = tables(count);
        for (size_t i = 0; i < count; ++i) {
            const TableModel &t = tableRows[i];
            const std::string name(t.name), path = prefixed("/tables", name.c_str());
            const cJSON *items = cJSON_GetObjectItemCaseSensitive(tablesNode, name.c_str());
            if (!cJSON_IsArray(items)) {
                errors.push_back({path, "missing or not a list"});
                continue;
            }
            const int size = cJSON_GetArraySize(items);
            if (size > static_cast<int>(kMostTableItems))
                errors.push_back({path, "more than " + std::to_string(kMostTableItems) + " entries"});
            // This creates the entry even for an empty list. writeDifferences goes by the tables
            // present in the image, so an empty list clears the table in the store instead of
            // leaving it alone.
            std::vector<Bytes> &entries = image.tables[t.storeId];
            size_t at = 0;
            // The index counts refused items too, so a pointer names the item's place in the
            // document and not its place among the accepted ones.
            for (const cJSON *item = items->child; item; item = item->next, ++at) {
                Bytes record;
                if (recordOf(t, item, schema, record, indexed(path, at), errors)) entries.push_back(std::move(record));
            }
        }
        const std::string name(list.name), path = prefixed("/tables", name.c_str());
        const cJSON *items = cJSON_GetObjectItemCaseSensitive(tablesNode, name.c_str());
        if (!cJSON_IsArray(items)) {
            errors.push_back({path, "missing or not a list"});
        } else {
            std::vector<ListItem> parsed;
            size_t at = 0;
            for (const cJSON *item = items->child; item; item = item->next, ++at) {
                ListItem li;
                if (items::listItemOf(item, indexed(path, at), li, errors)) parsed.push_back(std::move(li));
            }
            // The limit applies to the joined text, as the store keeps the list as one value. One
            // byte of textSize is left for the NUL.
            const std::string text = items::joinList(parsed);
            if (text.size() > list.textSize - 1)
                errors.push_back({path, "longer than " + std::to_string(list.textSize - 1) + " bytes as stored"});
            // The list goes into values and not into tables, without a NUL, like the text
            // settings.
            image.values[list.storeId].assign(text.begin(), text.end());
        }
    }
    for (const cJSON *member = doc->child; member; member = member->next)
        if (std::strcmp(member->string, "schema") && std::strcmp(member->string, "settings") &&
            std::strcmp(member->string, "tables"))
            errors.push_back({prefixed("", member->string), "unknown member"});
    // Items that failed were left out of the image above, so with any error it is incomplete. It
    // is emptied so that a caller cannot write part of a document to the store.
    if (errors.size() != errorsBefore) {
        image = {};
        return false;
    }
    return true;
}

std::string nulStringPath(std::string_view json) {
    return walkStrings(json, [](const std::string &, bool, const std::string &, bool nul, std::vector<OpenValue> &) {
        return nul;
    });
}

std::string duplicateKeyPointer(std::string_view json) {
    return walkStrings(json, [](const std::string &, bool key, const std::string &text, bool,
                                std::vector<OpenValue> &open) { return key && !open.back().keys.insert(text).second; });
}

// Writes only what differs from the store, first the values and then the tables. Ids that the
// target does not hold are left alone. The first refusal ends the work with a reason in why, and
// nothing here takes back the calls already made.
bool writeDifferences(const StoreImage &target, std::string &why) {
    for (const auto &[id, data] : target.values) {
        int size = 0;
        const int kind = apmib_kind(id, &size);
        if (kind == APMIB_UNKNOWN || kind == APMIB_TABLE) continue;
        // At least four bytes, so a number fits whatever size is reported, and one more that stays
        // 0 in wanted. Both buffers start as zeros, so the comparison covers the padding as well.
        std::vector<uint8_t> current(static_cast<size_t>(std::max(size, 4)) + 1, 0), wanted(current.size(), 0);
        apmib_get(id, current.data());
        // The copy stops one byte short of the buffer, so a text handed to the store always ends
        // in a NUL.
        if (!data.empty()) std::memcpy(wanted.data(), data.data(), std::min(data.size(), wanted.size() - 1));
        if (current == wanted) continue;
        if (!apmib_set(id, wanted.data())) {
            why = "the store refused value " + std::to_string(id);
            return false;
        }
    }
    for (const auto &[id, entries] : target.tables) {
        const TableModel *t = findTableById(id);
        if (!t) continue;
        const store::Table table{id};
        int count = 0;
        // Asked with the table's own id, the store gives the number of entries.
        apmib_get(id, &count);
        std::vector<Bytes> current;
        for (int i = 1; i <= count && i <= store::kMaxIndex; ++i) {
            Bytes record(t->recordSize, 0);
            // Entries are asked for by index, counted from 1: the index goes in the first byte of
            // the buffer, which the store then overwrites with the entry.
            record[0] = static_cast<uint8_t>(i);
            if (!apmib_get(table.entry(), record.data())) {
                why = "entry " + std::to_string(i) + " of " + std::string(t->name) + " cannot be read";
                return false;
            }
            current.push_back(std::move(record));
        }
        // The order counts here. If one entry differs or two have changed places, the whole table
        // is emptied and written again, which also gives the entries the order of the target.
        if (current == entries) continue;
        // The store deletes the first entry equal to a record: deleting the
        // entries in their order empties the table.
        for (Bytes &record : current)
            if (!apmib_set(table.remove(), record.data())) {
                why = "the store refused to delete from " + std::string(t->name);
                return false;
            }
        for (const Bytes &record : entries) {
            // The target is const, so the store is handed a copy to work on.
            Bytes copy = record;
            if (!apmib_set(table.add(), copy.data())) {
                why = "the store refused to add to " + std::string(t->name);
                return false;
            }
        }
    }
    return true;
}

std::vector<std::string> describeChanges(const StoreImage &before, const StoreImage &after) {
    std::vector<std::string> lines;
    // Gives the lines of describeChangeWords without the old and new words, so both always tell
    // the same changes in the same order.
    for (ChangeWords &change : describeChangeWords(before, after)) lines.push_back(std::move(change.summary));
    return lines;
}

std::vector<ChangeWords> describeChangeWords(const StoreImage &before, const StoreImage &after) {
    // Changes are listed by kind: settings in the model's order, then tables, then the MAC QoS
    // list.
    std::vector<ChangeWords> out;
    size_t count = 0;
    const SettingModel *rows = settings(count);
    for (size_t i = 0; i < count; ++i) {
        const SettingModel &s = rows[i];
        const Bytes *was = findValue(before.values, s.storeId), *is = findValue(after.values, s.storeId);
        // A setting that neither image holds is passed over. If only one holds it, the other side
        // counts as zero or the empty text, so going from not stored to a stored 0 is no change.
        if (!was && !is) continue;
        const Bytes a = normalized(s, was), b = normalized(s, is);
        if (a != b) out.push_back({std::string(s.label) + ": " + settingWords(s, b), settingWords(s, a), settingWords(s, b)});
    }
    const TableModel *tableRows = tables(count);
    for (size_t i = 0; i < count; ++i) {
        const TableModel &t = tableRows[i];
        if (!before.tables.count(t.storeId) && !after.tables.count(t.storeId)) continue;
        tableChanges(t, tableOf(before, t.storeId), tableOf(after, t.storeId), out);
    }
    const ListModel &list = macQosList();
    // The list is compared item by item wherever the items stand, not by position as in
    // tableChanges. A list that is only reordered gives no line, and removals are told before
    // additions.
    if (before.values.count(list.storeId) || after.values.count(list.storeId)) {
        const std::vector<ListItem> a = items::splitList(items::listText(before.values)), b = items::splitList(items::listText(after.values));
        for (const ListItem &item : a)
            if (std::find(b.begin(), b.end(), item) == b.end())
                out.push_back({std::string(list.label) + ": " + listItemWords(item) + " removed", listItemWords(item), ""});
        for (const ListItem &item : b)
            if (std::find(a.begin(), a.end(), item) == a.end())
                out.push_back({std::string(list.label) + ": " + listItemWords(item) + " added", "", listItemWords(item)});
    }
    return out;
}

}  // namespace config
