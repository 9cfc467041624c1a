// The configuration document and the history's words, both from the model.
//
// The document: {"schema": 2, "settings": {name: value, ...},
// "tables": {table name: [item, ...], ...}}; a switch setting is true or
// false. An item has "id" first (its rule identity, config/rule_identity.h;
// read only: an import ignores it), the table's named fields, and "raw" (the
// record in hex) only when its bytes hold more than its fields say, so that
// export and import give the record back exactly.
//
// A schema 1 document still imports: its fields' older names (ipAddr,
// macAddr, dwBandwidth) and its switches as 0 or 1.
#pragma once

#include "config/model.h"
#include "store/versions.h"

#include <cjson/cJSON.h>

#include <string>
#include <string_view>
#include <vector>

namespace config {

struct ItemError {
    // Where in the request body (RFC 6901): "/tables/ip_port_filter/2/portFrom";
    // "" is the whole body.
    std::string pointer;
    std::string error;  // what is wrong with it
};

// "/" and the name as a JSON pointer's reference token (~ as ~0, / as ~1).
std::string pointerStep(std::string_view name);

// The document of a store image (a snapshot: every setting and table).
cJSON *documentOf(const apmib::StoreImage &image);

// Checks the whole document; when every item is good, fills image with every
// setting and table it describes and returns true. Otherwise errors names
// each bad item and image is left empty.
bool imageOf(const cJSON *document, apmib::StoreImage &image, std::vector<ItemError> &errors);

// cJSON ends a string at a \u0000 in it, so a text holding a NUL would be
// taken cut short. The JSON pointer of the first string (a name or a value)
// holding one ("/tables/mac_filter/0/comment"), or "" for none (a body that
// is itself such a string is refused for not being an object); json has
// parsed already.
std::string nulStringPath(std::string_view json);

// cJSON keeps every member of an object that names a key twice, and a
// lookup finds the first: the pointer of the first member, in the text's
// order, whose key an earlier member of the same object has ("/settings/
// dmzEnabled"), or "" for none; json has parsed already.
std::string duplicateKeyPointer(std::string_view json);

// Writes into the store's open transaction (through apmib_set) every setting
// and table of target that differs from what the store holds; the caller
// commits. False, with why, when the store refuses a write.
bool writeDifferences(const apmib::StoreImage &target, std::string &why);

// Item by item, what differs between two pictures of the store, in the
// administrator's words ("IP/port filter: rule 192.168.1.23 TCP 80-443
// added"). Only the settings and tables present in either picture count.
std::vector<std::string> describeChanges(const apmib::StoreImage &before, const apmib::StoreImage &after);

// The same with what each change changed from and to: a setting's old and
// new value, a rule's changed fields before and after, a rule added (before
// "") or removed (after "").
struct ChangeWords {
    std::string summary, before, after;
};
std::vector<ChangeWords> describeChangeWords(const apmib::StoreImage &before, const apmib::StoreImage &after);

// The words of one record: its summary fields ("192.168.1.23 TCP 80-443").
std::string itemWords(const TableModel &table, const uint8_t *record);

}  // namespace config
