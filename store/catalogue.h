// Every ID the module uses, with its type: one data table.
#pragma once

#include "store/apmib_store.h"

namespace apmib {

struct CatalogueRow {
    int id;
    ApmibKind kind;
    int size;  // bytes: 4 for int and IPv4, buffer size for text, record length for tables
};

const CatalogueRow *findRow(int id);

// Table operations derived from a table's count ID.
enum class TableOp { Entry, Add, Remove, Modify };
struct TableRef {
    const CatalogueRow *row;
    TableOp op;
};
// Resolves an entry/add/delete/modify ID to its table; row is null when the
// ID is none of these.
TableRef findTableOp(int id);

}  // namespace apmib
