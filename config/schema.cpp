#include "config/schema.h"

#include "config/model.h"

#include <string>

namespace config {
namespace {

// The forms the daemon's parsers take (config/field_text.cpp): an address
// part of up to three digits at most 255, a MAC with colons or without.
constexpr const char *kIpv4Pattern =
    "^((25[0-5]|2[0-4][0-9]|[01]?[0-9]?[0-9])\\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9]?[0-9])$";
constexpr const char *kMacPattern = "^([0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}|[0-9A-Fa-f]{12})$";
// The MAC QoS list reads its keys with any colons left out.
constexpr const char *kListMacPattern = "^:*([0-9A-Fa-f]:*){12}$";
constexpr const char *kRef = "#/components/schemas/";

cJSON *typed(const char *type) {
    cJSON *node = cJSON_CreateObject();
    cJSON_AddStringToObject(node, "type", type);
    return node;
}

cJSON *text(const char *pattern, int64_t maxLength) {
    cJSON *node = typed("string");
    if (pattern) cJSON_AddStringToObject(node, "pattern", pattern);
    if (maxLength >= 0) cJSON_AddNumberToObject(node, "maxLength", static_cast<double>(maxLength));
    return node;
}

cJSON *integer(int64_t min, int64_t max) {
    cJSON *node = typed("integer");
    cJSON_AddNumberToObject(node, "minimum", static_cast<double>(min));
    cJSON_AddNumberToObject(node, "maximum", static_cast<double>(max));
    return node;
}

cJSON *schemaRef(const std::string &name) {
    cJSON *node = cJSON_CreateObject();
    std::string target = kRef;
    target += name;
    cJSON_AddStringToObject(node, "$ref", target.c_str());
    return node;
}

// {"type": "object", "properties": {}, "additionalProperties": false}; the
// properties are the caller's to fill.
cJSON *closedObject(cJSON *&properties) {
    cJSON *node = typed("object");
    properties = cJSON_AddObjectToObject(node, "properties");
    cJSON_AddFalseToObject(node, "additionalProperties");
    return node;
}

// Every property of an object is required.
void requireAll(cJSON *object) {
    cJSON *required = cJSON_AddArrayToObject(object, "required");
    for (const cJSON *p = cJSON_GetObjectItemCaseSensitive(object, "properties")->child; p; p = p->next)
        cJSON_AddItemToArray(required, cJSON_CreateString(p->string));
}

cJSON *fieldSchema(const Field &f) {
    switch (f.type) {
    case FieldType::Ipv4: return text(kIpv4Pattern, -1);
    case FieldType::Mac: return text(kMacPattern, -1);
    case FieldType::Number: return integer(f.min, f.max);
    case FieldType::State: return typed("boolean");
    case FieldType::Protocol: {
        cJSON *node = typed("string");
        const char *words[] = {"TCP", "UDP", "TCP+UDP"};
        cJSON_AddItemToObject(node, "enum", cJSON_CreateStringArray(words, 3));
        return node;
    }
    case FieldType::Text:
    case FieldType::TextAfterLong:
        return text(nullptr, f.max ? f.max : f.size - 1);
    }
    return cJSON_CreateObject();
}

cJSON *settingSchema(const SettingModel &s) {
    switch (s.type) {
    case SettingType::Switch: return typed("boolean");
    case SettingType::Number: return integer(s.min, s.max);
    case SettingType::Ipv4: return text(kIpv4Pattern, -1);
    case SettingType::Text: return text(nullptr, s.max);
    }
    return cJSON_CreateObject();
}

void describe(cJSON *node, const std::string &words) { cJSON_AddStringToObject(node, "description", words.c_str()); }

// The identity every item is answered with; a body's is ignored.
cJSON *idSchema() {
    cJSON *id = text("^[0-9a-f]{16}$", -1);
    cJSON_AddTrueToObject(id, "readOnly");
    describe(id, "the item's identity: it changes with the item");
    return id;
}

// Item.<table> of a table of records; every field is required.
cJSON *recordItem(const TableModel &t) {
    cJSON *properties = nullptr;
    cJSON *item = closedObject(properties);
    for (size_t i = 0; i < t.fieldCount; ++i)
        cJSON_AddItemToObject(properties, t.fields[i].name, fieldSchema(t.fields[i]));
    requireAll(item);
    cJSON_AddItemToObject(properties, "id", idSchema());
    cJSON *raw = text("^([0-9A-Fa-f]{2})*$", 2 * t.recordSize);
    cJSON_AddNumberToObject(raw, "minLength", 2 * t.recordSize);
    describe(raw, "the whole record in hex, present where its bytes hold more than its fields say");
    cJSON_AddItemToObject(properties, "raw", raw);
    describe(item, std::string("One ") + t.itemWord + " of the " + t.label + " table");
    return item;
}

// Item.mac_qos: a device and its priority.
cJSON *listItem(const ListModel &list) {
    cJSON *properties = nullptr;
    cJSON *item = closedObject(properties);
    cJSON_AddItemToObject(properties, list.keyField, text(kListMacPattern, -1));
    cJSON *priority = typed("string");
    const char *levels[] = {"1", "2"};
    cJSON_AddItemToObject(priority, "enum", cJSON_CreateStringArray(levels, 2));
    describe(priority, "1 high, 2 ultra");
    cJSON_AddItemToObject(properties, list.valueField, priority);
    cJSON_AddItemToArray(cJSON_AddArrayToObject(item, "required"), cJSON_CreateString(list.keyField));
    cJSON_AddItemToObject(properties, "id", idSchema());
    describe(item, std::string("One ") + list.itemWord + " of the " + list.label + " list");
    return item;
}

cJSON *tableSchema(const std::string &name, bool hasSwitch) {
    cJSON *properties = nullptr;
    cJSON *table = closedObject(properties);
    cJSON *enabled = typed("boolean");
    describe(enabled, hasSwitch ? "the table's switch setting" : "always true: the table has no switch");
    cJSON_AddItemToObject(properties, "enabled", enabled);
    cJSON *items = cJSON_AddObjectToObject(properties, "items");
    cJSON_AddStringToObject(items, "type", "array");
    cJSON_AddItemToObject(items, "items", schemaRef("Item." + name));
    requireAll(table);
    return table;
}

}  // namespace

cJSON *configSchemas() {
    cJSON *all = cJSON_CreateObject();

    size_t settingCount = 0, count = 0;
    const SettingModel *rows = settings(settingCount);
    cJSON *settingProperties = nullptr;
    cJSON *settingsNode = closedObject(settingProperties);
    for (size_t i = 0; i < settingCount; ++i) {
        cJSON *one = settingSchema(rows[i]);
        describe(one, rows[i].label);
        cJSON_AddItemToObject(settingProperties, rows[i].name, one);
    }
    describe(settingsNode, "The settings by name: switches true or false, numbers, addresses and texts");
    cJSON_AddItemToObject(all, "Settings", settingsNode);

    // The document's tables: every table of the model, then the MAC QoS list.
    cJSON *tableProperties = nullptr;
    cJSON *tablesNode = closedObject(tableProperties);
    auto addTable = [&](const std::string &name, cJSON *item, bool hasSwitch) {
        cJSON_AddItemToObject(all, ("Item." + name).c_str(), item);
        cJSON_AddItemToObject(all, ("Table." + name).c_str(), tableSchema(name, hasSwitch));
        cJSON *items = cJSON_AddObjectToObject(tableProperties, name.c_str());
        cJSON_AddStringToObject(items, "type", "array");
        cJSON_AddItemToObject(items, "items", schemaRef("Item." + name));
    };
    const TableModel *tableRows = tables(count);
    for (size_t i = 0; i < count; ++i)
        addTable(std::string(tableRows[i].name), recordItem(tableRows[i]), tableRows[i].switchSetting != nullptr);
    const ListModel &list = macQosList();
    addTable(std::string(list.name), listItem(list), true);
    requireAll(tablesNode);

    cJSON *docProperties = nullptr;
    cJSON *document = closedObject(docProperties);
    cJSON_AddItemToObject(cJSON_AddObjectToObject(docProperties, "schema"), "const", cJSON_CreateNumber(2));
    // Every setting, each as the Settings object describes it.
    cJSON *allSettings = cJSON_AddObjectToObject(docProperties, "settings");
    cJSON_AddItemToArray(cJSON_AddArrayToObject(allSettings, "allOf"), schemaRef("Settings"));
    cJSON *names = cJSON_AddArrayToObject(allSettings, "required");
    for (size_t i = 0; i < settingCount; ++i) cJSON_AddItemToArray(names, cJSON_CreateString(rows[i].name));
    cJSON_AddItemToObject(docProperties, "tables", tablesNode);
    requireAll(document);
    describe(document, "The whole configuration: every setting and every table");
    cJSON_AddItemToObject(all, "Document", document);

    // A document of the first schema (the old field names, switches 0 and 1)
    // is still taken on a restore; the daemon checks it item by item.
    cJSON *oldProperties = nullptr;
    cJSON *old = closedObject(oldProperties);
    cJSON_AddItemToObject(cJSON_AddObjectToObject(oldProperties, "schema"), "const", cJSON_CreateNumber(1));
    cJSON_AddItemToObject(oldProperties, "settings", typed("object"));
    cJSON_AddItemToObject(oldProperties, "tables", typed("object"));
    requireAll(old);
    describe(old, "A configuration document of schema 1, taken on a restore");
    cJSON_AddItemToObject(all, "DocumentSchema1", old);
    return all;
}

}  // namespace config
