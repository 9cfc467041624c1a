// Every ID the module uses, with its type: one data table.
#pragma once

#include "store/apmib_store.h"

#include <cstddef>
#include <cstdint>

namespace apmib {

struct CatalogueRow {
    int id;
    ApmibKind kind;
    int size;  // bytes: 4 for int and IPv4, buffer size for text, record length for tables
};

// Every table's record is at least this long.
inline constexpr int kRecordHead = 8;

// Number of rows; a row's position (0 to kRowCount - 1) indexes per-row
// state kept beside the catalogue.
extern const size_t kRowCount;
size_t positionOf(const CatalogueRow &row);

// What an ID names: a scalar value or a table's count (Value), or one of a
// table's operations.
enum class IdUse : uint8_t { Value, Entry, Add, Remove, Modify };
struct IdRef {
    const CatalogueRow *row;  // null when the store knows no such ID
    IdUse use;
};
// One hashed look: every ID the store answers, operation IDs included.
IdRef lookup(int id);

const CatalogueRow *findRow(int id);

}  // namespace apmib
