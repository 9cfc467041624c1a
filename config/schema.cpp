// Built from the model's rows with fixed buffers rather than strings: this
// ships on the device, where each byte of code counts.
#include "config/schema.h"

#include "config/model.h"

#include <cstdio>

namespace config {
namespace {

// The shared pieces, components of their own: the forms the daemon's
// parsers take (config/field_text.cpp: an address part of up to three
// digits at most 255, a MAC with colons or without; the MAC QoS list reads
// its keys with any colons left out) and the identity every item is
// answered with (a body's is ignored).
constexpr const char *kShared =
    R"({"Ipv4":{"type":"string","pattern":"^((25[0-5]|2[0-4][0-9]|[01]?[0-9]?[0-9])\\.){3})"
    R"((25[0-5]|2[0-4][0-9]|[01]?[0-9]?[0-9])$"},)"
    R"("Mac":{"type":"string","pattern":"^([0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}|[0-9A-Fa-f]{12})$"},)"
    R"("Id":{"type":"string","pattern":"^[0-9a-f]{16}$","readOnly":true,)"
    R"("description":"the item's identity: it changes with the item"},)"
    R"("DocumentSchema1":{"type":"object","required":["schema","settings","tables"],"properties":{)"
    R"("schema":{"const":1},"settings":{"type":"object"},"tables":{"type":"object"}},)"
    R"("description":"a document of schema 1 (the old names, switches 0 and 1), taken on a restore"}})";

cJSON *typed(const char *type) {
    cJSON *node = cJSON_CreateObject();
    cJSON_AddStringToObject(node, "type", type);
    return node;
}

cJSON *ref(const char *name, const char *suffix = "") {
    char target[64];
    std::snprintf(target, sizeof target, "#/components/schemas/%s%s", name, suffix);
    cJSON *node = cJSON_CreateObject();
    cJSON_AddStringToObject(node, "$ref", target);
    return node;
}

cJSON *bounded(const char *type, const char *lowName, int64_t low, const char *highName, int64_t high) {
    cJSON *node = typed(type);
    if (lowName) cJSON_AddNumberToObject(node, lowName, static_cast<double>(low));
    cJSON_AddNumberToObject(node, highName, static_cast<double>(high));
    return node;
}

// Texts, typed as well: a client that reads only "type" (webcfg's add on
// an empty table) sends "1" as the text it is.
cJSON *enumOf(const char *const *words, int count) {
    cJSON *node = typed("string");
    cJSON_AddItemToObject(node, "enum", cJSON_CreateStringArray(words, count));
    return node;
}

// An object whose properties add() fills in.
cJSON *object(cJSON *&properties, bool closed) {
    cJSON *node = typed("object");
    cJSON_AddArrayToObject(node, "required");
    properties = cJSON_AddObjectToObject(node, "properties");
    if (closed) cJSON_AddFalseToObject(node, "additionalProperties");
    return node;
}

void add(cJSON *object, const char *name, cJSON *schema, bool required = true) {
    cJSON_AddItemToObject(cJSON_GetObjectItemCaseSensitive(object, "properties"), name, schema);
    if (required) cJSON_AddItemToArray(cJSON_GetObjectItemCaseSensitive(object, "required"), cJSON_CreateString(name));
}

cJSON *fieldSchema(const Field &f) {
    static const char *const kProtocols[] = {"TCP", "UDP", "TCP+UDP"};
    switch (f.type) {
    case FieldType::Ipv4: return ref("Ipv4");
    case FieldType::Mac: return ref("Mac");
    case FieldType::Number: return bounded("integer", "minimum", f.min, "maximum", f.max);
    case FieldType::State: return typed("boolean");
    case FieldType::Protocol: return enumOf(kProtocols, 3);
    case FieldType::Text:
    case FieldType::TextAfterLong: break;
    }
    return bounded("string", nullptr, 0, "maxLength", f.max ? f.max : f.size - 1);
}

