#include "store/catalogue.h"

#include <cstddef>

namespace apmib {
namespace {

constexpr CatalogueRow kCatalogue[] = {
    {1016, APMIB_INT, 4},    // firewall type
    {195, APMIB_INT, 4},     // WAN ping filter
    {247, APMIB_INT, 4},     // L2TP pass-through
    {246, APMIB_INT, 4},     // PPTP pass-through
    {245, APMIB_INT, 4},     // IPsec pass-through
    {194, APMIB_INT, 4},     // remote management switch
    {256, APMIB_INT, 4},     // remote management port
    {7102, APMIB_TEXT, 32},  // identification text
    {140, APMIB_INT, 4},     // DMZ switch
    {141, APMIB_IPV4, 4},    // DMZ host
    {110, APMIB_INT, 4},     // port forwarding switch
    {111, APMIB_TABLE, 74},  // port forwarding rules
    {116, APMIB_INT, 4},     // IP/port filter switch
    {117, APMIB_TABLE, 111}, // IP/port filter rules
    {122, APMIB_INT, 4},     // MAC filter switch
    {123, APMIB_TABLE, 59},  // MAC filter rules
    {239, APMIB_INT, 4},     // URL filter switch
    {240, APMIB_TABLE, 87},  // URL and parental rules
    {307, APMIB_INT, 4},     // IP QoS switch
    {309, APMIB_INT, 4},     // IP QoS manual uplink speed
    {652, APMIB_INT, 4},     // IP QoS manual downlink speed
    {310, APMIB_TABLE, 184}, // IP QoS rules (hooks hold them in 184-byte buffers)
    {18300, APMIB_INT, 4},   // MAC QoS switch
    {18301, APMIB_TEXT, 256},// MAC QoS list
    {946, APMIB_TABLE, 96},  // rule schedules
};

}  // namespace

const CatalogueRow *findRow(int id) {
    for (const CatalogueRow &row : kCatalogue)
        if (row.id == id) return &row;
    return nullptr;
}

TableRef findTableOp(int id) {
    struct Flag {
        int bits;
        int offset;
        TableOp op;
    };
    // Modify must be tested before delete: its flag includes delete's bit.
    constexpr Flag kFlags[] = {
        {0x120000, 3, TableOp::Modify},
        {0x20000, 3, TableOp::Remove},
        {0x10000, 2, TableOp::Add},
        {0x8000, 1, TableOp::Entry},
    };
    for (const Flag &flag : kFlags) {
        if ((id & flag.bits) != flag.bits) continue;
        const int base = (id & ~flag.bits) - flag.offset;
        const CatalogueRow *row = findRow(base);
        if (row && row->kind == APMIB_TABLE && ((base + flag.offset) | flag.bits) == id)
            return {row, flag.op};
        return {nullptr, TableOp::Entry};
    }
    return {nullptr, TableOp::Entry};
}

}  // namespace apmib
