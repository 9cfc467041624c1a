// The configuration as the API's resources see it: the settings as one
// object, each table as a list of items that carry their identity, and
// single items found, added, replaced and removed by that identity. Every
// function works on a picture of the store (apmib::StoreImage); the daemon
// reads the picture, changes it here and writes the difference as one
// version. The items are the configuration document's (config/document.h),
// so a table reads the same in both.
#pragma once

#include "config/document.h"
#include "store/versions.h"

#include <cjson/cJSON.h>

#include <string>
#include <string_view>
#include <vector>

namespace config {

// The tables a resource can name, in the document's order: every table of
// the model, then the MAC QoS list.
size_t resourceTableCount();
std::string_view resourceTableName(size_t i);
bool isResourceTable(std::string_view name);

// {"enabled": bool, "items": [item, ...]}; nullptr for an unknown table.
// enabled is the table's switch (true for a table without one).
cJSON *tableResource(const apmib::StoreImage &image, std::string_view table);

// The item whose "id" is id, or nullptr.
cJSON *findItem(const apmib::StoreImage &image, std::string_view table, std::string_view id);

enum class ItemChange {
    Done,       // id holds the item's (new) identity
    NotFound,   // no item has that id
    Duplicate,  // an item equal to it is in the table already
    Full,       // the table holds as many items as it can
    Refused,    // errors names each bad field
};

// Appends item (its "id", if any, is ignored) to the table. Pointers in
// errors are relative to the item ("/portFrom").
ItemChange addItem(apmib::StoreImage &image, std::string_view table, const cJSON *item, std::string &id,
                   std::vector<ItemError> &errors);
// Replaces the item whose identity is id in its place; id becomes the new one.
ItemChange replaceItem(apmib::StoreImage &image, std::string_view table, std::string &id, const cJSON *item,
                       std::vector<ItemError> &errors);
ItemChange removeItem(apmib::StoreImage &image, std::string_view table, std::string_view id);

// {"firewallType": 0, "wanPingFilter": true, ...}: every setting.
cJSON *settingsResource(const apmib::StoreImage &image);
// Sets the settings body names and keeps the others; false, with errors
// ("/dmzAddress"), and image unchanged when any is bad or unknown.
bool setSettings(apmib::StoreImage &image, const cJSON *body, std::vector<ItemError> &errors);

}  // namespace config
