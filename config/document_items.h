// One item and one setting as the configuration document reads and writes
// them. The document (config/document.cpp) and the API's resources
// (config/resources.cpp) both go through these, so that an item is checked
// and written the same way whichever way it comes.
#pragma once

#include "config/document.h"
#include "config/model.h"
#include "store/versions.h"

#include <cjson/cJSON.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace config::items {

// The item of a record: "id", the fields, "raw" when needed.
cJSON *tableItem(const TableModel &table, const apmib::Bytes &record);
// The record of an item given in a document of that schema; false, with
// errors under pointer (the item's), when a field is bad. "id" is ignored.
bool tableRecord(const TableModel &table, const cJSON *item, int schema, const std::string &pointer,
                 apmib::Bytes &record, std::vector<ItemError> &errors);

// An item of the MAC QoS list: "<key>" or "<key>#<value>".
struct ListItem {
    std::string key;
    std::string value;
    bool hasValue = false;
    bool operator==(const ListItem &) const = default;
};
std::vector<ListItem> splitList(std::string_view text);
std::string joinList(const std::vector<ListItem> &items);
// The list's text in values ("" when absent).
std::string listText(const std::map<int, apmib::Bytes> &values);
// The item as the document shows it, "id" first.
cJSON *listItemNode(const ListItem &item);
bool listItemOf(const cJSON *node, const std::string &pointer, ListItem &item, std::vector<ItemError> &errors);
// The key as six bytes, for comparing keys written differently; false for
// a key that is no MAC address.
bool listKeyBytes(std::string_view key, uint8_t (&mac)[8]);

// The setting's value in values, as the document shows it.
cJSON *settingNode(const SettingModel &setting, const std::map<int, apmib::Bytes> &values);
// The stored bytes of a value given in a document of that schema.
bool settingBytes(const SettingModel &setting, const cJSON *value, int schema, apmib::Bytes &out, std::string &why);
// Whether the switch setting named (nullptr: none, always on) is on.
bool switchedOn(const char *setting, const std::map<int, apmib::Bytes> &values);

}  // namespace config::items
