// The configuration document and the history's words, both from the model.
//
// The document: {"schema": 1, "settings": {name: value, ...},
// "tables": {table name: [item, ...], ...}}; an item has the table's named
// fields, and "raw" (the record in hex) only when its bytes hold more than
// its fields say, so that export and import give the record back exactly.
#pragma once

#include "config/model.h"
#include "store/versions.h"

#include <cjson/cJSON.h>

#include <string>
#include <string_view>
#include <vector>

namespace config {

struct ItemError {
    std::string path;   // JSON path of the item: "$.tables.ip_port_filter[2].portFrom"
    std::string error;  // what is wrong with it
};

// The document of a store image (a snapshot: every setting and table).
cJSON *documentOf(const apmib::StoreImage &image);

// Checks the whole document; when every item is good, fills image with every
// setting and table it describes and returns true. Otherwise errors names
// each bad item and image is left empty.
bool imageOf(const cJSON *document, apmib::StoreImage &image, std::vector<ItemError> &errors);

// cJSON ends a string at a \u0000 in it, so a text holding a NUL would be
// taken cut short. The JSON path of the first string (a name or a value)
// holding one ("$.tables.mac_filter[0].comment"), or "" for none; json has
// parsed already.
std::string nulStringPath(std::string_view json);

// Writes into the store's open transaction (through apmib_set) every setting
// and table of target that differs from what the store holds; the caller
// commits. False, with why, when the store refuses a write.
bool writeDifferences(const apmib::StoreImage &target, std::string &why);

// Item by item, what differs between two pictures of the store, in the
// administrator's words ("IP/port filter: rule 192.168.1.23 TCP 80-443
// added"). Only the settings and tables present in either picture count.
std::vector<std::string> describeChanges(const apmib::StoreImage &before, const apmib::StoreImage &after);

// The words of one record: its summary fields ("192.168.1.23 TCP 80-443").
std::string itemWords(const TableModel &table, const uint8_t *record);

}  // namespace config