cJSON *settingSchema(const SettingModel &s) {
    cJSON *node = s.type == SettingType::Switch   ? typed("boolean")
                  : s.type == SettingType::Number ? bounded("integer", "minimum", s.min, "maximum", s.max)
                  : s.type == SettingType::Ipv4   ? ref("Ipv4")
                                                  : bounded("string", nullptr, 0, "maxLength", s.max);
    cJSON_AddStringToObject(node, "description", s.label);
    return node;
}

cJSON *arrayOf(cJSON *items) {
    cJSON *node = typed("array");
    cJSON_AddItemToObject(node, "items", items);
    return node;
}

// Table.<name> beside Item.<name>, and the document's list of that table.
void addTable(cJSON *all, cJSON *documentTables, std::string_view table, cJSON *item) {
    char name[32], key[48];
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(table.size()), table.data());
    std::snprintf(key, sizeof key, "Item.%s", name);
    cJSON_AddItemToObject(all, key, item);
    cJSON *properties = nullptr;
    cJSON *list = object(properties, true);
    add(list, "enabled", typed("boolean"));
    add(list, "items", arrayOf(ref("Item.", name)));
    std::snprintf(key, sizeof key, "Table.%s", name);
    cJSON_AddItemToObject(all, key, list);
    add(documentTables, name, arrayOf(ref("Item.", name)));
}

}  // namespace

cJSON *configSchemas() {
    cJSON *all = cJSON_Parse(kShared);

    size_t count = 0;
    const SettingModel *rows = settings(count);
    cJSON *properties = nullptr;
    cJSON *settingsNode = object(properties, true);
    cJSON *every = cJSON_CreateArray();
    for (size_t i = 0; i < count; ++i) {
        add(settingsNode, rows[i].name, settingSchema(rows[i]), false);
        cJSON_AddItemToArray(every, cJSON_CreateString(rows[i].name));
    }
    cJSON_AddItemToObject(all, "Settings", settingsNode);

    cJSON *documentTables = object(properties, true);
    const TableModel *tableRows = tables(count);
    for (size_t t = 0; t < count; ++t) {
        const TableModel &table = tableRows[t];
        cJSON *item = object(properties, true);
        for (size_t i = 0; i < table.fieldCount; ++i) add(item, table.fields[i].name, fieldSchema(table.fields[i]));
        add(item, "id", ref("Id"), false);
        cJSON *raw = bounded("string", "minLength", 2 * table.recordSize, "maxLength", 2 * table.recordSize);
        cJSON_AddStringToObject(raw, "pattern", "^[0-9A-Fa-f]*$");
        cJSON_AddStringToObject(raw, "description", "the record in hex, where it holds more than the fields say");
        add(item, "raw", raw, false);
        addTable(all, documentTables, table.name, item);
    }
    // The MAC QoS list: a device and its priority.
    const ListModel &list = macQosList();
    static const char *const kPriorities[] = {"1", "2"};
    cJSON *item = object(properties, true);
    cJSON *key = typed("string");
    cJSON_AddStringToObject(key, "pattern", "^:*([0-9A-Fa-f]:*){12}$");
    add(item, list.keyField, key);
    add(item, list.valueField, enumOf(kPriorities, 2), false);
    add(item, "id", ref("Id"), false);
    addTable(all, documentTables, list.name, item);

    // Every setting and every table; "schema" 1 is DocumentSchema1.
    cJSON *document = object(properties, true);
    cJSON *schema = cJSON_CreateObject();
    cJSON_AddNumberToObject(schema, "const", 2);
    add(document, "schema", schema);
    cJSON *allSettings = cJSON_CreateObject();
    cJSON_AddItemToArray(cJSON_AddArrayToObject(allSettings, "allOf"), ref("Settings"));
    cJSON_AddItemToObject(allSettings, "required", every);
    add(document, "settings", allSettings);
    add(document, "tables", documentTables);
    cJSON_AddItemToObject(all, "Document", document);
    return all;
}

}  // namespace config
